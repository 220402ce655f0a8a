#include "analysis/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "blake3.h"
#include "process/process.h"

namespace quorvelle::analysis {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

Result<std::string> fingerprint(const std::filesystem::path& path) {
    // Non-blocking open, so a FIFO in the file's place cannot stall the hasher; anything
    // but a regular file (a device would never end) is refused.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("Choose a media file");
    }

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::array<std::uint8_t, 8192> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int error_number = errno;
            ::close(fd);
            return fail(os_error(error_number));
        }
    }
    ::close(fd);
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex(out.data(), out.size());
}

std::string hash_hex(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex(out.data(), out.size());
}

std::string modification_time_text(const struct ::timespec& time) {
    return "SystemTime { tv_sec: " + std::to_string(static_cast<long long>(time.tv_sec)) +
           ", tv_nsec: " + std::to_string(static_cast<long long>(time.tv_nsec)) + " }";
}

Result<std::string> identity_of_path(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(os_error(errno));
    return path + ":" + std::to_string(static_cast<unsigned long long>(info.st_size)) + ":" +
           modification_time_text(info.st_mtim);
}

Result<std::string> identity(const model::Source& source) { return identity_of_path(source.path); }

std::filesystem::path model_path(const std::filesystem::path& data_dir) {
    if (const char* model = std::getenv("QUORVELLE_WHISPER_MODEL")) return std::filesystem::path(model);
    if (const char* resources = std::getenv("QUORVELLE_RESOURCE_DIR"))
        return std::filesystem::path(resources) / "models" / "ggml-base.bin";
    return data_dir / "ggml-base.bin";
}

Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& value) {
    std::string bytes;
    try {
        bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto temporary = path;
    temporary.replace_extension(model::id() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error(errno));
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error_number = errno;
            ::close(fd);
            return fail(os_error(error_number));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_error(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error(errno));
    return {};
}

}  // namespace quorvelle::analysis
