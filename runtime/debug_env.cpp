// debug_env.cpp: settings of the builds with checks (debug, sanitize,
// torture), read from the environment once, before the first allocation of
// the runtime; a release build reads none of them.
//
//   KWEL_ALLOC_FAIL=N     the N-th system allocation fails (once); N+ makes
//                         it and every later one fail
//   KWEL_HEAP_CHECK=1|0   the heap check after every collection event (on by
//                         default in the torture build); a problem prints
//                         the findings and aborts
//   KWEL_DEBUG_LOG=FILE   at exit, counts of the run written to FILE
//   KWEL_TORTURE_EVERY=N  torture build: a minor collection at every N-th
//                         minor allocation (default 1; 0: none)
//   KWEL_TORTURE_STACK=0  torture build: no stack move at every stack check
//
// Every build reads the profile settings (profile.cpp):
//   KWEL_PROFILE=FILE        samples of processor time, folded stacks at exit
//   KWEL_PROFILE_HZ=N        samples per second of processor time (1000)
//   KWEL_ALLOC_PROFILE=FILE  words allocated by site, folded, at exit
//
// Owns the counters of the heap-check hook; the allocation count is kept by
// the system-allocator wrappers (memory.cpp).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gc.h"
#include "gc_trace.h"
#include "profile.h"

extern "C" {

#ifdef KWEL_TORTURE
uintptr_t kwel_torture_every = 1;
uintptr_t kwel_torture_countdown = 1;
int kwel_torture_stack = 1;
uintptr_t kwel_torture_forced = 0;

int kwel_torture_tick(void)
{
  if (kwel_torture_every == 0 || kwel_in_minor_collection) return 0;
  if (--kwel_torture_countdown != 0) return 0;
  kwel_torture_countdown = kwel_torture_every;
  kwel_torture_forced++;
  return 1;
}
#endif

#if KWEL_DEBUG_ENV
uintptr_t kwel_debug_heap_checks;
static uintptr_t events[GC_EVENT_COMPACT + 1];
static const char *log_path;
static void (*next_hook)(int event);

static const char *event_name(int event)
{
  switch (event) {
  case GC_EVENT_MINOR:
    return "a minor collection";
  case GC_EVENT_SLICE:
    return "a major slice";
  case GC_EVENT_CYCLE:
    return "a major cycle";
  default:
    return "a compaction";
  }
}

// After each collection event: the check, with injected failures held back
// (the check must not change the run it checks).
static void check_hook(int event)
{
  if (event >= 0 && event <= GC_EVENT_COMPACT) events[event]++;
  uintptr_t saved = kwel_fail_alloc_countdown;
  kwel_fail_alloc_countdown = 0;
  int n = kwel_heap_check();
  kwel_fail_alloc_countdown = saved;
  kwel_debug_heap_checks++;
  if (n != 0) {
    fprintf(stderr, "heap check: %d problems after %s\n", n, event_name(event));
    fflush(stderr);
    abort();
  }
  if (next_hook != nullptr) next_hook(event);
}

static void write_log(void)
{
  FILE *f = fopen(log_path, "w");
  if (f == nullptr) return;
  fprintf(f, "allocations %lu\n", (unsigned long)kwel_sys_alloc_calls);
  fprintf(f, "heap_checks %lu\n", (unsigned long)kwel_debug_heap_checks);
#ifdef KWEL_TORTURE
  fprintf(f, "forced_collections %lu\n", (unsigned long)kwel_torture_forced);
#endif
  fprintf(f, "minor_events %lu\n", (unsigned long)events[GC_EVENT_MINOR]);
  fprintf(f, "slice_events %lu\n", (unsigned long)events[GC_EVENT_SLICE]);
  fprintf(f, "cycle_events %lu\n", (unsigned long)events[GC_EVENT_CYCLE]);
  fprintf(f, "compaction_events %lu\n", (unsigned long)events[GC_EVENT_COMPACT]);
  fclose(f);
}

// A decimal number, or -1 when the text is not one.
static long number(const char *s, const char **end)
{
  char *e;
  if (s == nullptr || *s < '0' || *s > '9') return -1;
  long n = strtol(s, &e, 10);
  *end = e;
  return n;
}
#endif

// The profile settings, read in every build.
static void read_profile_env(void)
{
  const char *time_path = getenv("KWEL_PROFILE");
  const char *alloc_path = getenv("KWEL_ALLOC_PROFILE");
  if ((time_path == nullptr || *time_path == 0) && (alloc_path == nullptr || *alloc_path == 0))
    return;
  long hz = 1000;
  const char *s = getenv("KWEL_PROFILE_HZ");
  if (s != nullptr && *s != 0) {
    char *end;
    long n = strtol(s, &end, 10);
    if (*end == 0 && n >= 1 && n <= 100000)
      hz = n;
    else
      fprintf(stderr, "Warning: KWEL_PROFILE_HZ=%s is not a rate from 1 to 100000; using 1000\n",
              s);
  }
  kwel_profile_init(time_path, hz, alloc_path);
}

void kwel_read_debug_env(void)
{
  static int done = 0;
  if (done) return;
  done = 1;
  read_profile_env();
  kwel_gc_trace_init(); // KWEL_GC_TRACE: every build (gc_trace.cpp)
#if KWEL_DEBUG_ENV
  const char *end;
  const char *s = getenv("KWEL_ALLOC_FAIL");
  long n = number(s, &end);
  if (n > 0) {
    kwel_fail_alloc_forever = *end == '+';
    kwel_fail_alloc_countdown = (uintptr_t)n;
  }
  int check = 0;
#ifdef KWEL_TORTURE
  check = 1;
  s = getenv("KWEL_TORTURE_EVERY");
  n = number(s, &end);
  if (n >= 0) kwel_torture_every = kwel_torture_countdown = (uintptr_t)n;
  s = getenv("KWEL_TORTURE_STACK");
  if (s != nullptr) kwel_torture_stack = strcmp(s, "0") != 0;
#endif
  s = getenv("KWEL_HEAP_CHECK");
  if (s != nullptr) check = strcmp(s, "0") != 0;
  if (check) {
    next_hook = kwel_gc_event_hook;
    kwel_gc_event_hook = check_hook;
  }
  log_path = getenv("KWEL_DEBUG_LOG");
  if (log_path != nullptr && *log_path != 0) atexit(write_log);
#endif
}

} // extern "C"
