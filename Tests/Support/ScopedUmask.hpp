#pragma once

#include <sys/stat.h>

namespace velmora::test {

// The process's umask set for one test and given back after it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

inline mode_t modeOf(const char* path) {
  struct stat status {};
  return ::lstat(path, &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace velmora::test
