#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// One row of a remote listing; ".." stands for the parent folder.
struct KeloFileEntry {
  std::string name;
  std::uint64_t size = 0;
  bool directory = false;

  // Standard Base64 of the name's UTF-8 bytes: the row's identity, never holding a line feed.
  std::string id() const;
  // The name in canonical composition (NFC).
  std::string displayName() const;
  bool isParent() const { return name == ".."; }
  bool operator==(const KeloFileEntry&) const = default;
};

// One of the host's places: a label and the remote path it opens.
struct KeloFileShortcut {
  std::string label;
  std::string path;
  bool operator==(const KeloFileShortcut&) const = default;
};

// What the file channel accepts, for the browser: it checks a path before it asks for it.
namespace KeloFileRules {

// Items of one upload or download.
inline constexpr int maxBatch = 32;

// The remote folder's path with one more name, as the file wire writes it; a name or path the
// wire refuses is an error.
std::expected<std::string, PSCDataError> join(std::string_view folder, std::string_view name);

}  // namespace KeloFileRules

}  // namespace velmora
