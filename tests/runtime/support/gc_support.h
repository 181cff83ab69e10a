/* gc_support.h: helpers for runtime tests that need a collected heap.

   gc_test_init(words) initialises the memory manager for the test process
   (atom table, minor and major heaps) the first time; later calls only
   change the minor heap size (emptying it first). Use GC_TEST_MINOR_DEFAULT
   or GC_TEST_MINOR_SMALLEST (stress: a collection every few allocations).

   gc_test_set_check(1) runs the heap consistency check after every minor
   collection, major slice, finished major cycle and compaction; a failure prints the
   problem and aborts the test process. A build that checks after every event
   by itself (the torture build, or KWEL_HEAP_CHECK=1 in a build with checks)
   keeps doing so whatever the switch. The counters count those events
   since the process started (or since gc_test_reset_counts). */
#ifndef GC_SUPPORT_H
#define GC_SUPPORT_H

#include <stdint.h>

#include "roots.h"
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GC_TEST_MINOR_DEFAULT 32768 /* words */
#define GC_TEST_MINOR_SMALLEST 1024 /* words: the smallest minor heap */

void gc_test_init(uintptr_t minor_words);
void gc_test_set_check(int on);

/* Runs the heap consistency check now; returns the number of problems found
   (each printed on standard error). Does not abort. */
int gc_test_check_heap(void);
/* Same, aborting the process loudly when a problem is found. */
void gc_test_check_heap_or_die(void);

uintptr_t gc_test_minor_count(void); /* minor collections that emptied the minor heap */
uintptr_t gc_test_slice_count(void); /* major slices */
uintptr_t gc_test_cycle_count(void); /* finished major cycles */
void gc_test_reset_counts(void);

/* Allocation-failure injection: the n-th system allocation from now (n >= 1)
   fails; with forever set, every later one fails too. gc_test_fail_off()
   stops it. */
void gc_test_fail_alloc_at(uintptr_t n, int forever);
void gc_test_fail_off(void);

/* Full collection of the minor and major heaps (two major cycles). */
void gc_test_full_major(void);

/* Fills the minor heap with garbage until less than two words are free in
   it: the next minor allocation collects. */
void gc_test_fill_minor_heap(void);

/* What a custom operation of a test kind does before its own work, as
   foreign code may: nothing, one 3-field block (a collection when the minor
   heap is full), garbage for two minor heaps (two collections, forced ones
   held back), or a compaction. */
enum gc_test_alloc_action {
  GC_TEST_NO_ALLOC,
  GC_TEST_ALLOC_THREE_WORDS,
  GC_TEST_ALLOC_TWO_MINOR_HEAPS,
  GC_TEST_ALLOC_COMPACT
};
void gc_test_foreign_alloc(enum gc_test_alloc_action what);

/* Torture build: the interval of forced minor collections (0: none); sets
   it and returns the former one. Elsewhere does nothing and returns 0. */
uintptr_t gc_test_set_torture_every(uintptr_t every);

/* Holds back the heap check after each collection event (on: 1) or lets it
   run again (0); returns the former setting. */
int gc_test_hold_checks(int on);

/* Marks the heap as grown by a large test value: the next gc_test_init
   compacts it, returning the chunks, so that the checks of later tests walk
   a heap of their own size. */
void gc_test_note_large_heap(void);

#ifdef __cplusplus
}

/* Turns the torture build's forced collections off for a scope, for a test
   case that counts collections or places blocks in a chosen heap. */
class gc_test_no_forced_gc {
 public:
  gc_test_no_forced_gc() : saved_(gc_test_set_torture_every(0)) {}
  ~gc_test_no_forced_gc() { gc_test_set_torture_every(saved_); }
  gc_test_no_forced_gc(const gc_test_no_forced_gc &) = delete;
  gc_test_no_forced_gc &operator=(const gc_test_no_forced_gc &) = delete;

 private:
  uintptr_t saved_;
};

/* For building a large test value: no forced collections and no heap check
   after each collection event in the scope, one heap check (aborting on a
   problem) when it ends. Under forced collections, with a check after each,
   building a value of a million blocks costs time quadratic in its size and
   tests nothing but the loop that builds it. */
class gc_test_bulk_build {
 public:
  gc_test_bulk_build() : every_(gc_test_set_torture_every(0)), held_(gc_test_hold_checks(1)) {}
  ~gc_test_bulk_build()
  {
    gc_test_hold_checks(held_);
    gc_test_set_torture_every(every_);
    gc_test_check_heap_or_die();
    gc_test_note_large_heap();
  }
  gc_test_bulk_build(const gc_test_bulk_build &) = delete;
  gc_test_bulk_build &operator=(const gc_test_bulk_build &) = delete;

 private:
  uintptr_t every_;
  int held_;
};

/* A value kept as a registered root for a scope, for tests that hold heap
   values across allocations. Converts to the value it holds now. */
class gc_test_root {
 public:
  explicit gc_test_root(value v = VALUE_UNIT) : v_(v) { kwel_register_global_root(&v_); }
  ~gc_test_root() { kwel_remove_global_root(&v_); }
  gc_test_root(const gc_test_root &) = delete;
  gc_test_root &operator=(const gc_test_root &) = delete;
  gc_test_root &operator=(value v)
  {
    v_ = v;
    return *this;
  }
  operator value() const { return v_; }
  /* For the accessor macros, which cast their argument to a pointer. */
  template <typename T>
  explicit operator T *() const
  {
    return (T *)v_;
  }

 private:
  value v_;
};

extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
