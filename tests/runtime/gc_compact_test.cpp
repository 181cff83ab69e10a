// Compaction: blocks slide down and every pointer follows, infix pointers
// keep their offsets, weak arrays are updated, empty chunks are released,
// and the automatic decision follows the max-overhead setting.
#include <gtest/gtest.h>

#include <string>

#include "gc.h"
#include "gc_support.h"

namespace {

class GcCompact : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
    saved_max = kwel_percent_max;
  }
  void TearDown() override
  {
    kwel_percent_max = saved_max;
    gc_test_set_check(0);
  }
  uintptr_t saved_max = 0;
};

// Garbage that makes the heap grow by several chunks, then dies.
void make_garbage(int blocks)
{
  for (int i = 0; i < blocks; i++) {
    value v = kwel_alloc_shr(2000, TAG_STRING);
    block_field(v, 1999) = 0;
  }
}

TEST_F(GcCompact, LiveBlocksMoveDownAndPointersFollow)
{
  value list = VALUE_UNIT;
  ROOTS_PUSH(list);
  kwel_percent_max = 1000000; // no automatic compaction during the set-up
  make_garbage(100);
  for (int i = 0; i < 200; i++) {
    value c = kwel_alloc_shr(2, 0);
    kwel_initialize(&block_field(c, 0), value_of_int(i));
    kwel_initialize(&block_field(c, 1), list);
    list = c;
    make_garbage(1);
  }
  gc_test_full_major();
  uintptr_t chunks = kwel_stat_heap_chunks;
  ASSERT_GT(chunks, 2u);
  value before = list;
  kwel_gc_compaction(VALUE_UNIT);
  EXPECT_LT(kwel_stat_heap_chunks, chunks);
  EXPECT_NE(list, before);
  int i = 199;
  for (value l = list; l != VALUE_UNIT; l = block_field(l, 1)) {
    ASSERT_TRUE(is_in_heap(l));
    ASSERT_EQ(block_field(l, 0), value_of_int(i--));
  }
  EXPECT_EQ(i, -1);
  // Everything live is packed at the start of the first chunk.
  EXPECT_LT((char *)list, kwel_heap_start + chunk_size(kwel_heap_start));
  ROOTS_POP();
}

TEST_F(GcCompact, ClosureReachedOnlyThroughInfixPointersMovesAsOneBlock)
{
  static char code[32];
  value second = 0, third = 0, h = 0;
  ROOTS_PUSH(second, third, h);
  make_garbage(20);
  // Closure: code, infix(2), code, infix(4), code, environment.
  value c = kwel_alloc_shr(6, TAG_CLOSURE);
  kwel_initialize(&block_field(c, 0), (value)&code[0]);
  kwel_initialize(&block_field(c, 1), (value)make_header(2, TAG_INFIX, COLOUR_WHITE));
  kwel_initialize(&block_field(c, 2), (value)&code[8]);
  kwel_initialize(&block_field(c, 3), (value)make_header(4, TAG_INFIX, COLOUR_WHITE));
  kwel_initialize(&block_field(c, 4), (value)&code[16]);
  kwel_initialize(&block_field(c, 5), value_of_int(77));
  second = c + 2 * 4;
  third = c + 4 * 4;
  // A block holding both infix pointers twice, to build longer lists.
  value holder = kwel_alloc_shr(4, 0);
  kwel_initialize(&block_field(holder, 0), third);
  kwel_initialize(&block_field(holder, 1), second);
  kwel_initialize(&block_field(holder, 2), third);
  kwel_initialize(&block_field(holder, 3), second);
  h = holder;
  gc_test_full_major();
  kwel_gc_compaction(VALUE_UNIT);
  value nc = second - 8;
  EXPECT_NE(nc, c);
  EXPECT_EQ(third - 16, nc);
  EXPECT_EQ(block_tag(nc), (unsigned)TAG_CLOSURE);
  EXPECT_EQ(block_size(nc), 6u);
  EXPECT_EQ(block_header(second), make_header(2, TAG_INFIX, COLOUR_WHITE));
  EXPECT_EQ(block_header(third), make_header(4, TAG_INFIX, COLOUR_WHITE));
  EXPECT_EQ(block_field(nc, 0), (value)&code[0]);
  EXPECT_EQ(block_field(nc, 4), (value)&code[16]);
  EXPECT_EQ(block_field(nc, 5), value_of_int(77));
  for (int i : {1, 3}) EXPECT_EQ(block_field(h, i), second);
  for (int i : {0, 2}) EXPECT_EQ(block_field(h, i), third);
  ROOTS_POP();
}

TEST_F(GcCompact, WeakArraysFollowTheirBlocksAndKeepNone)
{
  value w = 0, target = 0;
  ROOTS_PUSH(w, target);
  make_garbage(20);
  w = kwel_weak_create(value_of_int(2));
  target = kwel_alloc_shr(1, 0);
  kwel_initialize(&block_field(target, 0), value_of_int(5));
  block_field(w, 1) = target;
  gc_test_full_major();
  kwel_gc_compaction(VALUE_UNIT);
  EXPECT_EQ(kwel_weak_list_head, w);
  EXPECT_EQ(block_field(w, 1), target);
  EXPECT_EQ(block_field(w, 2), kwel_weak_none);
  EXPECT_EQ(block_field(target, 0), value_of_int(5));
  ROOTS_POP();
}

// A closure reached through an infix pointer held in a weak array and
// another in a root moves once; both pointers keep their offsets.
TEST_F(GcCompact, InfixPointersInWeakArraysAndRootsFollowTheirClosure)
{
  static char code[32];
  value w = 0, f1 = 0;
  ROOTS_PUSH(w, f1);
  w = kwel_weak_create(value_of_int(1));
  make_garbage(20);
  value c = kwel_alloc_shr(6, TAG_CLOSURE);
  kwel_initialize(&block_field(c, 0), (value)&code[0]);
  kwel_initialize(&block_field(c, 1), (value)make_header(2, TAG_INFIX, COLOUR_WHITE));
  kwel_initialize(&block_field(c, 2), (value)&code[8]);
  kwel_initialize(&block_field(c, 3), (value)make_header(4, TAG_INFIX, COLOUR_WHITE));
  kwel_initialize(&block_field(c, 4), (value)&code[16]);
  kwel_initialize(&block_field(c, 5), value_of_int(77));
  f1 = c + 8;
  block_field(w, 1) = c + 16;
  gc_test_full_major();
  kwel_gc_compaction(VALUE_UNIT);
  value moved = f1 - 8;
  EXPECT_NE(moved, c);
  EXPECT_EQ(block_field(w, 1), moved + 16);
  EXPECT_EQ(block_header(moved), make_header(6, TAG_CLOSURE, COLOUR_WHITE));
  EXPECT_EQ(block_header(f1), make_header(2, TAG_INFIX, COLOUR_WHITE));
  EXPECT_EQ(block_header(moved + 16), make_header(4, TAG_INFIX, COLOUR_WHITE));
  EXPECT_EQ(block_field(moved, 4), (value)&code[16]);
  EXPECT_EQ(block_field(moved, 5), value_of_int(77));
  ROOTS_POP();
}

TEST_F(GcCompact, AutomaticDecisionFollowsMaxOverhead)
{
  gc_test_full_major();
  gc_test_full_major();
  gc_test_full_major(); // at least 5 cycles have completed
  kwel_percent_max = 1000000;
  make_garbage(100);
  uintptr_t n = kwel_stat_compactions;
  gc_test_full_major();
  ASSERT_GE(kwel_stat_heap_chunks, 2u);
  kwel_compact_heap_maybe();
  EXPECT_EQ(kwel_stat_compactions, n);
  kwel_percent_max = 0;
  kwel_verb_gc = VERB_GC_COMPACT | VERB_GC_COMPACT_DECIDE;
  testing::internal::CaptureStderr();
  kwel_compact_heap_maybe();
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = 0;
  EXPECT_EQ(kwel_stat_compactions, n + 1);
  EXPECT_NE(err.find("Automatic compaction triggered.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Compacting heap...\ndone.\n"), std::string::npos) << err;
}

TEST_F(GcCompact, SingleChunkHeapIsNeverCompactedAutomatically)
{
  EXPECT_EXIT(
      {
        // A fresh heap of one chunk in the child (the old one is abandoned).
        gc_test_set_check(0);
        uintptr_t n = kwel_stat_compactions;
        kwel_init_gc(4096, 61440, 61440, 80, 0);
        for (int i = 0; i < 8; i++) kwel_finish_major_cycle();
        kwel_compact_heap_maybe();
        _exit(kwel_stat_heap_chunks == 1 && kwel_stat_compactions == n ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GcCompact, EmptyChunksReleasedDownToTheOverheadTarget)
{
  kwel_percent_max = 1000000;
  make_garbage(300); // ~2.4 MB of garbage in several chunks
  gc_test_full_major();
  uintptr_t chunks = kwel_stat_heap_chunks;
  ASSERT_GT(chunks, 3u);
  kwel_gc_compaction(VALUE_UNIT);
  EXPECT_LT(kwel_stat_heap_chunks, chunks);
  // The free space left is about what the overhead asks for, not more than
  // one chunk beyond it.
  value s = kwel_gc_stat(VALUE_UNIT);
  intptr_t live = int_of_value(block_field(s, 7)), free_w = int_of_value(block_field(s, 9));
  intptr_t biggest_chunk = 0;
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    if ((intptr_t)chunk_size(ch) / 4 > biggest_chunk) biggest_chunk = (intptr_t)chunk_size(ch) / 4;
  EXPECT_LE(free_w, (intptr_t)kwel_percent_free * (live / 100 + 1) + biggest_chunk);
}

} // namespace
