// Staging: the bytes written and flushed under a temporary name beside the target, the
// file's own permissions and what it carries copied to them, and the plain placements
// (place, place_keeping_previous) that need no look at what they replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/random.h"

namespace quorvelle {

using write_detail::cannot_keep_modes;
using write_detail::copy_attributes;
using write_detail::open_to_look;
using write_detail::refuse_other_kinds;

namespace {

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

// Writes and flushes the file; the descriptor stays open so that the file's stamp can be
// taken from it once it is in place (fsync has surfaced any deferred write error).
// `like`, when given, is the file it replaces, open at `like_fd` (-1: not open): its
// permission bits go to the new file, its owner and group where the core may set them,
// and its access control list and user attributes.
Result<UniqueFd> write_synced(int folder, const std::string& file, std::string_view bytes,
                              const struct stat* like = nullptr, int like_fd = -1) {
    // Never over something already there: a staging name is the core's own, made here.
    UniqueFd fd(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(errno));
    if (like != nullptr) {
        // Owner first: a change of owner clears the set-id bits the mode then sets again.
        // A core that may not give the file away keeps what it may (the group, or nothing).
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid);
        if (::fchmod(fd.get(), like->st_mode & 07777) != 0 && !cannot_keep_modes(errno)) return fail(os_error(errno));
        // The list after the mode: setting it sets the group bits from its mask.
        if (like_fd >= 0) TRY(copy_attributes(like_fd, fd.get()));
    }
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return fd;
}

std::string new_temporary_name(const std::string& target_name, TemporaryName naming) {
    if (naming == TemporaryName::swept) return ".quorvelle-" + new_uuid() + ".tmp";
    return target_name + ".tmp-" + new_uuid();
}

}  // namespace

StagedFile::StagedFile(TargetFolder folder, std::string temporary)
    : folder_(std::move(folder)), temporary_(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      temporary_(std::exchange(other.temporary_, {})),
      written_(std::move(other.written_)),
      own_(std::move(other.own_)) {}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming,
                                     const OwnFiles* own, const std::string& temporary_name) {
    // A link the user named stays a link: the file it names is written.
    TargetFolder folder = TRY(TargetFolder::open(path, own != nullptr));
    struct stat there {};
    UniqueFd previous;
    if (own != nullptr) {
        TRY(folder.check(*own));
        previous = open_to_look(folder.fd(), folder.name());
    }
    const bool existing = previous && ::fstat(previous.get(), &there) == 0 && S_ISREG(there.st_mode);
    if (own) {
        if (existing && is_read_only(folder.fd(), folder.name())) return fail(read_only_sentence(path));
        if (existing && there.st_nlink > 1) return fail(hard_links_sentence(path));
    }
    std::string temporary = temporary_name.empty() ? new_temporary_name(folder.name(), naming) : temporary_name;
    // From here on the temporary file never outlives a failure: the staged file owns it.
    StagedFile staged(std::move(folder), std::move(temporary));
    if (own) staged.own_ = *own;
    auto written = write_synced(staged.folder_.fd(), staged.temporary_, bytes, existing ? &there : nullptr,
                                existing ? previous.get() : -1);
    if (!written) {
        // Not made (the name was taken): nothing of this write is there to remove.
        if (written.error() == os_error(EEXIST)) staged.temporary_.clear();
        return fail(written.error());
    }
    staged.written_ = std::move(*written);
    return staged;
}

Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    return StagedFile::write(path, bytes, naming, nullptr);
}

Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes, const OwnFiles& own,
                                     const std::string& temporary) {
    return StagedFile::write(path, bytes, TemporaryName::swept, &own, temporary);
}

Result<void> StagedFile::check_before_rename() const {
    if (own_) return folder_.check(*own_);
    return refuse_other_kinds(folder_.fd(), folder_.name(), folder_.target(), /*folders=*/false);
}

Result<void> StagedFile::place() {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    if (::renameat(folder, temporary_.c_str(), folder, folder_.name().c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    return folder_.sync();
}

Result<StagedFile::Previous> StagedFile::place_keeping_previous(bool copy_without_links,
                                                                const std::function<void()>& after_copy) {
    TRY(check_before_rename());
    const int folder = folder_.fd();
    // Named after the staging file, so that whoever recorded that name as its own knows
    // this one too.
    std::string link = previous_name_for(temporary_);
    bool existed = true;
    bool copied = false;
    if (::linkat(folder, folder_.name().c_str(), folder, link.c_str(), 0) != 0) {
        // Without a previous file there is nothing to keep; a file system without hard
        // links keeps nothing either, and the target can then only be left as placed --
        // unless the caller wants it kept as a copy, made under the same hidden name a
        // link would take: whoever recorded the staging name knows it, so that after a
        // kill it goes (the save landed, or the file it copies is still there) or is given
        // a visible name and said, never left unsaid.
        const int error = errno;
        existed = error != ENOENT;
        link.clear();
        if (existed && copy_without_links && write_detail::no_links(error)) {
            const UniqueFd there = open_to_look(folder, folder_.name());
            if (there && (::fcntl(there.get(), F_GETFL) & O_PATH) == 0) {
                link = previous_name_for(temporary_);
                if (auto made = write_detail::copy_to(folder, there.get(), link); !made) {
                    if (made.error() != os_error(EEXIST)) ::unlinkat(folder, link.c_str(), 0);
                    return fail(made.error());
                }
                copied = true;
                if (after_copy) after_copy();
            }
        }
    }
    auto kept_folder = folder_.duplicate();
    if (!kept_folder) {
        if (!link.empty()) ::unlinkat(folder, link.c_str(), 0);
        return fail(kept_folder.error());
    }
    Previous previous(std::move(*kept_folder), std::move(link), existed, written_stamp(), copied);
    if (::renameat(folder, temporary_.c_str(), folder, folder_.name().c_str()) != 0) {
        return fail(os_error(errno));  // the link goes with `previous`
    }
    temporary_.clear();
    if (auto synced = folder_.sync(); !synced) return fail(put_back(previous, synced.error()));
    return previous;
}

std::string previous_name_for(const std::string& temporary) {
    if (temporary.ends_with(".tmp")) return temporary.substr(0, temporary.size() - 4) + "-previous.tmp";
    return temporary + "-previous";
}

std::filesystem::path new_temporary_in(const std::filesystem::path& folder) {
    return folder / new_temporary_name({}, TemporaryName::swept);
}

bool is_temporary_name(std::string_view name) { return name.starts_with(".quorvelle-") && name.ends_with(".tmp"); }

std::filesystem::path new_temporary_for(const std::filesystem::path& target, TemporaryName naming) {
    return folder_of(target) / new_temporary_name(target.filename().string(), naming);
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming) {
    StagedFile staged = TRY(stage(path, bytes, naming));
    return staged.place();
}

}  // namespace quorvelle
