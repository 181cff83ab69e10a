// gc_trace.cpp: the trace of collection events written to KWEL_GC_TRACE.
// One line per event, fields separated by spaces:
//   KIND start_us=S dur_us=D key=value ...
// S is the start on the host's monotonic clock and D the duration, both in
// microseconds with three decimals. Kinds and their keys:
//   minor    young= words collected from the minor heap, promoted= words
//            copied into the major heap, refs= reference-table entries
//   slice    phase= and end= (mark, clean_weak, drop_weak, finalise, sweep,
//            idle) at the start and end of the slice, work= words ordered
//            or computed, done= words of work counted (more than work=
//            when the last block was larger than what was left; all of it
//            for the slice that ends the marking), heap= bytes
//   cycle    a whole major cycle run at once; heap= bytes
//   compact  before= and after= heap bytes, chunks_before=, chunks_after=
//   final    finalisation functions run after a collection; calls=
// A compaction decided at the end of a cycle follows its slice as its own
// events (cycle, then compact). A run of finalisers includes whatever the
// finalisers themselves allocate and collect (those events come first).
#include <stdio.h>
#include <stdlib.h>

#include "gc.h"
#include "gc_trace.h"
#include "host.h"

extern "C" {

int kwel_gc_trace_on = 0;
struct gc_slice_report kwel_gc_slice_report;
static FILE *trace_file = nullptr;

static void close_trace(void)
{
  if (trace_file != nullptr) fclose(trace_file);
  trace_file = nullptr;
  kwel_gc_trace_on = 0;
}

void kwel_gc_trace_init(void)
{
  static int done = 0;
  if (done) return;
  done = 1;
  const char *path = getenv("KWEL_GC_TRACE");
  if (path == nullptr || *path == 0) return;
  trace_file = fopen(path, "w");
  if (trace_file == nullptr) {
    fprintf(stderr, "KWEL_GC_TRACE: cannot open %s\n", path);
    return;
  }
  static char buffer[65536];
  setvbuf(trace_file, buffer, _IOFBF, sizeof buffer);
  kwel_gc_trace_on = 1;
  atexit(close_trace);
}

static void put_times(const char *kind, unsigned long long t0, unsigned long long t1)
{
  unsigned long long d = t1 - t0;
  fprintf(trace_file, "%s start_us=%llu.%03u dur_us=%llu.%03u", kind, t0 / 1000,
          (unsigned)(t0 % 1000), d / 1000, (unsigned)(d % 1000));
}

extern uintptr_t kwel_final_calls_done; // finalise.cpp

void kwel_gc_trace_run(enum gc_trace_kind kind, void (*body)(void))
{
  uintptr_t young = (uintptr_t)(kwel_young_end - kwel_young_ptr) / sizeof(value);
  uintptr_t promoted = kwel_allocated_words;
  uintptr_t refs = (uintptr_t)(kwel_ref_table_ptr - kwel_ref_table_base);
  uintptr_t heap = kwel_stat_heap_size, chunks = kwel_stat_heap_chunks;
  uintptr_t calls = kwel_final_calls_done;
  unsigned long long t0 = kwel_host_monotonic_ns();
  body();
  unsigned long long t1 = kwel_host_monotonic_ns();
  if (trace_file == nullptr) return;
  switch (kind) {
  case GC_TRACE_MINOR:
    if (young == 0) return;
    put_times("minor", t0, t1);
    fprintf(trace_file, " young=%lu promoted=%lu refs=%lu\n", (unsigned long)young,
            (unsigned long)(kwel_allocated_words - promoted), (unsigned long)refs);
    break;
  case GC_TRACE_CYCLE:
    put_times("cycle", t0, t1);
    fprintf(trace_file, " heap=%lu\n", (unsigned long)kwel_stat_heap_size);
    break;
  case GC_TRACE_COMPACT:
    put_times("compact", t0, t1);
    fprintf(trace_file, " before=%lu after=%lu chunks_before=%lu chunks_after=%lu\n",
            (unsigned long)heap, (unsigned long)kwel_stat_heap_size, (unsigned long)chunks,
            (unsigned long)kwel_stat_heap_chunks);
    break;
  case GC_TRACE_FINAL:
    put_times("final", t0, t1);
    fprintf(trace_file, " calls=%lu\n", (unsigned long)(kwel_final_calls_done - calls));
    break;
  }
}

static const char *phase_name(int phase, int subphase)
{
  if (phase == PHASE_SWEEP) return "sweep";
  if (phase == PHASE_IDLE) return "idle";
  switch (subphase) {
  case SUBPHASE_CLEAN_WEAK:
    return "clean_weak";
  case SUBPHASE_DROP_WEAK:
    return "drop_weak";
  case SUBPHASE_FINALISE:
    return "finalise";
  default:
    return "mark";
  }
}

intptr_t kwel_gc_trace_slice(intptr_t (*body)(intptr_t), intptr_t work)
{
  unsigned long long t0 = kwel_host_monotonic_ns();
  intptr_t r = body(work);
  unsigned long long t1 = kwel_host_monotonic_ns();
  if (trace_file == nullptr) return r;
  const struct gc_slice_report *s = &kwel_gc_slice_report;
  put_times("slice", t0, t1);
  fprintf(trace_file, " phase=%s end=%s work=%ld done=%ld heap=%lu\n",
          phase_name(s->phase, s->subphase), phase_name(s->end_phase, s->end_subphase),
          (long)s->work, (long)(s->work - s->left), (unsigned long)kwel_stat_heap_size);
  return r;
}

} // extern "C"
