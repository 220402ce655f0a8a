// Crash trials: starts the core on one data folder N times (default 300), drives a burst
// of commits and kills it with SIGKILL at a random moment of the burst, then checks what
// the crash left: the autosave must decode and validate and hold at least the last
// acknowledged revision; nothing may be set aside; the next start must find no leftover
// temporary file. Prints trials, commits acknowledged, projects lost, acknowledged
// commits lost, set-aside files, temporary files the crashes left and the ones still
// there after the next start.
//
// With "failing-save" the project is also saved to a file whose folder is removed at a
// random moment of the burst: every later commit is kept out of the saved file (answered
// with its savedFileNotice, held in the autosave, and like any acknowledged commit never
// lost), a refused commit (400) must never be what the next start reopens, and the core
// never makes the removed folder again. Prints the commits kept out, the trials that saw
// them, the refused commits, the refused revisions reopened and the folders made again.
//
// With "saved" the project is saved to a file that stays, so the kills land inside the
// writes of the saved file too: every next start must leave no hidden name beside it
// (the staging files are the core's, recorded, and cleared). Run it under the preloaded
// drive calls (LD_PRELOAD=build/lib/libquorvelle_test_drive_calls.so QUORVELLE_TEST_DRIVE=3)
// for a drive without exchange or hard links.
//
//   build/bin/kill_trials [trials=300] [clips=500] [failing-save|saved]

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "captions/raster/font.h"
#include "common.h"

namespace {

using namespace quorvelle;
namespace fs = std::filesystem;

std::size_t count_named(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    bench::use_build_folder();
    const int trials = argc > 1 ? std::atoi(argv[1]) : 300;
    const int clips = argc > 2 ? std::atoi(argv[2]) : 500;
    const bool failing_save = argc > 3 && std::string(argv[3]) == "failing-save";
    const bool keep_saved = argc > 3 && std::string(argv[3]) == "saved";
    std::uint64_t hidden_beside_saved = 0, left_beside_saved = 0;
    test::TestFolder temp;
    const fs::path data = temp.path() / "data";
    bench::seed(data, temp.path(), clips);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(5, 400);

    std::uint64_t acknowledged = 0, projects_lost = 0, acknowledged_lost = 0, crash_leftovers = 0,
                  leftovers_after_start = 0, failed_starts = 0, refused_total = 0, trials_refused = 0,
                  refused_reopened = 0, kept_out_total = 0, trials_kept_out = 0, folders_made_again = 0;
    const fs::path saved_folder = temp.path() / "saved";
    int done = 0;
    for (int trial = 0; trial < trials; ++trial) {
        crash_leftovers += count_named(data, ".quorvelle-", ".tmp");
        if (keep_saved) left_beside_saved += count_named(saved_folder, ".quorvelle-", "");
        test::CoreProcess core(data, temp.path(), bench::quiet_tools());
        if (!core.started()) {
            ++failed_starts;
            std::fprintf(stderr, "trial %d: the core did not start: %s\n", trial, core.error_output().c_str());
            break;
        }
        leftovers_after_start += count_named(data, ".quorvelle-", ".tmp");
        if (keep_saved) hidden_beside_saved += count_named(saved_folder, ".quorvelle-", "");
        core.use_token(bench::token_of(data));
        auto before = core.call("project.get");
        std::uint64_t last = before.body["project"].value("revision", std::uint64_t{0});

        if (failing_save || keep_saved) {
            fs::create_directories(saved_folder);
            auto saved = core.call("project.save", {{"path", (saved_folder / "project.quorvelle").string()}});
            if (saved.status != 200) {
                std::fprintf(stderr, "trial %d: project.save answered %d\n", trial, saved.status);
                break;
            }
            last = saved.body["project"].value("revision", last);
        }

        std::atomic<std::uint64_t> last_acknowledged{last};
        std::atomic<std::uint64_t> acknowledged_here{0};
        std::atomic<std::uint64_t> refused_here{0};
        std::atomic<std::uint64_t> kept_out_here{0};
        std::thread burst([&] {
            for (int k = 0;; ++k) {
                auto answer = core.call("project.rename", {{"name", "trial " + std::to_string(trial) + "." + std::to_string(k)}});
                if (answer.status == 400 && failing_save) {
                    ++refused_here;
                    continue;
                }
                if (answer.status != 200) break;
                if (answer.body.contains("savedFileNotice")) ++kept_out_here;
                last_acknowledged = answer.body["project"].value("revision", std::uint64_t{0});
                ++acknowledged_here;
            }
        });
        const int kill_after = kill_after_ms(random);
        if (failing_save) {
            const int fail_after = std::uniform_int_distribution<int>(0, kill_after)(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(fail_after));
            std::error_code ignored;
            fs::remove_all(saved_folder, ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after - fail_after));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
        }
        ::kill(core.pid(), SIGKILL);
        core.wait_exit();
        burst.join();
        acknowledged += acknowledged_here;
        refused_total += refused_here;
        if (refused_here > 0) ++trials_refused;
        kept_out_total += kept_out_here;
        if (kept_out_here > 0) ++trials_kept_out;
        // The user removed the folder: nothing of the core's may bring it back.
        if (failing_save && kept_out_here > 0 && fs::exists(saved_folder)) {
            ++folders_made_again;
            std::fprintf(stderr, "trial %d: the removed folder of the saved file was made again\n", trial);
        }

        auto bytes = test::read_file(data / "autosave.quorvelle");
        auto project = model::Project::decode(bytes, captions::raster::validate_text);
        if (!project || !project->validate(captions::raster::validate_text)) {
            ++projects_lost;
            std::fprintf(stderr, "trial %d: the autosave does not read: %s\n", trial,
                         project ? project->validate(captions::raster::validate_text).error().c_str() : project.error().c_str());
        } else if (refused_here > 0 && project->revision != last_acknowledged) {
            // Commits run one after another: once one was refused, every later one was too
            // (the folder stays gone), so the autosave must hold the last acknowledged one.
            ++refused_reopened;
            std::fprintf(stderr, "trial %d: revision %llu reopened after refusals, %llu acknowledged\n", trial,
                         static_cast<unsigned long long>(project->revision),
                         static_cast<unsigned long long>(last_acknowledged.load()));
        } else if (project->revision < last_acknowledged) {
            ++acknowledged_lost;
            std::fprintf(stderr, "trial %d: revision %llu on disk, %llu acknowledged\n", trial,
                         static_cast<unsigned long long>(project->revision),
                         static_cast<unsigned long long>(last_acknowledged.load()));
        }
        ++done;
    }
    const auto set_aside = count_named(data, "autosave-invalid-", ".json");
    std::printf("seed %u, %d clips\n", seed, clips);
    std::printf("trials %d\ncommits acknowledged %llu\nprojects lost %llu\nacknowledged commits lost %llu\n"
                "set aside %zu\ntemporary files left by the crashes %llu\ntemporary files after the next start %llu\n"
                "failed starts %llu\n",
                done, static_cast<unsigned long long>(acknowledged), static_cast<unsigned long long>(projects_lost),
                static_cast<unsigned long long>(acknowledged_lost), set_aside,
                static_cast<unsigned long long>(crash_leftovers), static_cast<unsigned long long>(leftovers_after_start),
                static_cast<unsigned long long>(failed_starts));
    if (keep_saved)
        std::printf("hidden files the crashes left beside the saved file %llu\n"
                    "hidden files beside the saved file after the next start %llu\n",
                    static_cast<unsigned long long>(left_beside_saved), static_cast<unsigned long long>(hidden_beside_saved));
    if (failing_save) {
        std::printf("commits kept out of the saved file %llu\ntrials with commits kept out %llu\n"
                    "commits refused %llu\ntrials with refusals %llu\nrefused revisions reopened %llu\n"
                    "removed folders made again %llu\n",
                    static_cast<unsigned long long>(kept_out_total), static_cast<unsigned long long>(trials_kept_out),
                    static_cast<unsigned long long>(refused_total), static_cast<unsigned long long>(trials_refused),
                    static_cast<unsigned long long>(refused_reopened),
                    static_cast<unsigned long long>(folders_made_again));
    }
    return projects_lost == 0 && acknowledged_lost == 0 && set_aside == 0 && leftovers_after_start == 0 &&
                   hidden_beside_saved == 0 &&
                   failed_starts == 0 && refused_reopened == 0 && folders_made_again == 0
               ? 0
               : 1;
}
