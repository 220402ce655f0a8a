#pragma once
// The signed-in session as the keyring item holds it: compact JSON
// {"user_id":…,"email":…|null,"refresh_token":…} in exactly that key order.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle::account {

struct Stored {
    std::string user_id;               // the account's user id, as the service issued it
    std::optional<std::string> email;  // when the service reported one
    std::string refresh_token;
};

// Accepts the keys in any order, ignores unknown keys and treats a missing `email` as
// null. Fails with "Stored session is invalid; sign out and try again" on malformed
// JSON, a repeated key, a wrong type or a missing `user_id` or `refresh_token`.
Result<Stored> read_stored(std::string_view bytes);

// The item's bytes. "Invalid session" when a field is not UTF-8 (JSON could not carry
// it unchanged).
Result<std::string> write_stored(const Stored& stored);

}  // namespace quorvelle::account
