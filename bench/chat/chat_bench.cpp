// Prints, for projects of 10, 100 and 1,000 clips:
//   call/batch: the bookkeeping of one agent tool call without model time (client view,
//     editor context, receipt appended and completed, the record written after each)
//     plus the edit batch itself, over the bare edit batch alone;
//   bytes/receipt: the record bytes written over a run of 10, 100 and 255 calls, per
//     receipt, against the final record's size per receipt. The whole record is
//     rewritten after every receipt, so the written total grows with the square of the
//     calls; the record itself grows linearly and is bounded by 256 receipts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "chat/agent/runs.h"
#include "chat/context.h"
#include "engine/app_state.h"
#include "engine/history.h"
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

Json batch_of(const std::string& clip, int round) {
    Json operation = {{"method", "timeline.speed"}, {"params", {{"clipId", clip}, {"speed", round % 2 ? 1.0 : 2.0}}}};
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

        chat::agent::runs::Run run(Json{{"id", model::id()}, {"tools", Json::array()}, {"traces", Json::array()}});
        Json params = {{"message", "bench"}};
        auto call_start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            {
                std::lock_guard lock(run.record_mutex);
                run.record["tools"].push_back({{"id", i}, {"name", "timeline.speed"}, {"params", batch_of(middle, i)},
                                               {"status", "running"}});
            }
            if (!chat::agent::runs::persist(*state, run)) return 1;
            auto view = state->apply_batch(batch_of(middle, i));
            if (!view) return 1;
            Json context = chat::context(*view, params);
            {
                std::lock_guard lock(run.record_mutex);
                auto& receipt = run.record["tools"].back();
                receipt["status"] = "completed";
                receipt["result"] = chat::agent::runs::redacted(Json{{"timeline", context["timeline"]}});
            }
            if (!chat::agent::runs::persist(*state, run)) return 1;
        }
        double call = seconds_since(call_start) / rounds;
        std::printf("clips=%d  bare batch %.3f ms  tool call %.3f ms  call/batch ratio %.2f\n", clips, bare * 1e3,
                    call * 1e3, call / bare);

        Json context = chat::context(*engine::to_value(state->snapshot()), params);
        Json result = chat::agent::runs::redacted(Json{{"timeline", context["timeline"]}});
        for (int receipts : {10, 100, 255}) {
            Json record = {{"id", model::id()}, {"tools", Json::array()}, {"traces", Json::array()}};
            std::size_t written = 0;
            for (int i = 0; i < receipts; ++i) {
                record["tools"].push_back({{"id", i}, {"name", "timeline.speed"}, {"params", {{"clipId", middle}}},
                                           {"status", "running"}});
                written += quorvelle::json::write(record).size();
                record["tools"].back()["status"] = "completed";
                record["tools"].back()["result"] = result;
                written += quorvelle::json::write(record).size();
            }
            double final_size = static_cast<double>(quorvelle::json::write(record).size());
            std::printf("  receipts=%d  record %.0f B/receipt  written %.0f B/receipt  written/record ratio %.1f\n",
                        receipts, final_size / receipts, static_cast<double>(written) / receipts,
                        static_cast<double>(written) / final_size);
        }
        std::filesystem::remove_all(dir);
    }
    return 0;
}
