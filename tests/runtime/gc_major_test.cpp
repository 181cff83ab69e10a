// The incremental major collector: phases and allocation colours, slice
// amounts, mark-stack overflow, sweeping, custom finalisers, weak arrays and
// the verbose trace.
#include <gtest/gtest.h>

#include <string>

#include "custom.h"
#include "gc.h"
#include "gc_trace.h"
#include "obj.h"
#include "gc_support.h"

namespace {

class GcMajor : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
    gc_test_full_major();
  }
  void TearDown() override
  {
    gc_test_set_check(0);
    gc_test_fail_off();
    kwel_verb_gc = 0;
    gc_test_full_major();
  }
};

value major_tuple(word_count_t n)
{
  value v = kwel_alloc_shr(n, 0);
  for (word_count_t i = 0; i < n; i++)
    kwel_initialize(&block_field(v, i), value_of_int((intptr_t)i));
  return v;
}

TEST_F(GcMajor, SliceOnIdleHeapStartsACycle)
{
  ASSERT_EQ(kwel_gc_phase, PHASE_IDLE);
  uintptr_t before = gc_test_slice_count();
  kwel_allocated_words = 1000;
  intptr_t computed = kwel_major_collection_slice(0);
  EXPECT_GT(computed, 0);
  EXPECT_NE(kwel_gc_phase, PHASE_IDLE);
  EXPECT_EQ(gc_test_slice_count(), before + 1);
  EXPECT_EQ(kwel_allocated_words, 0u);
}

TEST_F(GcMajor, NothingAllocatedMeansNoComputedWork)
{
  kwel_major_collection_slice(0); // starts the cycle
  kwel_allocated_words = 0;
  kwel_extra_heap_resources = 0.0;
  kwel_dependent_allocated = 0;
  EXPECT_EQ(kwel_major_collection_slice(0), 0);
  kwel_extra_heap_resources = 0.5;
  EXPECT_GT(kwel_major_collection_slice(0), 0);
}

TEST_F(GcMajor, FinishFromIdleRunsOneWholeCycle)
{
  uintptr_t cycles = kwel_stat_major_collections;
  kwel_finish_major_cycle();
  EXPECT_EQ(kwel_stat_major_collections, cycles + 1);
  EXPECT_EQ(kwel_gc_phase, PHASE_IDLE);
}

TEST_F(GcMajor, AllocationColourFollowsThePhase)
{
  value a = 0, b = 0;
  ROOTS_PUSH(a, b);
  a = major_tuple(3);
  EXPECT_EQ(block_colour(a), (unsigned)COLOUR_WHITE); // idle
  kwel_major_collection_slice(1);                     // starts marking, does one word of work
  ASSERT_EQ(kwel_gc_phase, PHASE_MARK);
  b = major_tuple(3);
  EXPECT_EQ(block_colour(b), (unsigned)COLOUR_BLACK);
  while (kwel_gc_phase == PHASE_MARK) kwel_major_collection_slice(100);
  ASSERT_EQ(kwel_gc_phase, PHASE_SWEEP);
  // Above the sweep pointer black, below white.
  char *hp = kwel_fl_allocate(5);
  ASSERT_NE(hp, nullptr);
  header colour = kwel_allocation_color(hp);
  *(header *)hp = make_header(5, 0, 0) | colour;
  if (hp >= kwel_gc_sweep_hp)
    EXPECT_EQ(colour, (header)COLOUR_BLACK << 8);
  else
    EXPECT_EQ(colour, (header)COLOUR_WHITE << 8);
  EXPECT_EQ(kwel_allocation_color(kwel_gc_sweep_hp), (header)COLOUR_BLACK << 8);
  EXPECT_EQ(kwel_allocation_color(kwel_gc_sweep_hp - 4), (header)COLOUR_WHITE << 8);
  for (int i = 0; i < 5; i++) block_field(value_of_hp(hp), i) = VALUE_UNIT;
  kwel_finish_major_cycle();
  EXPECT_EQ(block_colour(a), (unsigned)COLOUR_WHITE);
  EXPECT_EQ(block_colour(b), (unsigned)COLOUR_WHITE);
  ROOTS_POP();
}

TEST_F(GcMajor, SweepMergesAdjacentDeadBlocks)
{
  value a = major_tuple(4), b = major_tuple(6), c = major_tuple(5);
  // Carved from the end of one free block: c, b, a lie next to each other.
  ASSERT_EQ(c + 6 * 4, b);
  ASSERT_EQ(b + 7 * 4, a);
  gc_test_full_major();
  // One free block now covers all three (it may start below them).
  char *found = nullptr;
  for (char *bp = fl_next(kwel_fl_head()); bp != nullptr; bp = fl_next(bp))
    if (bp <= (char *)c && bp + block_size(bp) * 4 >= (char *)a + 4 * 4) found = bp;
  EXPECT_NE(found, nullptr);
}

int finalised = 0;
void count_finalise(value v) { finalised++; }
struct custom_operations counted_ops = {"_test_counted", count_finalise, nullptr,
                                        nullptr,         nullptr,        nullptr};

TEST_F(GcMajor, CustomFinaliserRunsOnceDuringTheSweep)
{
  finalised = 0;
  value c = kwel_alloc_shr(2, TAG_CUSTOM);
  block_field(c, 0) = (value)&counted_ops;
  block_field(c, 1) = 0;
  value keep = c;
  kwel_register_global_root(&keep);
  gc_test_full_major();
  EXPECT_EQ(finalised, 0);
  kwel_remove_global_root(&keep);
  kwel_finish_major_cycle();
  EXPECT_EQ(finalised, 1);
  gc_test_full_major();
  EXPECT_EQ(finalised, 1);
}

// A block with n fields, each pointing to its own one-field block: marking
// it pushes n blocks at once.
value make_wide(word_count_t n)
{
  // n allocations, each with a forced collection and a check of the whole
  // heap, would take minutes; the cycles under test allocate nothing.
  gc_test_no_forced_gc guard;
  value wide = 0;
  ROOTS_PUSH(wide);
  wide = kwel_alloc(n, 0);
  for (word_count_t i = 0; i < n; i++) {
    value t = kwel_alloc_small(1, 0);
    block_field(t, 0) = value_of_int((intptr_t)i);
    kwel_modify(&block_field(wide, i), t);
  }
  kwel_empty_minor_heap();
  kwel_finish_major_cycle(); // the next cycle starts with everything white
  ROOTS_POP();
  return wide;
}

void expect_wide_intact(value wide, word_count_t n)
{
  EXPECT_EQ(gc_test_check_heap(), 0);
  for (word_count_t i = 0; i < n; i++) {
    value t = block_field(wide, i);
    ASSERT_NE(block_colour(t), (unsigned)COLOUR_FREE);
    ASSERT_EQ(block_field(t, 0), value_of_int((intptr_t)i));
  }
}

// Runs first among the mark-stack tests (file order): the stack is still
// at its initial size.
TEST_F(GcMajor, MarkStackGrowsUpToItsBoundThenRescans)
{
  const word_count_t n = 60000;
  testing::internal::CaptureStderr();
  kwel_verb_gc = VERB_GC_TABLES;
  value wide = make_wide(n);
  ROOTS_PUSH(wide);
  uintptr_t rescans = kwel_mark_rescans;
  kwel_finish_major_cycle();
  kwel_verb_gc = 0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Growing gray_vals to 16k bytes\n"), std::string::npos) << err;
  EXPECT_LE(kwel_gray_vals_size, 2 * (kwel_stat_heap_size / 128));
  EXPECT_LT(kwel_gray_vals_size, n);
  EXPECT_GT(kwel_mark_rescans, rescans);
  kwel_finish_major_cycle();
  expect_wide_intact(wide, n);
  ROOTS_POP();
}

// A block far larger than a slice's work is scanned over many slices: no
// slice does more than its work and one small block, the block still counts
// its whole size, and everything it holds survives. Truncating it between
// two slices ends its scan at its new size.
TEST_F(GcMajor, LargeBlockIsMarkedAcrossSlices)
{
  const word_count_t n = 50000;
  const intptr_t work = 1000;
  for (int truncate = 0; truncate < 2; truncate++) {
    SCOPED_TRACE(truncate ? "truncated while marked" : "whole");
    value wide = make_wide(n);
    ROOTS_PUSH(wide);
    intptr_t marked = 0;
    int slices = 0;
    kwel_major_collection_slice(work); // starts the cycle: the roots are gray
    while (kwel_gc_phase == PHASE_MARK && kwel_gc_subphase == SUBPHASE_MARK_MAIN) {
      struct gc_slice_report r = kwel_gc_slice_report;
      EXPECT_LE(r.work - r.left, work + 2);
      marked += r.work - r.left;
      slices++;
      if (truncate && slices == 10) kwel_obj_truncate(wide, value_of_int(20000));
      kwel_major_collection_slice(work);
    }
    word_count_t kept = truncate ? 20000 : n;
    EXPECT_GE(slices, (int)(n / work) / (truncate ? 3 : 1));
    // The wide block's n + 1 words and its children's two words each.
    if (!truncate) {
      EXPECT_GE(marked, (intptr_t)(n + 1 + 2 * n));
    }
    kwel_finish_major_cycle();
    expect_wide_intact(wide, kept);
    ROOTS_POP();
  }
}

TEST_F(GcMajor, MarkStackThatCannotGrowFallsBackOnRescans)
{
  const word_count_t n = 20000;
  // A large block keeps the stack below its bound, so growth is tried.
  value ballast = 0;
  ROOTS_PUSH(ballast);
  ballast = kwel_alloc_shr(2000000, TAG_ABSTRACT);
  value wide = make_wide(n);
  {
    ROOTS_PUSH(wide);
    ASSERT_LT(kwel_gray_vals_size, kwel_stat_heap_size / 128);
    uintptr_t rescans = kwel_mark_rescans;
    testing::internal::CaptureStderr();
    kwel_verb_gc = VERB_GC_TABLES;
    gc_test_fail_alloc_at(1, 1);
    kwel_finish_major_cycle();
    gc_test_fail_off();
    kwel_verb_gc = 0;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No room for growing gray_vals\n"), std::string::npos) << err;
    EXPECT_GT(kwel_mark_rescans, rescans);
    kwel_finish_major_cycle();
    expect_wide_intact(wide, n);
    ROOTS_POP();
  }
  ROOTS_POP();
}

TEST_F(GcMajor, WeakArraysLoseDeadElementsAndDeadArraysLeaveTheChain)
{
  // Weak arrays made by hand: tag 251, field 0 links the chain.
  value live_elem = 0, arr = 0;
  ROOTS_PUSH(live_elem, arr);
  live_elem = major_tuple(1);
  value dead_elem = major_tuple(1);
  arr = kwel_alloc_shr(4, TAG_ABSTRACT);
  block_field(arr, 0) = kwel_weak_list_head;
  block_field(arr, 1) = live_elem;
  block_field(arr, 2) = dead_elem;
  block_field(arr, 3) = kwel_weak_none;
  kwel_weak_list_head = arr;
  value lost = kwel_alloc_shr(2, TAG_ABSTRACT);
  block_field(lost, 0) = kwel_weak_list_head;
  block_field(lost, 1) = kwel_weak_none;
  kwel_weak_list_head = lost;
  kwel_finish_major_cycle();
  EXPECT_EQ(block_field(arr, 1), live_elem);
  EXPECT_EQ(block_field(arr, 2), kwel_weak_none);
  EXPECT_EQ(block_field(arr, 3), kwel_weak_none);
  EXPECT_EQ(kwel_weak_list_head, arr); // the unreachable array was unlinked
  kwel_weak_list_head = block_field(arr, 0);
  ROOTS_POP();
}

TEST_F(GcMajor, VerboseTraceOfMinorCollectionsAndSlices)
{
  kwel_verb_gc = VERB_GC_MINOR;
  std::string all;
  for (int i = 0; i < 40; i++) {
    kwel_alloc_small(10, 0);
    kwel_allocated_words += 5000;
    testing::internal::CaptureStderr();
    kwel_minor_collection();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err == "<>!" || err == "<>$") << err;
    all += err;
  }
  kwel_verb_gc = 0;
  EXPECT_NE(all.find("!"), std::string::npos);
  EXPECT_NE(all.find("$"), std::string::npos);
}

TEST_F(GcMajor, SliceMessages)
{
  kwel_verb_gc = VERB_GC_SLICE | VERB_GC_MAJOR;
  kwel_allocated_words = 0;
  kwel_extra_heap_resources = 0.25;
  testing::internal::CaptureStderr();
  kwel_major_collection_slice(0);
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = 0;
  EXPECT_EQ(err.find("Starting new major GC cycle\n"), 0u) << err;
  EXPECT_NE(
      err.find(
          "allocated_words = 0\nextra_heap_resources = 250000u\namount of work to do = 250000u\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("ordered work = 0 words\ncomputed work = "), std::string::npos) << err;
  EXPECT_NE(err.find("Marking "), std::string::npos) << err;
}

} // namespace
