#pragma once
// The connection file tells local clients where the API listens and with which token.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/os_error.h"
#include "common/result.h"
#include "common/version.h"

namespace quorvelle::server {

// QUORVELLE_CONNECTION_FILE when present (a raw path), else "agent-api.json" in the data
// directory.
std::filesystem::path connection_path(const std::filesystem::path& data_dir);

// The pretty JSON text of the connection file: pid, port, token, version, one key a line,
// no newline after the closing brace.
std::string connection_text(std::uint32_t pid, std::uint16_t port, const std::string& token);

// Writes the connection file so that a reader never sees a part of it and no other user
// can read the token: the parent folder is created when missing, and the file is replaced
// by atomic_write (mode 0600, flushed, renamed over the target). Fails with "Cannot write
// the connection file <path>: " and the system's description of the failing step; no
// temporary file remains.
Result<void> write_connection_file(const std::filesystem::path& path, std::uint32_t pid, std::uint16_t port,
                                   const std::string& token);

// Removes the connection file at `path` when it names process `pid`, so that clients never
// find one that points at a core that has stopped; a file another core has written since
// is left alone. Silent on every failure.
void remove_connection_file(const std::filesystem::path& path, std::uint32_t pid);

// A new API token: 32 random bytes from the kernel as 64 lowercase hexadecimal characters.
std::string new_token();

}  // namespace quorvelle::server
