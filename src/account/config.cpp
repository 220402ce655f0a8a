/*
 * Reads the service settings from the environment and accepts them all or not at all, so the rest
 * of the program never sees a half-filled configuration. Each address passes through base_url,
 * which relies on https_url for scheme, host and credentials and then makes it fit for appending
 * paths. The encoders below are independent of that and keep no state; append_query builds on
 * form_encode for both halves of a pair.
 */
#include "account/config.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "common/base64.h"

namespace quorvelle::account {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of a parsed URL, or nothing when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // libcurl allocates the text, so it is copied out and given back with curl_free.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// A base address that paths and queries are appended to.
std::optional<std::string> base_url(const char* name) {
    auto text = variable(name);
    if (!text) return std::nullopt;
    if (!https_url(*text)) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) return std::nullopt;
    while (!text->empty() && text->back() == '/') text->pop_back();
    return text;
}

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text) {
        // The range leaves out space (0x20), DEL (0x7f) and CR and LF, which would end the header
        // line early.
        if (c < 0x21 || c > 0x7e) return false;
    }
    return !text.empty();
}

}  // namespace

Result<std::string> https_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail("Invalid service URL");
    std::string owned(text);
    if (owned.size() != text.size() ||  // an embedded NUL
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("Invalid service URL");
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (scheme != "https" || !host || host->empty() || url_part(url.get(), CURLUPART_USER) ||
        url_part(url.get(), CURLUPART_PASSWORD)) {
        return fail("Account services require HTTPS");
    }
    return owned;
}

std::optional<Config> config_from_environment() {
    if (variable(disable_variable) == "1") return std::nullopt;
    Config config;
    auto functions = base_url(functions_url_variable);
    auto auth = base_url(auth_url_variable);
    auto signin = base_url(signin_url_variable);
    auto catalog = base_url(model_catalog_url_variable);
    auto key = variable(publishable_key_variable);
    if (!functions || !auth || !signin || !catalog || !key || !visible_ascii(*key)) return std::nullopt;
    // The values are matched to Config's fields by position and all are strings, so the compiler
    // would not notice a changed order; the key comes before the catalog.
    return Config{*functions, *auth, *signin, *key, *catalog};
}

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned keeps c >> 4 within 0..15 for bytes above 0x7f: 0xC3 gives "%C3".
    for (unsigned char c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (kept) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string append_query(std::string_view url, std::string_view key, std::string_view value) {
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
    return out;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The bytes FB FF encode to "+/8=", lose the padding and end as "-_8".
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

}  // namespace quorvelle::account
