// The account with the real session helper in a private keyring: the record written by
// another program is read, refreshed in place and deleted at sign-out, and no token is
// ever written in clear under the user's home.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "account/account.h"
#include "account/fake_services.h"
#include "native_account/keyring_fixture.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;

TEST(AccountKeyring, RefreshesAndSignsOutThroughTheRealHelper) {
    quorvelle::testing::KeyringSession keyring(quorvelle::testing::KeyringSession::Mode::unlocked);
    ASSERT_TRUE(keyring.started()) << keyring.failure();
    for (const auto& [name, value] : keyring.environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUORVELLE_RESOURCE_DIR", std::filesystem::path(quorvelle::testing::helper_path()).parent_path().c_str(), 1);

    const std::string user = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
    FakeServices service;
    service.user("seed-token", user, "a@b.example");
    auto stored = keyring.tool({"secret-tool", "store", "--label=Signed in elsewhere", "service",
                                "app.quorvelle.desktop.session", "account", "current"},
                               R"({"user_id":")" + user + R"(","email":"a@b.example","refresh_token":"seed-token"})");
    ASSERT_EQ(stored.exit_status, 0) << stored.err;

    account::Account account(service.config(), service.client());
    EXPECT_EQ(account.status()["signedIn"], true);
    auto answer = account.inference(user, "responses", json{{"input", "hi"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(keyring.helper("get").out,
              R"({"user_id":")" + user + R"(","email":"a@b.example","refresh_token":"refresh-1"})");
    for (const char* secret : {"seed-token", "refresh-1", "access-1"})
        EXPECT_TRUE(quorvelle::testing::files_containing(keyring.home(), secret).empty()) << secret;

    EXPECT_EQ(*account.logout(), json::parse(R"({"signedOut":true})"));
    EXPECT_EQ(keyring.helper("get").out, "");
    EXPECT_EQ(account.status()["signedIn"], false);
}
