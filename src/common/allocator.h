#pragma once
// How the process's allocator gives memory back to the system.

namespace quorvelle {

// Large blocks (the picture frames of an export, each a few to tens of megabytes) are
// mapped on their own and unmapped when freed, and the free top of every heap is trimmed
// beyond a megabyte. Without this, glibc raises its mapping threshold to the largest block
// ever freed and from then on keeps such blocks in the arena of the export thread that
// freed them: every new export thread may land on another arena, so the process's memory
// grows export after export although the live heap does not. (The small blocks an export
// frees are given back by the export job itself, which trims the heaps when it ends.) Call
// it first thing in main, before any thread starts.
void return_large_blocks_to_system();

}  // namespace quorvelle
