#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"

namespace velmora {

enum class KeloAppleDeviceKind { macOS, iOS };

std::string_view rawValue(KeloAppleDeviceKind kind) noexcept;
std::optional<KeloAppleDeviceKind> keloAppleDeviceKind(std::string_view raw) noexcept;

// Failures of building or reading a registration. Values start at 1 so that a std::error_code
// made from the kind is never mistaken for success.
struct GatewayRegistrationError {
  enum class Kind { rejected = 1, invalidIdentity, invalidAccessCode };
  Kind kind;
  std::string reason;  // rejected only: the gateway's text

  static GatewayRegistrationError rejected(std::string reason) { return {Kind::rejected, std::move(reason)}; }
  static GatewayRegistrationError invalidIdentity() { return {Kind::invalidIdentity, {}}; }
  static GatewayRegistrationError invalidAccessCode() { return {Kind::invalidAccessCode, {}}; }

  bool operator==(const GatewayRegistrationError&) const = default;
};

const std::error_category& gatewayRegistrationErrorCategory() noexcept;
std::error_code make_error_code(GatewayRegistrationError::Kind kind) noexcept;

// What a device announces when its gateway connection comes up. No validation at construction:
// event() refuses an empty id, seed or version.
struct LegacyDeviceRegistration {
  std::string deviceID;
  std::string deviceSeed;  // secret: never logged
  std::string hardwareAddress;
  std::string version;
  KeloAppleDeviceKind kind = KeloAppleDeviceKind::macOS;
  std::string insideIP;
  std::uint16_t listeningPort = 0;
  std::string responseIDs;

  // The "uniqueId" message with exactly its nine keys.
  std::expected<GatewayEvent, GatewayRegistrationError> event() const;

  bool operator==(const LegacyDeviceRegistration&) const = default;
};

// Nine ASCII digits, the first not zero.
bool isValidAccessCode(std::string_view text) noexcept;
// The code as a number, when it is decimal and fits 32 bits.
std::optional<std::uint32_t> accessCodeNumber(std::string_view text) noexcept;

struct GatewayRegistrationState {
  struct Online {
    std::string accessCode;
    std::optional<std::string> publicIP;
    bool operator==(const Online&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Registering {
    bool operator==(const Registering&) const = default;
  };
  std::variant<Online, Failed, Idle, Registering> value = Idle{};

  const Online* online() const { return std::get_if<Online>(&value); }
  const Failed* failed() const { return std::get_if<Failed>(&value); }
  bool isIdle() const { return std::holds_alternative<Idle>(value); }
  bool isRegistering() const { return std::holds_alternative<Registering>(value); }

  bool operator==(const GatewayRegistrationState&) const = default;
};

// Reads the gateway's answers to a registration and decides when the device is online. No timers
// and no I/O: the client sends, feeds and times out.
class GatewayRegistrationMachine {
 public:
  void begin();
  void reset();
  // The state after the message; on failure the state has already moved to `failed`.
  std::expected<GatewayRegistrationState, GatewayRegistrationError> receive(const GatewayEvent& event);

  const GatewayRegistrationState& state() const { return state_; }
  const std::optional<std::string>& accessCode() const { return accessCode_; }
  const std::optional<std::string>& publicIP() const { return publicIP_; }

 private:
  GatewayRegistrationState onlineIfKnown() const;
  std::expected<GatewayRegistrationState, GatewayRegistrationError> fail(std::string reason,
                                                                         GatewayRegistrationError error);

  GatewayRegistrationState state_;
  std::optional<std::string> accessCode_;
  std::optional<std::string> publicIP_;
};

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::GatewayRegistrationError::Kind> : std::true_type {};
