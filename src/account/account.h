#pragma once
// The account with the hosted service: browser sign-in, the session kept in the
// keyring through the session helper, token refresh, sign-out, status, and the hosted
// inference requests the agent sends.
//
// One Account lives for the core process. Its session is guarded by one lock, held
// across keychain helper runs and the refresh-token grant (so at most one refresh runs
// and a waiting caller finds the fresh token), and while the browser is being opened;
// never across an inference request or sign-out's network requests.
//
// The refresh token lives only in the keyring item and in memory, the access token only
// in memory. Neither is ever put in an argument list, an environment, a log, an answer
// or a failure sentence.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/config.h"
#include "account/stored.h"
#include "common/random.h"
#include "common/result.h"
#include "https_client/client.h"

namespace quorvelle::account {

// A browser sign-in in progress; it lives at most pending_lifetime.
struct Pending {
    std::string state;     // 96 lowercase hex digits
    std::string verifier;  // the PKCE code verifier, 96 lowercase hex digits
    std::chrono::steady_clock::time_point started;
};

inline constexpr std::chrono::seconds pending_lifetime{300};

// The in-memory state, one per core process.
struct Session {
    std::optional<Stored> stored;             // the keyring record as last loaded or saved
    std::optional<std::string> access_token;
    std::int64_t expiry = 0;                  // Unix seconds when the access token expires
    std::optional<Pending> pending;
    std::optional<std::string> error;         // the last account error status reports
    bool loaded = false;                      // the keyring was read since the process started
};

// The clocks and time limits the account runs on; tests replace them.
struct Options {
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::int64_t()> unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::chrono::milliseconds keychain_limit{30'000};
    std::chrono::milliseconds browser_limit{10'000};
};

// The refresh-token grant and sign-out requests' own time-out.
inline constexpr std::chrono::milliseconds auth_request_timeout{15'000};

// 96 lowercase hex digits: three random version-4 UUIDs without their hyphens.
std::string random();

// The PKCE S256 challenge of a verifier: base64url without padding of its SHA-256.
std::string code_challenge(const std::string& verifier);

// Whether text is a UUID in 8-4-4-4-12 hex digit form (either case).
using quorvelle::is_uuid;

// A service reply as one JSON value or one sentence: a status outside 200..299 ends
// without the body ("Session expired. Sign in again." for 401, "This AI request was
// already submitted; no retry was sent." for 409, "AI allowance or rate limit reached.
// Check your account." for 429, "Service is not configured or temporarily
// unavailable." for 503, else "Account service rejected the request."); a body over
// 16 MiB gives "Service response too large", one that broke off "Account service
// response interrupted", one that is not JSON "Account service returned invalid data".
// The caller turns a request that got no reply at all into its own sentence first.
Result<nlohmann::json> checked_json(const std::expected<https_client::Response, https_client::Error>& reply);

class Account {
public:
    // From the environment: unconfigured when QUORVELLE_DISABLE_ACCOUNTS is "1" or a
    // setting is missing or refused (config.h), or when QUORVELLE_TLS_CA_FILE names a
    // file without certificates. The client: 10 s to connect, 120 s a request.
    Account();
    Account(std::optional<Config> config, https_client::Client client, Options options = {});

    bool configured() const { return config_.has_value(); }
    const std::optional<Config>& config() const { return config_; }
    // The client the account talks through, with its trust settings, for other hosted
    // requests of the core (the model catalog).
    const https_client::Client& client() const { return client_; }

    // {"configured", "email", "error", "pending", "signedIn"}. Loads the keyring record
    // on first use; a load failure becomes `error` rather than a failure. A sign-in
    // pending for more than 300 s is dropped with the error "Sign-in expired. Try again.".
    nlohmann::json status();

    // Starts a browser sign-in (PKCE, provider Google) and answers {"pending":true}.
    // Failures: "Account services are not configured for this build", "Could not open
    // browser" (the pending sign-in is then dropped again).
    Result<nlohmann::json> begin_login();

    // Forgets the session in memory, deletes the keyring item (its failure is the
    // answer; memory stays cleared) and then, without the lock, revokes the session at
    // the service, ignoring the outcome. Answers {"signedOut":true}.
    Result<nlohmann::json> logout();

    // The signed-in user's id, or "Sign in to use hosted AI" (or a keyring failure).
    Result<std::string> subject();

    // Sends one model request for `subject` on the named transport and answers the
    // reply's `response` (null when absent). Sent at most once: a failure after sending
    // says that no retry was sent. `cancel` aborts the request in flight.
    Result<nlohmann::json> inference(const std::string& subject, const std::string& transport,
                                     const nlohmann::json& body, const https_client::Cancel& cancel = {});

private:
    explicit Account(std::pair<std::optional<Config>, https_client::Client> built);

    // Reads the keyring record once per process (with the lock held).
    Result<void> load(Session& session);
    // A valid access token, refreshing (and rotating the stored refresh token) when the
    // cached one expires within 60 s. The lock is held for the whole call.
    Result<std::string> access(Session& session);
    std::expected<https_client::Response, https_client::Error> grant(const std::string& refresh_token) const;
    Result<void> save(const Stored& stored);
    Result<std::string> keychain(std::string_view action, std::optional<std::string_view> payload = std::nullopt);

    std::optional<Config> config_;
    https_client::Client client_;
    Options options_;
    std::mutex session_mutex_;
    Session session_;
};

}  // namespace quorvelle::account
