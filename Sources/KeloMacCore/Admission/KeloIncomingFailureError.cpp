/*
 * Plugs the admission errors into std::error_code through a category of their own.
 */
#include "KeloMacCore/Admission/KeloIncomingFailureError.hpp"

#include <string>

namespace velmora {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "KeloIncomingFailureError"; }
  std::string message(int value) const override {
    switch (static_cast<KeloIncomingFailureError>(value)) {
      case KeloIncomingFailureError::revoked: return "revoked";
      case KeloIncomingFailureError::invalidEndpoint: return "invalidEndpoint";
    }
    // Reached for numbers that are no enumerator, such as 0, since message() accepts any int.
    return "unknown";
  }
};

}  // namespace

const std::error_category& keloIncomingFailureErrorCategory() noexcept {
  // Error categories compare by address, so all codes must share this one instance.
  static const Category category;
  return category;
}

std::error_code make_error_code(KeloIncomingFailureError error) noexcept {
  return {static_cast<int>(error), keloIncomingFailureErrorCategory()};
}

}  // namespace velmora
