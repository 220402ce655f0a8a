#pragma once
// Starts the real quorvelle_server with a temporary data directory and talks to it as a
// client would: through the connection file and HTTP.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/client.h"
#include "support/test_folder.h"

namespace quorvelle::test {

namespace fs = std::filesystem;

inline fs::path server_binary() {
    const char* build = std::getenv("QUORVELLE_BUILD_DIR");
    return fs::path(build ? build : "build") / "bin" / "quorvelle_server";
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using test_support::TestFolder;

struct ApiAnswer {
    int status = 0;
    nlohmann::json body;
};

class CoreProcess {
public:
    // Starts the server in `work_dir` with QUORVELLE_DATA_DIR = data_dir (unless `env`
    // sets it) plus `env`, and waits for its listening line (or its exit). The bounds of
    // these waits are for a core that hangs, and hold on a machine many times slower and
    // shared: a core that starts or exits comes back at once.
    CoreProcess(const fs::path& data_dir, const fs::path& work_dir, std::map<std::string, std::string> env = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        stderr_path_ = work_dir / ("stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        env.try_emplace("QUORVELLE_DATA_DIR", data_dir.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
            for (const char* name : {"QUORVELLE_CONNECTION_FILE", "QUORVELLE_ENV_FILE", "QUORVELLE_HTTP_DEBUG",
                                     "QUORVELLE_DATA_DIR"}) {
                ::unsetenv(name);
            }
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            auto binary = server_binary();
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        line_ = read_line(std::chrono::seconds(120));
        auto prefix = std::string("Quorvelle core listening on http://127.0.0.1:");
        if (line_.rfind(prefix, 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line_.substr(prefix.size())));
    }

    ~CoreProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        std::error_code ec;
        fs::remove(stderr_path_, ec);
    }

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& line() const { return line_; }
    pid_t pid() const { return pid_; }
    std::string error_output() const { return read_file(stderr_path_); }

    void use_token(std::string token) { token_ = std::move(token); }

    // Sends SIGINT and waits for the exit; the exit status, or -1. The core finishes its
    // work before it exits (a running take is stopped and imported, which probes it), so
    // the bound is a hang's, not a speed's.
    int interrupt() {
        ::kill(pid_, SIGINT);
        return wait_exit();
    }
    int wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Everything the process wrote to standard output after its first line, up to its exit.
    std::string rest_of_output() {
        std::string rest;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
        return rest;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    ApiAnswer call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) const {
        Request request{"POST", "/api",
                         {{"Host", host()}, {"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                         nlohmann::json{{"method", method}, {"params", params}}.dump()};
        auto reply = send(port_, request);
        return {reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
    }

    Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        Request request{"GET", target, {{"Host", host()}}};
        for (auto& h : headers) request.headers.push_back(std::move(h));
        return send(port_, request);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (line.empty() || line.back() != '\n') {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::uint16_t port_ = 0;
    std::string line_;
    std::string token_;
    fs::path stderr_path_;
};

// Adds to a core's environment the preloaded `library` (the drive calls' stand-in). A
// sanitized core refuses to start when another library is loaded before its runtime; the
// stand-in calls through to whatever comes next, so the order does not matter here.
inline void preload(std::map<std::string, std::string>& env, const std::string& library) {
    env["LD_PRELOAD"] = library;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + (sanitizer && *sanitizer ? ":" : "") +
                          "verify_asan_link_order=0";
}

// What a connection file says (port, token, …); null when it cannot be read as JSON.
inline nlohmann::json connection_of(const fs::path& file) {
    return nlohmann::json::parse(read_file(file), nullptr, false);
}

// Starts the core and points it at its own token, read from `connection` (by default the
// data directory's agent-api.json). The working directory is the test's temporary folder,
// so no .env of the machine's is found on the way up from it.
struct Core {
    Core(const TestFolder& temp, const fs::path& data, std::map<std::string, std::string> env = {},
         const fs::path& connection = {})
        : process(data, temp.path(), std::move(env)) {
        auto info = connection_of(connection.empty() ? data / "agent-api.json" : connection);
        if (info.is_object() && info.contains("token")) process.use_token(info["token"]);
    }
    CoreProcess process;
};

}  // namespace quorvelle::test
