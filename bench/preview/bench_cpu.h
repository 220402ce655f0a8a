#pragma once
// What both preview benchmarks need to compare runs fairly on a shared machine: the same
// two CPUs for every run, and CPU time counted over all threads.

#include <sched.h>
#include <time.h>

namespace quorvelle::bench {

// Keeps this process (and the threads it makes later) on the first two CPUs it may use.
inline int pin_to_two_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    return sched_setaffinity(0, sizeof two, &two) == 0 ? taken : 0;
}

// CPU seconds of the whole process, every thread counted: less at the mercy of other
// work on a shared machine than the wall clock.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

}  // namespace quorvelle::bench
