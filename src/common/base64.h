#pragma once
// Standard Base64 with padding (RFC 4648): JPEG data URLs, and the account sign-in
// (as its URL-safe form).

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle {

std::string base64_encode(std::string_view bytes);

// Decodes canonical padded Base64: length a multiple of 4, padding only at the end and
// unused bits zero. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvelle
