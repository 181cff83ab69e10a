// The invariant checks of the checking builds (KWEL_ASSERT): each test
// breaks one invariant on purpose and expects the check to end the process
// with its file, line and condition. Built only where KWEL_DEBUG_CHECKS is
// defined (tests/runtime/CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "gc.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "roots.h"
#include "value.h"

namespace {

class InvariantDeathTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gc_test_init(GC_TEST_MINOR_DEFAULT);
  }
};

// Pushes a frame and returns without popping it: the chain is left
// pointing at the dead frame, which is the fault under test (the compiler
// rightly warns about it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
void push_without_pop(value &b) { ROOTS_PUSH(b); }
#pragma GCC diagnostic pop

void pop_over_a_forgotten_frame()
{
  value a = 0, b = 0;
  ROOTS_PUSH(a);
  push_without_pop(b);
  ROOTS_POP();
}

TEST_F(InvariantDeathTest, LocalRootsPopMustMatchItsPush)
{
  // A paired push and pop passes the check.
  value a = 0;
  local_roots_frame *before = kwel_local_roots;
  {
    ROOTS_PUSH(a);
    ROOTS_POP();
  }
  EXPECT_EQ(kwel_local_roots, before);
  EXPECT_DEATH(pop_over_a_forgotten_frame(),
               "invariant_checks_test.cpp:[0-9]+: assertion failed: "
               "kwel_local_roots == &kwel_roots_frame_");
}

TEST_F(InvariantDeathTest, BlockOnTheMarkStackMustBeGray)
{
  static value root = 0;
  EXPECT_DEATH(
      {
        kwel_finish_major_cycle();
        // A rooted pair whose second field is a block: popping the pair
        // pushes the child, so marking goes on after one small slice.
        value child = kwel_alloc_shr(1, 0);
        block_field(child, 0) = value_of_int(1);
        root = kwel_alloc_shr(2, 0);
        block_field(root, 0) = value_of_int(0);
        block_field(root, 1) = child;
        kwel_register_global_root(&root);
        value v = kwel_alloc_shr(1, 0);
        block_field(v, 0) = value_of_int(2);
        kwel_major_collection_slice(1);
        if (kwel_gc_phase != PHASE_MARK) return;
        kwel_darken(v, nullptr); // gray, on top of the mark stack
        block_header(v) = header_with_colour(block_header(v), COLOUR_WHITE);
        kwel_major_collection_slice(1);
      },
      "major_gc.cpp:[0-9]+: assertion failed: block_colour\\(v\\) == COLOUR_GRAY");
}

TEST_F(InvariantDeathTest, FreeListMustBeSortedByAddress)
{
  static value area[32];
  EXPECT_DEATH(
      {
        // Two free blocks of 4 words, linked in decreasing address order.
        char *low = (char *)&area[1];
        char *high = (char *)&area[11];
        area[0] = (value)make_header(4, 0, COLOUR_FREE);
        area[10] = (value)make_header(4, 0, COLOUR_FREE);
        kwel_fl_reset();
        fl_set_next(kwel_fl_head(), high);
        fl_set_next(high, low);
        fl_set_next(low, nullptr);
        kwel_fl_allocate(8); // fits neither: walks the whole list
      },
      "freelist.cpp:[0-9]+: assertion failed: prev == FL_HEAD \\|\\| prev < cur");
}

TEST_F(InvariantDeathTest, ReferenceTableHoldsOnlyMajorHeapFields)
{
  static value outside = 0;
  EXPECT_DEATH(
      {
        outside = kwel_alloc_small(1, 0);
        block_field(outside, 0) = value_of_int(3);
        *kwel_ref_table_ptr++ = &outside; // a field outside the major heap
        kwel_minor_collection();
      },
      "minor_gc.cpp:[0-9]+: assertion failed: is_in_heap\\(\\*r\\)");
}

// Runs code in the interpreter; the death tests below break a frame on
// purpose, so the code must load.
void run_code(const char *code)
{
  interp_test_init(GC_TEST_MINOR_DEFAULT);
  std::string err;
  interp_run_text(code, &err);
  if (!err.empty()) abort();
}

TEST_F(InvariantDeathTest, ReturnPopsAReturnFrame)
{
  // f pushes a word and drops one too few: RETURN would take the argument
  // for the return address.
  const char *bad =
      "LOAD_INT 7\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nHALT\n"
      "f: LOAD_INT 5\nPUSH\nRETURN 1\n";
  EXPECT_DEATH(run_code(bad), "interp.cpp:[0-9]+: assertion failed: is_block\\(sp\\[0\\]\\)");
  // The same function dropping both words returns normally.
  std::string err;
  interp_test_init(GC_TEST_MINOR_DEFAULT);
  EXPECT_EQ(interp_run_text("LOAD_INT 7\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nHALT\n"
                            "f: LOAD_INT 5\nPUSH\nRETURN 2\n",
                            &err),
            value_of_int(5));
  EXPECT_EQ(err, "");
}

TEST_F(InvariantDeathTest, RaiseFindsATrapFrame)
{
  // The trap frame's link to the previous one overwritten with an integer.
  const char *bad =
      "PUSH_HANDLER h\nLOAD_INT 1\nSTORE_STACK 1\nLOAD_INT 0\nTHROW\n"
      "h: HALT\n";
  EXPECT_DEATH(run_code(bad),
               "interp.cpp:[0-9]+: assertion failed: is_block\\(kwel_trapsp\\[0\\]\\)");
}

} // namespace
