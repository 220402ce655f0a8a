#include "account/fake_services.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace quorvelle::test_support {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before a script can read it.
    std::ofstream(path, std::ios::binary) << text;
}

void write_script(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text);
    // A newly created file has no execute bit, and without it the script could not be started by
    // name.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

FakeServices::FakeServices() {
    using Stdio = process::Child::Stdio;
    // Standard error is inherited, so the program's messages show up in the test output and never
    // mix with the JSON replies.
    auto child = process::Child::spawn({QV_FAKE_SERVICE, {ca_file_.string(), test_publishable_key}},
                                       {Stdio::pipe, Stdio::pipe, Stdio::inherit});
    if (!child) throw std::runtime_error("the fake service did not start: " + child.error().detail);
    child_ = std::move(*child);
    auto ready = nlohmann::json::parse(read_line());
    port_ = ready.at("port").get<int>();
}

FakeServices::~FakeServices() {
    if (!child_) return;
    child_->close_input();  // the end of its input ends the program
    auto exited = child_->wait(process::Clock::now() + std::chrono::seconds(5));
    if (!exited || !*exited) child_->kill();  // by its own pid; the handle reaps it
}

std::string FakeServices::read_line() {
    auto deadline = process::Clock::now() + std::chrono::seconds(30);
    for (;;) {
        // One read may bring more than a line. With "{}\n{" buffered, this returns "{}" and leaves
        // "{" for the next call.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (process::Clock::now() > deadline) throw std::runtime_error("the fake service did not answer");
        // Waiting in slices of 100 ms brings the loop back to the deadline check while the program
        // is silent.
        pollfd p{child_->output_fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        char chunk[65536];
        ssize_t n = ::read(child_->output_fd(), chunk, sizeof chunk);
        if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        if (n == 0) throw std::runtime_error("the fake service ended");
    }
}

nlohmann::json FakeServices::command(const nlohmann::json& command) {
    // dump() without an indent writes no raw line break, even for strings that contain one, so the
    // added newline is the only one and marks the end of the command.
    std::string line = command.dump() + "\n";
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t n = ::write(child_->input_fd(), rest.data(), rest.size());
        if (n > 0) {
            // A pipe may take only part of a long command; the rest is sent in the next round.
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else {
            pollfd p{child_->input_fd(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
    return nlohmann::json::parse(read_line());
}

void FakeServices::user(const std::string& refresh_token, const std::string& user_id, const nlohmann::json& email) {
    command({{"op", "user"}, {"refresh_token", refresh_token}, {"user_id", user_id}, {"email", email}});
}

void FakeServices::script(const std::string& path, const nlohmann::json& reply) {
    command({{"op", "script"}, {"path", path}, {"reply", reply}});
}

nlohmann::json FakeServices::requests() { return command({{"op", "log"}})["requests"]; }

nlohmann::json FakeServices::requests_to(const std::string& prefix) {
    nlohmann::json matching = nlohmann::json::array();
    for (const auto& request : requests()) {
        // rfind with position 0 tests only the start, so "/auth/v1/token" also matches a target
        // that goes on with a query.
        if (request["target"].get<std::string>().rfind(prefix, 0) == 0) matching.push_back(request);
    }
    return matching;
}

account::Config FakeServices::config() const {
    return account::Config{base() + "/functions/v1/cloud", base(), base() + "/auth/desktop", test_publishable_key,
                           base()};
}

https_client::Client FakeServices::client(std::chrono::milliseconds timeout) const {
    https_client::ClientOptions options;
    options.timeout = timeout;
    options.extra_ca_file = ca_file_;
    return *https_client::Client::create(options);
}

StandInHelper::StandInHelper() {
    // A sleep comes before a failure, so both can apply to one action. The failing branch first
    // drains its input, so the caller can finish writing. "set" moves a finished file into place,
    // so "get" never prints half an item; without an item "get" prints nothing and still exits 0.
    write_script(folder_.path() / "quorvelle-account", R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
env >> "$dir/env.log"
if [ -f "$dir/sleep-$1" ]; then sleep "$(cat "$dir/sleep-$1")"; touch "$dir/$1.done"; fi
if [ -f "$dir/fail-$1" ]; then cat > /dev/null; echo "Keychain operation failed (-25308)" >&2; exit 1; fi
case "$1" in
get) if [ -f "$dir/item" ]; then cat "$dir/item"; fi ;;
set) cat > "$dir/item.new" && mv "$dir/item.new" "$dir/item" ;;
delete) rm -f "$dir/item" ;;
*) exit 1 ;;
esac
)SH");
    ::setenv("QUORVELLE_RESOURCE_DIR", folder_.path().c_str(), 1);
}

// Writing the file directly leaves calls.log untouched, so tests can compare the log exactly.
void StandInHelper::store(const std::string& bytes) const { write_file(file("item"), bytes); }

std::optional<std::string> StandInHelper::item() const {
    if (!std::filesystem::exists(file("item"))) return std::nullopt;
    return read_text(file("item"));
}

void StandInHelper::fail(const std::string& action) const { write_file(file("fail-" + action), ""); }

void StandInHelper::sleep(const std::string& action, int seconds) const {
    write_file(file("sleep-" + action), std::to_string(seconds));
}

std::string StandInHelper::calls() const { return read_text(file("calls.log")); }

StandInOpener::StandInOpener(const std::string& mode) {
    write_script(folder_.path() / "xdg-open", R"SH(#!/bin/sh
dir=$(dirname "$0")
{ echo "$#"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$dir/opened.log"
case "$(cat "$dir/mode")" in
fail) exit 1 ;;
hang) sleep 3 ;;
esac
exit 0
)SH");
    // The script reads this file on every run, so it must exist before PATH leads to the script.
    this->mode(mode);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    std::string changed = folder_.path().string() + ":" + saved_path_;
    ::setenv("PATH", changed.c_str(), 1);
}

// Openers that overlap must end in reverse order, since each one puts back the PATH it found.
StandInOpener::~StandInOpener() { ::setenv("PATH", saved_path_.c_str(), 1); }

void StandInOpener::mode(const std::string& mode) const { write_file(folder_.path() / "mode", mode); }

std::string StandInOpener::log() const { return read_text(folder_.path() / "opened.log"); }

}  // namespace quorvelle::test_support
