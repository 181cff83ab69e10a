// gc_support.cpp: heap set-up, the after-collection check switch, event
// counters and allocation-failure injection for runtime tests.
#include "gc_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "gc.h"
#include "memory.h"

#ifdef KWEL_TORTURE
// Counts the collector's events through a hook and, when the check is switched on, examines the
// whole heap after each event and aborts if it finds a problem. gc_test_init has to run first,
// since it installs the hook and creates the heap. The failure and torture helpers set variables
// of the runtime, so their effect lasts until they are reset.
extern "C" uintptr_t kwel_torture_countdown; /* debug_env.cpp */
#endif

static int check_on = 0;
static int initialised = 0;
static uintptr_t minor_count, slice_count, cycle_count;

static void on_gc_event(int event)
{
  switch (event) {
  case GC_EVENT_MINOR:
    minor_count++;
    break;
  case GC_EVENT_SLICE:
    slice_count++;
    break;
  case GC_EVENT_CYCLE:
    cycle_count++;
    break;
  default:
    break;
  }
  if (check_on) {
    // The check must not see the failure injection of the test.
    uintptr_t saved = kwel_fail_alloc_countdown;
    kwel_fail_alloc_countdown = 0;
    int n = kwel_heap_check();
    kwel_fail_alloc_countdown = saved;
    if (n != 0) {
      fprintf(stderr, "gc_support: heap check failed after %s (%d problems)\n",
              event == GC_EVENT_MINOR   ? "a minor collection"
              : event == GC_EVENT_SLICE ? "a major slice"
              : event == GC_EVENT_CYCLE ? "a major cycle"
                                        : "a compaction",
              n);
      abort();
    }
  }
}

extern "C" void gc_test_init(uintptr_t minor_words)
{
  if (minor_words == 0) minor_words = GC_TEST_MINOR_DEFAULT;
  if (!initialised) {
    initialised = 1;
    kwel_init_atom_table();
    kwel_gc_event_hook = on_gc_event;
    kwel_init_gc(GC_TEST_MINOR_DEFAULT, 61440, 61440, 80, 500);
  }
  // The heap is created at the default size and resized here. kwel_minor_heap_size counts bytes,
  // so with 8-byte values 1024 words are compared as 8192.
  if (kwel_minor_heap_size != minor_words * sizeof(value))
    kwel_set_minor_heap_size(minor_words * sizeof(value));
}

extern "C" void gc_test_set_check(int on) { check_on = on; }

extern "C" int gc_test_check_heap(void) { return kwel_heap_check(); }

extern "C" void gc_test_check_heap_or_die(void)
{
  int n = kwel_heap_check();
  if (n != 0) {
    fprintf(stderr, "gc_support: heap check failed (%d problems)\n", n);
    abort();
  }
}

extern "C" uintptr_t gc_test_minor_count(void) { return minor_count; }
extern "C" uintptr_t gc_test_slice_count(void) { return slice_count; }
extern "C" uintptr_t gc_test_cycle_count(void) { return cycle_count; }
extern "C" void gc_test_reset_counts(void) { minor_count = slice_count = cycle_count = 0; }

extern "C" void gc_test_fail_alloc_at(uintptr_t n, int forever)
{
  kwel_fail_alloc_forever = forever;
  kwel_fail_alloc_countdown = n;
}

extern "C" void gc_test_fail_off(void)
{
  kwel_fail_alloc_countdown = 0;
  kwel_fail_alloc_forever = 0;
}

extern "C" void gc_test_full_major(void)
{
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
  // A block that dies after the running cycle has marked it survives that cycle, so a second one
  // is needed to free it.
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
}

extern "C" void gc_test_fill_minor_heap(void)
{
  // A forced collection would empty the heap again while the loop fills it.
  uintptr_t saved = gc_test_set_torture_every(0);
  // Each block takes two words, a header and one field, so the loop stops with at most one word
  // free.
  while ((uintptr_t)(kwel_young_ptr - kwel_young_limit) >= 2 * sizeof(value)) {
    value v = kwel_alloc_small(1, 0);
    block_field(v, 0) = VALUE_UNIT;
  }
  gc_test_set_torture_every(saved);
}

extern "C" uintptr_t gc_test_set_torture_every(uintptr_t every)
{
#ifdef KWEL_TORTURE
  uintptr_t saved = kwel_torture_every;
  // Setting the countdown too makes the new interval count from now, not after the rest of the old
  // one.
  kwel_torture_every = kwel_torture_countdown = every;
  return saved;
#else
  (void)every;
  return 0;
#endif
}
