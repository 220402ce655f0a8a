#pragma once
// A fresh folder per test (or per test program), removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace quorvelle::test_support {

class TestFolder {
public:
    // Makes <system temp folder>/<prefix>-XXXXXX; throws when the folder cannot be made, so
    // a test never works in (and never removes) a folder it does not own.
    explicit TestFolder(const std::string& prefix = "quorvelle-test");
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvelle::test_support
