#pragma once
// Test support for quorvelle-account: child processes with a fixed environment, and a
// private session bus with its own gnome-keyring daemon in a temporary home.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_folder.h"

namespace quorvelle::testing {

struct Outcome {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs `argv` with exactly `environment`, feeding `input` and collecting both outputs.
// A child still running after `limit` is killed (by its pid) and reported as -1.
Outcome run(const std::vector<std::string>& argv, const Environment& environment, const std::string& input = {},
            std::chrono::seconds limit = std::chrono::seconds(30));

// A temporary home (HOME and the XDG folders inside it) with a session bus from
// dbus-run-session. The destructor ends the session and waits for it by pid, then
// removes the folder.
class KeyringSession {
public:
    enum class Mode {
        unlocked,  // gnome-keyring with its login collection unlocked by a test password
        no_login,  // gnome-keyring without any collection
        bare,      // a bus on which no Secret Service exists or can be started
    };

    explicit KeyringSession(Mode mode);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    bool started() const { return !bus_address_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& home() const { return home_; }

    // The environment a program in this user session sees (no display, so no prompt
    // can ever wait for a person).
    Environment environment() const;

    // quorvelle-account with one argument (none when `action` is empty).
    Outcome helper(const std::string& action, const std::string& input = {}) const;
    Outcome helper_args(const std::vector<std::string>& args, const std::string& input = {}) const;

    // Any program in the session (secret-tool, gdbus).
    Outcome tool(const std::vector<std::string>& argv, const std::string& input = {}) const;

    // Object paths of the items carrying the session's attributes, as the service
    // reports them: unlocked ones and locked ones.
    struct Items {
        std::vector<std::string> unlocked;
        std::vector<std::string> locked;
    };
    Items session_items() const;

    // An item property (as gdbus prints it), e.g. "Attributes" or "Label".
    std::string item_property(const std::string& item, const std::string& name) const;
    // Replaces an item's attributes; `attributes` is a GVariant dictionary text.
    bool set_item_attributes(const std::string& item, const std::string& attributes) const;

    // Locks the login collection through the Secret Service's Lock method.
    void lock_login() const;

private:
    test_support::TestFolder folder_{"qv-account"};  // removed once the session has ended
    std::filesystem::path root_ = folder_.path();
    std::filesystem::path home_;
    std::string bus_address_;
    std::string failure_;
    pid_t session_pid_ = -1;
    int session_input_ = -1;
};

// Environment for a program that finds no session bus at all.
Environment environment_without_bus(const std::filesystem::path& home);

// The helper under test, from the build tree.
std::string helper_path();

// Every regular file below `folder` whose bytes contain `needle`.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& folder, const std::string& needle);

}  // namespace quorvelle::testing
