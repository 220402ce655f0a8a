#include "common/allocator.h"

#include <malloc.h>

namespace quorvelle {

namespace {

// A 640 × 360 RGBA frame is 0.9 MB; anything from half a megabyte up is mapped alone.
// Mapping costs a system call and fresh pages per block, which only blocks this large
// can afford, and they are few: an export reuses its frame buffers for every frame.
constexpr int mapped_from_bytes = 512 * 1024;
// The free top of a heap is given back past this much.
constexpr int trimmed_past_bytes = 1024 * 1024;

}  // namespace

void return_large_blocks_to_system() {
    // Setting either fixes both: glibc then no longer adjusts them to the blocks freed.
    ::mallopt(M_MMAP_THRESHOLD, mapped_from_bytes);
    ::mallopt(M_TRIM_THRESHOLD, trimmed_past_bytes);
}

}  // namespace quorvelle
