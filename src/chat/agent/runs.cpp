#include "chat/agent/runs.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "chat/agent/execute.h"
#include "chat/commands.h"
#include "common/atomic_write.h"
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
    (void)persist_now(*state, *run);  // the live record stays right when this write fails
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

namespace {

// A completed receipt keeps the text encoded when it completed.
bool settled(const nlohmann::json& receipt) {
    if (!receipt.is_object()) return false;
    auto status = receipt.find("status");
    return status != receipt.end() && (*status == "completed" || *status == "error");
}

}  // namespace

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
            if (texts[i] && settled(receipts[i])) receipts[i] = nlohmann::json::parse(*texts[i]);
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
            if (kept && settled(value[i])) {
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

Result<std::shared_ptr<Run>> Runs::lookup(const nlohmann::json& params) {
    if (!params.is_object() || !params.contains("id") || !params["id"].is_string()) return fail("id is required");
    auto run = find(params["id"].get<std::string>());
    if (!run) return fail("Unknown chat run");
    return run;
}

std::shared_ptr<Run> Runs::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : it->second;
}

Result<nlohmann::json> Runs::poll(const nlohmann::json& params) {
    auto run = TRY(lookup(params));
    return run->copy();
}

Result<std::string> Runs::poll_text(const nlohmann::json& params) {
    auto run = TRY(lookup(params));
    return run->text();
}

Result<nlohmann::json> Runs::cancel(const nlohmann::json& params) {
    auto run = TRY(lookup(params));
    run->cancel_requested.store(true);
    run->cancel_signal.notify();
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
    nlohmann::json record = {{"id", id},
                             {"projectId", project_id},
                             {"createdAt", now_ms()},
                             {"request", request},
                             {"provider", routed.value("provider", nlohmann::json())},
                             {"status", "running"},
                             {"tools", nlohmann::json::array()},
                             {"traces", nlohmann::json::array()},
                             {"message", ""},
                             {"operations", nlohmann::json::array()}};
    auto run = std::make_shared<Run>(std::move(record));
    TRY(table(*state).insert_if_idle(id, run));
    if (auto written = persist_now(*state, *run); !written) {
        // No worker will ever end this run: without removing it, every later start
        // would be refused as "already working".
        table(*state).remove(id);
        return fail(written.error());
    }
    std::thread(work, state, std::move(routed), run, std::move(execute)).detach();
    return nlohmann::json{{"id", id}};
}

namespace {

// One write of the record as it is now, replacing "<id>.json" whole (atomic_write). Only
// the writer of the run calls it, one write at a time. The record is joined from its
// pieces after its lock is let go.
Result<void> write_record(const std::filesystem::path& data_dir, Run& run, std::uint64_t& bytes) {
    Pieces pieces;
    {
        std::lock_guard lock(run.record_mutex);
        pieces = pieces_of(run);
    }
    std::error_code error;
    auto folder = data_dir / "chat";
    std::filesystem::create_directories(folder, error);
    if (error) return fail(error.message());
    const std::string text = pieces.joined();
    TRY(atomic_write(folder / (pieces.id + ".json"), text));
    bytes += text.size();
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
    std::vector<nlohmann::json> records;
    std::error_code error;
    std::filesystem::directory_iterator entries(state.data_dir / "chat", error);
    if (error) return nlohmann::json::array();
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return fail(error.message());
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto bytes = read_file(path);
        if (!bytes) continue;
        auto record = nlohmann::json::parse(*bytes, nullptr, false);
        if (record.is_discarded() || !record.is_object()) continue;
        if (!record.contains("projectId") || record["projectId"] != project_id) continue;
        std::string id = record.contains("id") && record["id"].is_string() ? record["id"].get<std::string>() : "";
        if (auto live = table(state).find(id)) {
            record = live->copy();
        } else if (record.value("status", nlohmann::json()) == "running") {
            record["status"] = "interrupted";
            record["message"] = interrupted_message;
        }
        records.push_back(std::move(record));
    }
    if (error) return fail(error.message());
    auto created = [](const nlohmann::json& record) -> std::int64_t {
        const auto& value = record.contains("createdAt") ? record["createdAt"] : nlohmann::json();
        return value.is_number_integer() ? value.get<std::int64_t>() : 0;
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const auto& a, const auto& b) { return created(a) < created(b); });
    if (records.size() > history_limit) records.erase(records.begin(), records.end() - history_limit);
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
