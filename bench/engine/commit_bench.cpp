// The cost of one single-edit commit against its floor: writing the same autosave bytes
// durably (atomic_write: temporary file, fsync, rename, folder fsync), measured in the
// same run, next to each edit. Each edit changes the project (the middle clip's speed
// alternates), so each one is a full commit: apply, linked-audio sync, validation,
// autosave, undo entry and the whole client view as the answer.
//
// Two roads: through the API (POST /api to the core's own HTTP server on loopback, the
// whole answer read by the client) and in-process (engine::dispatch, the road of the
// agent's tools, answering a JSON value). The ratio is edit time / floor, where the floor
// is the mean of the write just before and the write just after that edit; the table
// gives its minimum and median over the rounds.
//
// A third road is the API's engine part without HTTP: engine::dispatch_text, the answer
// as the text the server sends.
//
// Beside each API edit, a read of the client view (project.get through the API) and its
// cost against that edit (read / edit).
//
// Each size is measured twice: on a fresh history, where every commit adds a whole
// project to the undo stack (memory the process has never touched), and once the undo
// stack is full, where each commit reuses the memory of the project it drops.
//
// The allocator is left as the core leaves it (glibc's own adjusting thresholds).
// "fixed-thresholds" sets instead blocks from 512 KiB mapped alone and heaps trimmed past
// 1 MiB, to show what such settings cost each commit: every multi-megabyte text a commit
// builds then gets fresh mapped pages and gives them back.
//
// Run: build/bin/engine_bench [rounds] [fixed-thresholds]   (default 15)

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "engine/saved_file/persist.h"
#include "model/linked_audio.h"
#include "server/client.h"
#include "server/startup.h"

namespace {

using namespace quorvelle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
    source.has_audio = true;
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
    model::sync_linked(project);  // every clip has its linked sound, as after an import
    return project;
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "engine-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

template <class F>
double seconds(F&& call) {
    auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

struct Row {
    int clips = 0;
    const char* history = "";
    double kib = 0;
    Spread floor_ms, api_ms, api_ratio, local_ms, local_ratio, read_ms, read_ratio, text_ms, text_ratio;
};

std::vector<Row> measure(int clip_count, int rounds) {
    const fs::path dir = make_temp_dir();
    auto app = std::make_shared<engine::AppState>(dir, project_of(clip_count), std::string(64, 'a'));
    const std::string middle = app->history.lock()->project.clips[clip_count / 2].id;
    auto started = server::start(app);
    if (!started) {
        std::fprintf(stderr, "the local API did not start: %s\n", started.error().c_str());
        std::exit(1);
    }
    const std::uint16_t port = *started;
    const std::string host = "127.0.0.1:" + std::to_string(port);

    int flip = 0;
    auto next_params = [&] { return nlohmann::json{{"clipId", middle}, {"speed", flip++ % 2 == 0 ? 2.0 : 1.0}}; };
    // The floor writes the bytes of the project as it stands before the edit.
    auto floor_write = [&] {
        const std::string bytes = model::encode_file(app->history.lock()->project);
        return seconds([&] {
            if (!engine::save_file(dir / "floor.quorvelle", bytes)) std::exit(1);
        });
    };
    auto api_call = [&](const std::string& body) {
        test::Request request{"POST",
                              "/api",
                              {{"Host", host}, {"Authorization", "Bearer " + app->token},
                               {"Content-Type", "application/json"}},
                              body};
        test::Reply reply;
        double took = seconds([&] { reply = test::send(port, request); });
        if (reply.status != 200) {
            std::fprintf(stderr, "the API call failed (%d): %.200s\n", reply.status, reply.body.c_str());
            std::exit(1);
        }
        return took;
    };
    auto api_edit = [&] {
        return api_call(nlohmann::json{{"method", "timeline.speed"}, {"params", next_params()}}.dump());
    };
    auto api_read = [&] { return api_call(R"({"method":"project.get"})"); };
    auto local_edit = [&] {
        nlohmann::json params = next_params();
        Result<nlohmann::json> answer = nlohmann::json();
        double took = seconds([&] { answer = engine::dispatch(app, "timeline.speed", std::move(params)); });
        if (!answer) {
            std::fprintf(stderr, "the edit failed: %s\n", answer.error().c_str());
            std::exit(1);
        }
        return took;
    };

    // The API's engine road without HTTP: the answer as the text the server sends.
    auto text_edit = [&] {
        nlohmann::json params = next_params();
        Fallible<std::string> answer = std::string();
        double took = seconds([&] { answer = engine::dispatch_text(app, "timeline.speed", std::move(params)); });
        if (!answer) {
            std::fprintf(stderr, "the edit failed: %s\n", answer.error().sentence.c_str());
            std::exit(1);
        }
        return took;
    };

    // Warm up both roads (first allocations, page cache, connection set-up).
    for (int i = 0; i < 2; ++i) {
        api_edit();
        local_edit();
    }

    auto phase = [&](const char* history) {
        Row row;
        row.clips = clip_count;
        row.history = history;
        row.kib = static_cast<double>(model::encode_file(app->history.lock()->project).size()) / 1024;
        std::vector<double> floors, api, api_ratio, local, local_ratio, read, read_ratio, text, text_ratio;
        for (int round = 0; round < rounds; ++round) {
            double before = floor_write();
            double edit = api_edit();
            double after = floor_write();
            floors.push_back(before);
            api.push_back(edit);
            api_ratio.push_back(edit / ((before + after) / 2));
            const double read_took = api_read();
            read.push_back(read_took);
            read_ratio.push_back(read_took / edit);

            before = floor_write();
            edit = local_edit();
            after = floor_write();
            floors.push_back(before);
            local.push_back(edit);
            local_ratio.push_back(edit / ((before + after) / 2));

            before = floor_write();
            edit = text_edit();
            after = floor_write();
            floors.push_back(before);
            text.push_back(edit);
            text_ratio.push_back(edit / ((before + after) / 2));
        }
        auto ms = [](std::vector<double> values) {
            for (double& value : values) value *= 1e3;
            return spread(std::move(values));
    };
    row.floor_ms = ms(floors);
    row.api_ms = ms(api);
    row.api_ratio = spread(api_ratio);
    row.local_ms = ms(local);
    row.local_ratio = spread(local_ratio);
    row.read_ms = ms(read);
    row.text_ms = ms(text);
    row.text_ratio = spread(text_ratio);
    row.read_ratio = spread(read_ratio);
    return row;
    };
    std::vector<Row> rows;
    rows.push_back(phase("fresh"));
    while (app->history.lock()->undo.size() < engine::undo_limit) local_edit();
    rows.push_back(phase("undo full"));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const bool fixed = argc > 2 && std::string_view(argv[2]) == "fixed-thresholds";
    if (fixed) {
        ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    }
    std::printf("one edit (a clip's speed) committed, against a durable write of the same autosave bytes\n");
    std::printf("%d rounds, min–median; allocator: %s\n\n", rounds,
                fixed ? "fixed thresholds (mapped from 512 KiB, trimmed past 1 MiB)" : "glibc's own thresholds");
    std::printf("%8s %10s %10s %17s %17s %15s %17s %15s %17s %15s %17s %15s\n", "clips", "history", "autosave",
                "floor ms", "API ms", "API ratio", "in-process ms", "in-proc ratio", "text road ms", "text ratio",
                "API read ms", "read/edit");
    auto pair = [](Spread s, const char* form) {
        char text[64];
        std::snprintf(text, sizeof text, form, s.min, s.median);
        return std::string(text);
    };
    for (int clips : {100, 1000, 10000}) {
        for (const Row& row : measure(clips, rounds)) {
            std::printf("%8d %10s %7.0f KiB %17s %17s %15s %17s %15s %17s %15s %17s %15s\n", row.clips, row.history,
                        row.kib, pair(row.floor_ms, "%.2f–%.2f").c_str(), pair(row.api_ms, "%.2f–%.2f").c_str(),
                        pair(row.api_ratio, "%.1f–%.1f×").c_str(), pair(row.local_ms, "%.2f–%.2f").c_str(),
                        pair(row.local_ratio, "%.1f–%.1f×").c_str(), pair(row.text_ms, "%.2f–%.2f").c_str(),
                        pair(row.text_ratio, "%.1f–%.1f×").c_str(), pair(row.read_ms, "%.2f–%.2f").c_str(),
                        pair(row.read_ratio, "%.2f–%.2f×").c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
