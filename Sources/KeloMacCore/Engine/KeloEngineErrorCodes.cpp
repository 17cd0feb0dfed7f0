/*
 * Turns KeloDirectViewerError values into std::error_code under one shared category.
 */
#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "KeloMacCore/Platform/ShiftedErrorCategory.hpp"

namespace velmora {

namespace {
std::string_view directViewerName(KeloDirectViewerError error) { return rawValue(error); }
}  // namespace

const std::error_category& keloDirectViewerErrorCategory() noexcept {
  static const ShiftedErrorCategory<KeloDirectViewerError, directViewerName> category("KeloDirectViewerError");
  return category;
}

std::error_code make_error_code(KeloDirectViewerError error) noexcept {
  // The + 1 keeps an enumerator of value 0 from reading as success, since std::error_code treats 0
  // as no error.
  return {static_cast<int>(error) + 1, keloDirectViewerErrorCategory()};
}

}  // namespace velmora
