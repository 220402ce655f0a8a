#pragma once
// Test side of the fake hosted services (fake_service.cpp): starts the program on
// loopback with its own throw-away CA, talks to its control channel, and stops it by
// its pid. Also a stand-in session helper and a stand-in browser opener in a temporary
// folder.

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "https_client/client.h"
#include "media/test_folder.h"
#include "process/process.h"

namespace quorvelle::test_support {

inline constexpr const char* test_publishable_key = "sb_publishable_0123456789abcdefghijklmnopqrstu";

class FakeServices {
public:
    FakeServices();
    ~FakeServices();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    // One control command; answers the program's JSON line.
    nlohmann::json command(const nlohmann::json& command);
    void user(const std::string& refresh_token, const std::string& user_id, const nlohmann::json& email = nullptr);
    // The next request to `path` gets `reply` (see fake_service.cpp).
    void script(const std::string& path, const nlohmann::json& reply);
    nlohmann::json requests();
    // The logged requests whose target starts with `prefix`.
    nlohmann::json requests_to(const std::string& prefix);

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    account::Config config() const;
    https_client::Client client(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) const;

private:
    TestFolder folder_;
    std::filesystem::path ca_file_ = folder_.path() / "ca.pem";
    std::optional<process::Child> child_;
    std::string buffer_;
    int port_ = 0;
    std::string read_line();
};

// A resource folder whose quorvelle-account keeps the item in the file "item". It logs
// its arguments to "calls.log" and its environment to "env.log"; the file
// "fail-ACTION" makes that action exit 1, and "sleep-ACTION" (seconds) delays it, after
// which it writes "ACTION.done".
class StandInHelper {
public:
    StandInHelper();
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path file(const std::string& name) const { return folder_.path() / name; }
    void store(const std::string& bytes) const;
    // The item's bytes; nullopt when there is none.
    std::optional<std::string> item() const;
    void fail(const std::string& action) const;
    void sleep(const std::string& action, int seconds) const;
    std::string calls() const;

private:
    TestFolder folder_;
};

// A folder put first on PATH holding an xdg-open that logs its argument count and
// arguments (one a line) to "opened.log" and then does what "mode" says: "ok" exits 0,
// "fail" exits 1, "hang" sleeps for 30 s.
class StandInOpener {
public:
    explicit StandInOpener(const std::string& mode = "ok");
    ~StandInOpener();
    void mode(const std::string& mode) const;
    std::string log() const;

private:
    TestFolder folder_;
    std::string saved_path_;
};

}  // namespace quorvelle::test_support
