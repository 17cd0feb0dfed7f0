#pragma once

#include <string_view>

namespace velmora {

// Writes everything, retrying short writes and EINTR; false with errno set on failure.
bool writeAll(int fd, std::string_view data);

}  // namespace velmora
