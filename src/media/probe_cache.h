#pragma once
// What ffprobe said of a file, kept across restarts in the data folder's "probes" folder.
//
// Starting ffprobe costs far more than reading what it says: the program loads some two
// hundred libraries before it opens the file, which is most of the time a probe takes.
// Opening a project after a restart would start it again for every source, although most
// were probed by an earlier core and have not changed since. So the output of each run is
// also kept in the data folder's "probes" folder, under the same key as the memo in
// memory (the file's path, device, inode, size and times, and the ffprobe that read it),
// together with the arguments it was read with: any change to the file, to ffprobe or to
// what is asked of it misses, and the file is read again.
//
// What is kept is what ffprobe wrote, as text: reading it is the probe's own business. The
// folder is kept within some 16 MB, the least recently used going first. Best effort
// throughout: a kept answer that cannot be read (missing, damaged, another file's) is a
// miss, and one that cannot be written is read again by the next core; nothing here
// fails. No locks of its own: whole files are replaced at once (atomic_write), and the
// probe runs one reading of a file at a time.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace quorvelle::media {

// What the probe said of a file this process has already read, while the file is the same
// one: opening a project probes every source again, and each export measures its sources,
// and starting ffprobe for each costs far more than the work around it. Any change to the file (replaced, rewritten,
// touched) or another or rewritten ffprobe gives a new key, so an answer is never one about
// other bytes.
struct ProbedFile {
    std::string ffprobe;
    std::int64_t ffprobe_changed_ns;
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    auto key() const { return std::tie(ffprobe, ffprobe_changed_ns, path, device, inode, size, modified_ns, changed_ns); }
    bool operator<(const ProbedFile& other) const { return key() < other.key(); }
};

// The key of a regular file as the ffprobe of now would read it; nothing when the file or
// ffprobe cannot be looked at (such an answer is not kept).
std::optional<ProbedFile> identify(const std::filesystem::path& resolved, const struct stat& info);

// What ffprobe wrote of a file: the first run's output and, for pictures that start late,
// the second run's.
struct KeptProbe {
    std::string output;
    std::optional<std::string> picture_output;
};

// The arguments of each run whose output is kept, in order: part of the key, so that a
// change to what is asked of ffprobe misses.
using ProbeRuns = std::span<const std::vector<std::string>* const>;

// What was kept for `file` asked with `runs` in `data_dir`; a use marks it as recently used.
std::optional<KeptProbe> kept_probe(const std::filesystem::path& data_dir, const ProbedFile& file, ProbeRuns runs);

// Keeps what ffprobe wrote of `file` asked with `runs`, then keeps the folder within its size.
void keep_probe(const std::filesystem::path& data_dir, const ProbedFile& file, ProbeRuns runs,
                const std::string& output, const std::optional<std::string>& picture_output);

}  // namespace quorvelle::media
