#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// The error category of an enumeration whose error codes are its cases plus one, so that no case
// reads as success.
template <class Error, std::string_view (*Name)(Error)>
class ShiftedErrorCategory final : public std::error_category {
 public:
  explicit ShiftedErrorCategory(const char* name) : name_(name) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    if (value <= 0) return "unknown";
    return std::string(Name(static_cast<Error>(value - 1)));
  }

 private:
  const char* name_;
};

}  // namespace velmora
