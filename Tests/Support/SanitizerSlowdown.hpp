#pragma once

#include <chrono>

// How much slower a sanitizer build runs the code under test. Tests that shorten a product
// deadline to keep the suite quick stretch it by this much, so an instrumented build meets the
// same deadline a plain build does; the plain build keeps the short figure.
#if defined(__SANITIZE_THREAD__)
#define VELMORA_TEST_SLOWDOWN 6
#elif defined(__SANITIZE_ADDRESS__)
#define VELMORA_TEST_SLOWDOWN 2
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TEST_SLOWDOWN 6
#elif __has_feature(address_sanitizer)
#define VELMORA_TEST_SLOWDOWN 2
#endif
#endif
#ifndef VELMORA_TEST_SLOWDOWN
#define VELMORA_TEST_SLOWDOWN 1
#endif

namespace velmora::testing {

inline constexpr int kSanitizerSlowdown = VELMORA_TEST_SLOWDOWN;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> slowed(std::chrono::duration<Rep, Period> deadline) {
  return deadline * kSanitizerSlowdown;
}
constexpr double slowed(double seconds) { return seconds * kSanitizerSlowdown; }

}  // namespace velmora::testing
