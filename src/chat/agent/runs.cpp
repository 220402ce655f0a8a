#include "chat/agent/runs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "chat/agent/execute.h"
#include "chat/commands.h"
#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/file.h"
#include "common/json_member.h"
#include "common/utf8.h"
#include "engine/app_state.h"
#include "json/write.h"
#include "model/project.h"

namespace quorvelle::chat::agent::runs {
namespace {

constexpr std::size_t request_limit = 4000;  // bytes, although the sentence says characters
constexpr std::size_t history_limit = 100;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Ends the record as the worker does: the outcome, and receipts still running marked.
void finish(Run& run, const Result<nlohmann::json>& outcome) {
    std::lock_guard lock(run.record_mutex);
    auto& record = run.record;
    if (!outcome) {
        record["status"] = run.cancel_requested.load() ? "cancelled" : "error";
        record["message"] = outcome.error();
    } else {
        const auto& result = *outcome;
        record["status"] = "completed";
        record["message"] = json_member_or_null(result, "message");
        record["operations"] = json_member_or_null(result, "operations");
        record["appliedRevision"] = json_member_or_null(result, "appliedRevision");
    }
    if (record["tools"].is_array()) {
        for (auto& receipt : record["tools"]) {
            if (receipt.is_object() && receipt.value("status", nlohmann::json()) == "running")
                receipt["status"] = "interrupted";
        }
    }
}

void work(std::shared_ptr<engine::AppState> state, nlohmann::json params, std::shared_ptr<Run> run, Execute execute) {
    Result<nlohmann::json> outcome = fail(worker_failure);
    try {
        outcome = execute ? execute(params, state, run) : agent::execute(params, state, run);
    } catch (...) {
        outcome = fail(worker_failure);
    }
    finish(*run, outcome);
    // Once the file holds the final record the run leaves memory; when this write fails,
    // the record stays in memory and right.
    if (persist_now(*state, *run)) {
        std::string id;
        {
            std::lock_guard lock(run->record_mutex);
            id = json_member_or_null(run->record, "id").is_string() ? run->record["id"].get<std::string>() : "";
        }
        table(*state).retire(id, state->data_dir / "chat");
    }
    run->worker_ended.store(true, std::memory_order_release);
}

}  // namespace

void Signal::notify() {
    std::lock_guard lock(mutex_);
    pending_ = true;
}

bool Signal::take() {
    std::lock_guard lock(mutex_);
    bool was = pending_;
    pending_ = false;
    return was;
}

nlohmann::json Run::copy() {
    nlohmann::json out;
    std::vector<std::shared_ptr<const std::string>> texts;
    {
        std::lock_guard lock(record_mutex);
        out = record;
        texts = receipt_texts;
    }
    // Settled receipts are held as their text (see tools::tool_finish).
    if (out.is_object() && out.contains("tools") && out["tools"].is_array()) {
        auto& receipts = out["tools"];
        for (std::size_t i = 0; i < receipts.size() && i < texts.size(); ++i) {
            if (texts[i] && receipt_ended(receipts[i])) receipts[i] = nlohmann::json::parse(*texts[i]);
        }
    }
    return out;
}

namespace {

// The record's text in pieces: small texts written now, and the kept texts of completed
// receipts shared as they are. Called under the record lock.
struct Pieces {
    std::vector<std::string> own;
    std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> shared;  // after own[first]
    std::string id;

    std::string joined() const {
        std::size_t size = 0;
        for (const auto& text : own) size += text.size();
        for (const auto& [at, text] : shared) size += text->size();
        std::string out;
        out.reserve(size);
        std::size_t next_shared = 0;
        for (std::size_t i = 0; i < own.size(); ++i) {
            out += own[i];
            while (next_shared < shared.size() && shared[next_shared].first == i) out += *shared[next_shared++].second;
        }
        return out;
    }
};

Pieces pieces_of(const Run& run) {
    Pieces pieces;
    const auto& record = run.record;
    if (record.is_object() && record.contains("id") && record["id"].is_string()) pieces.id = record["id"].get<std::string>();
    if (!record.is_object()) {
        pieces.own.push_back(json::write(record));
        return pieces;
    }
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : record.items()) {
        if (!first) text += ',';
        first = false;
        text += json::write(nlohmann::json(key));
        text += ':';
        if (key != "tools" || !value.is_array()) {
            text += json::write(value);
            continue;
        }
        text += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) text += ',';
            const auto& kept = i < run.receipt_texts.size() ? run.receipt_texts[i] : nullptr;
            if (kept && receipt_ended(value[i])) {
                pieces.own.push_back(std::move(text));
                text.clear();
                pieces.shared.emplace_back(pieces.own.size() - 1, kept);
            } else {
                text += json::write(value[i]);
            }
        }
        text += ']';
    }
    text += '}';
    pieces.own.push_back(std::move(text));
    return pieces;
}

}  // namespace

std::string Run::text() {
    Pieces pieces;
    {
        std::lock_guard lock(record_mutex);
        pieces = pieces_of(*this);
    }
    return pieces.joined();
}

std::string Run::status() {
    std::lock_guard lock(record_mutex);
    auto found = record.is_object() ? record.find("status") : record.end();
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result<Runs::Found> Runs::lookup(const nlohmann::json& params) {
    if (!params.is_object() || !params.contains("id") || !params["id"].is_string()) return fail("id is required");
    const std::string& id = params["id"].get_ref<const std::string&>();
    std::lock_guard lock(mutex_);
    if (auto live = runs_.find(id); live != runs_.end()) return Found{live->second, {}};
    if (auto stored = retired_.find(id); stored != retired_.end()) return Found{nullptr, stored->second};
    return fail("Unknown chat run");
}

std::shared_ptr<Run> Runs::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : it->second;
}

namespace {

std::string unreadable(const std::string& id, const std::string& reason) {
    return "The record of chat run " + id + " could not be read: " + reason + (reason.ends_with('.') ? "" : ".");
}

}  // namespace

Result<nlohmann::json> Runs::poll(const nlohmann::json& params) {
    auto found = TRY(lookup(params));
    if (found.run) return found.run->copy();
    const std::string& id = params["id"].get_ref<const std::string&>();
    auto stored = read_stored(found.chat_folder, id);
    if (!stored) return fail(unreadable(id, stored.error()));
    return std::move(*stored);
}

Result<std::string> Runs::poll_text(const nlohmann::json& params) {
    auto found = TRY(lookup(params));
    if (found.run) return found.run->text();
    // An ended run's file is its whole record, written as the API writes it.
    const std::string& id = params["id"].get_ref<const std::string&>();
    auto bytes = read_file(record_path(found.chat_folder, id));
    if (!bytes) return fail(unreadable(id, bytes.error()));
    if (!nlohmann::json::accept(*bytes)) return fail(unreadable(id, "the file is not JSON"));
    return std::move(*bytes);
}

Result<nlohmann::json> Runs::cancel(const nlohmann::json& params) {
    auto found = TRY(lookup(params));
    if (found.run) {
        found.run->cancel_requested.store(true);
        found.run->cancel_signal.notify();
    }
    return nlohmann::json{{"id", params["id"]}};
}

Result<void> Runs::insert_if_idle(const std::string& id, std::shared_ptr<Run> run) {
    std::lock_guard lock(mutex_);
    for (const auto& [other_id, other] : runs_) {
        std::lock_guard record_lock(other->record_mutex);
        if (other->record.value("status", nlohmann::json()) == "running")
            return fail("An agent is already working. Stop it or wait for it to finish.");
    }
    runs_[id] = std::move(run);
    return {};
}

void Runs::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    runs_.erase(id);
}

void Runs::retire(const std::string& id, const std::filesystem::path& chat_folder) {
    std::lock_guard lock(mutex_);
    if (runs_.erase(id) > 0) retired_[id] = chat_folder;
}

Runs& table(engine::AppState& state) { return state.attached<Runs>(); }

Result<nlohmann::json> start(const std::shared_ptr<engine::AppState>& state, nlohmann::json params) {
    auto permit = state->activity.operation();
    if (!permit) return fail("An update is installing");
    auto routed = TRY(chat::route(state->account->configured(), std::move(params)));
    return start_routed(state, std::move(routed));
}

Result<nlohmann::json> start_routed(const std::shared_ptr<engine::AppState>& state, nlohmann::json routed,
                                    Execute execute) {
    auto permit = state->activity.operation();
    if (!permit) return fail("An update is installing");
    std::string message = routed.contains("message") && routed["message"].is_string()
                              ? routed["message"].get<std::string>()
                              : std::string();
    std::string request(utf8::trim(message));
    if (request.empty() || request.size() > request_limit) return fail("Write a request of 1–4,000 characters.");
    std::string project_id = state->snapshot().project.id;

    std::string id = model::id();
    const std::int64_t created_at = now_ms();
    nlohmann::json record = {{"id", id},
                             {"projectId", project_id},
                             {"createdAt", created_at},
                             {"request", request},
                             {"provider", routed.value("provider", nlohmann::json())},
                             {"status", "running"},
                             {"tools", nlohmann::json::array()},
                             {"traces", nlohmann::json::array()},
                             {"message", ""},
                             {"operations", nlohmann::json::array()}};
    auto run = std::make_shared<Run>(std::move(record));
    TRY(table(*state).insert_if_idle(id, run));
    // The index line goes first: a record on disk is then always listed by chat.history.
    auto written = table(*state).index().add(state->data_dir / "chat", project_id, created_at, id);
    if (written) written = persist_now(*state, *run);
    if (!written) {
        // No worker will ever end this run: without removing it, every later start
        // would be refused as "already working".
        table(*state).remove(id);
        return fail(written.error());
    }
    std::thread(work, state, std::move(routed), run, std::move(execute)).detach();
    return nlohmann::json{{"id", id}};
}

namespace {

// One journal line: {"receipt": …} or {"trace": …}, the element as kept text or encoded.
struct JournalLine {
    const char* key;
    std::string text;
    std::shared_ptr<const std::string> kept;
};

// What the files get of the record as it is now: the receipts and traces that changed
// since the last write, or, when there is no file yet, the run has ended or its lists
// did not only grow, the record whole. Called under the record lock; `after` is what the
// files will hold once the write succeeds.
struct Changes {
    bool whole = false;
    bool ended = false;
    Pieces pieces;
    std::vector<JournalLine> lines;
};

Changes changes_of(const Run& run, Run::Stored& after) {
    Changes changes;
    const auto& record = run.record;
    const Run::Stored& before = run.stored;
    after = before;
    after.file = true;
    changes.ended = ended(record);
    const auto tools = record.is_object() ? record.find("tools") : record.end();
    const auto traces = record.is_object() ? record.find("traces") : record.end();
    const bool lists = tools != record.end() && tools->is_array() && traces != record.end() && traces->is_array();
    changes.whole = !before.file || changes.ended || !lists || tools->size() < before.receipts.size() ||
                    traces->size() < before.traces;

    after.receipts.clear();
    after.traces = 0;
    after.last_trace_truncated = false;
    if (!lists) {
        changes.pieces = pieces_of(run);
        return changes;
    }
    for (std::size_t i = 0; i < tools->size(); ++i) {
        const auto& receipt = (*tools)[i];
        const auto& kept = i < run.receipt_texts.size() ? run.receipt_texts[i] : nullptr;
        const char kind = !receipt_ended(receipt) ? 'r' : kept ? 's' : 'j';
        after.receipts.push_back(kind);
        if (changes.whole || (i < before.receipts.size() && before.receipts[i] == kind)) continue;
        if (kind == 's') {
            changes.lines.push_back({"receipt", {}, kept});
        } else {
            changes.lines.push_back({"receipt", json::write(receipt), nullptr});
        }
    }
    auto truncated = [](const nlohmann::json& trace) { return json_member_or_null(trace, "truncated") == true; };
    // The last trace stored may since have been marked truncated.
    std::size_t first_new = before.traces;
    if (first_new > 0 && !before.last_trace_truncated && truncated((*traces)[first_new - 1])) --first_new;
    for (std::size_t i = changes.whole ? traces->size() : first_new; i < traces->size(); ++i)
        changes.lines.push_back({"trace", json::write((*traces)[i]), nullptr});
    after.traces = traces->size();
    after.last_trace_truncated = !traces->empty() && truncated(traces->back());
    if (changes.whole) changes.pieces = pieces_of(run);
    return changes;
}

// One write of the record as it is now (see persist). Only the writer of the run calls
// it, one write at a time; the bytes are put together after the record lock is let go.
Result<void> write_record(const std::filesystem::path& data_dir, Run& run, std::uint64_t& bytes) {
    Changes changes;
    Run::Stored after;
    std::string id;
    {
        std::lock_guard lock(run.record_mutex);
        changes = changes_of(run, after);
        id = json_member_or_null(run.record, "id").is_string() ? run.record["id"].get<std::string>() : "";
    }
    const auto folder = data_dir / "chat";
    TRY(create_folders(folder));
    auto changed = [&run] {
        if (run.after_file_change) run.after_file_change();
    };
    if (changes.whole) {
        // The new record is in place, flushed, before the journal goes: a crash between
        // the two leaves a journal whose lines the record already holds, which a reader
        // applies without changing anything (apply_journal never takes an element back).
        // Removed the other way round, a crash would lose every change the journal held.
        const std::string text = changes.pieces.joined();
        TRY(atomic_write(record_path(folder, id), text));
        bytes += text.size();
        after.journal_bytes = 0;
        run.stored = std::move(after);
        changed();
        // A journal that cannot be removed is cut by the next append, which starts at 0.
        if (::unlink(journal_path(folder, id).c_str()) == 0) changed();
        return {};
    }
    if (changes.lines.empty()) return {};
    std::string text;
    for (const auto& line : changes.lines) {
        text += "{\"";
        text += line.key;
        text += "\":";
        text += line.kept ? *line.kept : line.text;
        text += "}\n";
    }
    TRY(write_at(journal_path(folder, id), run.stored.journal_bytes, text));
    bytes += text.size();
    after.journal_bytes = run.stored.journal_bytes + text.size();
    run.stored = std::move(after);
    changed();
    return {};
}

// Writes until every request made so far is in the file, then ends. Called with the
// write lock held and writer_running set; returns with it held and writer_running clear.
void write_pending(Run& run, std::unique_lock<std::mutex>& lock) {
    while (run.write_done < run.write_requested) {
        if (!run.write_urgent) {
            run.write_changed.wait_until(lock, run.next_write, [&] { return run.write_urgent; });
        }
        run.write_urgent = false;
        const auto began = std::chrono::steady_clock::now();
        const std::uint64_t covers = run.write_requested;
        const std::filesystem::path folder = run.write_folder;
        std::uint64_t bytes = 0;
        lock.unlock();
        Result<void> written = write_record(folder, run, bytes);
        lock.lock();
        // A record of hundreds of megabytes takes a while to write: the writer then rests
        // twice as long as it wrote, so it never takes more than a third of the time.
        const auto took = std::chrono::steady_clock::now() - began;
        run.next_write = began + std::max<std::chrono::steady_clock::duration>(write_gap, 3 * took);
        run.write_done = covers;
        run.last_write = std::move(written);
        run.bytes_written += bytes;
        run.write_changed.notify_all();
    }
    run.writer_running = false;
    run.write_changed.notify_all();
}

// Records a request (urgent: a caller waits for it); starts the writer when none runs.
// The request's number.
std::uint64_t request_write(const std::filesystem::path& data_dir, Run& run, bool urgent) {
    std::unique_lock lock(run.write_mutex);
    const std::uint64_t number = ++run.write_requested;
    run.write_folder = data_dir;
    if (urgent) run.write_urgent = true;
    if (run.writer_running) {
        run.write_changed.notify_all();
        return number;
    }
    run.writer_running = true;
    std::shared_ptr<Run> owner = run.weak_from_this().lock();
    if (owner) {
        try {
            std::thread([owner] {
                std::unique_lock lock(owner->write_mutex);
                write_pending(*owner, lock);
            }).detach();
            return number;
        } catch (const std::system_error&) {
            // No thread to spare: this caller writes.
        }
    }
    run.write_urgent = true;
    write_pending(run, lock);
    return number;
}

}  // namespace

Result<void> persist(const engine::AppState& state, Run& run) { return persist_to(state.data_dir, run); }

Result<void> persist_to(const std::filesystem::path& data_dir, Run& run) {
    request_write(data_dir, run, false);
    std::lock_guard lock(run.write_mutex);
    return run.last_write;
}

Result<void> persist_now(const engine::AppState& state, Run& run) {
    const std::uint64_t number = request_write(state.data_dir, run, true);
    std::unique_lock lock(run.write_mutex);
    run.write_changed.wait(lock, [&] { return run.write_done >= number; });
    return run.last_write;
}

Result<void> flush(Run& run) {
    std::unique_lock lock(run.write_mutex);
    if (run.write_done < run.write_requested) run.write_urgent = true;
    run.write_changed.notify_all();
    run.write_changed.wait(lock, [&] { return run.write_done >= run.write_requested; });
    return run.last_write;
}

Result<nlohmann::json> history(const std::shared_ptr<engine::AppState>& state) {
    return history_for_project(*state, state->snapshot().project.id);
}

Result<nlohmann::json> history_for_project(engine::AppState& state, const std::string& project_id) {
    const auto folder = state.data_dir / "chat";
    Runs& runs = table(state);
    auto entries = TRY(runs.index().entries(folder, project_id));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    auto created = [](const nlohmann::json& record) -> std::int64_t {
        const auto& value = record.contains("createdAt") ? record["createdAt"] : nlohmann::json();
        return value.is_number_integer() ? value.get<std::int64_t>() : 0;
    };
    // From the newest down, until 100 records of the project are read.
    std::vector<nlohmann::json> records;
    for (auto entry = entries.rbegin(); entry != entries.rend() && records.size() < history_limit; ++entry) {
        nlohmann::json record;
        if (auto live = runs.find(entry->name)) {
            record = live->copy();
        } else {
            auto stored = read_stored(folder, entry->name);
            if (!stored || !stored->is_object()) continue;
            record = std::move(*stored);
            const auto id = json_member_or_null(record, "id");
            if (auto other = runs.find(id.is_string() ? id.get<std::string>() : std::string())) {
                record = other->copy();
            } else if (record.value("status", nlohmann::json()) == "running") {
                record["status"] = "interrupted";
                record["message"] = interrupted_message;
            }
        }
        if (json_member_or_null(record, "projectId") != project_id) continue;
        records.push_back(std::move(record));
    }
    std::reverse(records.begin(), records.end());
    std::stable_sort(records.begin(), records.end(),
                     [&](const auto& a, const auto& b) { return created(a) < created(b); });
    nlohmann::json answer = nlohmann::json::array();
    for (auto& record : records) answer.push_back(std::move(record));
    return answer;
}

bool redact(nlohmann::json& value) {
    bool changed = false;
    if (value.is_array()) {
        for (auto& element : value) changed |= redact(element);
        return changed;
    }
    if (!value.is_object()) return false;
    changed |= value.erase("path") > 0;
    changed |= value.erase("thumbnail") > 0;
    changed |= value.erase("cursor") > 0;
    if (value.contains("dataUrl")) {
        value.erase("dataUrl");
        value["image"] = "JPEG supplied to model";
        changed = true;
    }
    for (auto& [key, member] : value.items()) changed |= redact(member);
    return changed;
}

nlohmann::json redacted(const nlohmann::json& value) {
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redacted(element));
        return out;
    }
    if (!value.is_object()) return value;
    nlohmann::json out = value;
    out.erase("path");
    out.erase("thumbnail");
    out.erase("cursor");
    if (out.contains("dataUrl")) {
        out.erase("dataUrl");
        out["image"] = "JPEG supplied to model";
    }
    for (auto& [key, member] : out.items()) member = redacted(member);
    return out;
}

}  // namespace quorvelle::chat::agent::runs
