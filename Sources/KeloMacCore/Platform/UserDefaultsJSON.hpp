#pragma once

// nlohmann values in and out of UserDefaults, for the few callers that store structured data.
#include <nlohmann/json.hpp>

#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

inline std::optional<nlohmann::json> userDefaultsValue(const UserDefaults& defaults,
                                                       std::string_view key) {
  auto text = defaults.json(key);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

inline std::expected<void, UserDefaultsError> setUserDefaultsValue(UserDefaults& defaults,
                                                                   std::string_view key,
                                                                   const nlohmann::json& value) {
  return defaults.setJSON(key, value.dump());
}

}  // namespace velmora
