#pragma once
// The pieces of the access rules that need no HTTP types: which origins may call the API,
// the token comparison, and what counts as a readable header value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::server {

// True when `origin` is exactly (case-sensitively) one of the shell's fixed origins or
// "http://localhost:" / "http://127.0.0.1:" followed by the server's own port.
bool allowed_origin(std::string_view origin, std::uint16_t port);

// True when both byte strings are equal. The time taken depends on the length only:
// different lengths answer false at once, equal lengths are compared over every byte.
bool same_secret(std::string_view a, std::string_view b);

// A header value counts as visible text when every byte is a tab or lies in 32..126.
bool visible_text(std::string_view value);

// The value may be sent back as a header value: no byte below 32 other than tab, and no
// byte 127.
bool header_safe(std::string_view value);

// The bearer token of an Authorization value: the text after "Bearer " (exactly so), when
// the value is visible text of at least 7 bytes; otherwise none.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The token of a query: split at every "&", the rest of the first part that begins with
// "token=", exactly as sent (not percent-decoded).
std::optional<std::string_view> query_token(std::string_view query);

// Percent-decodes one path segment; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorvelle::server
