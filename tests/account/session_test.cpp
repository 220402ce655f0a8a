// Session refresh, hosted inference and sign-out against the fake hosted services on
// loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/account.h"
#include "account/fake_services.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string user_a = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
const std::string user_b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string grant_path = "/auth/v1/token";
// This is the first address in FakeServices::config() without its host, plus "/inference".
const std::string inference_path = "/functions/v1/cloud/inference";
const std::string logout_path = "/auth/v1/logout";

// The text is joined by hand because tests compare the stored item byte for byte. A json object
// would sort its keys and put "email" before "user_id". A null e-mail address comes out as a bare
// null, any other one in quotes.
std::string record(const std::string& user, const std::string& refresh_token, const json& email = nullptr) {
    return R"({"user_id":")" + user + R"(","email":)" + email.dump() + R"(,"refresh_token":")" + refresh_token +
           R"("})";
}

// An account signed in as user A with the refresh token "seed", which the fake accepts.
struct Signed {
    // The order of these members matters. The account's initializer asks the service for its
    // configuration, so the service must be running by then, and the helper must already have set
    // the resource folder in the environment. The account is also destroyed first, while both
    // still exist.
    FakeServices service;
    StandInHelper helper;
    // The account sees this value as the current time, so a test lets a token expire by adding
    // seconds instead of waiting.
    std::int64_t unix_now = 1'800'000'000;
    account::Account account{service.config(), service.client(), options()};

    Signed() {
        // The account has already been built when the user and the item are set up, so the tests
        // count on it reading the item later, at its first use.
        service.user("seed", user_a, "a@b.example");
        helper.store(record(user_a, "seed"));
    }
    account::Options options() {
        account::Options o;
        // The lambda keeps a pointer to this object, so a Signed must stay where it was built and
        // not be copied or moved.
        o.unix_now = [this] { return unix_now; };
        return o;
    }
    Result<json> infer(const json& body = {{"input", "hi"}}) { return account.inference(user_a, "responses", body); }
    // An unexpected success is turned into text too, so a failed comparison shows what was
    // answered instead of reading an error that does not exist.
    std::string error_of(const Result<json>& result) { return result ? "(answered) " + result->dump() : result.error(); }
    // A missing item becomes JSON null, which keeps the parser from throwing on empty text.
    json stored() { return json::parse(helper.item().value_or("null")); }
};

}  // namespace

TEST(AccountInference, RefreshesRotatesAndCarriesTheEnvelope) {
    // This test follows one session through its first grant, a reuse of the token and a second
    // grant, and pins what goes over the wire at each step.
    Signed s;
    auto answer = s.infer({{"model", "m"}, {"input", json::array({1, 2})}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["transport"], "responses");
    EXPECT_EQ((*answer)["echo"], json::parse(R"({"input":[1,2],"model":"m"})"));

    // The refresh token was rotated in the keyring, with the reported e-mail address.
    EXPECT_EQ(s.helper.item(), record(user_a, "refresh-1", "a@b.example"));
    auto status = s.account.status();
    EXPECT_EQ(status["email"], "a@b.example");
    EXPECT_EQ(status["signedIn"], true);

    auto grants = s.service.requests_to(grant_path);
    // Stop here if the count is wrong, because the next lines index into the list.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["method"], "POST");
    EXPECT_EQ(grants[0]["target"], "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(grants[0]["headers"]["apikey"], test_publishable_key);
    EXPECT_EQ(grants[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(grants[0]["headers"].contains("expect"));
    EXPECT_EQ(json::parse(grants[0]["body"].get<std::string>()), json::parse(R"({"refresh_token":"seed"})"));

    auto calls = s.service.requests_to(inference_path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer access-1");
    // The two services get different credentials: the grant carries the publishable key, the
    // inference call only the bearer token.
    EXPECT_FALSE(calls[0]["headers"].contains("apikey"));
    EXPECT_EQ(calls[0]["headers"]["content-type"], "application/json");
    std::string body = calls[0]["body"];
    // Keys in sorted order, a version-4 request id.
    EXPECT_EQ(body.rfind(R"({"body":{"input":[1,2],"model":"m"},"requestId":")", 0), 0u) << body;
    // The request id differs from run to run, so the body is checked in three parts: the exact
    // text before the id, the id itself, and the exact text after it.
    auto envelope = json::parse(body);
    std::string id = envelope["requestId"];
    EXPECT_TRUE(account::is_uuid(id));
    // The version digit follows two groups and two dashes: 8 + 1 + 4 + 1 = 14, counted from zero.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(body.substr(body.find(id) + id.size()), R"(","schemaVersion":1,"transport":"responses"})");

    // The token is reused until 60 s before it expires.
    s.unix_now += 3600 - 61;
    // The token was granted for 3600 s and 3539 have passed. With 61 s left it is still used, so
    // the grant count stays at 1.
    ASSERT_TRUE(s.infer());
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u);
    // Now exactly 60 s are left, which already counts as too close to expiry, so the next call
    // fetches a second grant.
    s.unix_now += 1;
    ASSERT_TRUE(s.infer());
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 2u);
    EXPECT_EQ(s.service.requests_to(inference_path).back()["headers"]["authorization"], "Bearer access-2");
    EXPECT_EQ(s.stored()["refresh_token"], "refresh-2");
    // No secret ever reached the helper's argument list or environment.
    EXPECT_EQ(s.helper.calls(), "get\nset\nset\n");
    std::string environment = read_text(s.helper.file("env.log"));
    for (const char* secret : {"seed", "refresh-1", "refresh-2", "access-1", "access-2"})
        EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
}

// One scripted answer to the refresh request and what must follow from it.
struct GrantCase {
    const char* name;
    json reply;
    const char* error;
    bool signed_out;  // the keyring item is gone afterwards
};

TEST(AccountInference, GrantRepliesAreCheckedBeforeAnythingIsSaved) {
    const std::string id = user_a;
    // Builds a valid grant and changes only the named fields, so each case fails for a single
    // reason. A null value removes the field: {"user", nullptr} gives a reply without "user".
    auto grant = [&](json fields) {
        json reply = {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600},
                      {"user", {{"id", id}}}};
        for (auto& [key, value] : fields.items()) {
            if (value.is_null()) reply.erase(key);
            else reply[key] = value;
        }
        return json{{"status", 200}, {"body", reply.dump()}};
    };
    // Only 400 and 401 end the session; other failures keep the item so that the user can try
    // again. The expiry cases 0 and 86401 lie just outside the accepted range of 1 to 86400, whose
    // two ends are tested separately below.
    const GrantCase cases[] = {
        {"400", {{"status", 400}, {"body", "{}"}}, "Session expired. Sign in again.", true},
        {"401", {{"status", 401}}, "Session expired. Sign in again.", true},
        {"500", {{"status", 500}, {"body", "{}"}}, "Account service rejected the request.", false},
        {"301", {{"status", 301}}, "Account service rejected the request.", false},
        {"409", {{"status", 409}}, "This AI request was already submitted; no retry was sent.", false},
        {"429", {{"status", 429}}, "AI allowance or rate limit reached. Check your account.", false},
        {"503", {{"status", 503}}, "Service is not configured or temporarily unavailable.", false},
        {"not json", {{"status", 200}, {"body", "{nope"}}, "Account service returned invalid data", false},
        {"no user", grant({{"user", nullptr}}), "Invalid account identity", false},
        {"numeric id", grant({{"user", {{"id", 7}}}}), "Invalid account identity", false},
        {"not a uuid", grant({{"user", {{"id", "user-a"}}}}), "Session account changed; sign in again", false},
        {"other user", grant({{"user", {{"id", user_b}}}}), "Session account changed; sign in again", false},
        {"no access token", grant({{"access_token", nullptr}}), "Missing access token", false},
        {"empty access token", grant({{"access_token", ""}}), "Missing access token", false},
        {"no refresh token", grant({{"refresh_token", nullptr}}), "Missing refresh token", false},
        {"expiry as text", grant({{"expires_in", "3600"}}), "Invalid session expiry", false},
        {"expiry 0", grant({{"expires_in", 0}}), "Invalid session expiry", false},
        {"expiry 86401", grant({{"expires_in", 86401}}), "Invalid session expiry", false},
        {"expiry 3600.5", grant({{"expires_in", 3600.5}}), "Invalid session expiry", false},
        {"expiry -5", grant({{"expires_in", -5}}), "Invalid session expiry", false},
    };
    for (const auto& c : cases) {
        // Each case needs a new session, because a refused grant deletes the item and the request
        // counts below start from zero.
        Signed s;
        s.service.script(grant_path, c.reply);
        EXPECT_EQ(s.error_of(s.infer()), c.error) << c.name;
        // A bad grant must stop the call before the prompt is sent, and the refresh itself must
        // not be repeated.
        EXPECT_EQ(s.service.requests_to(inference_path).size(), 0u) << c.name;
        EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u) << c.name;
        if (c.signed_out) {
            EXPECT_FALSE(s.helper.item()) << c.name;
            EXPECT_EQ(s.account.status()["signedIn"], false) << c.name;
            // With the item gone, the account answers by itself and the message changes from an
            // expired session to a missing one.
            EXPECT_EQ(s.error_of(s.infer()), "Sign in to use hosted AI") << c.name;
        } else {
            // The comparison covers the whole record, so neither the new refresh token "r" nor any
            // other part of the rejected reply was saved.
            EXPECT_EQ(s.helper.item(), record(user_a, "seed")) << c.name;
            EXPECT_EQ(s.account.status()["signedIn"], true) << c.name;
        }
    }
}

TEST(AccountInference, AcceptsTheGrantLimits) {
    // Both ends of the accepted range, one second and one day.
    for (int seconds : {1, 86400}) {
        Signed s;
        s.service.script(grant_path, {{"body", json{{"access_token", "a"}, {"refresh_token", "r"},
                                                    {"expires_in", seconds}, {"user", {{"id", user_a}}}}
                                                   .dump()}});
        // The inference after the grant may fail for its own reasons, as the fake does not know
        // the access token "a". So only the expiry error is ruled out, and the saved token shows
        // that the grant was accepted.
        EXPECT_EQ(s.error_of(s.infer()).find("Invalid session expiry"), std::string::npos) << seconds;
        EXPECT_EQ(s.stored()["refresh_token"], "r");
        // The scripted user has no e-mail address, and the record then holds null.
        EXPECT_EQ(s.stored()["email"], nullptr);
    }
}

// One scripted answer to the inference request, with either the expected error or the expected
// value.
struct InferenceCase {
    const char* name;
    json reply;
    const char* error;  // nullptr: answers `answer`
    // A reply without "response" is still valid and answers JSON null, so null here can be a real
    // expectation when there is no error.
    json answer;
};

TEST(AccountInference, ReplyEnvelopeIsChecked) {
    // The fake replaces {{requestId}} with the id it was sent; a fixed id must be refused as
    // belonging to another request. The size limit is 16777216 bytes, and 16777217 is one too
    // many. It is tested once as a declared length and once in a chunked body, which declares no
    // length and has to be counted while it is read.
    const InferenceCase cases[] = {
        {"no response", {{"body", R"({"schemaVersion":1,"requestId":"{{requestId}}"})"}}, nullptr, nullptr},
        {"response", {{"body", R"({"schemaVersion":1,"requestId":"{{requestId}}","response":[1]})"}}, nullptr,
         json::array({1})},
        {"version 2", {{"body", R"({"schemaVersion":2,"requestId":"{{requestId}}","response":1})"}},
         "Invalid inference response; no retry was sent", nullptr},
        {"version as text", {{"body", R"({"schemaVersion":"1","requestId":"{{requestId}}"})"}},
         "Invalid inference response; no retry was sent", nullptr},
        {"other id", {{"body", R"({"schemaVersion":1,"requestId":"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b"})"}},
         "Invalid inference response; no retry was sent", nullptr},
        {"not an object", {{"body", "[]"}}, "Invalid inference response; no retry was sent", nullptr},
        {"429", {{"status", 429}, {"body", "{}"}}, "AI allowance or rate limit reached. Check your account.", nullptr},
        {"409", {{"status", 409}}, "This AI request was already submitted; no retry was sent.", nullptr},
        {"401", {{"status", 401}}, "Session expired. Sign in again.", nullptr},
        {"declared too large", {{"content_length", 16777217}}, "Service response too large", nullptr},
        {"too large", {{"size", 16777217}, {"chunked", true}}, "Service response too large", nullptr},
        // Exactly the limit is read whole (a JSON string, so not an envelope).
        {"at the limit", {{"size", 16777216}, {"chunked", true}}, "Invalid inference response; no retry was sent",
         nullptr},
        {"no reply", {{"drop", "no_reply"}},
         "AI connection interrupted; the request may have used allowance. No retry was sent.", nullptr},
        {"broken body", {{"drop", "mid_body"}, {"body", R"({"schemaVersion":1,"requestId":"{{requestId}}"})"}},
         "Account service response interrupted", nullptr},
    };
    // All cases share one session on purpose, so the single grant counted at the end shows that no
    // failure, not even the 401, made the account refresh its token.
    Signed s;
    for (const auto& c : cases) {
        // The log grows from case to case, so each case compares against the count before it.
        auto before = s.service.requests_to(inference_path).size();
        s.service.script(inference_path, c.reply);
        auto answer = s.infer();
        if (c.error) {
            EXPECT_EQ(s.error_of(answer), c.error) << c.name;
        } else {
            // The expected value goes through the same function, so both sides read like
            // "(answered) [1]".
            EXPECT_EQ(s.error_of(answer), s.error_of(c.answer)) << c.name;
        }
        // Exactly one request each time: nothing is ever sent again.
        EXPECT_EQ(s.service.requests_to(inference_path).size(), before + 1) << c.name;
    }
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u);
}

TEST(AccountInference, RefusesAnotherSubjectBeforeSending) {
    Signed s;
    // The caller names the user it believes is signed in. If the account belongs to someone else,
    // the prompt must not go out under that other user's session.
    EXPECT_EQ(s.error_of(s.account.inference(user_b, "responses", json::object())),
              "Account changed during this AI request. Start a new request.");
    EXPECT_EQ(s.service.requests_to(inference_path).size(), 0u);
    EXPECT_EQ(*s.account.subject(), user_a);
}

TEST(AccountInference, DroppedGrantIsNotSentTwice) {
    Signed s;
    // The scripted drop applies to one request only, so the second call below gets the fake's
    // normal answer.
    s.service.script(grant_path, {{"drop", "no_reply"}});
    EXPECT_EQ(s.error_of(s.infer()), "Could not refresh session; reconnect and try again");
    // A lost reply leaves open whether the service has already used up the refresh token, so the
    // account must not repeat the request by itself.
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u);
    EXPECT_EQ(s.helper.item(), record(user_a, "seed"));
    // The session is kept: the next request refreshes normally.
    ASSERT_TRUE(s.infer());
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 2u);
}

TEST(AccountInference, KeepsTheRotatedTokenWhenTheKeyringRefusesIt) {
    Signed s;
    // The grant succeeds at the service and only saving it fails. From then on the keyring holds a
    // used token, and the new one exists only in the account's memory.
    s.helper.fail("set");
    EXPECT_EQ(s.error_of(s.infer()), "Keyring is locked or unavailable. Unlock it and try again.");
    EXPECT_EQ(s.helper.item(), record(user_a, "seed"));
    // The helper only checks whether this file exists, so removing it makes "set" work again.
    std::filesystem::remove(s.helper.file("fail-set"));
    // The cached token serves the next request, and after it expires the rotated
    // refresh token (not the spent "seed") is used.
    ASSERT_TRUE(s.infer());
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u);
    // The full 3600 s have passed, which forces a refresh.
    s.unix_now += 3600;
    auto answer = s.infer();
    ASSERT_TRUE(answer) << answer.error();
    auto grants = s.service.requests_to(grant_path);
    ASSERT_EQ(grants.size(), 2u);
    // The item still held "seed" at this point, so "refresh-1" can only have come from memory.
    EXPECT_EQ(json::parse(grants[1]["body"].get<std::string>())["refresh_token"], "refresh-1");
    // The second "set" succeeded, so the keyring is up to date again.
    EXPECT_EQ(s.helper.item(), record(user_a, "refresh-2", "a@b.example"));
}

TEST(AccountInference, ConcurrentCallersShareOneRefresh) {
    Signed s;
    // The delay of 300 ms keeps the first refresh open long enough for the other threads to arrive
    // and wait for it.
    s.service.script(grant_path, {{"delay_ms", 300},
                                  {"body", json{{"access_token", "slow"}, {"refresh_token", "r"}, {"expires_in", 3600},
                                                {"user", {{"id", user_a}}}}
                                               .dump()}});
    // The fake refuses "slow" as an access token (a 401 answers each inference), which
    // is enough to see which token each call used.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)s.infer(); });
    for (auto& t : threads) t.join();
    // Four separate refreshes would each spend a refresh token, and with rotation only one of them
    // could be the latest.
    EXPECT_EQ(s.service.requests_to(grant_path).size(), 1u);
    auto calls = s.service.requests_to(inference_path);
    EXPECT_EQ(calls.size(), 4u);
    for (const auto& call : calls) EXPECT_EQ(call["headers"]["authorization"], "Bearer slow");
}

TEST(AccountInference, CancelEndsTheRequestAtOnce) {
    Signed s;
    // The first call fetches a token, so the delay scripted next falls on the inference alone and
    // not on a grant.
    ASSERT_TRUE(s.infer());
    s.service.script(inference_path, {{"delay_ms", 30000}, {"body", "{}"}});
    // One thread writes the flag while the request reads it through the callback, so it has to be
    // atomic.
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancelled = true;
    });
    auto started = std::chrono::steady_clock::now();
    auto answer = s.account.inference(user_a, "responses", json::object(), [&] { return cancelled.load(); });
    auto took = std::chrono::steady_clock::now() - started;
    // Join before the checks, as a thread that is destroyed while still joinable ends the whole
    // program.
    canceller.join();
    EXPECT_EQ(s.error_of(answer), "AI connection interrupted; the request may have used allowance. No retry was sent.");
    // The cancel comes after 0.3 s and the reply after 30 s, so a limit of 10 s tells them apart
    // even on a slow machine.
    EXPECT_LT(took, 10s);  // the service answers only after 30 s
}

TEST(AccountLogout, RevokesWithTheCachedTokenOrAFreshGrant) {
    {
        Signed s;  // no token cached yet: a grant gives one
        EXPECT_EQ(*s.account.logout(), json::parse(R"({"signedOut":true})"));
        EXPECT_FALSE(s.helper.item());
        auto requests = s.service.requests();
        // The order counts as well: the grant comes first, because the logout request needs its
        // access token.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0]["target"], "/auth/v1/token?grant_type=refresh_token");
        EXPECT_EQ(requests[1]["method"], "POST");
        EXPECT_EQ(requests[1]["target"], "/auth/v1/logout?scope=local");
        EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer access-1");
        EXPECT_EQ(requests[1]["headers"]["apikey"], test_publishable_key);
        EXPECT_EQ(requests[1]["body"], "");
        // The fake no longer lists any access token, so the logout really revoked the one just
        // granted.
        EXPECT_EQ(s.service.command({{"op", "state"}})["access_tokens"], json::array());
        auto status = s.account.status();
        EXPECT_EQ(status["signedIn"], false);
        EXPECT_EQ(status["email"], nullptr);
    }
    {
        Signed s;  // a cached token is revoked as it stands
        ASSERT_TRUE(s.infer());
        ASSERT_TRUE(s.account.logout());
        auto requests = s.service.requests();
        // Three requests: the grant, the inference and the logout. A fourth would mean a needless
        // refresh before signing out.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2]["target"], "/auth/v1/logout?scope=local");
        EXPECT_EQ(requests[2]["headers"]["authorization"], "Bearer access-1");
        EXPECT_EQ(s.error_of(s.infer()), "Sign in to use hosted AI");
    }
    {
        Signed s;  // a refused grant leaves nothing to revoke; still signed out
        s.service.script(grant_path, {{"status", 400}});
        ASSERT_TRUE(s.account.logout());
        EXPECT_EQ(s.service.requests_to(logout_path).size(), 0u);
        EXPECT_FALSE(s.helper.item());
    }
    {
        Signed s;  // no record: the item is deleted and nothing is sent
        // An empty item makes "get" print nothing, just as it does when there is no item.
        s.helper.store("");
        ASSERT_TRUE(s.account.logout());
        EXPECT_EQ(s.service.requests().size(), 0u);
        // The delete runs even though no record was found, so sign-out clears whatever the keyring
        // holds.
        EXPECT_EQ(s.helper.calls(), "get\ndelete\n");
    }
}

TEST(AccountLogout, UnreachableServiceStillSignsOut) {
    StandInHelper helper;
    helper.store(record(user_a, "seed"));
    // Nothing is expected to listen on this port, so both the grant and the revocation fail to
    // connect. Sign-out must still delete the local item and report success.
    account::Config config{"https://127.0.0.1:9/functions/v1/cloud", "https://127.0.0.1:9",
                           "https://127.0.0.1:9/auth/desktop", test_publishable_key, "https://127.0.0.1:9"};
    account::Account account(config, *https_client::Client::create());
    EXPECT_EQ(*account.logout(), json::parse(R"({"signedOut":true})"));
    EXPECT_FALSE(helper.item());
    EXPECT_EQ(account.status()["signedIn"], false);
}

TEST(AccountInference, UntrustedServiceGetsNoSecrets) {
    FakeServices service;
    StandInHelper helper;
    // The fake would accept this token, so the certificate is the only reason for the failure
    // below.
    service.user("seed", user_a);
    helper.store(record(user_a, "seed"));
    // The system store alone does not trust the fake's throw-away CA.
    account::Account account(service.config(), *https_client::Client::create());
    auto answer = account.inference(user_a, "responses", json::object());
    EXPECT_EQ(answer ? "(answered)" : answer.error(), "Could not refresh session; reconnect and try again");
    // The TLS handshake fails before any HTTP is sent, so neither the refresh token nor the key
    // reached the service.
    EXPECT_EQ(service.requests().size(), 0u);
}
