/*
 * Forwards row identity, display names and path joining to the file wire, so the browser follows
 * the same rules as the channel.
 */
#include "KeloMacCore/Engine/Facade/KeloFileBrowsing.hpp"

#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

std::string KeloFileEntry::id() const { return PSCFileWire::Entry{name, size, directory}.id(); }

std::string KeloFileEntry::displayName() const { return PSCFileWire::Entry{name, size, directory}.displayName(); }

std::expected<std::string, PSCDataError> KeloFileRules::join(std::string_view folder, std::string_view name) {
  return PSCFileWire::join(folder, name);
}

}  // namespace velmora
