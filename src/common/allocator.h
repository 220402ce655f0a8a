#pragma once
// How the process's allocator keeps its memory: in one heap, which every thread shares.

namespace quorvelle {

// Every thread allocates from the one main heap instead of glibc's own heap per thread
// (up to eight per core). Each extra heap keeps its free top until that top passes a
// threshold glibc raises to twice the largest block ever freed, and malloc_trim gives back
// only the main heap's top: over a long mixed session (bench/server/soak_bench), with
// threads of many requests and exports landing on ever more heaps, the process grew by
// some 0.4 MB a minute although its live heap stayed near 1 MB. One heap is trimmed whole by the
// export job's malloc_trim, and glibc's adjusting thresholds stay as they are, so a commit
// still reuses the pages of the last one's large texts. Threads' own small-block caches
// keep the shared heap's lock off most allocations. Call it first thing in main, before
// any thread starts.
void share_one_heap();

}  // namespace quorvelle
