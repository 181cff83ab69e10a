// The heap consistency check: a sound heap passes, and each check fires
// when its invariant is broken on purpose (and the heap is then repaired).
#include <gtest/gtest.h>

#include "gc.h"
#include "gc_support.h"

namespace {

// Breaks one heap invariant at a time and expects the matching counter of the heap check to be
// nonzero. SetUp completes a major collection, roots a four-field block in keep and requires a
// sound heap, so a later report comes from the damage the test did. fires() runs the check with
// stderr captured and returns the count for one kind of problem. TearDown runs the check again, so
// a test must undo its damage before it ends.
class GcCheck : public ::testing::Test {
 protected:
  value keep = 0;
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_full_major();
    kwel_register_global_root(&keep);
    keep = kwel_alloc_shr(4, 0);
    for (int i = 0; i < 4; i++) kwel_initialize(&block_field(keep, i), value_of_int(i));
    ASSERT_EQ(kwel_heap_check(), 0);
  }
  void TearDown() override
  {
    EXPECT_EQ(kwel_heap_check(), 0) << "the test did not repair the heap";
    kwel_remove_global_root(&keep);
  }
  // Runs the check quietly; returns the count of one kind of problem.
  static uintptr_t fires(int kind)
  {
    testing::internal::CaptureStderr();
    kwel_heap_check();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("heap check: "), std::string::npos);
    return kwel_heap_check_counts[kind];
  }
};

TEST_F(GcCheck, SoundHeapPasses)
{
  value y = kwel_alloc(3, 0);
  kwel_modify(&block_field(keep, 1), y);
  EXPECT_EQ(kwel_heap_check(), 0);
  kwel_minor_collection();
  EXPECT_EQ(kwel_heap_check(), 0);
}

TEST_F(GcCheck, HeaderOverrunningItsChunk)
{
  header saved = block_header(keep);
  // A block this long would reach past the end of its chunk.
  block_header(keep) = make_header(MAX_BLOCK_WORDS, 0, COLOUR_WHITE);
  EXPECT_GT(fires(HEAP_CHECK_HEADER), 0u);
  block_header(keep) = saved;
}

TEST_F(GcCheck, ColourNotAllowedWhileIdle)
{
  // Gray and black have their place while a cycle runs, so the two recolourings below are errors
  // only in the idle phase.
  ASSERT_EQ(kwel_gc_phase, PHASE_IDLE);
  header saved = block_header(keep);
  block_header(keep) = header_with_colour(saved, COLOUR_GRAY);
  EXPECT_GT(fires(HEAP_CHECK_COLOUR), 0u);
  block_header(keep) = header_with_colour(saved, COLOUR_BLACK);
  EXPECT_GT(fires(HEAP_CHECK_COLOUR), 0u);
  block_header(keep) = saved;
}

TEST_F(GcCheck, YoungBlockThatIsNotBlack)
{
  value y = kwel_alloc_small(2, 0);
  block_field(y, 0) = block_field(y, 1) = VALUE_UNIT;
  block_header(y) = header_with_colour(block_header(y), COLOUR_WHITE);
  EXPECT_GT(fires(HEAP_CHECK_COLOUR), 0u);
  block_header(y) = header_with_colour(block_header(y), COLOUR_BLACK);
}

TEST_F(GcCheck, FreeListAccounting)
{
  kwel_fl_cur_size += 1;
  EXPECT_GT(fires(HEAP_CHECK_FREE_LIST), 0u);
  kwel_fl_cur_size -= 1;
}

TEST_F(GcCheck, FreeColouredBlockOffTheList)
{
  value dead = kwel_alloc_shr(3, 0);
  block_header(dead) = make_header(3, 0, COLOUR_FREE);
  EXPECT_GT(fires(HEAP_CHECK_FREE_LIST), 0u);
  // The block is ordinary heap memory again, so its fields need valid values before TearDown runs
  // the check.
  block_header(dead) = make_header(3, 0, COLOUR_WHITE);
  for (int i = 0; i < 3; i++) block_field(dead, i) = VALUE_UNIT;
}

TEST_F(GcCheck, FreeListOutOfOrder)
{
  // Two free blocks: split one by keeping a block carved from its middle.
  value hole = kwel_alloc_shr(2, 0), kept = kwel_alloc_shr(2, 0);
  block_field(hole, 0) = block_field(hole, 1) = VALUE_UNIT;
  block_field(kept, 0) = block_field(kept, 1) = VALUE_UNIT;
  kwel_modify(&block_field(keep, 3), kept);
  // keep refers to kept but nothing refers to hole, so the sweep frees hole and leaves kept as a
  // live gap between two free blocks.
  kwel_finish_major_cycle(); // hole and the rest of the list are swept apart
  char *first = fl_next(kwel_fl_head());
  ASSERT_NE(first, nullptr);
  char *second = fl_next(first);
  ASSERT_NE(second, nullptr);
  char *third = fl_next(second);
  // Swaps the first two entries, giving head, second, first, third, while the list must run in
  // address order. third may be null, which just ends the list.
  fl_set_next(kwel_fl_head(), second);
  fl_set_next(second, first);
  fl_set_next(first, third);
  EXPECT_GT(fires(HEAP_CHECK_FREE_LIST), 0u);
  fl_set_next(kwel_fl_head(), first);
  fl_set_next(first, second);
  fl_set_next(second, third);
  kwel_modify(&block_field(keep, 3), VALUE_UNIT);
}

TEST_F(GcCheck, RefTableEntryOutsideTheMajorHeap)
{
  value outside = VALUE_UNIT;
  *kwel_ref_table_ptr++ = &outside;
  EXPECT_GT(fires(HEAP_CHECK_REF_TABLE), 0u);
  kwel_ref_table_ptr--;
}

TEST_F(GcCheck, FieldPointingInsideABlock)
{
  value other = kwel_alloc_shr(4, 0);
  for (int i = 0; i < 4; i++) kwel_initialize(&block_field(other, i), VALUE_UNIT);
  // Two words past the start of other: an address in the heap, but not that of a block.
  block_field(keep, 2) = other + 8;
  EXPECT_GT(fires(HEAP_CHECK_POINTER), 0u);
  block_field(keep, 2) = other;
  EXPECT_EQ(kwel_heap_check(), 0);
  block_field(keep, 2) = VALUE_UNIT;
}

TEST_F(GcCheck, FieldPointingToAFreeBlock)
{
  char *free_bp = fl_next(kwel_fl_head());
  ASSERT_NE(free_bp, nullptr);
  block_field(keep, 3) = (value)free_bp;
  EXPECT_GT(fires(HEAP_CHECK_POINTER), 0u);
  block_field(keep, 3) = VALUE_UNIT;
}

TEST_F(GcCheck, RootPointingIntoTheMinorHeapBelowTheAllocationPointer)
{
  value y = kwel_alloc_small(2, 0);
  block_field(y, 0) = block_field(y, 1) = VALUE_UNIT;
  // Young blocks are allocated downward, so y is the lowest one and 64 bytes below it is minor
  // heap not yet handed out.
  value bad = y - 64;
  ROOTS_PUSH(bad);
  EXPECT_GT(fires(HEAP_CHECK_POINTER), 0u);
  ROOTS_POP();
}

TEST_F(GcCheck, OldToYoungPointerMissingFromTheRefTable)
{
  value y = kwel_alloc_small(2, 0);
  block_field(y, 0) = block_field(y, 1) = VALUE_UNIT;
  block_field(keep, 0) = y; // no write barrier
  EXPECT_GT(fires(HEAP_CHECK_OLD_TO_YOUNG), 0u);
  kwel_modify(&block_field(keep, 0), value_of_int(0));
  block_field(keep, 0) = y;
  kwel_modify(&block_field(keep, 0), y); // already young: not recorded either
  EXPECT_GT(fires(HEAP_CHECK_OLD_TO_YOUNG), 0u);
  // kwel_modify records the field only when its old value is not young, so a plain store of an
  // integer has to come first.
  block_field(keep, 0) = value_of_int(0);
  kwel_modify(&block_field(keep, 0), y);
  EXPECT_EQ(kwel_heap_check(), 0);
  kwel_modify(&block_field(keep, 0), value_of_int(0));
}

TEST_F(GcCheck, ColoursDuringMarkingAndSweeping)
{
  // Gray is allowed while marking, not below the sweep pointer.
  kwel_empty_minor_heap();
  kwel_major_collection_slice(1);
  ASSERT_EQ(kwel_gc_phase, PHASE_MARK);
  EXPECT_EQ(kwel_heap_check(), 0);
  while (kwel_gc_phase == PHASE_MARK) kwel_major_collection_slice(50);
  // One more slice moves the sweep pointer past the first block, which the test then recolours.
  kwel_major_collection_slice(50);
  ASSERT_EQ(kwel_gc_phase, PHASE_SWEEP);
  EXPECT_EQ(kwel_heap_check(), 0);
  char *hp = kwel_heap_start;
  ASSERT_LT(hp, kwel_gc_sweep_hp);
  header saved = *(header *)hp;
  *(header *)hp = header_with_colour(saved, COLOUR_BLACK);
  // Sweeping takes the black mark off live blocks, so a black block below the sweep pointer is an
  // error.
  EXPECT_GT(fires(HEAP_CHECK_COLOUR), 0u);
  *(header *)hp = saved;
  kwel_finish_major_cycle();
}

} // namespace
