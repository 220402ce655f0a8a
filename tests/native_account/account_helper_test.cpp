// Black-box tests of quorvelle-account against a real Secret Service: each test runs
// the helper as the core does, inside its own session bus and gnome-keyring daemon.

#include "native_account/keyring_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvelle::testing {
namespace {

using Mode = KeyringSession::Mode;

std::string failure_text(int status) { return "Keychain operation failed (" + std::to_string(status) + ")"; }

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

void expect_success(const Outcome& outcome, const std::string& out = {}) {
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.size(), out.size());
    EXPECT_TRUE(outcome.out == out) << "standard output differs";
}

void expect_failure(const Outcome& outcome, int status) {
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, failure_text(status));
    EXPECT_EQ(outcome.out, "");
}

#define START_SESSION(name, mode)   \
    KeyringSession name(mode);      \
    ASSERT_TRUE(name.started()) << name.failure()

const std::string login_items = "/org/freedesktop/secrets/collection/login/";

TEST(AccountHelper, RoundTripsSmallestAndLargestSessionInLoginCollection) {
    START_SESSION(keyring, Mode::unlocked);
    expect_success(keyring.helper("get"));  // nothing stored yet: signed out
    expect_success(keyring.helper("delete"));

    for (std::size_t size : {std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        std::string session = random_bytes(size, static_cast<unsigned>(size));
        expect_success(keyring.helper("set", session));
        expect_success(keyring.helper("get"), session);

        // One item, in the persistent login collection (not the in-memory session one).
        auto items = keyring.session_items();
        ASSERT_EQ(items.unlocked.size(), 1u);
        EXPECT_EQ(items.unlocked[0].rfind(login_items, 0), 0u) << items.unlocked[0];
        EXPECT_TRUE(items.locked.empty());
    }

    // A second set replaces the data of the same item instead of adding one.
    std::string before = keyring.session_items().unlocked.at(0);
    std::string marker = "{\"user_id\":\"u\",\"email\":null,\"refresh_token\":\"plaintext-marker-7f3a\"}";
    expect_success(keyring.helper("set", marker));
    expect_success(keyring.helper("get"), marker);
    EXPECT_EQ(keyring.session_items().unlocked, std::vector<std::string>{before});
    // Stored by the keyring, encrypted: no file under the home holds it in the clear.
    EXPECT_TRUE(files_containing(keyring.home(), "plaintext-marker-7f3a").empty());

    expect_success(keyring.helper("delete"));
    expect_success(keyring.helper("get"));
    expect_success(keyring.helper("delete"));  // deleting twice succeeds both times
    EXPECT_TRUE(keyring.session_items().unlocked.empty());
}

TEST(AccountHelper, RefusesBadActionsAndSizesWithoutTouchingTheItem) {
    START_SESSION(keyring, Mode::unlocked);
    expect_success(keyring.helper("set", "kept"));

    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"set"}, ""},                               // empty session
        {{"set"}, std::string(65537, 'x')},          // one byte over the limit
        {{"set"}, std::string(1 << 20, 'x')},        // a runaway writer
        {{"GET"}, ""},                               // actions are case-sensitive
        {{"list"}, ""},
        {{}, ""},                                    // no action at all
        {{""}, ""},
        {{"--help"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("<none>") : c.args[0]) + " with " + std::to_string(c.input.size()) +
                     " bytes");
        expect_failure(keyring.helper_args(c.args, c.input), -50);
    }
    expect_success(keyring.helper("get"), "kept");

    // Only the first argument counts.
    expect_success(keyring.helper_args({"get", "delete"}), "kept");
    expect_success(keyring.helper_args({"set", "extra"}, "next"));
    expect_success(keyring.helper("get"), "next");
}

TEST(AccountHelper, FindsUpdatesAndDeletesItemsWrittenByAnotherProgram) {
    START_SESSION(keyring, Mode::unlocked);
    // Another program's item: written by secret-tool, then given that program's own
    // schema name. The helper must match on the service and account alone, and never
    // add a duplicate beside it.
    auto stored = keyring.tool({"secret-tool", "store", "--label=Written elsewhere", "service",
                                "app.quorvelle.desktop.session", "account", "current"},
                               "from-outside");
    ASSERT_EQ(stored.exit_status, 0) << stored.err;
    auto items = keyring.session_items();
    ASSERT_EQ(items.unlocked.size(), 1u);
    std::string outside_item = items.unlocked[0];
    ASSERT_TRUE(keyring.set_item_attributes(outside_item, "{'xdg:schema': 'org.example.OtherProgram', "
                                                          "'service': 'app.quorvelle.desktop.session', "
                                                          "'account': 'current'}"));

    expect_success(keyring.helper("get"), "from-outside");
    expect_success(keyring.helper("set", "from-helper"));
    EXPECT_EQ(keyring.session_items().unlocked, std::vector<std::string>{outside_item});
    auto looked_up =
        keyring.tool({"secret-tool", "lookup", "service", "app.quorvelle.desktop.session", "account", "current"});
    EXPECT_EQ(looked_up.out, "from-helper");
    // Updated in place: the other program's schema name and label are still there.
    EXPECT_NE(keyring.item_property(outside_item, "Attributes").find("'xdg:schema': 'org.example.OtherProgram'"),
              std::string::npos);
    EXPECT_NE(keyring.item_property(outside_item, "Label").find("Written elsewhere"), std::string::npos);

    // A second matching item (extra attributes do not stop a match): set writes to
    // every match, delete removes every match.
    ASSERT_EQ(keyring
                  .tool({"secret-tool", "store", "--label=Another copy", "service", "app.quorvelle.desktop.session",
                         "account", "current", "origin", "other-tool"},
                        "second-copy")
                  .exit_status,
              0);
    ASSERT_EQ(keyring.session_items().unlocked.size(), 2u);
    expect_success(keyring.helper("set", "both"));
    ASSERT_EQ(keyring.session_items().unlocked.size(), 2u);
    auto other = keyring.tool({"secret-tool", "lookup", "origin", "other-tool"});
    EXPECT_EQ(other.out, "both");
    expect_success(keyring.helper("get"), "both");

    expect_success(keyring.helper("delete"));
    EXPECT_TRUE(keyring.session_items().unlocked.empty());
    expect_success(keyring.helper("get"));
}

TEST(AccountHelper, LockedCollectionFailsInsteadOfReadingAsSignedOut) {
    START_SESSION(keyring, Mode::unlocked);
    expect_success(keyring.helper("set", "still-stored"));
    keyring.lock_login();
    ASSERT_EQ(keyring.session_items().locked.size(), 1u);

    // No prompt can be shown here, so the unlock attempt is dismissed; every action
    // must then say "locked" (interaction not allowed), not "no item".
    expect_failure(keyring.helper("get"), -25308);
    expect_failure(keyring.helper("set", "replacement"), -25308);
    expect_failure(keyring.helper("delete"), -25308);
    EXPECT_EQ(keyring.session_items().locked.size(), 1u) << "a failed delete removed the item";
    EXPECT_TRUE(keyring.session_items().unlocked.empty());
}

TEST(AccountHelper, StoringIntoLockedEmptyKeyringFailsAsLocked) {
    START_SESSION(keyring, Mode::unlocked);
    keyring.lock_login();
    expect_success(keyring.helper("get"));  // truly nothing stored: signed out
    expect_failure(keyring.helper("set", "new-session"), -25308);
    EXPECT_TRUE(keyring.session_items().locked.empty());
    EXPECT_TRUE(keyring.session_items().unlocked.empty());
}

TEST(AccountHelper, FailsClearlyWithoutUsableSecretService) {
    // No session bus at all.
    START_SESSION(keyring, Mode::bare);
    auto no_bus = environment_without_bus(keyring.home());
    for (const std::string action : {"get", "set", "delete"}) {
        SCOPED_TRACE(action);
        expect_failure(run({helper_path(), action}, no_bus, action == "set" ? "no-fallback-marker" : ""), -25291);
        // A bus on which no Secret Service runs or can be started.
        expect_failure(keyring.helper(action, action == "set" ? "no-fallback-marker" : ""), -25291);
    }
    // Never a plaintext fallback.
    EXPECT_TRUE(files_containing(keyring.home(), "no-fallback-marker").empty());

    // A keyring daemon without any collection has nowhere persistent to store to.
    START_SESSION(empty, Mode::no_login);
    expect_success(empty.helper("get"));
    expect_failure(empty.helper("set", "no-fallback-marker"), -25307);
    EXPECT_TRUE(empty.session_items().unlocked.empty());
    EXPECT_TRUE(files_containing(empty.home(), "no-fallback-marker").empty());
}

}  // namespace
}  // namespace quorvelle::testing
