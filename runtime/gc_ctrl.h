/* gc_ctrl.h: collector initialisation, parameters, explicit collections and
   statistics. Valid C and C++. */
#ifndef KWEL_GC_CTRL_H
#define KWEL_GC_CTRL_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters (gc_ctrl.cpp unless noted). */
extern uintptr_t kwel_percent_free; /* space overhead, never 0 (major_gc.cpp) */
extern uintptr_t kwel_percent_max;  /* max overhead; >= 1000000 disables compaction */

/* Statistics. */
extern double kwel_stat_major_words;          /* major_gc.cpp */
extern uintptr_t kwel_stat_major_collections; /* major_gc.cpp */
extern uintptr_t kwel_stat_compactions;       /* compact.cpp */

/* Major collector phases (major_gc.cpp). */
#define PHASE_MARK 0
#define PHASE_SWEEP 1
#define PHASE_IDLE 2
extern int kwel_gc_phase;
extern char *kwel_gc_sweep_hp;

/* Start-up: sizes in words, overheads in percent. */
void kwel_init_gc(uintptr_t minor_words, uintptr_t major_words, uintptr_t incr_words,
                  uintptr_t percent_free, uintptr_t percent_max);

/* Parameter normalisation. */
uintptr_t kwel_norm_pfree(uintptr_t p);
uintptr_t kwel_norm_pmax(uintptr_t p);
uintptr_t kwel_norm_heapincr(uintptr_t words); /* words, multiple of 1024, >= 2048 */
uintptr_t kwel_norm_minsize(uintptr_t s);      /* clamped to 4096 .. 2^28 */

/* Collections. */
intptr_t kwel_major_collection_slice(intptr_t work);
void kwel_finish_major_cycle(void);
void kwel_darken(value v, value *p);
void kwel_compact_heap(void);
void kwel_compact_heap_maybe(void);

/* Primitives. */
value kwel_gc_stat(value unit);
value kwel_gc_quick_stat(value unit);
value kwel_gc_counters(value unit);
value kwel_gc_get(value unit);
value kwel_gc_set(value record);
value kwel_gc_minor(value unit);
value kwel_gc_major(value unit);
value kwel_gc_full_major(value unit);
value kwel_gc_major_slice(value n);
value kwel_gc_compaction(value unit);

#ifdef __cplusplus
}
#endif

#endif
