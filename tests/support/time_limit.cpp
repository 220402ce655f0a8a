/*
 * Stretches an at-rest time limit by the build's QUORVELLE_TEST_TIME_FACTOR.
 */
#include "time_limit.h"

namespace quorvelle::test_support {

std::chrono::milliseconds hang_bound(std::chrono::milliseconds at_rest) { return at_rest * QUORVELLE_TEST_TIME_FACTOR; }

}  // namespace quorvelle::test_support
