/* gc.h: internal interface between the parts of the memory manager (free
   list, minor and major collectors, roots, finalisers, weak arrays,
   compaction, heap check) and the test hooks. Not part of kwel.h. */
#ifndef KWEL_GC_H
#define KWEL_GC_H

#include <stddef.h>

#include "value.h"
#include "misc.h"
#include "memory.h"
#include "roots.h"
#include "gc_ctrl.h"
#include "fail.h"
#include "interp.h"
#include "kwel_assert.h"
#include "signals.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System allocator with failure injection for tests (memory.cpp). Every
   allocation of the runtime outside the heaps goes through these. */
void *kwel_sys_malloc(size_t bytes);
void *kwel_sys_realloc(void *p, size_t bytes);
void kwel_sys_free(void *p);
extern uintptr_t kwel_fail_alloc_countdown; /* 0: off; 1: the next call fails */
extern int kwel_fail_alloc_forever;         /* once failing, keep failing */
extern uintptr_t kwel_sys_alloc_calls;      /* calls of kwel_sys_malloc and _realloc */

/* Builds with checks (all but release) read debug settings from the
   environment (debug_env.cpp); in release kwel_read_debug_env does nothing. */
#if defined(KWEL_DEBUG_CHECKS) || !defined(NDEBUG)
#define KWEL_DEBUG_ENV 1
#else
#define KWEL_DEBUG_ENV 0
#endif
void kwel_read_debug_env(void);
#if KWEL_DEBUG_ENV
/* Heap checks run by the check after every collection event so far. */
extern uintptr_t kwel_debug_heap_checks;
#endif

/* The largest free block the free list builds or merges (whole words). */
#define FL_MAX_WHOLE_WORDS ((word_count_t)4194304)

/* Free list (freelist.cpp). Addresses are char * to headers or fields. */
extern char *kwel_fl_merge;                    /* last free block before kwel_gc_sweep_hp */
extern uintptr_t kwel_fl_cur_size;             /* words in the list, headers included */
extern uintptr_t kwel_fl_size_at_phase_change; /* major_gc.cpp */
char *kwel_fl_allocate(word_count_t wosize);
char *kwel_fl_merge_block(char *bp);
/* The block the next kwel_fl_allocate examines first (null if none). A
   caller that carves several blocks from its end, each as kwel_fl_allocate
   would (leaving at least one word), may defer the bookkeeping and then
   report it with kwel_fl_carved (the block's size now, words carved),
   before any other free-list function runs. */
char *kwel_fl_first_candidate(void);
/* The sweeper's dead blocks from header hp (white) on: each goes to the
   free list as with kwel_fl_merge_block, while the next block is white,
   has no finaliser to run (not a custom block) and lies below stop, and no
   merge absorbed a following free block (then the words it passed are
   added to *skipped). Returns the header address where the sweep goes on. */
char *kwel_fl_sweep_dead(char *hp, char *stop, uintptr_t *skipped);
void kwel_fl_carved(char *bp, word_count_t size, word_count_t carved);
void kwel_fl_add_block(char *bp);
void kwel_fl_init_merge(void);
void kwel_fl_reset(void);
void kwel_make_free_blocks(value *p, word_count_t size, int do_merge);
char *kwel_fl_head(void); /* the list head pseudo-block (field 0 address) */
/* Free-list links live in field 0, read and written as values. */
static inline char *fl_next(char *bp) { return (char *)*(value *)bp; }
static inline void fl_set_next(char *bp, char *next) { *(value *)bp = (value)next; }

/* Major collector internals (major_gc.cpp). */
extern value kwel_weak_list_head;
extern int kwel_gc_subphase;
#define SUBPHASE_MARK_MAIN 10
#define SUBPHASE_CLEAN_WEAK 11
#define SUBPHASE_DROP_WEAK 12
#define SUBPHASE_FINALISE 13
void kwel_init_mark_stack(void);
/* Mark-stack state, for tests. */
extern uintptr_t kwel_gray_vals_size;
uintptr_t kwel_gray_vals_used(void);
extern int kwel_heap_is_pure;
extern uintptr_t kwel_mark_rescans;

/* Registered global roots and the skip list's level, for tests (roots.cpp). */
uintptr_t kwel_global_roots_count(int *level);

/* Weak arrays (weak.cpp). */
extern value kwel_weak_none;
value kwel_weak_create(value len);
value kwel_weak_set(value ar, value n, value el);
value kwel_weak_get(value ar, value n);
value kwel_weak_get_copy(value ar, value n);
value kwel_weak_check(value ar, value n);

/* Finalisers (finalise.cpp). */
void kwel_final_do_strong_roots(scanning_action f);
void kwel_final_do_weak_roots(scanning_action f);
void kwel_final_do_young_roots(scanning_action f);
void kwel_final_empty_young(void);
void kwel_final_update(void);
void kwel_final_do_calls(void);
void kwel_final_counts(uintptr_t *finalisable, uintptr_t *recent, uintptr_t *pending);
value kwel_final_register(value f, value v);
value kwel_final_release(value unit);

/* Compaction (compact.cpp). */

/* Values an engine holds outside the heap while a custom kind's operation
   runs (and may allocate): the comparison's pending items (compare.cpp),
   the hash's values still to visit (hash.cpp), the marshal writer's
   traversal stack and recorded objects (extern.cpp). Part of the root set
   of both collectors; each does nothing when no operation runs. */
void kwel_compare_scan_roots(scanning_action f);
void kwel_hash_scan_roots(scanning_action f);
void kwel_extern_scan_roots(scanning_action f);

/* Test hook: called after each minor collection, major slice and finished
   major cycle (minor_gc.cpp). */
#define GC_EVENT_MINOR 1
#define GC_EVENT_SLICE 2
#define GC_EVENT_CYCLE 3
#define GC_EVENT_COMPACT 4
extern void (*kwel_gc_event_hook)(int event);

/* Heap consistency check (heap_check.cpp): returns the number of problems,
   each printed on standard error. */
int kwel_heap_check(void);
/* Number of problems of each kind found by the last check, for tests. */
enum {
  HEAP_CHECK_HEADER,       /* bad size, colour or chunk overrun */
  HEAP_CHECK_COLOUR,       /* colour not allowed by the phase */
  HEAP_CHECK_FREE_LIST,    /* order, colour, size or accounting of the free list */
  HEAP_CHECK_REF_TABLE,    /* entry outside the major heap or bounds */
  HEAP_CHECK_POINTER,      /* field pointing to a dead or invalid block */
  HEAP_CHECK_OLD_TO_YOUNG, /* major field pointing young, not in the ref table */
  HEAP_CHECK_KINDS
};
extern uintptr_t kwel_heap_check_counts[HEAP_CHECK_KINDS];

/* Atom table initialisation (memory.cpp). */
void kwel_init_atom_table(void);

#ifdef __cplusplus
}
#endif

#endif
