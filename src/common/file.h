#pragma once
// Whole-file reads for the small files the core keeps beside its media (caches, sidecars).

#include <filesystem>
#include <string>

#include "common/result.h"

namespace quorvelle {

// Every byte of the file. Failure: the system's sentence for the step that failed
// (missing, no permission, a directory in its place).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvelle
