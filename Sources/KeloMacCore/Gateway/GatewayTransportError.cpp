/*
 * Gives transport failures their std::error_code form and turns quiescence results into text.
 * make_error_code pairs an enumerator's number with one shared category object, and the category
 * casts that number back to pick the message.
 */
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"

#include <string>

namespace velmora {

namespace {

class GatewayTransportErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gateway_transport"; }
  std::string message(int value) const override {
    switch (static_cast<GatewayTransportError>(value)) {
      case GatewayTransportError::notReady: return "gateway connection not ready";
      case GatewayTransportError::invalidEndpoint: return "invalid gateway endpoint";
      case GatewayTransportError::queueLimit: return "gateway send queue full";
    }
    // An error_code can carry this category with a number outside the enum; it ends up here.
    return "unknown gateway transport error";
  }
};

}  // namespace

const std::error_category& gatewayTransportErrorCategory() noexcept {
  // std::error_code compares categories by address, so callers must get this same object. The
  // static is built once, even under concurrent first calls.
  static const GatewayTransportErrorCategory category;
  return category;
}

std::error_code make_error_code(GatewayTransportError error) noexcept {
  return {static_cast<int>(error), gatewayTransportErrorCategory()};
}

std::string_view rawValue(GatewayQuiescenceResult result) noexcept {
  switch (result) {
    case GatewayQuiescenceResult::quiesced: return "quiesced";
    case GatewayQuiescenceResult::timedOut: return "timedOut";
    case GatewayQuiescenceResult::superseded: return "superseded";
    case GatewayQuiescenceResult::queueLimit: return "queueLimit";
    case GatewayQuiescenceResult::invalidTimeout: return "invalidTimeout";
  }
  return "quiesced";
}

}  // namespace velmora
