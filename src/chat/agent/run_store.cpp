/*
 * Reads stored chat runs and keeps a per-project list of them. A run is a JSON record plus, while
 * it has not ended, a journal of line-by-line updates that read_stored lays over the record. Index
 * keeps one text file per project hash, with a creation time and a run name on each line. add and
 * entries share a mutex and build the lists from the records when the built marker is absent.
 * build takes no lock itself, so it must be called with the mutex held.
 */
#include "chat/agent/run_store.h"

#include <unistd.h>

#include <charconv>
#include <map>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/file.h"
#include "common/os_error.h"

namespace quorvelle::chat::agent::runs {
namespace fs = std::filesystem;
namespace {

fs::path index_folder(const fs::path& chat_folder) { return chat_folder / "index"; }
// Written last by build, so its presence means that the lists were written in full.
fs::path built_marker(const fs::path& chat_folder) { return index_folder(chat_folder) / "built"; }

// The project's list: a hash names it, so any project id makes a file name. Two projects
// that share a hash share a list; the reader checks each record's project.
fs::path list_path(const fs::path& chat_folder, std::string_view project_id) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // The unsigned byte keeps non-ASCII characters from being sign-extended, and the
    // multiplication wraps at 64 bits by design. A different hash would give other file names, and
    // lists already on disk would no longer be found.
    for (unsigned char byte : project_id) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return index_folder(chat_folder) / fmt::format("{:016x}.runs", hash);
}

// A name that stays inside the chat folder and on one line of a list.
bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\n") == std::string_view::npos;
}

// A missing or non-integer time counts as 0, so the run is still listed.
std::int64_t created_of(const nlohmann::json& record) {
    auto found = record.find("createdAt");
    return found != record.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

}  // namespace

bool receipt_ended(const nlohmann::json& receipt) {
    if (!receipt.is_object()) return false;
    auto status = receipt.find("status");
    return status != receipt.end() && (*status == "completed" || *status == "error" || *status == "interrupted");
}

namespace {

bool trace_truncated(const nlohmann::json& trace) {
    if (!trace.is_object()) return false;
    auto truncated = trace.find("truncated");
    return truncated != trace.end() && *truncated == true;
}

// Time 1700 and name "run a" give "1700 run a". The reader splits at the first space, so a name
// may contain spaces but no line feed.
std::string list_line(std::int64_t created_at, std::string_view name) {
    return fmt::format("{} {}\n", created_at, name);
}

}  // namespace

// A run ends as "cancelled" where a receipt ends as "interrupted"; the two sets of words are not
// interchangeable.
bool ended(const nlohmann::json& record) {
    if (!record.is_object()) return false;
    auto status = record.find("status");
    return status != record.end() && (*status == "completed" || *status == "cancelled" || *status == "error");
}

fs::path record_path(const fs::path& chat_folder, std::string_view name) {
    // Appended as text, because replacing the extension would turn a name such as "a.b" into
    // "a.json".
    return chat_folder / (std::string(name) + ".json");
}

fs::path journal_path(const fs::path& chat_folder, std::string_view name) {
    return chat_folder / (std::string(name) + ".journal");
}

void apply_journal(nlohmann::json& record, std::string_view journal) {
    if (!record.is_object()) return;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = journal.find('\n', at);
        if (end == std::string_view::npos) break;  // no line feed: cut off by a crash
        auto line = nlohmann::json::parse(journal.substr(at, end - at), nullptr, false);
        // Moves on before any of the checks, so a line that is skipped cannot stall the loop.
        at = end + 1;
        if (!line.is_object() || line.size() != 1) continue;
        // The line's one member through an iterator that lives as long as the line: the
        // items() view's element is a temporary of its own.
        const auto member = line.begin();
        const bool receipt = member.key() == "receipt";
        if (!receipt && member.key() != "trace") continue;
        nlohmann::json& element = member.value();
        if (!element.is_object()) continue;
        auto id = element.find("id");
        // The id is used as an index, so a negative or fractional number is skipped.
        if (id == element.end() || !id->is_number_unsigned()) continue;
        // Creates the member when the record lacks it; the next line turns the resulting null into
        // an array.
        auto& list = record[receipt ? "tools" : "traces"];
        if (!list.is_array()) list = nlohmann::json::array();
        const auto place = id->get<std::uint64_t>();
        if (place < list.size()) {
            // With two elements stored, id 1 replaces the second, id 2 appends and id 5 is
            // dropped, since it would leave a gap. An ended receipt or a truncated trace in the
            // record is final, so an older journal line cannot undo it.
            if (!(receipt ? receipt_ended(list[place]) : trace_truncated(list[place]))) list[place] = std::move(element);
        } else if (place == list.size()) {
            list.push_back(std::move(element));
        }
    }
}

Result<nlohmann::json> read_stored(const fs::path& chat_folder, const std::string& name) {
    const std::string bytes = TRY(read_file(record_path(chat_folder, name)));
    auto record = nlohmann::json::parse(bytes, nullptr, false);
    if (record.is_discarded()) return fail("the file is not JSON");
    // An ended record is complete without its journal, so a leftover one is not applied.
    if (!record.is_object() || ended(record)) return record;
    // A journal that cannot be read is no failure; the record is returned as stored.
    if (auto journal = read_file(journal_path(chat_folder, name))) apply_journal(record, *journal);
    return record;
}

Result<void> Index::add(const fs::path& chat_folder, const std::string& project_id, std::int64_t created_at,
                        const std::string& name) {
    std::lock_guard lock(mutex_);
    TRY(create_folders(index_folder(chat_folder)));
    std::error_code error;
    // Must precede the append: build replaces whole lists, and would otherwise overwrite the new
    // line. If build already found this run's record, the run is listed twice and entries drops
    // the repeat.
    if (!fs::exists(built_marker(chat_folder), error)) TRY(build(chat_folder));

    const fs::path list = list_path(chat_folder, project_id);
    std::string line = list_line(created_at, name);
    // Stays 0 when the list does not exist yet, so the first line is written at the start of a new
    // file.
    std::uint64_t size = 0;
    if (auto fd = open_regular(list, &size); fd && size > 0) {
        // A line cut off by a crash ends here, so that this one stays whole.
        char last = '\n';
        if (::pread(fd->get(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n') line.insert(0, "\n");
    } else if (!fd && fs::exists(list, error)) {
        return fail(fd.error());
    }
    return write_at(list, size, line);
}

Result<std::vector<Index::Entry>> Index::entries(const fs::path& chat_folder, const std::string& project_id) {
    std::lock_guard lock(mutex_);
    std::error_code error;
    if (!fs::is_directory(chat_folder, error)) return std::vector<Entry>();
    if (!fs::exists(built_marker(chat_folder), error)) TRY(build(chat_folder));
    const fs::path list = list_path(chat_folder, project_id);
    if (!fs::exists(list, error)) return std::vector<Entry>();
    const std::string text = TRY(read_file(list));

    std::vector<Entry> entries;
    // Holds views into text, so text has to stay alive and unchanged while the set is in use.
    std::unordered_set<std::string_view> seen;
    std::size_t at = 0;
    // Text after the last line feed is an unfinished line and is left out.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line(text.data() + at, end - at);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        Entry entry;
        const auto number = std::from_chars(line.data(), line.data() + space, entry.created_at);
        // The number must reach exactly to the space. "12x run" keeps its entry with time 0, so a
        // damaged time does not hide the run.
        if (number.ec != std::errc() || number.ptr != line.data() + space) entry.created_at = 0;
        const std::string_view name = line.substr(space + 1);
        // For a repeated name the first line in the file wins.
        if (!usable_name(name) || !seen.insert(name).second) continue;
        entry.name = name;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<void> Index::build(const fs::path& chat_folder) {
    TRY(create_folders(index_folder(chat_folder)));
    std::error_code error;
    std::map<fs::path, std::string> lists;
    fs::directory_iterator listing(chat_folder, error);
    if (error) return fail(os_error(error.value()));
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(os_error(error.value()));
        const fs::path& path = it->path();
        const std::string name = path.stem().string();
        // The extension test also passes over the journals and the index folder.
        if (path.extension() != ".json" || !usable_name(name)) continue;
        auto bytes = read_file(path);
        // A record that cannot be read or names no project is skipped, so one bad file does not
        // block the index for the rest.
        if (!bytes) continue;
        const auto record = nlohmann::json::parse(*bytes, nullptr, false);
        if (!record.is_object() || !record.contains("projectId") || !record["projectId"].is_string()) continue;
        lists[list_path(chat_folder, record["projectId"].get<std::string>())] += list_line(created_of(record), name);
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be checked again here.
    if (error) return fail(os_error(error.value()));
    // Each list is replaced whole and the marker follows. A crash in between leaves no marker, and
    // the next build starts over without doubling lines.
    for (const auto& [list, text] : lists) TRY(atomic_write(list, text));
    return atomic_write(built_marker(chat_folder), "1\n");
}

}  // namespace quorvelle::chat::agent::runs
