/*
 * Builds the English sentences that tell the user where a take is and why it has not simply come
 * in. Most of them share a pattern: an optional reason first, then the take and its path, then
 * what happens next. The local helpers supply the opening and the "once aligned" clause so that
 * capitals and verb forms agree. The functions only put text together; they read no state and
 * touch no file.
 */
#include "engine/takes/sentences.h"

#include "common/sentence.h"

namespace quorvelle::engine::takes {
namespace {

// The start of a sentence about a kept take: the reason first, when there is one.
std::string the_take(const std::optional<std::string>& reason) {
    // With a reason the take continues that sentence in lower case after a semicolon; without one
    // it starts the sentence with a capital.
    return reason ? without_period(*reason) + "; the take" : std::string("The take");
}

std::string the_take_at(const std::optional<std::string>& reason, const std::filesystem::path& movie) {
    return (reason ? without_period(*reason) + "; the take at " : std::string("The take at ")) + movie.string();
}

// "… once its microphone recording is aligned" / "… once its … recordings are aligned".
std::string once_aligned(const SideNames& sides) {
    // The verb follows `plural`, so the text and the flag in SideNames must be set together.
    return "once its " + sides.text + (sides.plural ? " are" : " is") + " aligned";
}

}  // namespace

// Strips line feeds, spaces and full stops from the end in whatever order they come: "Invalid
// data.\n" becomes "Invalid data". A text made of nothing else comes back empty.
std::string as_clause(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}

// One track gives "microphone recording" with a singular verb, two give "microphone and webcam
// recordings" with a plural one. No track, or more than two, falls back to the default "side
// recordings".
SideNames side_names(const std::vector<capture::SideTrack>& tracks) {
    if (tracks.size() == 1) return {tracks.front().track + " recording", false};
    if (tracks.size() == 2) return {tracks[0].track + " and " + tracks[1].track + " recordings", true};
    return {};
}

std::string kept_sentence(const std::string& reason) {
    return without_period(reason) + "; the take was kept and added to the project.";
}

std::string elsewhere_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                               const capture::TakeOwner& owner) {
    // This case comes before the name is looked at, so a project that was never written is not
    // mentioned even when it has a name.
    if (owner.never_written) return the_take_at(reason, movie) + " was added to the project.";
    const std::string& project_name = owner.project_name;
    const std::string own = project_name.empty() ? "its own project" : "its own project (" + project_name + ")";
    return the_take_at(reason, movie) + " was added to the open project because " + own + " can no longer be opened.";
}

std::string side_tracks_wait_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                      const SideNames& sides, const std::string& why) {
    // `why` goes through as_clause because it may be another program's output, whose line feed
    // would otherwise break the sentence inside the parentheses.
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project " + once_aligned(sides) +
           "; it is tried again (" + as_clause(why) + ").";
}

std::string aligning_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const SideNames& sides) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project " + once_aligned(sides) +
           ".";
}

// Unlike its neighbours this sentence gives no path, since it takes no movie.
std::string take_waits_sentence(const std::optional<std::string>& reason) {
    return the_take(reason) + " is kept and will be added to its project when that project is opened.";
}

// `file` is a sentence of its own and is appended unchanged after the colon, so it brings its own
// closing punctuation.
std::string kept_out_take_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                   const std::string& file) {
    return the_take(reason) + " is kept at " + movie.string() +
           " and is added to the project once its project file can be written again: " + file;
}

std::string waiting_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                             const std::string& why) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project once it can be saved (" +
           without_period(why) + ").";
}

std::string cut_short_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie) {
    return the_take(reason) + " is kept at " + movie.string() +
           " and is added to its project when the core starts again; the core was shutting down before it could be "
           "added.";
}

std::string left_out_sentence(const std::string& why, const std::filesystem::path& movie) {
    return without_period(why) + "; the take is kept at " + movie.string() +
           ", with the files it wrote beside it, and is added to no project.";
}

// Expects at least one entry, since the sentence names what was left out. One pass fills three
// lists in the same order, so the first track, the first reason and the first file belong
// together. Reasons are joined by semicolons because they are clauses; tracks and files are joined
// by "and".
std::string given_up_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const std::vector<GivenUp>& given_up) {
    std::string tracks, whys, files;
    for (const auto& side : given_up) {
        tracks += (tracks.empty() ? "" : " and ") + side.track;
        whys += (whys.empty() ? "" : "; ") + as_clause(side.why);
        files += (files.empty() ? "" : " and ") + side.side_file;
    }
    const bool one = given_up.size() == 1;
    return the_take_at(reason, movie) + " was added to the project without its " + tracks +
           (one ? " recording (" : " recordings (") + whys + (one ? "), which stays at " : "), which stay at ") + files +
           ".";
}

// Gives a phrase rather than a sentence, such as: its project "Demo" (/work/demo). The name and
// the file are each left out when the record has none.
std::string project_named(const capture::TakeOwner& owner) {
    std::string text = owner.project_name.empty() ? "its project" : "its project \"" + owner.project_name + "\"";
    if (owner.saved_file) text += " (" + *owner.saved_file + ")";
    return text;
}

}  // namespace quorvelle::engine::takes
