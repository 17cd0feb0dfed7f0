/*
 * Builds the message that registers this device and follows the gateway's answers to it. The
 * machine leaves idle through begin(), and receive() then moves it to online or failed as events
 * arrive. The access code is what makes it online; the public address is optional and may come
 * before or after. Idle and failed states ignore events, so a new attempt needs begin() again.
 */
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"

#include <charconv>

#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"

namespace velmora {

namespace {

class GatewayRegistrationErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gateway_registration"; }
  std::string message(int value) const override {
    switch (static_cast<GatewayRegistrationError::Kind>(value)) {
      case GatewayRegistrationError::Kind::rejected: return "registration rejected";
      case GatewayRegistrationError::Kind::invalidIdentity: return "invalid registration identity";
      case GatewayRegistrationError::Kind::invalidAccessCode: return "invalid access code";
    }
    return "unknown registration error";
  }
};

}  // namespace

const std::error_category& gatewayRegistrationErrorCategory() noexcept {
  static const GatewayRegistrationErrorCategory category;
  return category;
}

std::error_code make_error_code(GatewayRegistrationError::Kind kind) noexcept {
  return {static_cast<int>(kind), gatewayRegistrationErrorCategory()};
}

std::string_view rawValue(KeloAppleDeviceKind kind) noexcept {
  return kind == KeloAppleDeviceKind::iOS ? "ios" : "macos";
}

std::optional<KeloAppleDeviceKind> keloAppleDeviceKind(std::string_view raw) noexcept {
  if (raw == "macos") return KeloAppleDeviceKind::macOS;
  if (raw == "ios") return KeloAppleDeviceKind::iOS;
  return std::nullopt;
}

// Only the id, seed and version are required; the other fields are sent as they stand, even when
// empty.
std::expected<GatewayEvent, GatewayRegistrationError> LegacyDeviceRegistration::event() const {
  if (deviceID.empty() || deviceSeed.empty() || version.empty()) {
    return std::unexpected(GatewayRegistrationError::invalidIdentity());
  }
  JSONValue::Object data{
      {"deviceId", deviceID},
      {"deviceSeed", deviceSeed},
      {"mac", hardwareAddress},
      {"version", version},
      {"os", rawValue(kind)},
      {"platform", rawValue(kind)},
      {"insideip", insideIP},
      {"port", listeningPort},
      {"responseIds", responseIDs},
  };
  return GatewayEvent{"uniqueId", std::move(data)};
}

// Nine ASCII digits without a leading zero, so 100000000 to 999999999.
bool isValidAccessCode(std::string_view text) noexcept {
  if (text.size() != 9 || text[0] < '1' || text[0] > '9') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looser than isValidAccessCode(): any digits that fit 32 bits pass, so "007" gives 7, while
// "4294967296" overflows and gives nothing.
std::optional<std::uint32_t> accessCodeNumber(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void GatewayRegistrationMachine::begin() {
  // Forgetting the old code lets the new registration receive a different one without it counting
  // as a change.
  accessCode_.reset();
  publicIP_.reset();
  state_.value = GatewayRegistrationState::Registering{};
}

void GatewayRegistrationMachine::reset() {
  accessCode_.reset();
  publicIP_.reset();
  state_.value = GatewayRegistrationState::Idle{};
}

GatewayRegistrationState GatewayRegistrationMachine::onlineIfKnown() const {
  // Without a code the state stays as it is, so an address or "connect ok" that arrives first does
  // not make the device online; the stored address is picked up when the code comes.
  if (!accessCode_) return state_;
  return {GatewayRegistrationState::Online{*accessCode_, publicIP_}};
}

std::expected<GatewayRegistrationState, GatewayRegistrationError> GatewayRegistrationMachine::fail(
    std::string reason, GatewayRegistrationError error) {
  state_.value = GatewayRegistrationState::Failed{std::move(reason)};
  return std::unexpected(std::move(error));
}

std::expected<GatewayRegistrationState, GatewayRegistrationError> GatewayRegistrationMachine::receive(
    const GatewayEvent& event) {
  if (state_.isIdle() || state_.failed()) return state_;
  const bool online = state_.online() != nullptr;
  const JSONValue& data = event.data;
  if (event.event == "uniqueId") {
    const std::string* code = data.asString();
    if (code == nullptr) return state_;
    // Fails even when the device is already online, whereas a body that is not text is ignored.
    if (!isValidAccessCode(*code)) return fail("invalid_access_code", GatewayRegistrationError::invalidAccessCode());
    // Requests to the code this device announced would go unanswered: register afresh instead.
    if (accessCode_ && *accessCode_ != *code) {
      // Unlike fail(), this returns the failed state as a value, not an error, so callers must
      // look at the state too. The reason is a raw failure name that gatewayConnectionFailure()
      // can parse.
      state_.value = GatewayRegistrationState::Failed{
          std::string(rawValue(GatewayConnectionFailure::registration_code_changed))};
      return state_;
    }
    accessCode_ = *code;
    state_ = onlineIfKnown();
  } else if (event.event == "publicip") {
    const std::string* address = data.asString();
    // The address may be the body itself or a text under "publicip" within it.
    if (address == nullptr) address = data.findString("publicip");
    if (address == nullptr) return state_;
    // An empty text withdraws an address learned earlier.
    publicIP_ = address->empty() ? std::nullopt : std::optional<std::string>(*address);
    state_ = onlineIfKnown();
  } else if (event.event == "message") {
    const std::string* text = data.asString();
    if (text != nullptr && *text == "connect ok") state_ = onlineIfKnown();
  } else if (event.event == "error" && !online) {
    const std::string* text = data.asString();
    // A body that is not text still rejects the registration, under this general reason.
    std::string reason = text ? *text : std::string("gateway_rejected");
    return fail(reason, GatewayRegistrationError::rejected(reason));
  }
  return state_;
}

}  // namespace velmora
