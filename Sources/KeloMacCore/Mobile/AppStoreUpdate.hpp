#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A newer version of the phone companion waiting in the store of one country.
struct AppStoreUpdate {
  std::string version;
  std::string country;  // two-letter ISO 3166-1 code, upper case

  static constexpr std::string_view appID = "4471209983";

  // https://<storeWebHost>/<country in lower case>/app/id4471209983; nothing when `country` is not
  // two ASCII letters (only possible for an update built by hand).
  std::optional<std::string> storeURL(std::string_view storeWebHost) const;

  bool operator==(const AppStoreUpdate&) const = default;
};

}  // namespace velmora
