#include "time_limit.h"

namespace quorvelle::test_support {

int time_factor() { return QUORVELLE_TEST_TIME_FACTOR; }

std::chrono::milliseconds hang_bound(std::chrono::milliseconds at_rest) { return at_rest * time_factor(); }

}  // namespace quorvelle::test_support
