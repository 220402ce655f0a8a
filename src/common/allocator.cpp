/*
 * Caps glibc's malloc at one arena through a single mallopt setting.
 */
#include "common/allocator.h"

#include <malloc.h>

namespace quorvelle {

void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace quorvelle
