#pragma once

#include <string>
#include <string_view>

#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// Hidden names that transfers write under before an item takes its final name. They carry no
// meaning beyond uniqueness and are never parsed back.
struct PSCFileStagingName {
  // ".velmora-" + 26 lower-case base32 characters of the UUID's bytes + ".part" (40 characters).
  static std::string file(const UUID& id);
  // ".velmora-tree-" + the UUID's lower-case text + ".part".
  static std::string tree(const UUID& id);
  // A name of either kind, which no user chose.
  static bool isStaging(std::string_view name);
};

}  // namespace velmora
