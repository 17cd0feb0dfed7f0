/*
 * Works out the permission bits for received files and folders from the umask in
 * /proc/self/status.
 */
#include "KeloMacCore/Files/AppleReceivedModes.hpp"

#include <fstream>
#include <string>

namespace velmora {

mode_t AppleReceivedModes::umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // Parsed in base 8: "0022" gives 022, which makes files 0644 and folders 0755.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      break;
    }
  }
  return 022;  // the usual one, where the kernel does not say
}

mode_t AppleReceivedModes::file() { return 0666 & ~umask(); }
mode_t AppleReceivedModes::folder() { return 0777 & ~umask(); }

}  // namespace velmora
