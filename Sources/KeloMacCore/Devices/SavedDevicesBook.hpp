#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Devices/SavedDeviceAddress.hpp"

namespace velmora {

// One saved device: a favourite, a recent connection, or both.
struct SavedDeviceEntry {
  SavedDeviceAddress address;
  std::string label;  // normalised by SavedDevicesBook::displayLabel; may be empty
  bool favorite = false;
  std::optional<std::int64_t> lastConnectedAtMillis;  // present: a recent connection
  std::optional<std::string> requestedRoute;          // "D", "DP" or "R"
  std::optional<std::string> codec;                   // "H.264" or "HEVC"

  bool operator==(const SavedDeviceEntry&) const = default;
  const SavedDeviceAddress& id() const { return address; }
  const std::string& displayName() const { return label.empty() ? address.code : label; }
};

// The favourites and recent connections of every gateway in one list. A plain value: the owner
// reads a fresh copy, applies one mutation and writes it back. A mutation that fails leaves the
// book unchanged.
class SavedDevicesBook {
 public:
  template <typename T>
  using Result = std::expected<T, SavedDevicesError>;

  static constexpr std::size_t entryLimit = 200;
  static constexpr std::size_t recentLimit = 20;
  static constexpr std::size_t byteLimit = 262144;
  static constexpr std::int64_t latestMillis = 253402300799999;  // last millisecond of 9999 UTC

  SavedDevicesBook() = default;
  bool operator==(const SavedDevicesBook&) const = default;

  const std::vector<SavedDeviceEntry>& entries() const { return entries_; }

  // The label as stored: no control or separator characters, trimmed, NFC, at most 48 UTF-16
  // units, no bidirectional formatting characters.
  static Result<std::string> displayLabel(std::string_view label);

  // The favourites or the recents of one gateway matching the search text, in display order.
  std::vector<SavedDeviceEntry> rows(const SavedGatewayScope& gateway, bool favorites, std::string_view search) const;

  Result<void> saveFavorite(const SavedDeviceAddress& address, std::string_view label);
  Result<void> rename(const SavedDeviceAddress& address, std::string_view label);
  Result<void> setFavorite(const SavedDeviceAddress& address, bool value);
  void removeRecent(const SavedDeviceAddress& address);
  void forget(const SavedDeviceAddress& address);
  // The first remote frame of a session to this address was shown.
  Result<void> recordPresented(const SavedDeviceAddress& address, std::int64_t atMillis, std::string_view requestedRoute,
                               std::string_view codec);

  // The stored document and its strict reader.
  Result<std::string> encoded() const;
  static Result<SavedDevicesBook> decode(std::string_view bytes);

  static bool isRoute(std::string_view route) { return route == "D" || route == "DP" || route == "R"; }
  static bool isCodec(std::string_view codec) { return codec == "H.264" || codec == "HEVC"; }

 private:
  SavedDeviceEntry* find(const SavedDeviceAddress& address);
  void dropUnkept();
  void trimRecents();

  std::vector<SavedDeviceEntry> entries_;
};

}  // namespace velmora
