// The account's configuration, the stored record, the keyring bridge, the unconfigured
// answers and the browser sign-in.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account/account.h"
#include "account/fake_services.h"
#include "account/keychain.h"
#include "account/stored.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* const variables[] = {account::functions_url_variable, account::auth_url_variable,
                                 account::signin_url_variable, account::publishable_key_variable,
                                 account::model_catalog_url_variable};

void set_all_settings() {
    ::setenv(account::functions_url_variable, "https://project.example/functions/v1/cloud", 1);
    ::setenv(account::auth_url_variable, "https://project.example", 1);
    ::setenv(account::signin_url_variable, "https://sign-in.example/auth/desktop", 1);
    ::setenv(account::publishable_key_variable, test_publishable_key, 1);
    ::setenv(account::model_catalog_url_variable, "https://catalog.example/", 1);
    ::unsetenv(account::disable_variable);
    ::unsetenv(account::ca_file_variable);
}

const std::string user_a = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";

}  // namespace

struct UrlCase {
    const char* text;
    const char* error;  // nullptr: accepted
};

TEST(AccountConfig, HttpsUrlAcceptsOnlyHttpsWithHostAndNoCredentials) {
    const UrlCase cases[] = {
        {"https://project.example", nullptr},
        {"https://project.example:8443/functions/v1/cloud", nullptr},
        {"https://127.0.0.1/auth/desktop", nullptr},
        {"http://project.example", "Account services require HTTPS"},
        {"ftp://project.example", "Account services require HTTPS"},
        {"custom://project.example", "Account services require HTTPS"},
        {"https://user:secret@project.example", "Account services require HTTPS"},
        {"https://user@project.example", "Account services require HTTPS"},
        {"project.example", "Invalid service URL"},
        {"", "Invalid service URL"},
        {"https://project example", "Invalid service URL"},
    };
    for (const auto& c : cases) {
        auto url = account::https_url(c.text);
        if (!c.error) {
            EXPECT_EQ(url.value_or("(refused)"), c.text);
        } else {
            EXPECT_EQ(url ? "(accepted)" : url.error(), c.error) << c.text;
        }
    }
}

TEST(AccountConfig, EveryMissingOrRefusedSettingLeavesTheServiceUnconfigured) {
    set_all_settings();
    auto config = account::config_from_environment();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->model_catalog_url, "https://catalog.example");  // paths are appended to it
    EXPECT_EQ(config->auth_url, "https://project.example");

    for (const char* name : variables) {
        set_all_settings();
        ::unsetenv(name);
        EXPECT_FALSE(account::config_from_environment()) << name << " missing";
        ::setenv(name, "", 1);
        EXPECT_FALSE(account::config_from_environment()) << name << " empty";
    }
    struct Refused {
        const char* name;
        const char* value;
    };
    const Refused refused[] = {
        {account::auth_url_variable, "http://project.example"},
        {account::functions_url_variable, "http://project.example/functions/v1/cloud"},
        {account::signin_url_variable, "https://sign-in.example/auth/desktop#part"},
        {account::model_catalog_url_variable, "https://catalog.example/?x=1"},
        {account::auth_url_variable, "https://user:pw@project.example"},
        {account::publishable_key_variable, "sb_publishable_with space"},
        {account::publishable_key_variable, "sb_publishable_x\r\nX-Injected: 1"},
    };
    for (const auto& r : refused) {
        set_all_settings();
        ::setenv(r.name, r.value, 1);
        EXPECT_FALSE(account::config_from_environment()) << r.name << "=" << r.value;
    }
}

TEST(AccountConfig, OnlyExactlyOneDisablesAccounts) {
    set_all_settings();
    ::setenv(account::disable_variable, "1", 1);
    EXPECT_FALSE(account::config_from_environment());
    for (const char* value : {"true", "yes", "0", " 1", "1 ", ""}) {
        ::setenv(account::disable_variable, value, 1);
        EXPECT_TRUE(account::config_from_environment()) << "'" << value << "'";
    }
}

TEST(AccountConfig, UnusableCaFileLeavesTheServiceUnconfigured) {
    set_all_settings();
    TestFolder folder;
    std::ofstream(folder.path() / "empty.pem") << "not a certificate\n";
    ::setenv(account::ca_file_variable, (folder.path() / "empty.pem").c_str(), 1);
    EXPECT_FALSE(account::Account().configured());
    ::setenv(account::ca_file_variable, (folder.path() / "missing.pem").c_str(), 1);
    EXPECT_FALSE(account::Account().configured());
    ::unsetenv(account::ca_file_variable);
    EXPECT_TRUE(account::Account().configured());
}

TEST(AccountEncoding, FormEncodingAndChallenge) {
    EXPECT_EQ(account::form_encode("aZ09*-._ ~/?&=%+é"), "aZ09*-._+%7E%2F%3F%26%3D%25%2B%C3%A9");
    EXPECT_EQ(account::append_query("https://a.example/p", "state", "x y"), "https://a.example/p?state=x+y");
    EXPECT_EQ(account::append_query("https://a.example/p?a=1", "b", "2"), "https://a.example/p?a=1&b=2");
    // SHA-256("abc") is ba7816bf…f20015ad (the FIPS 180 example), here in base64url.
    EXPECT_EQ(account::code_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(account::base64url(std::string("\xfb\xff", 2)), "-_8");
    auto value = account::random();
    EXPECT_EQ(value.size(), 96u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(value, account::random());
}

TEST(AccountStored, ReadsLeniently) {
    auto stored = account::read_stored(R"({"refresh_token":"r","extra":[1],"user_id":"u"})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_id, "u");
    EXPECT_EQ(stored->refresh_token, "r");
    EXPECT_FALSE(stored->email);
    // Written back in the fixed key order, without the unknown key.
    EXPECT_EQ(*account::write_stored(*stored), R"({"user_id":"u","email":null,"refresh_token":"r"})");
    stored = account::read_stored(R"({"user_id":"u","email":"a@b.example","refresh_token":"r"})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, "a@b.example");
}

TEST(AccountStored, RefusesBrokenRecords) {
    for (const char* text : {"{}", "", "null", "[]", R"({"user_id":"u"})", R"({"refresh_token":"r"})",
                             R"({"user_id":1,"refresh_token":"r"})", R"({"user_id":"u","refresh_token":null})",
                             R"({"user_id":"u","refresh_token":"r","email":5})",
                             R"({"user_id":"u","user_id":"v","refresh_token":"r"})", R"({"user_id":"u",)"}) {
        auto stored = account::read_stored(text);
        EXPECT_EQ(stored ? "(read)" : stored.error(), "Stored session is invalid; sign out and try again") << text;
    }
    account::Stored bad{"u", std::nullopt, std::string("\xff", 1)};
    EXPECT_EQ(account::write_stored(bad).error(), "Invalid session");
}

TEST(AccountKeychain, HelperFailuresBecomeTheirSentences) {
    ::unsetenv("QUORVELLE_RESOURCE_DIR");
    for (const char* action : {"get", "set", "delete"})
        EXPECT_EQ(account::keychain(action, std::nullopt).error(), "Secure account storage is unavailable");
    TestFolder empty;
    ::setenv("QUORVELLE_RESOURCE_DIR", empty.path().c_str(), 1);
    EXPECT_EQ(account::keychain("get", std::nullopt).error(), "Secure account storage is unavailable");

    StandInHelper helper;
    ASSERT_TRUE(account::keychain("set", "secret-bytes"));
    EXPECT_EQ(helper.item(), "secret-bytes");
    EXPECT_EQ(*account::keychain("get", std::nullopt), "secret-bytes");
    ASSERT_TRUE(account::keychain("delete", std::nullopt));
    EXPECT_EQ(*account::keychain("get", std::nullopt), "");
    // The payload only ever went through standard input.
    EXPECT_EQ(helper.calls(), "set\nget\ndelete\nget\n");
    EXPECT_EQ(read_text(helper.file("env.log")).find("secret-bytes"), std::string::npos);

    helper.fail("get");
    EXPECT_EQ(account::keychain("get", std::nullopt).error(),
              "Keyring is locked or unavailable. Unlock it and try again.");
}

TEST(AccountKeychain, TimesOutWithoutKillingTheHelper) {
    StandInHelper helper;
    helper.sleep("set", 20);
    auto started = std::chrono::steady_clock::now();
    auto result = account::keychain("set", "late", 300ms);
    // Well short of the helper's 20 s, on a loaded machine too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result ? "(saved)" : result.error(), "Keyring timed out; unlock your login keyring and try again");
    // It finishes on its own and still stores what it was given.
    for (int i = 0; i < 1200 && !std::filesystem::exists(helper.file("set.done")); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(helper.file("set.done")));
    for (int i = 0; i < 600 && helper.item() != "late"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(helper.item(), "late");
}

TEST(AccountUnconfigured, AnswersWithoutKeyringOrNetwork) {
    StandInHelper helper;
    helper.store(R"({"user_id":"u","email":null,"refresh_token":"r"})");
    StandInOpener opener;
    account::Account account(std::nullopt, *https_client::Client::create());
    EXPECT_EQ(account.status(), json::parse(R"({"configured":false,"email":null,"error":null,"pending":false,
                                                "signedIn":false})"));
    EXPECT_EQ(account.begin_login().error(),
              std::string("Account services are not configured for this build. ") + account::configure_advice);
    EXPECT_EQ(*account.logout(), json::parse(R"({"signedOut":true})"));
    EXPECT_EQ(account.inference("u", "responses", json::object()).error(), "Account services are not configured");
    EXPECT_EQ(account.subject().error(), "Sign in to use hosted AI");
    EXPECT_EQ(helper.calls(), "");
    EXPECT_EQ(opener.log(), "");
    EXPECT_EQ(helper.item(), R"({"user_id":"u","email":null,"refresh_token":"r"})");
}

namespace {

// An account against a service that is configured but never reached.
struct SignIn {
    StandInHelper helper;
    StandInOpener opener;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    account::Config config{"https://127.0.0.1:9/functions/v1/cloud", "https://127.0.0.1:9",
                           "https://127.0.0.1:9/auth/desktop", test_publishable_key, "https://127.0.0.1:9"};
    account::Account account{config, *https_client::Client::create(), options()};

    account::Options options() {
        account::Options o;
        o.monotonic_now = [this] { return now; };
        o.browser_limit = 300ms;
        return o;
    }
};

// Splits "a=1&b=2" into its decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
    auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        pairs.emplace_back(decode(pair.substr(0, equals)), decode(pair.substr(equals + 1)));
        start = end + 1;
    }
    return pairs;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        out.push_back(text.substr(start, end - start));
    return out;
}

}  // namespace

TEST(AccountLogin, OpensTheAuthorizeUrlAsOneArgument) {
    SignIn s;
    ASSERT_EQ(*s.account.begin_login(), json::parse(R"({"pending":true})"));
    ASSERT_EQ(*s.account.begin_login(), json::parse(R"({"pending":true})"));
    auto opened = lines(s.opener.log());
    ASSERT_EQ(opened.size(), 4u);  // two runs, each "1" and the URL
    EXPECT_EQ(opened[0], "1");
    EXPECT_EQ(opened[2], "1");
    std::vector<std::string> states;
    for (const auto& url : {opened[1], opened[3]}) {
        const std::string prefix = "https://127.0.0.1:9/auth/v1/authorize?";
        ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
        auto pairs = query_pairs(url.substr(prefix.size()));
        ASSERT_EQ(pairs.size(), 4u) << url;
        EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"provider", "google"}));
        EXPECT_EQ(pairs[1].first, "code_challenge");
        EXPECT_EQ(pairs[1].second.size(), 43u);
        EXPECT_EQ(pairs[1].second.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"code_challenge_method", "s256"}));
        EXPECT_EQ(pairs[3].first, "redirect_to");
        const std::string redirect_prefix = "https://127.0.0.1:9/auth/desktop?state=";
        ASSERT_EQ(pairs[3].second.rfind(redirect_prefix, 0), 0u) << pairs[3].second;
        std::string state = pairs[3].second.substr(redirect_prefix.size());
        EXPECT_EQ(state.size(), 96u);
        EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
        states.push_back(state);
    }
    EXPECT_NE(states[0], states[1]);  // the second sign-in replaced the first
    EXPECT_EQ(s.account.status()["pending"], true);
}

TEST(AccountLogin, BrowserFailuresDropThePendingSignIn) {
    SignIn s;
    s.opener.mode("fail");
    EXPECT_EQ(s.account.begin_login().error(), "Could not open browser");
    EXPECT_EQ(s.account.status()["pending"], false);

    // An opener that stays running counts as opened once the wait is over.
    s.opener.mode("hang");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.account.begin_login());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(s.account.status()["pending"], true);

    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(s.account.begin_login().error(), "Could not open browser");
    EXPECT_EQ(s.account.status()["pending"], false);
}

TEST(AccountLogin, PendingSignInExpiresAfterFiveMinutes) {
    SignIn s;
    ASSERT_TRUE(s.account.begin_login());
    s.now += 300s;
    EXPECT_EQ(s.account.status()["pending"], true);
    s.now += 1s;
    auto status = s.account.status();
    EXPECT_EQ(status["pending"], false);
    EXPECT_EQ(status["error"], "Sign-in expired. Try again.");
    EXPECT_EQ(s.account.status()["error"], "Sign-in expired. Try again.");  // stays shown
    ASSERT_TRUE(s.account.begin_login());
    EXPECT_EQ(s.account.status()["error"], nullptr);  // a new sign-in clears it
}

TEST(AccountSession, InvalidStoredRecordIsReportedUntilSignOut) {
    SignIn s;
    s.helper.store("{}");
    auto status = s.account.status();
    EXPECT_EQ(status["error"], "Stored session is invalid; sign out and try again");
    EXPECT_EQ(status["signedIn"], false);
    EXPECT_EQ(s.account.subject().error(), "Stored session is invalid; sign out and try again");
    EXPECT_EQ(s.account.inference("u", "responses", json::object()).error(),
              "Stored session is invalid; sign out and try again");
    // Sign-out deletes the item; nothing is sent anywhere (there is no token to revoke).
    ASSERT_TRUE(s.account.logout());
    EXPECT_FALSE(s.helper.item());
    status = s.account.status();
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["signedIn"], false);
}

TEST(AccountSession, ReadsTheKeyringOncePerProcess) {
    SignIn s;
    s.helper.fail("get");
    EXPECT_EQ(s.account.status()["error"], "Keyring is locked or unavailable. Unlock it and try again.");
    std::filesystem::remove(s.helper.file("fail-get"));
    s.helper.store(R"({"user_id":")" + user_a + R"(","email":"a@b.example","refresh_token":"r"})");
    auto status = s.account.status();  // a failed read is tried again
    EXPECT_EQ(status["signedIn"], true);
    EXPECT_EQ(status["email"], "a@b.example");
    EXPECT_EQ(*s.account.subject(), user_a);
    s.helper.store(R"({"user_id":"other","email":null,"refresh_token":"r2"})");
    EXPECT_EQ(*s.account.subject(), user_a);  // not read again
    EXPECT_EQ(s.helper.calls(), "get\nget\n");
}

TEST(AccountSession, LogoutWithALockedKeyringStillSignsOutInMemory) {
    SignIn s;
    s.helper.store(R"({"user_id":")" + user_a + R"(","email":null,"refresh_token":"r"})");
    ASSERT_EQ(s.account.status()["signedIn"], true);
    s.helper.fail("delete");
    EXPECT_EQ(s.account.logout().error(), "Keyring is locked or unavailable. Unlock it and try again.");
    EXPECT_EQ(s.account.status()["signedIn"], false);
}
