// Collector parameters and statistics: normalisation, start-up messages,
// the control record round trip, and the statistics records.
#include <gtest/gtest.h>

#include <string>

#include "gc.h"
#include "gc_support.h"
#include "interp.h"

namespace {

// Checks how collector parameters are normalised, reported and read back, and what the statistics
// records contain. Start-up runs in child processes, because it sets up the collector anew and its
// messages are matched on stderr. The fixture's tests share the live collector, change settings
// through a six-field record given to kwel_gc_set, and initialise again in TearDown. Statistics
// are read by position: 5 is heap words, 6 chunks, 7 live words, 9 free words and 12 fragments.
TEST(GcCtrlNorm, ParameterNormalisation)
{
  EXPECT_EQ(kwel_norm_pfree(0), 1u);
  EXPECT_EQ(kwel_norm_pfree(80), 80u);
  EXPECT_EQ(kwel_norm_pmax(0), 0u);
  // Sizes are in words: the minimum is 2048, and above it they round up to pages of 1024 words, so
  // 2049 becomes 3072.
  struct {
    uintptr_t in, out;
  } incr[] = {{0, 2048}, {1, 2048}, {2048, 2048}, {2049, 3072}, {61440, 61440}};
  for (auto c : incr) EXPECT_EQ(kwel_norm_heapincr(c.in), c.out) << c.in;
  struct {
    uintptr_t in, out;
  } minor[] = {{0, 4096},
               {100, 4096},
               {4096, 4096},
               {32768, 32768},
               {268435456, 268435456},
               {268435457, 268435456}};
  for (auto c : minor) EXPECT_EQ(kwel_norm_minsize(c.in), c.out) << c.in;
}

TEST(GcCtrlInit, StartUpMessagesAndClamping)
{
  // The 100 words asked for are raised to 4096 words, shown as 16384 bytes; the increment of 1
  // word becomes 2048 words, or 8192 bytes; the overhead of 0 becomes 1.
  EXPECT_EXIT(
      {
        kwel_init_atom_table();
        kwel_verb_gc = VERB_GC_PARAMS;
        kwel_init_gc(100, 1, 1, 0, 300);
        fprintf(stderr, "minor=%lu incr=%lu pf=%lu\n", (unsigned long)kwel_minor_heap_size,
                (unsigned long)kwel_major_heap_increment, (unsigned long)kwel_percent_free);
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Initial minor heap size: 16k bytes\nInitial major heap size: 8k bytes\n"
      "Initial space overhead: 1%\nInitial max overhead: 300%\nInitial heap increment: 8k bytes\n"
      "minor=16384 incr=8192 pf=1\n");
}

TEST(GcCtrlInit, QuickStatRightAfterStartUp)
{
  gc_test_no_forced_gc guard; // the figures are those of a heap that never collected
  // The quick record gives 0 live and 0 free words because it does not walk the heap; the full one
  // does, and finds all 61440 words of the only chunk free.
  EXPECT_EXIT(
      {
        kwel_init_atom_table();
        kwel_init_gc(32768, 61440, 61440, 80, 500);
        value s = kwel_gc_quick_stat(VALUE_UNIT);
        value g = kwel_gc_stat(VALUE_UNIT);
        fprintf(stderr, "live=%ld free=%ld chunks=%ld heap=%ld walked free=%ld live=%ld\n",
                (long)int_of_value(block_field(s, 7)), (long)int_of_value(block_field(s, 9)),
                (long)int_of_value(block_field(s, 6)), (long)int_of_value(block_field(s, 5)),
                (long)int_of_value(block_field(g, 9)), (long)int_of_value(block_field(g, 7)));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "live=0 free=0 chunks=1 heap=61440 walked free=61440 live=0\n");
}

class GcCtrl : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
  }
  void TearDown() override
  {
    gc_test_set_check(0);
    kwel_verb_gc = 0;
    gc_test_init(GC_TEST_MINOR_DEFAULT);
  }
};

// Builds the record kwel_gc_set takes, with sizes in words. The result is not rooted, so it must
// be used before another allocation. Plain stores are enough because a six-word block is young.
value control(intptr_t minor, intptr_t incr, intptr_t pf, intptr_t verb, intptr_t pm,
              intptr_t stack)
{
  value r = kwel_alloc(6, 0);
  intptr_t f[6] = {minor, incr, pf, verb, pm, stack};
  for (int i = 0; i < 6; i++) block_field(r, i) = value_of_int(f[i]);
  return r;
}

TEST_F(GcCtrl, SettingWhatGetReturnedChangesNothing)
{
  value got = 0;
  ROOTS_PUSH(got);
  got = kwel_gc_get(VALUE_UNIT);
  ASSERT_EQ(block_size(got), 6u);
  EXPECT_EQ(block_field(got, 0), value_of_int(GC_TEST_MINOR_DEFAULT));
  // An unchanged start address shows that the minor heap was not replaced when the same size was
  // set.
  char *young = kwel_young_start;
  uintptr_t incr = kwel_major_heap_increment, pf = kwel_percent_free, pm = kwel_percent_max;
  testing::internal::CaptureStderr();
  kwel_gc_set(got);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kwel_young_start, young);
  EXPECT_EQ(kwel_major_heap_increment, incr);
  EXPECT_EQ(kwel_percent_free, pf);
  EXPECT_EQ(kwel_percent_max, pm);
  ROOTS_POP();
}

TEST_F(GcCtrl, SettingChangesAreNormalisedAndReported)
{
  uintptr_t stack = kwel_max_stack_size;
  value r = control(100, 1, 0, VERB_GC_PARAMS, 120, (intptr_t)stack);
  uintptr_t old_pf = kwel_percent_free;
  // If the overhead were already 1, there would be no change to report and the expected text would
  // lack its first line.
  ASSERT_NE(old_pf, 1u);
  testing::internal::CaptureStderr();
  kwel_gc_set(r);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kwel_percent_free, 1u);
  EXPECT_EQ(kwel_percent_max, 120u);
  EXPECT_EQ(kwel_major_heap_increment, 8192u);
  // The request of 100 words ends as 4096 bytes here, a quarter of what the same request gives at
  // start-up.
  EXPECT_EQ(kwel_minor_heap_size, 4096u);
  EXPECT_EQ(err,
            "New space overhead: 1%\nNew max overhead: 120%\nNew heap increment size: 8k bytes\n"
            "New minor heap size: 4k bytes\n");
  kwel_gc_set(control(GC_TEST_MINOR_DEFAULT, 61440, (intptr_t)old_pf, 0, 500, (intptr_t)stack));
  EXPECT_EQ(kwel_percent_free, old_pf);
  EXPECT_EQ(kwel_minor_heap_size, 4u * GC_TEST_MINOR_DEFAULT);
}

TEST_F(GcCtrl, StatWalkAccountsForEveryWord)
{
  gc_test_no_forced_gc guard; // a promotion between the walk and the free list's size skews it
  gc_test_full_major();
  value s = kwel_gc_stat(VALUE_UNIT);
  intptr_t heap = int_of_value(block_field(s, 5)), live = int_of_value(block_field(s, 7)),
           free_w = int_of_value(block_field(s, 9)), frags = int_of_value(block_field(s, 12));
  EXPECT_EQ(heap, (intptr_t)(kwel_stat_heap_size / 4));
  // Fragments are counted apart from live and free words, so the three together must cover the
  // heap.
  EXPECT_EQ(live + free_w + frags, heap);
  EXPECT_EQ(free_w, (intptr_t)kwel_fl_cur_size);
  EXPECT_EQ(int_of_value(block_field(s, 6)), (intptr_t)kwel_stat_heap_chunks);
  EXPECT_EQ(block_tag(block_field(s, 0)), (unsigned)TAG_DOUBLE);
  value q = kwel_gc_quick_stat(VALUE_UNIT);
  for (int i : {7, 8, 9, 10, 11, 12}) EXPECT_EQ(block_field(q, i), value_of_int(0)) << i;
}

TEST_F(GcCtrl, StatDuringSweepingCountsUnsweptDeadBlocksAsFree)
{
  gc_test_no_forced_gc guard; // the heap must stay in the sweep phase the test set up
  gc_test_full_major();
  for (int i = 0; i < 100; i++) {
    value d = kwel_alloc_shr(10, 0);
    for (int j = 0; j < 10; j++) block_field(d, j) = VALUE_UNIT;
  }
  kwel_empty_minor_heap();
  kwel_major_collection_slice(1);
  while (kwel_gc_phase == PHASE_MARK) kwel_major_collection_slice(1000);
  ASSERT_EQ(kwel_gc_phase, PHASE_SWEEP);
  value s = kwel_gc_stat(VALUE_UNIT);
  // Marking is over but the 100 unreachable blocks are not yet swept, so the free list lacks them
  // while the walk counts them: 100 blocks of 10 words plus a header are 1100 words.
  EXPECT_GE(int_of_value(block_field(s, 9)), (intptr_t)kwel_fl_cur_size + 100 * 11);
  kwel_finish_major_cycle();
}

TEST_F(GcCtrl, CountersIncludeTheCurrentMinorHeap)
{
  kwel_empty_minor_heap();
  value c = kwel_gc_counters(VALUE_UNIT);
  double minor0 = kwel_double_val(block_field(c, 0));
  // Each of the three doubles takes 3 words with its header and the record takes 4, so the first
  // call's own result adds 13 words and this block 10, 23 in all.
  kwel_alloc_small(9, 0);
  c = kwel_gc_counters(VALUE_UNIT);
  // The first record (3 + 3×3 words) and the 10 words allocated since.
  EXPECT_EQ(kwel_double_val(block_field(c, 0)) - minor0, 4.0 + 3 * 3 + 10);
}

TEST_F(GcCtrl, MessagesFollowTheVerbosityMask)
{
  uintptr_t saved = kwel_verb_gc;
  kwel_verb_gc = 0;
  testing::internal::CaptureStderr();
  kwel_gc_message(-1, "always %lu\n", 7);
  kwel_gc_message(VERB_GC_HEAP, "never %lu\n", 1);
  kwel_verb_gc = VERB_GC_MINOR | VERB_GC_HEAP;
  kwel_gc_message(VERB_GC_HEAP, "heap %luk\n", 12);
  kwel_gc_message(VERB_GC_TABLES, "tables\n", 0);
  // One shared bit is enough: MINOR is in the mask though TABLES is not. A level of -1 printed
  // even with an empty mask.
  kwel_gc_message(VERB_GC_TABLES | VERB_GC_MINOR, "either\n", 0);
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = saved;
  EXPECT_EQ(err, "always 7\nheap 12k\neither\n");
}

TEST_F(GcCtrl, ExplicitCollections)
{
  gc_test_no_forced_gc guard; // counts the collections
  uintptr_t minors = kwel_stat_minor_collections, majors = kwel_stat_major_collections;
  kwel_alloc_small(3, 0);
  kwel_verb_gc = VERB_GC_MAJOR;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kwel_gc_minor(VALUE_UNIT), VALUE_UNIT);
  EXPECT_EQ(kwel_gc_major(VALUE_UNIT), VALUE_UNIT);
  EXPECT_EQ(kwel_gc_full_major(VALUE_UNIT), VALUE_UNIT);
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = 0;
  EXPECT_NE(err.find("Major GC cycle requested\n"), std::string::npos);
  EXPECT_NE(err.find("Full major GC cycle requested\n"), std::string::npos);
  // Only kwel_gc_minor finds something in the minor heap; the two major calls after it add no
  // minor collection.
  EXPECT_EQ(kwel_stat_minor_collections, minors + 1);
  EXPECT_GE(kwel_stat_major_collections, majors + 3);
  value w = kwel_gc_major_slice(value_of_int(100));
  EXPECT_TRUE(is_long(w));
  // Allocation runs downward from the end, so equality means the slice left the minor heap empty.
  EXPECT_EQ(kwel_young_ptr, kwel_young_end);
}

} // namespace
