#pragma once
// What an instrumented build (AddressSanitizer) costs a test that bounds time or memory:
// every allocation and memory access is checked, and freed blocks stay resident in the
// sanitizer's quarantine for a while. Limits that catch a real fault in a plain build are
// scaled by these, so the instrumented run checks the same behaviour without failing on
// the instrumentation itself.

#include <chrono>

namespace quorvelle::test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool instrumented = true;
// Measured on the suite's slowest bounded steps: about three times a plain build's time.
inline constexpr int instrumented_slowdown = 3;
// AddressSanitizer's default quarantine keeps up to 256 MiB of freed blocks resident.
inline constexpr long instrumented_resident_kib = 256 * 1024;
#else
inline constexpr bool instrumented = false;
inline constexpr int instrumented_slowdown = 1;
inline constexpr long instrumented_resident_kib = 0;
#endif

// A time limit as this build needs it.
template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> limit) {
    return limit * instrumented_slowdown;
}

}  // namespace quorvelle::test_support
