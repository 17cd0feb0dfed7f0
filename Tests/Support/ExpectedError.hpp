#pragma once

#include <expected>
#include <optional>

namespace velmora::testing {

// The error of a result, or nullopt on success: lets tables compare "passes" and "fails with X"
// in one column.
template <typename T, typename E>
std::optional<E> errorOf(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace velmora::testing
