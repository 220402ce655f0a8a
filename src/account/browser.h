#pragma once
// Opening the sign-in page in the user's browser.

#include <chrono>
#include <string>

#include "common/result.h"

namespace quorvelle::account {

inline constexpr std::chrono::milliseconds browser_wait_limit{10'000};

// Runs "xdg-open" from PATH with the URL as its only argument (no shell), standard
// streams on /dev/null, in a session of its own. A start failure or a non-zero exit
// within `limit` fails with "Could not open browser"; an opener still running after
// `limit` counts as opened and is reaped in the background (some openers stay with the
// browser they started).
Result<void> open_browser(const std::string& url, std::chrono::milliseconds limit = browser_wait_limit);

}  // namespace quorvelle::account
