// gc_support.cpp: heap set-up, the after-collection check switch, event
// counters and allocation-failure injection for runtime tests.
//
// With KWEL_TEST_GC_COUNTS set, the test program reports at exit its
// collections forced by the torture build, its heap checks and its
// collection events: on standard error for the value 1, else appended to
// the file the value names (one line per program).
#include "gc_support.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "gc.h"
#include "gc_ctrl.h"
#include "memory.h"
#include "minor_gc.h"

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
// Every event since the start, for the report at exit.
static uintptr_t all_events[GC_EVENT_COMPACT + 1];
// The heap checks this file ran itself.
static uintptr_t own_checks;
// The hook installed before gc_test_init: the build's check after every
// event (debug_env.cpp) when the build or the environment asks for it.
static void (*build_hook)(int event);
static int checks_held;
static int large_heap; // see gc_test_note_large_heap

static void on_gc_event(int event)
{
  if (event >= 0 && event <= GC_EVENT_COMPACT) all_events[event]++;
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
  if (checks_held) return;
  if (build_hook != nullptr) {
    build_hook(event); // checks every event already
  } else if (check_on) {
    own_checks++;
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

static const char *program_name(void)
{
#ifdef _WIN32
  const char *p = __argv != nullptr && __argv[0] != nullptr ? __argv[0] : "?";
  const char *slash = strrchr(p, '\\');
#else
  const char *p = program_invocation_short_name;
  const char *slash = strrchr(p, '/');
#endif
  return slash != nullptr ? slash + 1 : p;
}

#ifndef _WIN32
static pid_t first_pid; // forked children report nothing
#endif

static void report_counts(void)
{
#ifndef _WIN32
  if (getpid() != first_pid) return;
#endif
  const char *where = getenv("KWEL_TEST_GC_COUNTS");
  if (where == nullptr || *where == 0 || strcmp(where, "0") == 0) return;
  uintptr_t forced = 0, checks = own_checks;
#ifdef KWEL_TORTURE
  forced = kwel_torture_forced;
#endif
#if KWEL_DEBUG_ENV
  checks += kwel_debug_heap_checks;
#endif
  FILE *f = strcmp(where, "1") == 0 ? stderr : fopen(where, "a");
  if (f == nullptr) return;
  fprintf(f,
          "%s: forced collections %lu, heap checks %lu, minor collections %lu, major slices %lu, "
          "major cycles %lu, compactions %lu\n",
          program_name(), (unsigned long)forced, (unsigned long)checks,
          (unsigned long)all_events[GC_EVENT_MINOR], (unsigned long)all_events[GC_EVENT_SLICE],
          (unsigned long)all_events[GC_EVENT_CYCLE], (unsigned long)all_events[GC_EVENT_COMPACT]);
  if (f != stderr) fclose(f);
}

extern "C" void gc_test_init(uintptr_t minor_words)
{
  if (minor_words == 0) minor_words = GC_TEST_MINOR_DEFAULT;
  if (!initialised) {
    initialised = 1;
    kwel_init_atom_table();
    // The build's check stays: this hook calls it after its own counting.
    build_hook = kwel_gc_event_hook;
    kwel_gc_event_hook = on_gc_event;
#ifndef _WIN32
    first_pid = getpid();
#endif
    atexit(report_counts);
    kwel_init_gc(GC_TEST_MINOR_DEFAULT, 61440, 61440, 80, 500);
  }
  if (kwel_minor_heap_size != minor_words * sizeof(value))
    kwel_set_minor_heap_size(minor_words * sizeof(value));
  if (large_heap) {
    large_heap = 0;
    kwel_gc_compaction(VALUE_UNIT);
  }
}

extern "C" void gc_test_note_large_heap(void) { large_heap = 1; }

extern "C" void gc_test_set_check(int on) { check_on = on; }

extern "C" int gc_test_hold_checks(int on)
{
  int saved = checks_held;
  checks_held = on;
  return saved;
}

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

extern "C" void gc_test_foreign_alloc(enum gc_test_alloc_action what)
{
  uintptr_t words = 0;
  switch (what) {
  case GC_TEST_NO_ALLOC:
    return;
  case GC_TEST_ALLOC_THREE_WORDS:
    words = 4;
    break;
  case GC_TEST_ALLOC_TWO_MINOR_HEAPS:
    words = 2 * kwel_minor_heap_size / sizeof(value);
    break;
  case GC_TEST_ALLOC_COMPACT:
    kwel_gc_compaction(VALUE_UNIT);
    return;
  }
  // Collections because the minor heap is full, forced ones aside.
  uintptr_t saved = what == GC_TEST_ALLOC_TWO_MINOR_HEAPS ? gc_test_set_torture_every(0) : 0;
  for (uintptr_t n = 0; n < words; n += 4) {
    value b = kwel_alloc_small(3, 0);
    for (int i = 0; i < 3; i++) block_field(b, i) = VALUE_UNIT;
  }
  if (what == GC_TEST_ALLOC_TWO_MINOR_HEAPS) gc_test_set_torture_every(saved);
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
