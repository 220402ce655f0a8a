#pragma once
// The working of atomic_write.h, shared between its rooms and nowhere else:
//   stamp.cpp          the stamp of a file and the looks that go by it
//   target_folder.cpp  the target's folder opened once, and the checks made on it
//   carried.cpp        what a file carries besides its bytes (ACL, user attributes)
//   staging.cpp        the bytes staged beside the target, and the plain placements
//   place_over.cpp     a placement only over the file expected, by the road the drive allows:
//   exchange.cpp         with an exchange, the file swapped out looked at and swapped back
//   plain_rename.cpp     without one, the file in place looked at and renamed over
//   renames.cpp        renames that never replace anything; the visible set-aside name
//   previous.cpp       what a placement replaced, and putting it back
//   sentences.cpp      the refusals' sentences

#include <optional>
#include <string>

#include "common/atomic_write.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelle::write_detail {

// A path through which the extended attributes of the file open at `fd` are read: the
// descriptor's own entry, which works for an O_PATH descriptor too.
std::string descriptor_path(int fd);

// Copies the carried attributes (access control list, user attributes) of the file open at
// `from` to the file open at `to`. A file system that keeps no user attributes cannot have
// held any: its refusal of them is passed over; an access control list that cannot be set
// fails, since without it the permission bits would grant what the list withheld.
Result<void> copy_attributes(int from, int to);

// Drives that keep no permission bits (FUSE FAT) say so to fchmod with these.
bool cannot_keep_modes(int error);

// Refuses a name (read from the open folder `at`, or from the working folder) that holds
// something other than a regular file and, unless `folders` is set, a folder (a rename
// onto a folder fails by itself, with the system's sentence). A symbolic link counts as
// what it names; links in a loop name nothing and are refused. The sentence names the
// path as `shown`.
Result<void> refuse_other_kinds(int at, const std::string& name, const std::filesystem::path& shown, bool folders);

// File systems without renameat2's flags say so with EINVAL (or ENOSYS without the call).
bool unsupported(int error);

// File systems without hard links (exFAT, FAT, many FUSE and network drives) refuse one
// with these.
bool no_links(int error);

// Renames only where nothing is at the new name (see atomic_write.h).
using quorvelle::rename_where_nothing_is;

// Copies the bytes of the file open at `from` to a new file in the open folder named
// set_aside_name(`name`, now), never over another file (" 2", " 3"... added where the
// name is taken), and flushes it; gives the name it took. For a file that can no longer
// be renamed there: one replaced while it was open.
Result<std::string> set_aside_copy(int folder, int from, const std::string& name);

// Copies the bytes of the file open at `from` to a new file named `to` in the open folder
// (never over another file: EEXIST) and flushes it. Failure: the system's words; what was
// copied stays under `to`.
Result<void> copy_to(int folder, int from, const std::string& to);

// Whether the file open at `fd`, stamped `found`, is the one `expected` describes. The
// whole stamp is compared; where the change time differs (a rename moves it) or the
// stamp was not settled, the bytes decide, through `holds_known`. Without it the change
// time alone is passed over.
bool is_expected(int fd, const std::optional<FileStamp>& found, const FileStamp& expected,
                 const StagedFile::HoldsKnownBytes& holds_known);

// is_expected, for a write that replaces the file: also false when the file has other
// names now (a hard link made since), and, where only its permission bits changed since
// (a chmod, an access list's mask), true when its bytes are still the known ones and it
// is still writable -- the new file then takes what it carries now (carry_from).
bool may_replace(int fd, const std::optional<FileStamp>& found, const FileStamp& expected,
                 const StagedFile::HoldsKnownBytes& holds_known);

// Gives the file open at `to` the permission bits and carried attributes of the file open
// at `from` where they differ (set since the file was staged), removing carried
// attributes `from` no longer has. Fails with the system's sentence when they cannot be
// given; a drive that keeps no permission bits or user attributes passes them over.
Result<void> carry_from(int from, int to);

// The written file's stamp once carry_from gave it what it carries: its stamp now where
// only that changed since `before` (none stays none: written into by another).
std::optional<FileStamp> after_carrying(const std::optional<FileStamp>& before, int written);

// Opens a name in the folder to look at it, without following a link or waiting on a
// FIFO; a file that may not be read is looked at through an O_PATH descriptor (its bytes
// then cannot be compared).
UniqueFd open_to_look(int folder, const std::string& name);

}  // namespace quorvelle::write_detail

namespace quorvelle {

// Puts back what a failed placement replaced and gives the failure's sentence `why`, with
// what became of the previous file when another program's file stands at the name now.
std::string put_back(StagedFile::Previous& previous, const std::string& why);

}  // namespace quorvelle
