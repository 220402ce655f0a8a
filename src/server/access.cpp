/*
 * Checks the text of a request's origin, header values and tokens, keeping no state between calls.
 * bearer_token and query_token return views into the caller's text, which must therefore outlive
 * the result, while percent_decode builds a new string. Neither extractor judges the token it
 * finds; same_secret does the comparing.
 */
#include "server/access.h"

#include <string>

#include "server/origins.h"

namespace quorvelle::server {

bool allowed_origin(std::string_view origin, std::uint16_t port) {
    for (auto fixed : fixed_origins) {
        if (origin == fixed) return true;
    }
    auto own_port = std::to_string(port);
    return origin == "http://localhost:" + own_port || origin == "http://127.0.0.1:" + own_port;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Accumulate over the whole length so that the time does not tell where the first
    // difference lies; volatile keeps the compiler from stopping early.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // XOR gives zero only for equal bytes, and OR keeps every bit once set, so a later match
        // cannot hide an earlier difference.
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool visible_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

bool header_safe(std::string_view value) {
    // The unsigned type matters: bytes 128 to 255 pass here, whereas as negative chars they would
    // fall below 32 and be refused.
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    // The length test admits a bare "Bearer ", which yields an empty token rather than none, so
    // callers must expect both.
    if (!visible_text(authorization) || authorization.size() < scheme.size()) return std::nullopt;
    if (authorization.substr(0, scheme.size()) != scheme) return std::nullopt;
    return authorization.substr(scheme.size());
}

// For "a=1&token=x%20y&token=z" the first part is passed over and the result is "x%20y"; "token="
// alone gives an empty view.
std::optional<std::string_view> query_token(std::string_view query) {
    constexpr std::string_view key = "token=";
    std::size_t start = 0;
    for (;;) {
        auto end = query.find('&', start);
        auto part = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.substr(0, key.size()) == key) return part.substr(key.size());
        if (end == std::string_view::npos) return std::nullopt;
        // After a trailing "&" this equals the query's size, which substr still accepts; the empty
        // part matches nothing and the search ends.
        start = end + 1;
    }
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" fails here, while "%41" goes on to 4 * 16 + 1 = 65, the
        // letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex(text[i + 1]);
        int low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the whole escape, so "%2541" becomes "%41"
        // and is not decoded twice.
        i += 2;
    }
    return out;
}

}  // namespace quorvelle::server
