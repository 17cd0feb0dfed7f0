/*
 * Turns the transport's, data, wire and end-to-end error enumerations into std::error_code values,
 * each with a category that maps the number back to a text. Enumerations starting at 0 are raised
 * by one on the way in and lowered by one in message(), so none of their cases reads as success.
 * Both halves of that shift have to change together.
 */
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"

#include <string>

namespace velmora {

namespace {

// One category per enumeration whose first case is 0: the code's value is the case plus one.
template <typename E>
class ShiftedCategory final : public std::error_category {
 public:
  using Describe = std::string_view (*)(E);
  // The name is kept as a pointer, not copied, so it has to outlive the category; the callers pass
  // string literals.
  ShiftedCategory(const char* name, Describe describe) : name_(name), describe_(describe) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return std::string(describe_(static_cast<E>(value - 1))); }

 private:
  const char* name_;
  Describe describe_;
};

// No shift here, because the enumeration already starts at 1: value 2 gives "notStreaming".
class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "psc_viewer_transport"; }
  std::string message(int value) const override {
    return std::string(toString(static_cast<PSCViewerTransportError>(value)));
  }
};

// Adapters with the one signature that Describe expects.
std::string_view describeData(PSCDataError error) { return describe(error); }
std::string_view describeWire(PSCTCPWireError error) { return toString(error); }
std::string_view describeE2E(SessionE2EError error) { return toString(error); }
std::string_view describeViewerWire(PSCViewerWireError error) { return toString(error); }

// Error categories compare by address, so each has to exist once; the function-local static
// ensures that and is built on first use.
const ShiftedCategory<PSCViewerWireError>& viewerWireCategory() {
  static const ShiftedCategory<PSCViewerWireError> category("psc_viewer_wire", describeViewerWire);
  return category;
}

const ShiftedCategory<SessionE2EError>& e2eCategory() {
  static const ShiftedCategory<SessionE2EError> category("session_e2e", describeE2E);
  return category;
}

}  // namespace

std::string_view toString(PSCViewerTransportError error) {
  switch (error) {
    case PSCViewerTransportError::invalidEndpoint: return "invalidEndpoint";
    case PSCViewerTransportError::notStreaming: return "notStreaming";
    case PSCViewerTransportError::queueLimit: return "queueLimit";
    case PSCViewerTransportError::inputDenied: return "inputDenied";
    case PSCViewerTransportError::invalidInput: return "invalidInput";
  }
  // Reached by a number outside the enumeration, such as a code holding 9.
  return "unknown";
}

const std::error_category& pscViewerTransportErrorCategory() noexcept {
  static const TransportCategory category;
  return category;
}

// Found through the is_error_code_enum specialization, which lets a case convert to
// std::error_code implicitly.
std::error_code make_error_code(PSCViewerTransportError error) noexcept {
  return {static_cast<int>(error), pscViewerTransportErrorCategory()};
}

const std::error_category& pscDataErrorCategory() noexcept {
  static const ShiftedCategory<PSCDataError> category("psc_data", describeData);
  return category;
}

const std::error_category& pscTCPWireErrorCategory() noexcept {
  static const ShiftedCategory<PSCTCPWireError> category("psc_tcp_wire", describeWire);
  return category;
}

// Case 0 becomes 1, since a code of 0 means success. Case 3 is stored as 4, and message() takes it
// back to 3.
std::error_code pscErrorCode(PSCDataError error) noexcept {
  return {static_cast<int>(error) + 1, pscDataErrorCategory()};
}
std::error_code pscErrorCode(PSCTCPWireError error) noexcept {
  return {static_cast<int>(error) + 1, pscTCPWireErrorCategory()};
}
std::error_code pscErrorCode(SessionE2EError error) noexcept {
  return {static_cast<int>(error) + 1, e2eCategory()};
}
std::error_code pscErrorCode(PSCViewerWireError error) noexcept {
  return {static_cast<int>(error) + 1, viewerWireCategory()};
}

}  // namespace velmora
