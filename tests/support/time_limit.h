#pragma once
// A time limit inside a test (a child making a fixture, a tool reading a result) is a bound
// for a hang, never a measure of speed: what the work needs at rest with room, times the
// factor the suite's own time limits use (QUORVELLE_TEST_TIME_SCALE, three times more in
// an instrumented build; cmake/quorvelle.cmake), so it holds on a machine that much slower
// or that loaded.

#include <chrono>

namespace quorvelle::test_support {

std::chrono::milliseconds hang_bound(std::chrono::milliseconds at_rest);

}  // namespace quorvelle::test_support
