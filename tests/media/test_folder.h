#pragma once
// A fresh temporary folder per test, and what tests that use one often need beside it.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/test_folder.h"

namespace quorvelle::test_support {

// Every byte of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts the whole environment and the working directory back as they were when the guard
// was made. Tests that point tools elsewhere or change into a temporary folder hold one,
// so the next test in the same process starts from the same state.
class ProcessStateGuard {
public:
    ProcessStateGuard() : directory_(std::filesystem::current_path()) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos) variables_[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    ~ProcessStateGuard() {
        ::clearenv();
        for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
        std::error_code ignored;
        std::filesystem::current_path(directory_, ignored);
    }
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

private:
    std::filesystem::path directory_;
    std::map<std::string, std::string> variables_;
};

}  // namespace quorvelle::test_support
