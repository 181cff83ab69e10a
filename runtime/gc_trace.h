/* gc_trace.h: the trace of collection events (gc_trace.cpp). With
   KWEL_GC_TRACE=FILE set at start-up, every minor collection, major slice,
   whole major cycle, compaction and run of finalisers is timed and written
   to FILE as one line; otherwise each event costs one test of
   kwel_gc_trace_on. */
#ifndef KWEL_GC_TRACE_H
#define KWEL_GC_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum gc_trace_kind {
  GC_TRACE_MINOR,
  GC_TRACE_CYCLE,
  GC_TRACE_COMPACT,
  GC_TRACE_FINAL,
};

extern int kwel_gc_trace_on;

/* What the last major slice did, recorded by every slice (major_gc.cpp). */
struct gc_slice_report {
  int phase, subphase;         /* at the start of the slice's work */
  int end_phase, end_subphase; /* at its end */
  intptr_t work;               /* words ordered or computed */
  intptr_t left;               /* work not used (0 or below when all was) */
};
extern struct gc_slice_report kwel_gc_slice_report;

/* Opens the trace file named by KWEL_GC_TRACE, once. */
void kwel_gc_trace_init(void);
/* Runs BODY timed and writes its line (minor collections only when the
   minor heap was not empty). */
void kwel_gc_trace_run(enum gc_trace_kind kind, void (*body)(void));
/* Runs a slice's work BODY (WORK ordered) timed and writes its line; gives
   what BODY returns. */
intptr_t kwel_gc_trace_slice(intptr_t (*body)(intptr_t), intptr_t work);

#ifdef __cplusplus
}
#endif

#endif
