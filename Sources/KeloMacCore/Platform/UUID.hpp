#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/CryptoError.hpp"

namespace velmora {

// A 128-bit UUID. Text form: 36 characters, 8-4-4-4-12 hex digits.
class UUID {
 public:
  using Storage = std::array<std::uint8_t, 16>;

  constexpr UUID() = default;  // the nil UUID
  constexpr explicit UUID(const Storage& bytes) : bytes_(bytes) {}

  // Version 4 (RFC 4122) from the secure random source; fails when that source does.
  static std::expected<UUID, CryptoError> random();
  // Either case of hex digits; anything but the 36-character hyphenated form is nullopt.
  static std::optional<UUID> parse(std::string_view text);

  // Upper case, as the platform's UUID prints itself.
  std::string string() const;
  // For the wire and store fields that carry UUIDs in lower case.
  std::string lowercaseString() const;

  const Storage& bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::string format(const char* digits) const;
  Storage bytes_{};
};

}  // namespace velmora

template <>
struct std::hash<velmora::UUID> {
  std::size_t operator()(const velmora::UUID& uuid) const noexcept;
};
