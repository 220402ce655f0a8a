// Reads under load: 50 clients each send 200 mixed requests (four reads, project.get and
// project.poll, to one write, project.rename) at once to the core over loopback, against
// one client alone sending the same mix, in the same run. Prints p50 and p99 of reads and
// writes in both runs and the ratio of reads under load to reads alone (target: within 5x).
//
//   build/bin/server_bench [clients=50] [requests=200] [clips=200]

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common.h"

namespace {

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

// Times calls to a running core, first from one client thread and then from many, and compares the
// percentiles of the two runs. Each client gathers its own timings and merges them into the run's
// shared Timings under a mutex when it finishes. Both runs use the same core, so the second starts
// from the project as the first left it. An answer other than 200 in either run makes the program
// exit with 1.
struct Timings {
    std::vector<double> reads;   // milliseconds
    std::vector<double> writes;
    int failures = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. The rank is rounded to the nearest
// element, without interpolation: for 160 values, p99 gives 0.99 * 159 + 0.5 = 157.91, so index
// 157. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void client(const test::CoreProcess& core, int id, int requests, Timings& into, std::mutex& mutex) {
    Timings mine;
    for (int i = 0; i < requests; ++i) {
        // Of every ten requests, 4 and 9 write, 0, 2, 6 and 8 get, and 1, 3, 5 and 7 poll, so the
        // two reads are equally frequent.
        const bool write = i % 5 == 4;
        auto started = Clock::now();
        test::ApiAnswer answer;
        if (write) {
            answer = core.call("project.rename", {{"name", "client " + std::to_string(id) + "." + std::to_string(i)}});
        } else if (i % 2 == 0) {
            answer = core.call("project.get");
        } else {
            answer = core.call("project.poll", {{"revision", 0}});
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // A failed call still adds its time to the percentiles.
        if (answer.status != 200) ++mine.failures;
        (write ? mine.writes : mine.reads).push_back(ms);
    }
    // Locked once, after the last request, so clients never wait for each other between timed
    // calls.
    std::lock_guard lock(mutex);
    into.reads.insert(into.reads.end(), mine.reads.begin(), mine.reads.end());
    into.writes.insert(into.writes.end(), mine.writes.begin(), mine.writes.end());
    into.failures += mine.failures;
}

Timings run(const test::CoreProcess& core, int clients, int requests) {
    Timings timings;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The index is captured by value because the loop goes on changing it; the references stay
        // valid because every thread is joined before this function returns.
        threads.emplace_back([&, c] { client(core, c, requests, timings, mutex); });
    }
    for (auto& t : threads) t.join();
    return timings;
}

void print(const char* name, const Timings& t) {
    std::printf("%-14s reads p50 %7.2f ms  p99 %7.2f ms (%zu) | writes p50 %7.2f ms  p99 %7.2f ms (%zu) | failures %d\n",
                name, percentile(t.reads, 0.5), percentile(t.reads, 0.99), t.reads.size(), percentile(t.writes, 0.5),
                percentile(t.writes, 0.99), t.writes.size(), t.failures);
}

}  // namespace

int main(int argc, char** argv) {
    bench::use_build_folder();
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
    const int clips = argc > 3 ? std::atoi(argv[3]) : 200;
    test::TestFolder temp;
    const auto data = temp.path() / "data";
    bench::seed(data, temp.path(), clips);
    test::CoreProcess core(data, temp.path(), bench::quiet_tools());
    if (!core.started()) {
        std::fprintf(stderr, "the core did not start: %s\n", core.error_output().c_str());
        return 1;
    }
    core.use_token(bench::token_of(data));

    auto alone = run(core, 1, requests);
    auto loaded = run(core, clients, requests);
    print("one client", alone);
    char label[32];
    std::snprintf(label, sizeof label, "%d clients", clients);
    print(label, loaded);
    // The floor avoids dividing by zero when the lone client made no reads.
    const double p50 = percentile(loaded.reads, 0.5) / std::max(percentile(alone.reads, 0.5), 1e-9);
    const double p99 = percentile(loaded.reads, 0.99) / std::max(percentile(alone.reads, 0.99), 1e-9);
    std::printf("reads under load / reads alone: p50 %.2fx, p99 %.2fx (target: p50 within 5x)\n", p50, p99);
    core.interrupt();
    return alone.failures + loaded.failures == 0 ? 0 : 1;
}
