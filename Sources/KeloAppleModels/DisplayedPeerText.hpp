#pragma once

#include <QString>

#include <string_view>

namespace velmora {

// Text a peer or a gateway chose, made fit to show: invalid UTF-8 becomes U+FFFD, control
// characters and the invisible direction marks and overrides (which can make a line read as
// something else) are removed, and the rest is cut after `limit` characters with "…".
QString displayedPeerText(std::string_view utf8, qsizetype limit = 128);

}  // namespace velmora
