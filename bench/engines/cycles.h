/* cycles.h: the user-mode processor cycles of this process, through the
   host's performance counters, for the engine benchmarks: on a busy machine
   they vary much less than elapsed time. Valid C and C++. */
#ifndef BENCH_CYCLES_H
#define BENCH_CYCLES_H

#include <linux/perf_event.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int bench_cycles_fd = -1;

/* Opens the counter; without one (no permission, no hardware counters)
   bench_cycles() gives -1. */
static void bench_cycles_open(void)
{
  struct perf_event_attr a;
  memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_HARDWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_HW_CPU_CYCLES;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  bench_cycles_fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
}

static long long bench_cycles(void)
{
  long long v;
  if (bench_cycles_fd < 0 || read(bench_cycles_fd, &v, sizeof v) != (ssize_t)sizeof v) return -1;
  return v;
}

#endif
