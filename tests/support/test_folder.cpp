/*
 * Creates a uniquely named temporary folder and deletes it when its owner goes.
 */
#include "support/test_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace quorvelle::test_support {

TestFolder::TestFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    path_ = pattern;
}

TestFolder::~TestFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvelle::test_support
