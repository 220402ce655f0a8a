#pragma once
// What the core says about a take that did not simply come in with its stop: kept through
// a failure, waiting for its project or for room, aligning its side recordings, or added
// elsewhere or without a side recording. `reason`, where given, is why the take ended
// (a failure mid-take, a killed recorder) and opens the sentence.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_manager.h"

namespace quorvelle::engine::takes {

// A text of another program (ffmpeg's ends with a line feed) as a clause in a sentence.
std::string as_clause(std::string text);

// The side recordings a take has, as the sentences about it name them.
struct SideNames {
    std::string text = "side recordings";  // "microphone recording", "webcam recording", or both
    bool plural = true;
};
SideNames side_names(const std::vector<capture::SideTrack>& tracks);

// A side recording that failed to align three times: the take went in without it.
struct GivenUp {
    std::string track;
    std::string side_file;
    std::string why;
};

// A take that was kept through a failure: the reason, then the outcome.
std::string kept_sentence(const std::string& reason);

// A take whose own project can no longer be opened, so that it went into the project
// that is open now. A project that was never written is not another one to the user (the
// restart shows a fresh one just like it): the take is said to be added to the project.
std::string elsewhere_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                               const capture::TakeOwner& owner);

// A take whose side recordings failed to align: it stays out of the project, with its
// records and side files, until a later attempt aligns them.
std::string side_tracks_wait_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                      const SideNames& sides, const std::string& why);

// A take whose side recordings are being aligned in the background.
std::string aligning_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const SideNames& sides);

// A take that waits while another project is current.
std::string take_waits_sentence(const std::optional<std::string>& reason = std::nullopt);

// A take whose project is open but whose project file takes no writes now: where it
// waits, and the file's own sentence (`file`) of why and what to do.
std::string kept_out_take_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                   const std::string& file);

// A take that could not enter the project yet (its autosave could not be written): where
// it waits, and why.
std::string waiting_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                             const std::string& why);

// A take whose import the core's shutdown cut short: it is kept, and the next start of
// the core brings it in.
std::string cut_short_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie);

// A take that can enter no project (`why` is the import's sentence): where it and the
// files it wrote stay for the user.
std::string left_out_sentence(const std::string& why, const std::filesystem::path& movie);

// A take that entered its project without side recordings that would not align; they
// stay on disk.
std::string given_up_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const std::vector<GivenUp>& given_up);

// Where a waiting take's project can be opened, for the log and the status.
std::string project_named(const capture::TakeOwner& owner);

}  // namespace quorvelle::engine::takes
