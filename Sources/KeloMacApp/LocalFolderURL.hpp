#pragma once

#include <QString>

#include <string>

namespace velmora {

// The file URL of a local folder, every byte that is not plain path text percent-encoded, so that
// a name holding '?', '#' or '%' names that very folder and not a query, a fragment or an escape.
std::string localFolderURL(const QString& path);

}  // namespace velmora
