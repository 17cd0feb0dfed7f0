/*
 * Builds the URL through QUrl, so '#' becomes %23 and '%' becomes %25.
 */
#include "KeloMacApp/LocalFolderURL.hpp"

#include <QUrl>

namespace velmora {

std::string localFolderURL(const QString& path) {
  return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace velmora
