#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// ISO 3166-1 country codes as the store's lookup wants them.
struct AppStoreCountry {
  // A three- or two-letter code in any letter case to its two-letter code in upper case; nothing
  // for an absent, empty or unknown code. Antarctica and five uninhabited territories are left out.
  static std::optional<std::string> alpha2(std::optional<std::string_view> code);
};

}  // namespace velmora
