#include "analysis/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "blake3.h"
#include "common/atomic_write.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "process/process.h"

namespace quorvelle::analysis {
namespace {

// Large blocks let BLAKE3 hash many 1 KiB chunks side by side (its SIMD paths take up to
// sixteen at once); a few of them in flight let the kernel copy the next block while the
// current one is hashed.
constexpr std::size_t block_size = std::size_t{2} << 20;
constexpr std::size_t blocks_in_flight = 3;
// Below this a second thread costs more than the overlap saves.
constexpr off_t overlap_from = off_t{8} << 20;

// Reads until the block is full or the file ends; the count read, or -errno.
ssize_t read_block(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::read(fd, into + filled, size - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return -errno;
        }
    }
    return static_cast<ssize_t>(filled);
}

// Hashes the file from its current offset to its end on this thread alone. Returns 0 or
// the errno of the failed read.
int hash_here(int fd, blake3_hasher& hasher, std::vector<std::uint8_t>& buffer) {
    for (;;) {
        ssize_t n = read_block(fd, buffer.data(), buffer.size());
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return 0;
        blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    }
}

// Hashes the file with a reader thread that fills blocks ahead of the hasher. Returns 0
// or the errno of the failed read; std::system_error when no thread can be started.
int hash_overlapped(int fd, blake3_hasher& hasher) {
    struct Slot {
        std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(block_size);
        std::size_t size = 0;
    };
    std::array<Slot, blocks_in_flight> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t filled = 0;    // blocks the reader has finished, in order
    std::size_t consumed = 0;  // blocks the hasher has finished
    bool ended = false;        // the reader has reached the end or failed
    int error_number = 0;
    bool stop = false;         // the hasher is leaving early

    std::thread reader([&] {
        for (std::size_t next = 0;; ++next) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next - consumed < blocks_in_flight; });
                if (stop) return;
            }
            Slot& slot = slots[next % blocks_in_flight];
            ssize_t n = read_block(fd, slot.bytes.data(), slot.bytes.size());
            std::lock_guard lock(mutex);
            if (n <= 0) {
                if (n < 0) error_number = static_cast<int>(-n);
                ended = true;
                changed.notify_all();
                return;
            }
            slot.size = static_cast<std::size_t>(n);
            filled = next + 1;
            changed.notify_all();
        }
    });
    for (std::size_t next = 0;; ++next) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filled > next || ended; });
            if (filled <= next) break;  // ended, with every filled block hashed
        }
        const Slot& slot = slots[next % blocks_in_flight];
        blake3_hasher_update(&hasher, slot.bytes.data(), slot.size);
        std::lock_guard lock(mutex);
        consumed = next + 1;
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    reader.join();
    return error_number;
}

}  // namespace

Result<std::string> fingerprint(const std::filesystem::path& path) {
    // Non-blocking open, so a FIFO in the file's place cannot stall the hasher; anything
    // but a regular file (a device would never end) is refused.
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!fd && errno == EINTR);
    if (!fd) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("Choose a media file");
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    int error_number = 0;
    bool hashed = false;
    if (info.st_size >= overlap_from) {
        try {
            error_number = hash_overlapped(fd.get(), hasher);
            hashed = true;
        } catch (const std::system_error&) {
            // No thread to spare: read and hash in turn below.
        } catch (const std::bad_alloc&) {
            // No room for the blocks in flight: one block below.
        }
    }
    if (!hashed) {
        try {
            std::vector<std::uint8_t> buffer(info.st_size < off_t(block_size) ? std::size_t{64} << 10 : block_size);
            error_number = hash_here(fd.get(), hasher, buffer);
        } catch (const std::bad_alloc&) {
            return fail("Not enough memory to read the file");
        }
    }
    fd.reset();
    if (error_number != 0) return fail(os_error(error_number));
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex_text(out.data(), out.size());
}

std::string hash_hex(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex_text(out.data(), out.size());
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
    return atomic_write(path, bytes);
}

}  // namespace quorvelle::analysis
