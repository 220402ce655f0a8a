/*
 * Replaces files by writing a temporary sibling, flushing it and renaming it over the target.
 * atomic_write is stage followed by place; a caller that may need to undo uses
 * place_keeping_previous and holds the Previous it returns. StagedFile and Previous each own a
 * name on disk through a path member, where an empty path means nothing is owned, and their
 * destructors unlink what is left. The temporary must share the target's folder, since a rename
 * cannot cross file systems. remove_leftover_temporaries clears names whose owners never got to
 * run their destructors.
 */
#include "engine/persist.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "common/utf8.h"
#include "engine/error.h"
#include "model/project.h"

namespace quorvelle::engine {
namespace {

// Closes a descriptor once, whatever way the function leaves.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the outcome (a deferred write error can surface here).
    int close() {
        int result = ::close(fd_);
        // Given up even when close fails: the number may already be released and reused by another
        // thread, so the destructor must not close it again.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the other
// 6. An interrupted call is simply repeated.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_synced(const std::filesystem::path& file, std::string_view bytes) {
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error(errno));
    TRY(write_all(fd.get(), bytes));
    // Must come before the rename; otherwise a power cut could leave the target's name on a file
    // whose bytes never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (fd.close() != 0) return fail(os_error(errno));
    return {};
}

// Makes the rename itself durable. File systems that cannot sync a folder say so with
// EINVAL; there is nothing more to do on them.
Result<void> sync_folder(const std::filesystem::path& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
    return {};
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // There is no step in the loop header because next moves the position itself. Empty input
        // counts as valid.
        if (!utf8::next(bytes, at)) return false;
    }
    return true;
}

Result<std::string> utf8_path(const std::filesystem::path& path) {
    if (!is_utf8(path.native())) return fail("File paths must be valid UTF-8");
    return path.native();
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)) {}

// A moved-from path has an unspecified value, so exchange empties it explicitly; otherwise the old
// object's destructor could unlink the file the new one owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes) {
    TRY(utf8_path(path));
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return fail("The save folder does not exist");
    }
    // From here on the temporary file never outlives a failure: the staged file owns it.
    StagedFile staged(path, new_temporary_in(folder));
    // A failure here may leave a partly written file, which the destructor of staged removes.
    TRY(write_synced(staged.temporary_, bytes));
    return staged;
}

Result<void> StagedFile::place() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
    // The temporary name is gone after the rename, so the destructor has nothing left to unlink. A
    // failure of the folder flush below is reported with the new file already in place.
    temporary_.clear();
    std::filesystem::path folder = target_.parent_path();
    return sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

// Gives the old file a second name by a hard link before the rename takes its first, so the target
// name always leads to a complete file and the old bytes stay reachable for restore().
Result<StagedFile::Previous> StagedFile::place_keeping_previous() {
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    // The link uses the temporary form too, so the clean-up after a crash recognises it.
    std::filesystem::path link = new_temporary_in(folder);
    bool existed = true;
    if (::link(target_.c_str(), link.c_str()) != 0) {
        // Without a previous file there is nothing to keep; a file system without hard
        // links keeps nothing either, and the target can then only be left as placed.
        existed = errno != ENOENT;
        // No link was made under this name, so Previous must neither rename nor unlink it.
        link.clear();
    }
    Previous previous(target_, std::move(link), existed);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail(os_error(errno));  // the link goes with `previous`
    }
    temporary_.clear();
    // The caller gets a failure, so the old content is put back first. The flush error is the one
    // reported, whatever restore() returns.
    if (auto synced = sync_folder(folder); !synced) {
        (void)previous.restore();
        return fail(synced.error());
    }
    return previous;
}

StagedFile::Previous::Previous(std::filesystem::path target, std::filesystem::path link, bool existed)
    : target_(std::move(target)), link_(std::move(link)), existed_(existed) {}

// The source ends up without a link and inactive, so only the new object can restore or clean up.
StagedFile::Previous::Previous(Previous&& other) noexcept
    : target_(std::move(other.target_)),
      link_(std::exchange(other.link_, {})),
      existed_(other.existed_),
      active_(std::exchange(other.active_, false)) {}

StagedFile::Previous::~Previous() {
    if (!link_.empty()) ::unlink(link_.c_str());
}

// Only the first call acts; later calls, and calls on a moved-from object, return success at once.
// With a link, the old file is renamed back; without one, the target is removed if it was new, and
// the call fails if an old file existed but could not be linked.
Result<void> StagedFile::Previous::restore() {
    if (!active_) return {};
    active_ = false;
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    if (!link_.empty()) {
        if (::rename(link_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
        link_.clear();
    } else if (!existed_) {
        // A target that is already gone is the state wanted here, so ENOENT is no failure.
        if (::unlink(target_.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    } else {
        return fail("The previous file could not be kept");
    }
    return sync_folder(folder);
}

std::filesystem::path new_temporary_in(const std::filesystem::path& folder) {
    return folder / (".quorvelle-" + model::id() + ".tmp");
}

// Only the two ends are compared; whatever stands between them is accepted.
bool is_temporary_name(std::string_view name) { return name.starts_with(".quorvelle-") && name.ends_with(".tmp"); }

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
    StagedFile staged = TRY(stage(path, bytes));
    return staged.place();
}

// Counts only files actually unlinked. A folder that cannot be opened gives 0, and an error while
// advancing ends the walk with the count so far.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder.empty() ? fs::path(".") : folder,
                                        fs::directory_options::skip_permission_denied, error);
    if (error) return 0;
    // Without a data folder of its own (the working directory) only the top level is
    // cleaned: the walk must not wander through the user's files.
    if (folder.empty()) it.disable_recursion_pending();
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        // The request not to descend holds for the current entry only, so it is repeated after
        // each step.
        if (folder.empty()) it.disable_recursion_pending();
        const std::string name = it->path().filename().string();
        if (!is_temporary_name(name)) continue;
        // is_regular_file follows links, so a link to a regular file needs the second test to be
        // passed over.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace quorvelle::engine
