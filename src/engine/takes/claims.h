#pragma once
// One importer per take, and one take's commit at a time.
//
// Lock order: take_imports, then take_records; the capture lock and the history lock
// are taken inside either, never the other way round. Neither is held while a movie is
// probed or ffmpeg aligns: no command waits for those.

#include <filesystem>
#include <mutex>
#include <optional>

namespace quorvelle::engine::takes {

// One take enters a project at a time: the stop's import, the collection of a take that
// ended by itself, the look for left takes and the aligner's import commit one after the
// other. Held only for a take's commit (the check that it is not in yet and the write of
// its project). Taken before the capture lock, never after it.
std::mutex& take_imports();

// Guards the owner records between a rewrite (a project saved or opened names its file in
// the records of its takes) and their removal once a take is in, so that a rewrite never
// brings back the records of a take already imported. Taken after take_imports, and with
// no other lock held.
std::mutex& take_records();

// Removes a take's records (under take_records): it is in a project that opens again.
void forget_records(const std::filesystem::path& movie);

// A take one import has in hand, from before its probes until its commit is done: the
// probes run without take_imports, and another import that meets the take meanwhile
// leaves it to this one rather than read, cut back or bring it in a second time. The
// stop and the collection of an ended take claim the running take under the capture lock,
// before it stops being the running one, so that no look ever sees it unclaimed.
class Claim {
public:
    // None when another import has the take in hand.
    static std::optional<Claim> take(const std::filesystem::path& movie);
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

private:
    explicit Claim(std::filesystem::path movie);
    void let_go();
    std::optional<std::filesystem::path> movie_;
};

}  // namespace quorvelle::engine::takes
