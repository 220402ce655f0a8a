// The sentences of the writes' refusals, each naming the path as the user gave it.
#include "common/atomic_write.h"
#include "common/sentence.h"
#include "common/utf8.h"

namespace quorvelle {

std::string links_loop_sentence(const std::filesystem::path& target) {
    return "Cannot write " + utf8::quoted(target.native()) +
           ": its links lead round in a loop and name no file; choose another name or mend the link.";
}

// StagedFile::write returns this when the target's link count is above 1: the rename would put a
// new file at this one name, while the other names kept the old bytes.
std::string hard_links_sentence(const std::filesystem::path& target) {
    return utf8::quoted(target.native()) +
           " has other names (hard links) that a new file would part from it, so Quorvelle does not write over it; "
           "save the project to another path to keep the edits, or remove its other names.";
}

// Checked for user targets before the temporary file is made, so this refusal leaves nothing to
// remove.
std::string read_only_sentence(const std::filesystem::path& target) {
    return utf8::quoted(target.native()) +
           " is read-only, so Quorvelle does not write over it; save the project to another path to keep the edits, "
           "or make the file writable.";
}

std::string own_file_sentence(const std::filesystem::path& target, const OwnFiles& own) {
    std::string text = "Cannot write " + utf8::quoted(target.native()) +
                       ": it is one of Quorvelle's own files or lies in its data folder";
    // With an empty data_dir the path is left out, and "that folder" in the ending still refers to
    // "its data folder".
    if (!own.data_dir.empty()) text += " " + utf8::quoted(own.data_dir.native());
    return text + "; choose a path outside that folder.";
}

// The reason lands inside parentheses in mid-sentence, so its own closing period is taken off
// first.
std::string unreadable_folder_sentence(const std::filesystem::path& target, const std::string& why) {
    return "Cannot write " + utf8::quoted(target.native()) + ": its folder cannot be looked at (" + without_period(why) +
           "); choose a folder you can read and write.";
}

}  // namespace quorvelle
