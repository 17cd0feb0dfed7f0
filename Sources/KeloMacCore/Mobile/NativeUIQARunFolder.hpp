#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Mobile/NativeUIQAConfiguration.hpp"

namespace velmora {

struct InstallationSettings;

// Reads a run's configuration from disk and passes it through the gate. The run folder is opened
// without following a symbolic link, it and its "config.json" must belong to this user with no
// group or other write permission, the file must have a single link, and the configuration is read
// from the descriptor that was checked, so nothing can be swapped in between.
class NativeUIQARunFolder {
 public:
  enum class Failure {
    scope = 1,   // the gate refused, or the folder or file is not safely this user's own
    unreadable,  // missing, not a folder or regular file, too large, or a read error
    malformed,   // not a configuration document
  };

  static constexpr std::size_t maxConfigurationSize = 64 * 1024;

  static std::expected<NativeUIQAConfiguration, Failure> loadAndValidate(
      std::string_view root, std::string_view bundleID, std::span<const std::string> arguments,
      std::string_view binarySHA256, double now, const InstallationSettings& settings);
};

}  // namespace velmora
