#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/SavedDevicesPersistence.hpp"

namespace velmora {

// One gateway and one installation: the SHA-256 of the gateway and the install id.
struct OwnAliasScope {
  std::string key;  // 64 lower-case hex characters
  bool operator==(const OwnAliasScope&) const = default;

  // invalidEntry when the install id is not a UUID.
  static std::expected<OwnAliasScope, SavedDevicesError> make(const SavedGatewayScope& gateway, std::string_view installID);
};

// Either error of a record: its own fields, or an alias the alias rules refuse.
using OwnAliasFailure = std::variant<SavedDevicesError, GatewayAliasError>;

// What is last known of this device's alias at one gateway.
struct OwnAliasRecord {
  enum class Outcome { set, deleted, uncertain };

  std::string scope;
  std::string code;
  std::string alias;  // empty unless the outcome is set
  Outcome outcome = Outcome::uncertain;
  std::int64_t atMillis = 0;

  bool operator==(const OwnAliasRecord&) const = default;

  // No alias: the change was sent without a confirmed outcome; an empty alias: released.
  static std::expected<OwnAliasRecord, OwnAliasFailure> make(std::string_view scope, std::string_view code,
                                                             std::optional<std::string_view> alias, std::int64_t atMillis);
  static std::string_view rawValue(Outcome outcome) noexcept;
};

// At most one record per scope, in the order the scopes were first recorded. Nothing is evicted:
// with 16 scopes a 17th cannot record changes (canRecord tells a view so before it tries).
class OwnAliasHistory {
 public:
  static constexpr std::size_t entryLimit = 16;
  static constexpr std::size_t byteLimit = 65536;
  static constexpr std::string_view defaultsKey = "Velmora.OwnAliasHistory.v1";

  bool operator==(const OwnAliasHistory&) const = default;
  const std::vector<OwnAliasRecord>& entries() const { return entries_; }

  const OwnAliasRecord* record(const OwnAliasScope& scope) const;
  // Whether update() for this scope can succeed as far as room goes.
  bool canRecord(const OwnAliasScope& scope) const;
  std::expected<void, OwnAliasFailure> update(const OwnAliasScope& scope, std::string_view code,
                                              std::optional<std::string_view> alias, std::int64_t atMillis);
  void forget(const OwnAliasScope& scope);

  std::expected<std::string, SavedDevicesError> encoded() const;
  static std::expected<OwnAliasHistory, OwnAliasFailure> decode(std::string_view bytes);

 private:
  std::vector<OwnAliasRecord> entries_;
};

// The history's document in the settings document.
class DefaultsOwnAliasPersistence final : public DefaultsDocumentPersistence {
 public:
  explicit DefaultsOwnAliasPersistence(UserDefaults& defaults);
};

}  // namespace velmora
