// One agent edit tool call as the loop makes it, without model time: the receipt appended
// and completed with the record written after each, the project check, the edit batch,
// the edit summary over the editor context. For projects of 10, 100 and 1,000 clips, one
// run of 200 such calls; it prints
//   the bare edit batch (AppState::apply_batch alone, measured before and after the run),
//   calls 1–5 and calls 196–200 of the run (min and median of each window),
//   their ratios: the 200th against the 1st (goal within 1.5×) and each against the bare
//   batch (goal ≤ 2×);
// and, for the first 100 calls, the record bytes written to disk against what writing the
// whole record after every receipt would have written (counted from the record as it
// stood at each of those writes).
//
// `chat_bench pauses`: one run of 100 edit calls on 1,000 clips with a model's pause of
// 300 ms before each call (the model's reply recorded as a trace and written, as the
// metered completion does), so that every call's record writes happen on their own; it
// prints the bytes written per call against the size of the call's receipt, during the
// run and with the run's last write counted in.
//
// `chat_bench history`: chat.history over 10, 100 and 500 stored runs of the project
// (records written into the chat folder as files, as an earlier core left them), and 500
// beside 3,000 runs of other projects: the first call, then the median of 20 calls, the
// median per record answered (at most 100 are), and that against 10 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <filesystem>
#include <memory>
#include <vector>

#include "chat/agent/catalogue.h"
#include "chat/agent/runs.h"
#include "chat/agent/tools.h"
#include "chat/agent/traces.h"
#include "engine/app_state.h"
#include "json/write.h"

namespace {

using namespace quorvelle;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

model::Project project_of(int clip_count) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.id = model::id();
    source.name = "Screen";
    source.path = "/media/screen.mp4";
    source.duration = 600;
    source.width = 1920;
    source.height = 1080;
    source.fps = 60;
    project.sources.push_back(source);
    for (int i = 0; i < clip_count; ++i) {
        model::Clip clip;
        clip.id = model::id();
        clip.source_id = source.id;
        clip.name = "Screen";
        clip.in = (i % 100) * 5.0;
        clip.out = clip.in + 4.0;
        project.clips.push_back(clip);
    }
    return project;
}

Json speed_of(const std::string& clip, int round) { return {{"clipId", clip}, {"speed", round % 2 ? 1.0 : 2.0}}; }

Json batch_of(const std::string& clip, int round) {
    Json operation = {{"method", "timeline.speed"}, {"params", speed_of(clip, round)}};
    return {{"operations", Json::array({operation})}};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

constexpr int calls = 200;
constexpr int counted_calls = 100;

std::filesystem::path new_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chat-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// A run record as chat.start makes it.
Json new_record(const std::string& project_id) {
    return Json{{"id", model::id()},     {"projectId", project_id},      {"createdAt", 1},
                {"request", "bench"},    {"provider", "hosted"},         {"status", "running"},
                {"tools", Json::array()}, {"traces", Json::array()},     {"message", ""},
                {"operations", Json::array()}};
}

int pauses() {
    constexpr int clips = 1000;
    constexpr int paused_calls = 100;
    constexpr auto pause = std::chrono::milliseconds(300);
    const std::filesystem::path dir = new_folder();
    auto state = std::make_shared<engine::AppState>(dir, project_of(clips), "token");
    auto now = state->snapshot().project;
    const std::string middle = now.clips[clips / 2].id;
    auto run = std::make_shared<chat::agent::runs::Run>(new_record(now.id));
    if (!chat::agent::runs::persist_now(*state, *run)) return 1;
    const std::uint64_t first_write = [&] {
        std::lock_guard lock(run->write_mutex);
        return run->bytes_written;
    }();
    auto session = std::make_shared<chat::agent::tools::Session>(now.id, Json{{"message", "bench"}, {"visualContext", true}},
                                                                state, run, now.revision);
    chat::agent::responses::ToolHandler speed;
    for (auto& tool : chat::agent::editor_tools(session)) {
        if (tool.definition.name == "timeline_speed") speed = tool.handler;
    }
    using chat::agent::responses::Item;
    using chat::agent::responses::Part;
    for (int i = 0; i < paused_calls; ++i) {
        std::this_thread::sleep_for(pause);
        chat::agent::traces::record(*run, {Item::message("assistant", {Part::of_text("Slowing the middle clip down.")})});
        (void)chat::agent::runs::persist(*state, *run);
        if (!speed(speed_of(middle, i))) return 1;
    }
    (void)chat::agent::runs::flush(*run);
    std::uint64_t during = 0;
    {
        std::lock_guard lock(run->write_mutex);
        during = run->bytes_written - first_write;
    }
    // The run's end: its last write.
    {
        std::lock_guard lock(run->record_mutex);
        run->record["status"] = "completed";
    }
    if (!chat::agent::runs::persist_now(*state, *run)) return 1;
    std::uint64_t all = 0;
    {
        std::lock_guard lock(run->write_mutex);
        all = run->bytes_written - first_write;
    }
    double receipts = 0;
    const Json record = run->copy();
    for (const auto& receipt : record["tools"]) receipts += static_cast<double>(quorvelle::json::write(receipt).size());
    const double receipt = receipts / paused_calls;
    std::printf("%d edit calls on %d clips, %lld ms before each call\n", paused_calls, clips,
                static_cast<long long>(pause.count()));
    std::printf("  receipt per call             %10.1f kB\n", receipt / 1e3);
    std::printf("  written per call, run        %10.1f kB  (%.2f x the receipt)\n", during / 1e3 / paused_calls,
                static_cast<double>(during) / paused_calls / receipt);
    std::printf("  written per call, with end   %10.1f kB  (%.2f x the receipt)\n", all / 1e3 / paused_calls,
                static_cast<double>(all) / paused_calls / receipt);
    std::filesystem::remove_all(dir);
    return 0;
}

// A finished record of `receipts` edit receipts, each of about 2 kB.
std::string stored_record(const std::string& id, const std::string& project_id, std::int64_t created, int receipts) {
    Json record = new_record(project_id);
    record["id"] = id;
    record["createdAt"] = created;
    record["status"] = "completed";
    record["message"] = "Done.";
    record["appliedRevision"] = 7;
    for (int i = 0; i < receipts; ++i) {
        record["tools"].push_back({{"id", i}, {"name", "timeline.speed"}, {"params", {{"clipId", "c1"}, {"speed", 2}}},
                                   {"status", "completed"}, {"result", {{"edit", {{"summary", std::string(2000, 's')}}}}}});
    }
    return quorvelle::json::write(record);
}

int history() {
    std::printf("chat.history, ms: first call, min / median of 20 calls, median per record answered\n");
    std::printf("%-26s %10s %17s %12s %12s\n", "stored runs", "first", "min / median", "per record", "vs 10 runs");
    double base = 0;
    const struct {
        int own;
        int others;
    } cases[] = {{10, 0}, {100, 0}, {500, 0}, {500, 3000}};
    for (const auto& c : cases) {
        const std::filesystem::path dir = new_folder();
        auto state = std::make_shared<engine::AppState>(dir, project_of(10), "token");
        const std::string project_id = state->snapshot().project.id;
        std::filesystem::create_directories(dir / "chat");
        const std::string other_project = model::id();
        for (int i = 0; i < c.own + c.others; ++i) {
            const std::string id = model::id();
            std::ofstream(dir / "chat" / (id + ".json"))
                << stored_record(id, i < c.own ? project_id : other_project, 1'700'000'000'000 + i, 5);
        }
        auto start = Clock::now();
        auto answer = chat::agent::runs::history(state);
        const double first = seconds_since(start) * 1e3;
        if (!answer || answer->size() != static_cast<std::size_t>(std::min(c.own, 100))) return 1;
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            start = Clock::now();
            if (!chat::agent::runs::history(state)) return 1;
            times.push_back(seconds_since(start) * 1e3);
        }
        Spread spent = spread(times);
        const double per_record = spent.median / static_cast<double>(answer->size());
        if (base == 0) base = per_record;
        const std::string label = std::to_string(c.own) + (c.others ? " + " + std::to_string(c.others) + " others" : "");
        std::printf("%-26s %10.2f %8.2f / %6.2f %12.3f %11.2fx\n", label.c_str(), first, spent.min, spent.median,
                    per_record, per_record / base);
        std::filesystem::remove_all(dir);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each line shows as soon as it is measured
    if (argc > 1 && std::strcmp(argv[1], "pauses") == 0) return pauses();
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return history();
    std::printf("one agent edit tool call over one run of %d calls, min / median in ms\n\n", calls);
    std::printf("%6s %15s %15s %15s %13s %13s %13s\n", "clips", "bare batch", "calls 1-5", "calls 196-200",
                "200th/1st", "1st/batch", "200th/batch");
    for (int clips : {10, 100, 1000}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "chat-bench-XXXXXX").string();
        std::filesystem::path dir = ::mkdtemp(pattern.data());
        auto state = std::make_shared<engine::AppState>(dir, project_of(clips), "token");
        const std::string middle = state->snapshot().project.clips[clips / 2].id;
        int round = 0;

        std::vector<double> bare;
        auto measure_bare = [&](int times) {
            for (int i = 0; i < times; ++i) {
                auto start = Clock::now();
                if (!state->apply_batch(batch_of(middle, round++))) std::exit(1);
                bare.push_back(seconds_since(start));
            }
        };
        measure_bare(5);

        auto run = std::make_shared<chat::agent::runs::Run>(
            Json{{"id", model::id()}, {"tools", Json::array()}, {"traces", Json::array()}});
        auto now = state->snapshot().project;
        auto session = std::make_shared<chat::agent::tools::Session>(now.id, Json{{"message", "bench"}, {"visualContext", true}},
                                                                    state, run, now.revision);
        chat::agent::responses::ToolHandler speed;
        for (auto& tool : chat::agent::editor_tools(session)) {
            if (tool.definition.name == "timeline_speed") speed = tool.handler;
        }
        std::vector<double> each;
        double whole_record_writes = 0;  // what rewriting the record at every persist would write
        std::uint64_t written_at_100 = 0;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            auto output = speed(speed_of(middle, round++));
            each.push_back(seconds_since(start));
            std::lock_guard lock(run->record_mutex);
            if (!output || run->record["tools"].back()["status"] != "completed") return 1;
        }
        (void)chat::agent::runs::flush(*run);
        measure_bare(5);

        // The bytes of the whole record at each of the 2 writes per call of the first
        // counted_calls calls: after the receipt is appended (running) and after it completes.
        {
            Json record = run->copy();
            Json receipts = record["tools"];
            record["tools"] = Json::array();
            const double fixed = static_cast<double>(quorvelle::json::write(record).size());
            double earlier = 0;
            for (int i = 0; i < counted_calls; ++i) {
                Json running = receipts[i];
                running.erase("result");
                running["status"] = "running";
                const double running_size = static_cast<double>(quorvelle::json::write(running).size());
                const double completed_size = static_cast<double>(quorvelle::json::write(receipts[i]).size());
                const double comma = i > 0 ? 1 : 0;
                whole_record_writes += fixed + earlier + comma + running_size;
                whole_record_writes += fixed + earlier + comma + completed_size;
                earlier += comma + completed_size;
            }
        }
        // The bytes this run really wrote over its first counted_calls calls: a second run
        // of that many calls, flushed at its end.
        {
            auto second = std::make_shared<chat::agent::runs::Run>(
                Json{{"id", model::id()}, {"tools", Json::array()}, {"traces", Json::array()}});
            auto current = state->snapshot().project;
            auto session2 = std::make_shared<chat::agent::tools::Session>(
                current.id, Json{{"message", "bench"}, {"visualContext", true}}, state, second, current.revision);
            chat::agent::responses::ToolHandler speed2;
            for (auto& tool : chat::agent::editor_tools(session2)) {
                if (tool.definition.name == "timeline_speed") speed2 = tool.handler;
            }
            for (int i = 0; i < counted_calls; ++i) {
                if (!speed2(speed_of(middle, round++))) return 1;
            }
            (void)chat::agent::runs::flush(*second);
            std::lock_guard lock(second->write_mutex);
            written_at_100 = second->bytes_written;
        }

        auto ms = [](std::vector<double> values) {
            for (double& value : values) value *= 1e3;
            return spread(std::move(values));
        };
        Spread batch = ms(bare);
        Spread first = ms(std::vector<double>(each.begin(), each.begin() + 5));
        Spread last = ms(std::vector<double>(each.end() - 5, each.end()));
        std::printf("%6d %7.2f / %5.2f %7.2f / %5.2f %7.2f / %5.2f %6.2f / %4.2f %6.2f / %4.2f %6.2f / %4.2f\n", clips,
                    batch.min, batch.median, first.min, first.median, last.min, last.median, last.min / first.min,
                    last.median / first.median, first.min / batch.min, first.median / batch.median,
                    last.min / batch.min, last.median / batch.median);
        std::printf("       %d calls: written %.1f MB, whole record at every write %.1f MB (%.1f%%)\n", counted_calls,
                    static_cast<double>(written_at_100) / 1e6, whole_record_writes / 1e6,
                    100.0 * static_cast<double>(written_at_100) / whole_record_writes);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
