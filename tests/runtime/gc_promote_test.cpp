// Promotion of a million-cell young list: the copy needs no native
// recursion (kept in its own process because it leaves a large heap).
#include <gtest/gtest.h>

#include "gc.h"
#include "gc_support.h"

namespace {

value cons(value hd, value tl)
{
  value c;
  ROOTS_PUSH(hd, tl);
  c = kwel_alloc_small(2, 0);
  block_field(c, 0) = hd;
  block_field(c, 1) = tl;
  ROOTS_POP();
  return c;
}

TEST(GcPromote, MillionCellYoungListIsPromotedWithoutRecursion)
{
  gc_test_init(GC_TEST_MINOR_DEFAULT);

  gc_test_no_forced_gc guard; // the list must stay young until the one promotion
  const intptr_t n = 1000000;
  // One minor heap big enough for the whole list: 3 words per cell.
  gc_test_init(4 * 1024 * 1024);
  value list = VALUE_UNIT;
  ROOTS_PUSH(list);
  uintptr_t minors = kwel_stat_minor_collections;
  for (intptr_t i = 0; i < n; i++) list = cons(value_of_int(i), list);
  ASSERT_EQ(kwel_stat_minor_collections, minors) << "the list must be young when promoted";
  ASSERT_TRUE(is_young(list));
  kwel_minor_collection();
  ASSERT_FALSE(is_young(list));
  intptr_t count = 0;
  for (value l = list; l != VALUE_UNIT; l = block_field(l, 1)) {
    ASSERT_FALSE(is_young(l));
    ASSERT_EQ(int_of_value(block_field(l, 0)), n - 1 - count);
    count++;
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(gc_test_check_heap(), 0);
  ROOTS_POP();
}

} // namespace
