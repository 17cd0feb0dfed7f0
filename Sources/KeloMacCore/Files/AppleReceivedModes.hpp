#pragma once

#include <sys/types.h>

namespace velmora {

// The modes of received items once they are verified: what the receiving user's own programs
// would create, 0666 for a file and 0777 for a folder, less the user's umask. Until then staged
// items stay private to the user.
struct AppleReceivedModes {
  static mode_t file();
  static mode_t folder();
  // The process's umask, read without setting it (umask(2) would change it for every thread).
  static mode_t umask();
};

}  // namespace velmora
