/*
 * Converts the session between its in-memory form and the keyring item's bytes. Reading is strict
 * about the fields it needs, and writing checks the text before building anything, so neither
 * direction hands back a partial record.
 */
#include "account/stored.h"

#include "common/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::account {

Result<Stored> read_stored(std::string_view bytes) {
    auto invalid = [] { return fail("Stored session is invalid; sign out and try again"); };
    // Refusing repeated keys means that no choice between two tokens or user ids is ever made
    // silently.
    auto value = json::read(bytes, {.max_depth = 128, .duplicate_keys = json::DuplicateKeys::refuse});
    if (!value || !value->is_object()) return invalid();
    auto user_id = value->find("user_id");
    auto refresh_token = value->find("refresh_token");
    auto email = value->find("email");
    if (user_id == value->end() || !user_id->is_string()) return invalid();
    if (refresh_token == value->end() || !refresh_token->is_string()) return invalid();
    Stored stored{user_id->get<std::string>(), std::nullopt, refresh_token->get<std::string>()};
    // Absent and null both leave the email empty; a number or an object makes the whole record
    // invalid.
    if (email != value->end() && !email->is_null()) {
        if (!email->is_string()) return invalid();
        stored.email = email->get<std::string>();
    }
    return stored;
}

Result<std::string> write_stored(const Stored& stored) {
    if (!utf8::is_valid(stored.user_id) || !utf8::is_valid(stored.refresh_token) || (stored.email && !utf8::is_valid(*stored.email)))
        return fail("Invalid session");
    // Built by hand because nlohmann's default object sorts its keys, which would put email first.
    // User "u1" with token "t" and no email gives
    // {"user_id":"u1","email":null,"refresh_token":"t"}.
    std::string out = "{\"user_id\":";
    json::append_string(out, stored.user_id);
    out += ",\"email\":";
    if (stored.email) {
        json::append_string(out, *stored.email);
    } else {
        out += "null";
    }
    out += ",\"refresh_token\":";
    json::append_string(out, stored.refresh_token);
    out += '}';
    return out;
}

}  // namespace quorvelle::account
