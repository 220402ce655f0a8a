// fake_quorvelle_capture: a scripted stand-in for the native recorder, for tests of the
// core's recording control (selected with QUORVELLE_CAPTURE_HELPER). It links nothing of
// the core, so a fault in the core can never hide behind the same fault in the fake.
//
// Contract:
//   QV_FAKE_SCRIPT  path of a JSON file: an object mapping the subcommand (argv[1]:
//                   "devices", "sources", "open-settings", "preview", "prepare",
//                   "record") to an array of steps. Without the variable, with an
//                   unreadable or malformed script, or with no entry for the subcommand,
//                   the fake prints {"event":"error","error":"fake recorder: no script for
//                   <cmd>"} and exits 1.
//   QV_FAKE_ARGS    optional file path; every invocation appends one line to it: the JSON
//                   array of argv[1..].
//   "{movie}"       in every string of a step is replaced by argv[2] (the movie path) for
//                   "prepare" and "record".
//
// Steps, each an object with one key, run in order:
//   {"write": "text"}                           text + "\n" to stdout, flushed
//   {"write_raw": "text"}                       text, no newline, flushed
//   {"write_repeat": {"text": "x", "count": N}} text N times, no newline, flushed
//   {"sleep_ms": N}                             sleeps N milliseconds
//   {"read_line": "/file"}                      reads one line from stdin (blocking; at
//                                               end of input reads nothing) and writes it
//                                               without its newline to the file
//                                               (created or truncated)
//   {"wait_stop": "/file" or null}              reads stdin lines until one is "stop" or
//                                               input ends; then writes "stop" or "eof" to
//                                               the file when one is given
//   {"copy": {"from": "p", "to": "q"}}          copies a file's bytes
//   {"write_file": {"path": "p", "text": "t"}}  writes text to a file
//   {"wait_file": "/file"}                      waits until the file exists
//   {"exit": N}                                 exits at once with status N
// After the last step the fake exits 0. SIGPIPE is ignored: a write to a closed pipe
// fails quietly and the script goes on.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void no_script(const std::string& command) {
    // Written by hand so the keys keep the order the recorder writes them in.
    std::string message = json("fake recorder: no script for " + command).dump(-1, ' ', false, json::error_handler_t::replace);
    put("{\"event\":\"error\",\"error\":" + message + "}\n");
    std::exit(1);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Substitutes the placeholder in every string of a value, keys left alone.
void substitute(json& value, const std::string& movie) {
    if (value.is_string()) {
        replace_all(value.get_ref<std::string&>(), "{movie}", movie);
    } else if (value.is_structured()) {
        for (auto& item : value) substitute(item, movie);
    }
}

// One line of standard input without its newline, read byte by byte so nothing past the
// line is taken from the pipe; nullopt at end of input with nothing read.
std::optional<std::string> read_line() {
    std::string line;
    char c;
    bool any = false;
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') return line;
        line.push_back(c);
    }
    if (!any) return std::nullopt;
    return line;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void run_step(const json& step) {
    if (!step.is_object() || step.size() != 1) {
        std::fprintf(stderr, "fake recorder: a step must be an object with one key\n");
        std::exit(2);
    }
    const std::string& kind = step.begin().key();
    const json& value = step.begin().value();
    if (kind == "write") {
        put(value.get<std::string>() + "\n");
    } else if (kind == "write_raw") {
        put(value.get<std::string>());
    } else if (kind == "write_repeat") {
        std::string text = value.at("text").get<std::string>();
        long long count = value.at("count").get<long long>();
        std::string chunk;
        for (long long i = 0; i < count; ++i) {
            chunk += text;
            if (chunk.size() >= 65536) {
                put(chunk);
                chunk.clear();
            }
        }
        put(chunk);
    } else if (kind == "wait_file") {
        while (!std::filesystem::exists(value.get<std::string>()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (kind == "sleep_ms") {
        std::this_thread::sleep_for(std::chrono::milliseconds(value.get<long long>()));
    } else if (kind == "read_line") {
        write_file(value.get<std::string>(), read_line().value_or(""));
    } else if (kind == "wait_stop") {
        std::string seen = "eof";
        while (auto line = read_line()) {
            if (*line == "stop") {
                seen = "stop";
                break;
            }
        }
        if (value.is_string()) write_file(value.get<std::string>(), seen);
    } else if (kind == "copy") {
        std::ifstream from(value.at("from").get<std::string>(), std::ios::binary);
        std::ofstream to(value.at("to").get<std::string>(), std::ios::binary | std::ios::trunc);
        to << from.rdbuf();
    } else if (kind == "write_file") {
        write_file(value.at("path").get<std::string>(), value.at("text").get<std::string>());
    } else if (kind == "exit") {
        std::fflush(stdout);
        std::_Exit(value.get<int>());
    } else {
        std::fprintf(stderr, "fake recorder: unknown step %s\n", kind.c_str());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string command = argc > 1 ? argv[1] : "";

    if (const char* log = std::getenv("QV_FAKE_ARGS")) {
        json args = json::array();
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::ofstream(log, std::ios::app) << args.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }

    const char* script_path = std::getenv("QV_FAKE_SCRIPT");
    if (script_path == nullptr) no_script(command);
    json script;
    try {
        std::ifstream in(script_path);
        if (!in) no_script(command);
        script = json::parse(in);
    } catch (const json::exception&) {
        no_script(command);
    }
    if (!script.is_object() || !script.contains(command) || !script[command].is_array()) no_script(command);

    json steps = script[command];
    if ((command == "prepare" || command == "record") && argc > 2) substitute(steps, argv[2]);
    try {
        for (const json& step : steps) run_step(step);
    } catch (const json::exception& e) {
        std::fprintf(stderr, "fake recorder: bad step: %s\n", e.what());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
