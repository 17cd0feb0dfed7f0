#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Devices/SavedDeviceAddress.hpp"

namespace velmora {

class UserDefaults;

// One stored document.
class SavedDevicesPersistence {
 public:
  virtual ~SavedDevicesPersistence() = default;
  // The stored bytes; nothing when none were ever stored.
  virtual std::expected<std::optional<std::string>, SavedDevicesError> read() = 0;
  virtual std::expected<void, SavedDevicesError> write(std::string_view bytes) = 0;
};

// A document in the settings document under one key, held as a string value. A write is confirmed
// by reading the value back; a value of another type is reported, never replaced by reading.
class DefaultsDocumentPersistence : public SavedDevicesPersistence {
 public:
  DefaultsDocumentPersistence(UserDefaults& defaults, std::string key, std::size_t byteLimit);
  std::expected<std::optional<std::string>, SavedDevicesError> read() override;
  std::expected<void, SavedDevicesError> write(std::string_view bytes) override;
  const std::string& key() const { return key_; }

 private:
  UserDefaults& defaults_;
  std::string key_;
  std::size_t byteLimit_;
};

class DefaultsSavedDevicesPersistence final : public DefaultsDocumentPersistence {
 public:
  static constexpr std::string_view defaultsKey = "Velmora.SavedDevices.v1";
  explicit DefaultsSavedDevicesPersistence(UserDefaults& defaults);
};

// For tests and for callers without a settings document: stores whatever it is given.
class MemorySavedDevicesPersistence final : public SavedDevicesPersistence {
 public:
  std::optional<std::string> data;
  std::expected<std::optional<std::string>, SavedDevicesError> read() override { return data; }
  std::expected<void, SavedDevicesError> write(std::string_view bytes) override {
    data = std::string(bytes);
    return {};
  }
};

}  // namespace velmora
