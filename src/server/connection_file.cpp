/*
 * Publishes a running server's process id, port and token as a small JSON file, and withdraws it
 * later. The write goes through atomic_write once the parent directory exists, and errors come
 * back as a Result. Removal is silent and goes ahead only if the file still names the given
 * process, so a file since rewritten by another one stays.
 */
#include "server/connection_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/unique_fd.h"

namespace quorvelle::server {

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return hex_text(bytes.data(), bytes.size());
}

std::filesystem::path connection_path(const std::filesystem::path& data_dir) {
    // A variable that is set replaces data_dir entirely, even when its value is empty.
    if (const char* file = std::getenv("QUORVELLE_CONNECTION_FILE")) return std::filesystem::path(file);
    return data_dir / "agent-api.json";
}

// The pid must stay the first member, with this exact spacing: remove_connection_file compares the
// opening bytes instead of parsing JSON.
std::string connection_text(std::uint32_t pid, std::uint16_t port, const std::string& token) {
    // The token is hexadecimal, so it needs no escaping.
    return fmt::format("{{\n  \"pid\": {},\n  \"port\": {},\n  \"token\": \"{}\",\n  \"version\": \"{}\"\n}}", pid, port,
                       token, core_version);
}

Result<void> write_connection_file(const std::filesystem::path& path, std::uint32_t pid, std::uint16_t port,
                                   const std::string& token) {
    // Start-up ends with this sentence, so it says which file could not be written.
    auto failed = [&path](const std::string& reason) {
        return fail("Cannot write the connection file " + path.string() + ": " + reason);
    };
    auto parent = path.parent_path();
    // A bare file name has an empty parent, and there is then no directory to create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return failed(os_error(ec.value()));
    }
    if (auto written = atomic_write(path, connection_text(pid, port, token)); !written) return failed(written.error());
    return {};
}

void remove_connection_file(const std::filesystem::path& path, std::uint32_t pid) {
    // The file is small and ours; read it whole and look for this process's own line.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A missing file ends here, and so does a symbolic link as the last path component, because of
    // O_NOFOLLOW.
    if (!fd) return;
    std::string text;
    char buffer[1024];
    ssize_t n;
    // An interrupted read is retried without appending; end of file or another error stops the
    // loop. The size is tested before each read, so the text can pass 65536 by less than one
    // buffer.
    while (text.size() < 65536 && ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    fd.reset();
    // The comma after the number makes the match exact: pid 12 does not match a file that says
    // 123.
    if (text.starts_with(fmt::format("{{\n  \"pid\": {},\n", pid))) ::unlink(path.c_str());
}

}  // namespace quorvelle::server
