#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/unique_fd.h"

namespace quorvelle {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A file that takes nothing more would have the loop spin for ever: it is full.
        if (written == 0) return fail(os_error(ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_synced(const std::filesystem::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error(errno));
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    // Closed here rather than by the owner: a deferred write error can surface at close.
    if (::close(fd.release()) != 0) return fail(os_error(errno));
    return {};
}

// The path with its folder resolved (links and "..") and its own name kept: where a
// rename onto it lands, since a rename replaces a symbolic link rather than following it.
std::optional<std::filesystem::path> landing_of(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(folder_of(path), error);
    if (error) return std::nullopt;
    return folder / path.filename();
}

// Whether `path` lies in a folder below `folder` (not in `folder` itself).
bool below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path parent = path.parent_path();
    const auto [left, right] = std::mismatch(folder.begin(), folder.end(), parent.begin(), parent.end());
    return left == folder.end() && right != parent.end();
}

// Refuses a target that exists and is neither a regular file nor, unless `folders` is
// set, a folder (a rename onto a folder fails by itself, with the system's sentence).
Result<void> refuse_other_kinds(const std::filesystem::path& target, bool folders) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return {};  // nothing there, or a dangling link
    if (S_ISREG(info.st_mode) || (!folders && S_ISDIR(info.st_mode))) return {};
    return fail("Cannot replace " + target.string() + ": it is not a regular file");
}

}  // namespace

Result<void> check_replaceable(const std::filesystem::path& target) {
    return refuse_other_kinds(target, /*folders=*/true);
}

Result<void> check_target(const std::filesystem::path& target, const OwnFiles& own) {
    TRY(check_replaceable(target));
    const auto landing = landing_of(target);
    if (!landing) return {};
    // A link that names one of the files is refused as well: the user meant that file.
    std::error_code unresolved;
    std::filesystem::path named = std::filesystem::canonical(*landing, unresolved);
    if (unresolved) named = *landing;
    std::filesystem::path data;
    if (!own.data_dir.empty()) {
        std::error_code missing;
        data = std::filesystem::canonical(own.data_dir, missing);
        if (missing) data.clear();
    }
    auto own_file = [&](const std::filesystem::path& path) {
        if (!data.empty() && below(path, data)) return true;
        return std::any_of(own.files.begin(), own.files.end(), [&](const std::filesystem::path& file) {
            const auto resolved = landing_of(file);
            return resolved && *resolved == path;
        });
    };
    if (own_file(*landing) || own_file(named)) {
        return fail("Cannot replace " + target.string() + ": it is one of the core's own files");
    }
    return {};
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    // From here on the temporary file never outlives a failure: the staged file owns it.
    StagedFile staged(path, new_temporary_for(path, naming));
    TRY(write_synced(staged.temporary_, bytes));
    return staged;
}

Result<void> StagedFile::place() {
    TRY(refuse_other_kinds(target_, /*folders=*/false));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    return sync_folder(folder_of(target_));
}

Result<StagedFile::Previous> StagedFile::place_keeping_previous() {
    TRY(refuse_other_kinds(target_, /*folders=*/false));
    const std::filesystem::path folder = folder_of(target_);
    std::filesystem::path link = new_temporary_in(folder);
    bool existed = true;
    if (::link(target_.c_str(), link.c_str()) != 0) {
        // Without a previous file there is nothing to keep; a file system without hard
        // links keeps nothing either, and the target can then only be left as placed.
        existed = errno != ENOENT;
        link.clear();
    }
    Previous previous(target_, std::move(link), existed);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail(os_error(errno));  // the link goes with `previous`
    }
    temporary_.clear();
    if (auto synced = sync_folder(folder); !synced) {
        (void)previous.restore();
        return fail(synced.error());
    }
    return previous;
}

StagedFile::Previous::Previous(std::filesystem::path target, std::filesystem::path link, bool existed)
    : target_(std::move(target)), link_(std::move(link)), existed_(existed) {}

StagedFile::Previous::Previous(Previous&& other) noexcept
    : target_(std::move(other.target_)),
      link_(std::exchange(other.link_, {})),
      existed_(other.existed_),
      active_(std::exchange(other.active_, false)) {}

StagedFile::Previous::~Previous() {
    if (!link_.empty()) ::unlink(link_.c_str());
}

Result<void> StagedFile::Previous::restore() {
    if (!active_) return {};
    active_ = false;
    if (!link_.empty()) {
        if (::rename(link_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
        link_.clear();
    } else if (!existed_) {
        if (::unlink(target_.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    } else {
        return fail("The previous file could not be kept");
    }
    return sync_folder(folder_of(target_));
}

std::filesystem::path new_temporary_in(const std::filesystem::path& folder) {
    return folder / (".quorvelle-" + new_uuid() + ".tmp");
}

bool is_temporary_name(std::string_view name) { return name.starts_with(".quorvelle-") && name.ends_with(".tmp"); }

std::filesystem::path new_temporary_for(const std::filesystem::path& target, TemporaryName naming) {
    if (naming == TemporaryName::swept) return new_temporary_in(folder_of(target));
    std::filesystem::path temporary = target;
    temporary += ".tmp-" + new_uuid();
    return temporary;
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    StagedFile staged = TRY(stage(path, bytes, naming));
    return staged.place();
}

}  // namespace quorvelle
