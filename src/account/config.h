#pragma once
// Where the hosted account service and the model catalog live, and the small URL and
// encoding helpers their requests are built with.
//
// Every address and the publishable key are settings of the deployment (environment
// variables, or the .env files the core reads at start), never values built into the
// program; a missing or non-HTTPS value leaves the service unconfigured.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelle::account {

struct Config {
    // Base addresses, without a trailing "/": paths are appended to them.
    std::string functions_url;      // the hosted function; "/inference" is appended
    std::string auth_url;           // the auth host; "/auth/v1/..." is appended
    std::string signin_url;         // the web sign-in page the browser returns to
    std::string publishable_key;    // sent in the `apikey` header
    std::string model_catalog_url;  // the model catalog host; "/api/v1/models" is appended
};

// The variables the configuration is read from.
inline constexpr const char* functions_url_variable = "QUORVELLE_ACCOUNT_FUNCTIONS_URL";
inline constexpr const char* auth_url_variable = "QUORVELLE_ACCOUNT_AUTH_URL";
inline constexpr const char* signin_url_variable = "QUORVELLE_SIGNIN_URL";
inline constexpr const char* publishable_key_variable = "QUORVELLE_ACCOUNT_PUBLISHABLE_KEY";
inline constexpr const char* model_catalog_url_variable = "QUORVELLE_MODEL_CATALOG_URL";
inline constexpr const char* disable_variable = "QUORVELLE_DISABLE_ACCOUNTS";
inline constexpr const char* ca_file_variable = "QUORVELLE_TLS_CA_FILE";

// What to do when the service is unconfigured, added after the sentence that says so:
// the variables that configure it, by name.
inline constexpr const char* configure_advice =
    "Set QUORVELLE_ACCOUNT_FUNCTIONS_URL, QUORVELLE_ACCOUNT_AUTH_URL, QUORVELLE_SIGNIN_URL and "
    "QUORVELLE_MODEL_CATALOG_URL (https addresses) and QUORVELLE_ACCOUNT_PUBLISHABLE_KEY in the environment or in "
    "the .env file of the data folder, and leave QUORVELLE_DISABLE_ACCOUNTS unset.";

// Checks that `text` is an absolute https URL with a host and without user name or
// password, and answers it unchanged. "Invalid service URL" when it does not parse,
// "Account services require HTTPS" for any other scheme, a missing host or credentials.
Result<std::string> https_url(std::string_view text);

// The configuration from the environment, or nothing (unconfigured) when
// QUORVELLE_DISABLE_ACCOUNTS is exactly "1", or any of the five settings is missing or
// refused: a URL by https_url or because it carries a query or fragment that the paths
// appended to it would break, the key when it is empty or holds anything but visible
// ASCII (it travels in a header).
std::optional<Config> config_from_environment();

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+",
// every other byte as "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// `url` with the pair key=value (both form-encoded) added to its query.
std::string append_query(std::string_view url, std::string_view key, std::string_view value);

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

}  // namespace quorvelle::account
