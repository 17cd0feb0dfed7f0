#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class UserDefaultsError {
  readOnly,      // the document could not be loaded and was kept as it is; nothing is written
  writeFailed,   // the new document could not be written; the file on disk is unchanged
  invalidValue,  // not storable: text that is not one JSON value, invalid UTF-8, NaN or infinity
};

// How the document was found when it was opened.
enum class UserDefaultsLoad {
  created,      // no file yet: starts empty, the first write creates it
  loaded,
  quarantined,  // the file was not a JSON object: renamed to <name>.corrupt-<UTC time>, starts empty
  readOnly,     // the file could not be read (or could not be moved aside): kept untouched,
                // starts empty and refuses every write so the user's data is never overwritten
};

// The user's preferences: one JSON object at $XDG_CONFIG_HOME/velmora/defaults.json
// (~/.config when unset), mode 0600. Every change rewrites the whole document atomically: a
// temporary file in the same folder, fsync, rename over the old one, fsync of the folder.
// Thread-safe. Getters return nothing when the key is missing or holds another type.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path path);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The standard document, opened on first use.
  static UserDefaults& standard();
  static std::filesystem::path standardPath();

  const std::filesystem::path& path() const;
  UserDefaultsLoad loadResult() const;

  bool contains(std::string_view key) const;
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;  // integral JSON numbers only
  std::optional<double> number(std::string_view key) const;         // any JSON number
  std::optional<std::string> string(std::string_view key) const;
  // The value as compact JSON text (see UserDefaultsJSON.hpp for nlohmann values).
  std::optional<std::string> json(std::string_view key) const;

  std::expected<void, UserDefaultsError> setBool(std::string_view key, bool value);
  std::expected<void, UserDefaultsError> setInteger(std::string_view key, std::int64_t value);
  std::expected<void, UserDefaultsError> setNumber(std::string_view key, double value);
  std::expected<void, UserDefaultsError> setString(std::string_view key, std::string_view value);
  std::expected<void, UserDefaultsError> setJSON(std::string_view key, std::string_view jsonText);
  // Removing a missing key writes nothing and succeeds.
  std::expected<void, UserDefaultsError> remove(std::string_view key);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
