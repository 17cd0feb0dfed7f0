/*
 * Builds the store page address of an update, refusing a country that is not two ASCII letters
 * before it goes into the path.
 */
#include "KeloMacCore/Mobile/AppStoreUpdate.hpp"

namespace velmora {

std::optional<std::string> AppStoreUpdate::storeURL(std::string_view storeWebHost) const {
  if (country.size() != 2) return std::nullopt;
  std::string lower;
  for (char c : country) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    lower += c;
  }
  return "https://" + std::string(storeWebHost) + "/" + lower + "/app/id" + std::string(appID);
}

}  // namespace velmora
