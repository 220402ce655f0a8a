/*
 * Signs a user in and out of an account service and sends AI requests on the signed-in user's
 * behalf. A refresh token lives in the keyring and is read on first need; it is traded for a
 * short-lived access token that stays in memory. Every trade replaces the refresh token, so the
 * new one is written back to the keyring. The session is shared under one mutex, which load and
 * access expect their caller to hold already. The inference request and the revocation at sign-out
 * are sent after the mutex is released, so neither blocks a status call.
 */
#include "account/account.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

#include "account/browser.h"
#include "account/keychain.h"
#include "common/json_member.h"
#include "json/read.h"
#include "json/write.h"
#include "model/project.h"

namespace quorvelle::account {
namespace {

// An unset and an empty variable both mean that no extra CA is wanted. An empty config is what
// switches the service off: the methods below test it before they build a request.
std::pair<std::optional<Config>, https_client::Client> from_environment() {
    const char* ca_file = std::getenv(ca_file_variable);
    if (!ca_file || !*ca_file) return {config_from_environment(), *https_client::Client::create()};
    auto client = https_client::Client::create({.extra_ca_file = std::filesystem::path(ca_file)});
    // A CA file that cannot be used leaves the service off rather than trusting less
    // (or more) than the deployment asked for.
    if (!client) return {std::nullopt, *https_client::Client::create()};
    return {config_from_environment(), std::move(*client)};
}

std::string hyphenless(std::string uuid) {
    std::erase(uuid, '-');
    return uuid;
}

const char* const json_type = "application/json";

}  // namespace

// Serves as both PKCE verifier and state. With 36-character UUIDs each part shrinks to 32, giving
// 96 characters; PKCE accepts 43 to 128, so a single part would be too short.
std::string random() { return hyphenless(model::id()) + hyphenless(model::id()) + hyphenless(model::id()); }

// Encodes the 32 raw digest bytes, not their hex text: the service repeats this computation on the
// verifier, so any other form would fail to match.
std::string code_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Turns a reply into parsed JSON or a sentence fit for the user. Transport failures come first,
// then the statuses with their own wording, then everything else outside 200 to 299; the body is
// parsed only after that. The result may be any JSON type, so callers still check its shape.
Result<nlohmann::json> checked_json(const std::expected<https_client::Response, https_client::Error>& reply) {
    if (!reply) {
        if (reply.error().kind == https_client::Failure::too_large) return fail("Service response too large");
        return fail("Account service response interrupted");
    }
    switch (reply->status) {
    case 401: return fail("Session expired. Sign in again.");
    case 409: return fail("This AI request was already submitted; no retry was sent.");
    case 429: return fail("AI allowance or rate limit reached. Check your account.");
    case 503: return fail("Service is not configured or temporarily unavailable.");
    default: break;
    }
    if (reply->status < 200 || reply->status > 299) return fail("Account service rejected the request.");
    auto value = json::read(reply->body, {.max_depth = json::outside_max_depth, .duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return fail("Account service returned invalid data");
    return std::move(*value);
}

Account::Account() : Account(from_environment()) {}

// Exists so that one call of from_environment supplies both parts; an initializer list cannot
// unpack a pair by itself.
Account::Account(std::pair<std::optional<Config>, https_client::Client> built)
    : Account(std::move(built.first), std::move(built.second)) {}

Account::Account(std::optional<Config> config, https_client::Client client, Options options)
    : config_(std::move(config)), client_(std::move(client)), options_(std::move(options)) {}

Result<std::string> Account::keychain(std::string_view action, std::optional<std::string_view> payload) {
    return account::keychain(action, payload, options_.keychain_limit);
}

// Does its work once per session. An empty keyring answer counts as loaded and signed out, while a
// failed read leaves `loaded` false so that the next call tries again. Without a config it
// succeeds and reads nothing.
Result<void> Account::load(Session& session) {
    if (session.loaded || !config_) return {};
    auto bytes = TRY(keychain("get"));
    std::optional<Stored> stored;
    if (!bytes.empty()) stored = TRY(read_stored(bytes));
    session.stored = std::move(stored);
    session.loaded = true;
    return {};
}

Result<void> Account::save(const Stored& stored) {
    auto bytes = TRY(write_stored(stored));
    TRY(keychain("set", bytes));
    return {};
}

// Needs config_ to be set, which callers check first. The raw reply is returned because access
// must tell a 400 or 401 from other failures before checked_json words them.
std::expected<https_client::Response, https_client::Error> Account::grant(const std::string& refresh_token) const {
    https_client::Request request;
    request.method = https_client::Method::post;
    request.url = config_->auth_url + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {{"apikey", config_->publishable_key}, {"Content-Type", json_type}, {"Accept", json_type}};
    request.body = json::write(nlohmann::json{{"refresh_token", refresh_token}});
    request.timeout = auth_request_timeout;
    return client_.send(request);
}

// Returns a usable access token, refreshing if needed. Call it with the session mutex held: two
// refreshes at once would both spend the same refresh token.
Result<std::string> Account::access(Session& session) {
    TRY(load(session));
    // The 60-second margin keeps a token from running out on its way. With expiry 1000 it is
    // reused up to 939; at 940 the sum is 1000, no longer below, and a refresh follows.
    if (session.access_token && options_.unix_now() + 60 < session.expiry) return *session.access_token;
    if (!config_) return fail("Account services are not configured");
    if (!session.stored) return fail("Sign in to use hosted AI");

    auto reply = grant(session.stored->refresh_token);
    if (!reply && reply.error().kind == https_client::Failure::no_reply)
        return fail("Could not refresh session; reconnect and try again");
    // The refresh token itself was refused, so the stored session is useless. This must precede
    // checked_json, which would report a 400 as a plain rejection and keep the session. Memory is
    // cleared only once the keyring entry is gone, so a failed delete leaves both as they were.
    if (reply && (reply->status == 400 || reply->status == 401)) {
        TRY(keychain("delete"));
        session.stored.reset();
        session.access_token.reset();
        return fail("Session expired. Sign in again.");
    }
    auto value = TRY(checked_json(reply));

    const nlohmann::json* user = json_member(value, "user");
    const nlohmann::json* user_id = user ? json_member(*user, "id") : nullptr;
    if (!user_id || !user_id->is_string()) return fail("Invalid account identity");
    // A reference into `value`, as `user` is a pointer into it: `value` must stay unchanged until
    // `rotated` has been filled.
    const auto& id = user_id->get_ref<const std::string&>();
    // A refresh may renew only the account already stored; another user's id must not slip in
    // under the same session.
    if (!is_uuid(id) || id != session.stored->user_id) return fail("Session account changed; sign in again");
    // Missing, non-string and empty members all count as absent.
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto access_token = text_member("access_token");
    if (!access_token) return fail("Missing access token");
    auto refresh_token = text_member("refresh_token");
    if (!refresh_token) return fail("Missing refresh token");
    // Only a JSON integer counts: 3600.5, 3600.0 and "3600" are refused.
    std::int64_t seconds = 0;
    if (auto expires_in = value.find("expires_in"); expires_in != value.end()) {
        // Tested first because nlohmann's is_number_integer is also true for unsigned values.
        // Capping before the cast keeps huge values positive: 18446744073709551615 becomes 86401,
        // one past the limit checked below.
        if (expires_in->is_number_unsigned()) {
            seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(expires_in->get<std::uint64_t>(), 86401));
        } else if (expires_in->is_number_integer()) {
            seconds = expires_in->get<std::int64_t>();
        }
    }
    // A missing or non-integer expires_in left `seconds` at 0 and is refused here too. The longest
    // lifetime accepted is one day.
    if (seconds < 1 || seconds > 86400) return fail("Invalid session expiry");

    Stored rotated{id, std::nullopt, std::move(*refresh_token)};
    // The email is optional and always taken from this reply; if the reply has none, the one
    // stored before is dropped.
    if (auto email = user->find("email"); email != user->end() && email->is_string()) rotated.email = email->get<std::string>();
    auto saved = save(rotated);
    // The service has already rotated the refresh token: the one in the keyring is spent.
    // Keep the new one in memory even when the keyring refused it, so the next request
    // does not replay the spent token and sign the user out; the keyring's sentence is
    // still the answer.
    session.stored = std::move(rotated);
    session.loaded = true;
    session.access_token = *access_token;
    session.expiry = options_.unix_now() + seconds;
    // Only this call fails: the next finds the token cached above and returns it without another
    // refresh.
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::move(*access_token);
}

// Never fails: a keyring error is placed in the session's error and shown as a member of the
// answer. It also retires a sign-in left waiting too long, so expiry shows up when status is
// asked.
nlohmann::json Account::status() {
    std::lock_guard lock(session_mutex_);
    if (auto loaded = load(session_); !loaded) session_.error = loaded.error();
    // Measured on the monotonic clock, so changing the system time neither expires nor prolongs a
    // sign-in.
    if (session_.pending && options_.monotonic_now() - session_.pending->started > pending_lifetime) {
        session_.pending.reset();
        session_.error = "Sign-in expired. Try again.";
    }
    const auto& stored = session_.stored;
    return nlohmann::json{
        {"configured", configured()},
        {"email", stored && stored->email ? nlohmann::json(*stored->email) : nlohmann::json(nullptr)},
        {"error", session_.error ? nlohmann::json(*session_.error) : nlohmann::json(nullptr)},
        {"pending", session_.pending.has_value()},
        {"signedIn", stored.has_value()},
    };
}

// Starts a browser sign-in. Both URLs are built and checked before the session is touched, so a
// failure there leaves an earlier pending sign-in intact.
Result<nlohmann::json> Account::begin_login() {
    if (!config_) return fail(std::string("Account services are not configured for this build. ") + configure_advice);
    Pending pending;
    pending.verifier = random();
    pending.state = random();
    // The state travels inside the redirect address, which in turn becomes the value of
    // redirect_to below.
    auto redirect = TRY(https_url(append_query(config_->signin_url, "state", pending.state)));
    std::string authorize = config_->auth_url + "/auth/v1/authorize";
    authorize = append_query(authorize, "provider", "google");
    // Only the hash goes into the URL; the verifier stays in memory with the pending sign-in.
    authorize = append_query(authorize, "code_challenge", code_challenge(pending.verifier));
    authorize = append_query(authorize, "code_challenge_method", "s256");
    authorize = append_query(authorize, "redirect_to", redirect);
    authorize = TRY(https_url(authorize));

    std::lock_guard lock(session_mutex_);
    pending.started = options_.monotonic_now();
    // Replaces any earlier attempt, whose verifier and state are lost even if the browser then
    // fails to open.
    session_.pending = std::move(pending);
    session_.error.reset();
    // The lock stays held while the browser opens, so a status call waits for the outcome.
    if (!open_browser(authorize, options_.browser_limit)) {
        session_.pending.reset();
        return fail("Could not open browser");
    }
    return nlohmann::json{{"pending", true}};
}

// Signs out locally first, then asks the service to revoke. A failed load is ignored, so an
// unreadable keyring does not stop the sign-out from proceeding.
Result<nlohmann::json> Account::logout() {
    std::optional<std::string> token;
    std::optional<Stored> stored;
    {
        std::lock_guard lock(session_mutex_);
        (void)load(session_);
        // Both tokens are taken out before the reset below, since revocation still needs them.
        token = std::exchange(session_.access_token, std::nullopt);
        stored = std::exchange(session_.stored, std::nullopt);
        session_ = Session{};
        // Marks the empty session as loaded, so a later load does not bring back an entry the
        // keyring failed to delete. The reset above also drops a pending sign-in and any error.
        session_.loaded = true;
        if (!config_) return nlohmann::json{{"signedOut", true}};
        TRY(keychain("delete"));
    }
    // Revocation runs without the lock and its outcome is never reported: the session is
    // already gone here.
    if (!token && stored) {
        // Revocation needs an access token. With none in memory, as when nothing has been
        // requested since the program started, the refresh token is traded for one last time.
        auto value = checked_json(grant(stored->refresh_token));
        if (value && value->is_object()) {
            auto found = value->find("access_token");
            if (found != value->end() && found->is_string()) token = found->get<std::string>();
        }
    }
    if (token) {
        https_client::Request request;
        request.method = https_client::Method::post;
        // The local scope ends this session only; the user's sessions on other devices stay signed
        // in.
        request.url = config_->auth_url + "/auth/v1/logout?scope=local";
        request.headers = {{"apikey", config_->publishable_key}, {"Authorization", "Bearer " + *token}};
        request.timeout = auth_request_timeout;
        (void)client_.send(request);
    }
    return nlohmann::json{{"signedOut", true}};
}

// Answers from the stored session without a network call. Passing the id to inference later lets
// that call notice a change of account in between.
Result<std::string> Account::subject() {
    std::lock_guard lock(session_mutex_);
    TRY(load(session_));
    if (!session_.stored) return fail("Sign in to use hosted AI");
    return session_.stored->user_id;
}

Result<nlohmann::json> Account::inference(const std::string& subject, const std::string& transport,
                                          const nlohmann::json& body, const https_client::Cancel& cancel) {
    std::string token;
    {
        // Held for the token and the account check, not for the request, so a long AI call does
        // not hold up status or logout.
        std::lock_guard lock(session_mutex_);
        token = TRY(access(session_));
        // Checked after access, under the same lock, so the token is known to belong to the
        // account the caller started with.
        if (!session_.stored || session_.stored->user_id != subject)
            return fail("Account changed during this AI request. Start a new request.");
    }
    const std::string request_id = model::id();
    nlohmann::json envelope{{"body", body}, {"requestId", request_id}, {"schemaVersion", 1}, {"transport", transport}};
    https_client::Request request;
    request.method = https_client::Method::post;
    request.url = config_->functions_url + "/inference";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", json_type}, {"Accept", json_type}};
    request.body = json::write(envelope);
    auto reply = client_.send(request, cancel);
    // In both cases the service may already have acted on the request, so it is not sent again.
    // Other transport failures get their wording from checked_json.
    if (!reply && (reply.error().kind == https_client::Failure::no_reply || reply.error().kind == https_client::Failure::cancelled))
        return fail("AI connection interrupted; the request may have used allowance. No retry was sent.");
    auto value = TRY(checked_json(reply));
    auto invalid = [] { return fail("Invalid inference response; no retry was sent"); };
    if (!value.is_object()) return invalid();
    auto version = value.find("schemaVersion");
    // The version must be a JSON integer: 1.0 and "1" are refused.
    if (version == value.end() || !version->is_number_integer() || *version != 1) return invalid();
    auto echoed = value.find("requestId");
    // The echoed id ties the answer to this very request, as a new id is made for each call.
    if (echoed == value.end() || !echoed->is_string() || echoed->get_ref<const std::string&>() != request_id)
        return invalid();
    auto response = value.find("response");
    // A missing response member is not an error: the caller receives null.
    return response == value.end() ? nlohmann::json(nullptr) : *response;
}

}  // namespace quorvelle::account
