// compact.cpp: compaction of the major heap.
#include "gc.h"

extern "C" {

uintptr_t kwel_stat_compactions = 0;

// The automatic decision after a major cycle. Compaction itself is not
// available yet, so the heap is never compacted automatically.
void kwel_compact_heap_maybe(void) {}

// Explicit compaction request: the heap is left as it is (the collector is
// correct without compaction; free space stays on the free list).
void kwel_compact_heap(void) {}

}  // extern "C"
