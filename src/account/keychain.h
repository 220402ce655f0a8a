#pragma once
// The bridge to the session helper quorvelle-account, the only way the core reads,
// writes or deletes the keyring item that holds the signed-in session.
//
// Secrets travel on the helper's standard input and output only: its argument list is
// the action alone and its environment is the core's own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle::account {

inline constexpr std::chrono::milliseconds keychain_time_limit{30'000};

// Runs "quorvelle-account" from the folder QUORVELLE_RESOURCE_DIR names with the single
// argument `action` ("get", "set" or "delete"), writes `payload` whole to its standard
// input (then closes it, with or without a payload) and answers its standard output.
// Failures: "Secure account storage is unavailable" (no folder set, or the helper could
// not start), "Could not save secure session" (the payload could not be written),
// "Keyring timed out; unlock your login keyring and try again" (no exit within
// `limit`), "Keyring operation failed" (waiting failed), "Keyring is locked or
// unavailable. Unlock it and try again." (non-zero exit; the helper's own message is
// never shown). A helper still running when the call gives up is left to finish and is
// reaped in the background, never killed: it may be waiting for the user to unlock.
Result<std::string> keychain(std::string_view action, std::optional<std::string_view> payload,
                             std::chrono::milliseconds limit = keychain_time_limit);

}  // namespace quorvelle::account
