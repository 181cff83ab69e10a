// Allocation-heavy workload for the memory manager: binary trees built and
// dropped (the classic allocation benchmark shape), with one long-lived tree
// kept across the run. Reports the allocation rate and the time spent in
// the collector (minor collections with their major slices, measured
// around each collection the allocation path triggers).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "gc.h"

static double collector_seconds = 0.0;
static unsigned long words_allocated = 0;

static double now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A node of three words: left, right and a tagged integer.
static inline value node(value left, value right, intptr_t item)
{
  const byte_count_t bytes = 4 * sizeof(value);
  if (kwel_young_ptr - bytes < kwel_young_limit) {
    ROOTS_PUSH(left, right);
    double t = now();
    kwel_minor_collection();
    collector_seconds += now() - t;
    ROOTS_POP();
  }
  value v;
  KWEL_ALLOC_SMALL(v, 3, 0);
  block_field(v, 0) = left;
  block_field(v, 1) = right;
  block_field(v, 2) = value_of_int(item);
  words_allocated += 4;
  return v;
}

static value make(int depth)
{
  if (depth == 0) return node(VALUE_UNIT, VALUE_UNIT, 0);
  value left = make(depth - 1);
  value right = VALUE_UNIT;
  ROOTS_PUSH(left);
  right = make(depth - 1);
  ROOTS_POP();
  return node(left, right, depth);
}

static long check(value t)
{
  if (block_field(t, 0) == VALUE_UNIT) return 1;
  return 1 + check(block_field(t, 0)) + check(block_field(t, 1));
}

int main(int argc, char **argv)
{
  int max_depth = argc > 1 ? atoi(argv[1]) : 18;
  kwel_init_atom_table();
  kwel_init_gc(32768, 61440, 61440, 80, 500);
  double start = now();
  value long_lived = 0;
  kwel_register_global_root(&long_lived);
  long_lived = make(max_depth);
  long total = 0;
  for (int d = 4; d <= max_depth; d += 2) {
    int iterations = 1 << (max_depth - d + 4);
    for (int i = 0; i < iterations; i++) total += check(make(d));
  }
  total += check(long_lived);
  double elapsed = now() - start;
  printf("trees: depth %d, %ld nodes checked\n", max_depth, total);
  printf("allocated %.1f M words in %.3f s: %.1f M words/s\n", words_allocated / 1e6, elapsed,
         words_allocated / 1e6 / elapsed);
  printf("collector %.3f s (%.1f%%), minor collections %lu, major cycles %lu, heap %lu k bytes\n",
         collector_seconds, 100.0 * collector_seconds / elapsed,
         (unsigned long)kwel_stat_minor_collections, (unsigned long)kwel_stat_major_collections,
         (unsigned long)(kwel_stat_top_heap_size / 1024));
  return 0;
}
