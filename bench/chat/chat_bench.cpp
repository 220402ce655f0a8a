// Prints, for projects of 10, 100 and 1,000 clips:
//   call/batch: one agent edit tool call as the loop makes it, without model time (the
//     receipt appended and completed with the record written after each, the project
//     check, the edit batch, the edit summary over the editor context), over the bare
//     edit batch alone;
//   bytes/receipt: the record bytes written over a run of 10, 100 and 255 such calls,
//     per receipt, against the final record's size per receipt. The whole record is
//     rewritten after every receipt, so the written total grows with the square of the
//     calls; the record itself grows linearly and is bounded by 256 receipts. The
//     written bytes are counted, not written: a compact record is its fixed part, its
//     receipts and the commas between them, and the last measured receipt stands for
//     every receipt (running and completed).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "chat/agent/catalogue.h"
#include "chat/agent/runs.h"
#include "chat/agent/tools.h"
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

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each line shows as soon as it is measured
    for (int clips : {10, 100, 1000}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "chat-bench-XXXXXX").string();
        std::filesystem::path dir = ::mkdtemp(pattern.data());
        auto state = std::make_shared<engine::AppState>(dir, project_of(clips), "token");
        const std::string middle = state->snapshot().project.clips[clips / 2].id;
        const int rounds = clips >= 1000 ? 5 : 20;

        auto bare_start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            if (!state->apply_batch(batch_of(middle, i))) return 1;
        }
        double bare = seconds_since(bare_start) / rounds;

        auto run = std::make_shared<chat::agent::runs::Run>(
            Json{{"id", model::id()}, {"tools", Json::array()}, {"traces", Json::array()}});
        auto now = state->snapshot().project;
        auto session = std::make_shared<chat::agent::tools::Session>(now.id, Json{{"message", "bench"}, {"visualContext", true}},
                                                                    state, run, now.revision);
        chat::agent::responses::ToolHandler speed;
        for (auto& tool : chat::agent::editor_tools(session)) {
            if (tool.definition.name == "timeline_speed") speed = tool.handler;
        }
        auto call_start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto output = speed(speed_of(middle, i));
            std::lock_guard lock(run->record_mutex);
            if (!output || run->record["tools"].back()["status"] != "completed") return 1;
        }
        double call = seconds_since(call_start) / rounds;
        std::printf("clips=%d  bare batch %.3f ms  tool call %.3f ms  call/batch ratio %.2f\n", clips, bare * 1e3,
                    call * 1e3, call / bare);

        Json completed = run->copy()["tools"].back();
        Json running = completed;
        running.erase("result");
        running["status"] = "running";
        const double running_size = static_cast<double>(quorvelle::json::write(running).size());
        const double completed_size = static_cast<double>(quorvelle::json::write(completed).size());
        Json empty = run->copy();
        empty["tools"] = Json::array();
        const double fixed = static_cast<double>(quorvelle::json::write(empty).size());
        for (int receipts : {10, 100, 255}) {
            double written = 0, earlier = 0;  // earlier: the completed receipts before this one, with commas
            for (int i = 0; i < receipts; ++i) {
                written += fixed + earlier + running_size;    // after the receipt is appended
                written += fixed + earlier + completed_size;  // after it is completed
                earlier += completed_size + 1;
            }
            double final_size = fixed + earlier - 1;
            std::printf("  receipts=%d  record %.0f B/receipt  written %.0f B/receipt  written/record ratio %.1f\n",
                        receipts, final_size / receipts, written / receipts, written / final_size);
        }
        std::filesystem::remove_all(dir);
    }
    return 0;
}
