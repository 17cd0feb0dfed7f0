/*
 * Loops over write, dropping from the view what each call accepted; an empty view succeeds without
 * any system call.
 */
#include "KeloMacCore/Platform/PosixIO.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velmora
