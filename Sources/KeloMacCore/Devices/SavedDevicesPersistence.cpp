/*
 * Keeps one document as a string under a single settings key. The base class does the size check
 * and the read-back; the derived one only supplies the device book's key and limit.
 */
#include "KeloMacCore/Devices/SavedDevicesPersistence.hpp"

#include "KeloMacCore/Devices/SavedDevicesBook.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

DefaultsDocumentPersistence::DefaultsDocumentPersistence(UserDefaults& defaults, std::string key, std::size_t byteLimit)
    : defaults_(defaults), key_(std::move(key)), byteLimit_(byteLimit) {}

std::expected<std::optional<std::string>, SavedDevicesError> DefaultsDocumentPersistence::read() {
  // A missing key is a success with no value, while a present key without a readable string is an
  // error, so callers can tell the two apart.
  if (!defaults_.contains(key_)) return std::optional<std::string>{};
  auto value = defaults_.string(key_);
  if (!value) return std::unexpected(SavedDevicesError::invalidDocument);
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, SavedDevicesError> DefaultsDocumentPersistence::write(std::string_view bytes) {
  // Checked before the setting is touched, so an oversized document leaves the old value in place.
  if (bytes.size() > byteLimit_) return std::unexpected(SavedDevicesError::limit);
  if (!defaults_.setString(key_, bytes)) return std::unexpected(SavedDevicesError::unavailable);
  auto back = defaults_.string(key_);
  if (!back || *back != bytes) return std::unexpected(SavedDevicesError::unavailable);
  return {};
}

DefaultsSavedDevicesPersistence::DefaultsSavedDevicesPersistence(UserDefaults& defaults)
    : DefaultsDocumentPersistence(defaults, std::string(defaultsKey), SavedDevicesBook::byteLimit) {}

}  // namespace velmora
