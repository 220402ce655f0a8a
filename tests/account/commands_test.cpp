// account.* through the command dispatcher, configured from the environment as the core
// is at start.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "account/fake_services.h"
#include "engine/app_state.h"
#include "engine/dispatch.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;

namespace {

// Each test sets or clears the service variables before calling this, so the state it returns
// starts from that environment.
std::shared_ptr<engine::AppState> core(const TestFolder& folder) {
    return std::make_shared<engine::AppState>(folder.path(), model::Project::make_default(), std::string(64, 'a'));
}

// The last argument of 1 makes each call replace a value already in the environment. Nothing here
// puts the old values back, so they stay set for later tests in the same process.
void configure(const FakeServices& service) {
    auto config = service.config();
    ::setenv(account::functions_url_variable, config.functions_url.c_str(), 1);
    ::setenv(account::auth_url_variable, config.auth_url.c_str(), 1);
    ::setenv(account::signin_url_variable, config.signin_url.c_str(), 1);
    ::setenv(account::publishable_key_variable, config.publishable_key.c_str(), 1);
    ::setenv(account::model_catalog_url_variable, config.model_catalog_url.c_str(), 1);
    ::setenv(account::ca_file_variable, service.ca_file().c_str(), 1);
}

}  // namespace

TEST(AccountCommands, UnconfiguredCoreAnswersWithoutTouchingAnything) {
    TestFolder folder;
    StandInHelper helper;
    // A session is stored on purpose: the null email and false signedIn below then show that an
    // unconfigured core does not look at it.
    helper.store(R"({"user_id":"u","email":null,"refresh_token":"r"})");
    // Variables set by another test in this process would make this core configured, so each
    // address and the key are removed first.
    for (const char* name : {account::functions_url_variable, account::auth_url_variable, account::signin_url_variable,
                             account::publishable_key_variable, account::model_catalog_url_variable})
        ::unsetenv(name);
    auto state = core(folder);
    EXPECT_EQ(*engine::dispatch(state, "account.status", json::object()),
              json::parse(R"({"configured":false,"email":null,"error":null,"pending":false,"signedIn":false})"));
    // Login is refused with advice, while logout below still succeeds with nothing configured.
    EXPECT_EQ(engine::dispatch(state, "account.login", json::object()).error(),
              std::string("Account services are not configured for this build. ") + account::configure_advice);
    EXPECT_EQ(*engine::dispatch(state, "account.logout", json::object()), json::parse(R"({"signedOut":true})"));
    EXPECT_EQ(helper.calls(), "");
}

TEST(AccountCommands, ConfiguredCoreSignsInAndOut) {
    TestFolder folder;
    FakeServices service;
    StandInHelper helper;
    StandInOpener opener;
    configure(service);
    // The token "seed" must match the one stored in the helper, because the fake grant refuses any
    // token it was not given.
    service.user("seed", "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b", "a@b.example");
    helper.store(R"({"user_id":"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b","email":"a@b.example","refresh_token":"seed"})");
    auto state = core(folder);
    EXPECT_EQ(*engine::dispatch(state, "account.status", json::object()),
              json::parse(R"({"configured":true,"email":"a@b.example","error":null,"pending":false,
                              "signedIn":true})"));
    EXPECT_EQ(*engine::dispatch(state, "account.login", json::object()), json::parse(R"({"pending":true})"));
    // Login answers before sign-in is finished, and the state stays pending until the logout below
    // clears it.
    EXPECT_EQ((*engine::dispatch(state, "account.status", json::object()))["pending"], true);
    EXPECT_EQ(*engine::dispatch(state, "account.logout", json::object()), json::parse(R"({"signedOut":true})"));
    EXPECT_EQ(*engine::dispatch(state, "account.status", json::object()),
              json::parse(R"({"configured":true,"email":null,"error":null,"pending":false,"signedIn":false})"));
    EXPECT_EQ(service.requests_to("/auth/v1/logout?scope=local").size(), 1u);

    // An http:// address never turns the service on.
    ::setenv(account::auth_url_variable, ("http://127.0.0.1:" + service.base().substr(18)).c_str(), 1);
    EXPECT_EQ((*engine::dispatch(core(folder), "account.status", json::object()))["configured"], false);
}
