// Minor collection: promotion without recursion, sharing, infix and forward
// blocks, the reference table's threshold and growth.
#include <gtest/gtest.h>

#include <string>

#include "gc.h"
#include "gc_support.h"

namespace {

// Builds small graphs of young blocks, runs a minor collection and checks what the roots and major
// fields point to afterwards. The fixture sets up the default minor heap and turns heap checking
// on before each test. Locals that must outlive a collection go through ROOTS_PUSH, because the
// collector moves their blocks and rewrites the registered variables; any other local holding a
// young block is stale after it. The reference table tests depend on exact entry counts, so
// nothing may collect between their stores.
class GcMinor : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
  }
  void TearDown() override
  {
    gc_test_set_check(0);
    // SmallestMinorHeapCollectsOften shrinks the minor heap, so the default size is restored here.
    gc_test_init(GC_TEST_MINOR_DEFAULT);
  }
};

value cons(value hd, value tl)
{
  value c;
  // The allocation below can collect and move hd and tl. The new block needs no root, since
  // nothing allocates between its creation and the return.
  ROOTS_PUSH(hd, tl);
  c = kwel_alloc_small(2, 0);
  block_field(c, 0) = hd;
  block_field(c, 1) = tl;
  ROOTS_POP();
  return c;
}

// The only field of each block is the link to the previous one, so promoting by recursion could
// nest up to 10000 calls deep.
TEST_F(GcMinor, LongChainOfSizeOneBlocksIsLooped)
{
  value chain = VALUE_UNIT;
  ROOTS_PUSH(chain);
  for (int i = 0; i < 10000; i++) {
    value b = kwel_alloc_small(1, 0);
    block_field(b, 0) = chain;
    chain = b;
  }
  kwel_minor_collection();
  int count = 0;
  for (value b = chain; b != VALUE_UNIT; b = block_field(b, 0)) count++;
  EXPECT_EQ(count, 10000);
  ROOTS_POP();
}

TEST_F(GcMinor, TwoMajorFieldsSharingAYoungBlockShareItsCopy)
{
  value a = 0, b = 0, y = 0;
  ROOTS_PUSH(a, b);
  a = kwel_alloc(300, 0);
  b = kwel_alloc(300, 0);
  // y is not rooted: after the collection its copy can be reached only through the two major
  // fields, which kwel_modify recorded.
  y = kwel_alloc(2, 0);
  block_field(y, 0) = value_of_int(42);
  kwel_modify(&block_field(a, 7), y);
  kwel_modify(&block_field(b, 9), y);
  kwel_minor_collection();
  EXPECT_FALSE(is_young(block_field(a, 7)));
  EXPECT_EQ(block_field(a, 7), block_field(b, 9));
  EXPECT_EQ(block_field(block_field(a, 7), 0), value_of_int(42));
  ROOTS_POP();
}

TEST_F(GcMinor, InfixPointerKeepsItsOffsetInTheCopy)
{
  static char code[16];
  value clos = 0, inf = 0;
  // Only the infix pointer is a root, so the collector has to find the enclosing closure from it.
  ROOTS_PUSH(inf);
  // Closure: code, infix header, code, one environment value.
  clos = kwel_alloc_small(4, TAG_CLOSURE);
  block_field(clos, 0) = (value)&code[0];
  // The size in an infix header is the distance in words from the closure's start: 2 words of 4
  // bytes put inf at clos + 8.
  block_field(clos, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
  block_field(clos, 2) = (value)&code[8];
  block_field(clos, 3) = value_of_int(7);
  inf = clos + 2 * (value)sizeof(value);
  EXPECT_EQ(block_tag(inf), (unsigned)TAG_INFIX);
  EXPECT_EQ(block_size(inf), 2u);
  EXPECT_EQ(inf - (value)infix_offset_of_hd(block_header(inf)), clos);
  kwel_minor_collection();
  EXPECT_FALSE(is_young(inf));
  value nc = inf - 8;
  EXPECT_EQ(block_tag(nc), (unsigned)TAG_CLOSURE);
  EXPECT_EQ(block_size(nc), 4u);
  EXPECT_EQ(block_field(nc, 0), (value)&code[0]);
  EXPECT_EQ(block_field(nc, 2), (value)&code[8]);
  EXPECT_EQ(block_field(nc, 3), value_of_int(7));
  ROOTS_POP();
}

// A forward block whose target is a double stays in place. For the tuple, the outside block and
// the integer, the root itself is replaced by the target.
TEST_F(GcMinor, ForwardBlocksAreKeptOrBypassedByTargetTag)
{
  static value outside_block[2] = {(value)make_header(1, 0, COLOUR_WHITE), value_of_int(1)};
  value to_double = 0, to_tuple = 0, to_outside = 0, to_int = 0;
  ROOTS_PUSH(to_double, to_tuple, to_outside, to_int);
  gc_test_no_forced_gc guard; // the blocks and their targets must be young at the one collection
  value d = kwel_alloc_small(2, TAG_DOUBLE);
  kwel_store_double_val(d, 2.5);
  to_double = kwel_alloc_small(1, TAG_FORWARD);
  block_field(to_double, 0) = d;
  value t = kwel_alloc_small(2, 0);
  block_field(t, 0) = value_of_int(1);
  block_field(t, 1) = value_of_int(2);
  to_tuple = kwel_alloc_small(1, TAG_FORWARD);
  block_field(to_tuple, 0) = t;
  to_outside = kwel_alloc_small(1, TAG_FORWARD);
  block_field(to_outside, 0) = (value)&outside_block[1];
  to_int = kwel_alloc_small(1, TAG_FORWARD);
  block_field(to_int, 0) = value_of_int(9);
  kwel_minor_collection();
  ASSERT_EQ(block_tag(to_double), (unsigned)TAG_FORWARD);
  EXPECT_FALSE(is_young(to_double));
  EXPECT_EQ(kwel_double_val(block_field(to_double, 0)), 2.5);
  EXPECT_EQ(block_tag(to_tuple), 0u);
  EXPECT_EQ(block_field(to_tuple, 1), value_of_int(2));
  EXPECT_EQ(to_outside, (value)&outside_block[1]);
  EXPECT_EQ(to_int, value_of_int(9));
  ROOTS_POP();
}

TEST_F(GcMinor, EmptyMinorHeapCollectsNothing)
{
  kwel_empty_minor_heap();
  uintptr_t minors = gc_test_minor_count();
  kwel_empty_minor_heap();
  // The second call finds nothing allocated and must not count as a collection.
  EXPECT_EQ(gc_test_minor_count(), minors);
  EXPECT_EQ(kwel_young_ptr, kwel_young_end);
}

TEST_F(GcMinor, RefTableSizes)
{
  EXPECT_EQ(kwel_ref_table_size, 4096u);
  EXPECT_EQ(kwel_ref_table_reserve, 256u);
  EXPECT_EQ(kwel_ref_table_threshold - kwel_ref_table_base, 4096);
  EXPECT_EQ(kwel_ref_table_end - kwel_ref_table_base, 4096 + 256);
}

TEST_F(GcMinor, RefTableThresholdThenGrowth)
{
  gc_test_set_check(0);
  gc_test_no_forced_gc guard; // counts the collections and the table's entries
  kwel_empty_minor_heap();
  value big = 0;
  ROOTS_PUSH(big);
  const word_count_t n = 5000;
  big = kwel_alloc(n, 0);
  kwel_empty_minor_heap();
  uintptr_t minors = kwel_stat_minor_collections;
  // Every store below uses this one young block, so after the collection all 5000 fields must hold
  // the same copy.
  value y = kwel_alloc_small(1, 0);
  block_field(y, 0) = value_of_int(3);
  kwel_verb_gc = VERB_GC_TABLES;
  testing::internal::CaptureStderr();
  // Each store puts a young pointer in a different major field and adds one entry; 4095 entries
  // stop one short of the threshold.
  for (word_count_t i = 0; i < 4095; i++) kwel_modify(&block_field(big, i), y);
  EXPECT_EQ(kwel_ref_table_limit, kwel_ref_table_threshold);
  kwel_modify(&block_field(big, 4095), y);
  // The threshold is crossed: the reserve opens, a collection is requested.
  EXPECT_EQ(kwel_ref_table_limit, kwel_ref_table_end);
  EXPECT_TRUE(kwel_force_major_slice);
  // These 256 stores use up the reserve, bringing the table to 4352 entries.
  for (word_count_t i = 4096; i < 4096 + 256; i++) kwel_modify(&block_field(big, i), y);
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = 0;
  // (8192 + 256) entries of 4 bytes are 33792 bytes, printed in whole kilobytes.
  EXPECT_EQ(err, "ref_table threshold crossed\nGrowing ref_table to 33k bytes\n");
  // The reserve filled before any collection: the table doubles.
  EXPECT_EQ(kwel_ref_table_size, 8192u);
  EXPECT_EQ(kwel_ref_table_ptr - kwel_ref_table_base, 4096 + 256);
  // After growth the limit stays at the end, not at the new threshold, until a collection empties
  // the table.
  EXPECT_EQ(kwel_ref_table_limit, kwel_ref_table_end);
  for (word_count_t i = 4096 + 256; i < n; i++) kwel_modify(&block_field(big, i), y);
  // Crossing the threshold only requests a collection; the stores themselves never run one.
  EXPECT_EQ(kwel_stat_minor_collections, minors);
  EXPECT_EQ(gc_test_check_heap(), 0);
  kwel_minor_collection();
  value c = block_field(big, 0);
  EXPECT_FALSE(is_young(c));
  for (word_count_t i = 0; i < n; i++) ASSERT_EQ(block_field(big, i), c);
  EXPECT_EQ(kwel_ref_table_ptr, kwel_ref_table_base);
  EXPECT_EQ(kwel_ref_table_limit, kwel_ref_table_threshold);
  ROOTS_POP();
}

TEST_F(GcMinor, SmallestMinorHeapCollectsOften)
{
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  EXPECT_EQ(kwel_minor_heap_size, 4096u);
  uintptr_t minors = gc_test_minor_count();
  value list = VALUE_UNIT;
  ROOTS_PUSH(list);
  for (int i = 0; i < 5000; i++) list = cons(value_of_int(i), list);
  // A cons takes 3 words with its header and the heap holds 4096 / 4 = 1024 words, so 15000 / 1024
  // gives at least 14 collections.
  EXPECT_GE(gc_test_minor_count() - minors, 5000u * 3 / 1024);
  // The newest element is at the head, so values run from 4999 down to 0 and i ends at -1.
  int i = 4999;
  for (value l = list; l != VALUE_UNIT; l = block_field(l, 1))
    ASSERT_EQ(block_field(l, 0), value_of_int(i--));
  EXPECT_EQ(i, -1);
  ROOTS_POP();
}

// Promotion carves its copies from the end of the free block that the next
// major allocation would examine first, in the order they are copied (a
// list's head first), with the allocation colour of the phase; the free
// list's size and the major words count them. When that block becomes too
// small, copying goes on through the general allocation: the heap stays
// consistent and the block keeps its last word.
TEST_F(GcMinor, PromotionCarvesCopiesFromTheFirstCandidateBlock)
{
  gc_test_no_forced_gc guard; // the lists must stay young until each promotion
  value list = VALUE_UNIT, pad = 0;
  ROOTS_PUSH(list, pad);
  struct {
    const char *name;
    int phase; // the phase the collector is brought to first
    intptr_t cells;
    intptr_t room; // words left in the first candidate, 0: as it is
  } cases[] = {
      {"idle", PHASE_IDLE, 200, 0},
      {"marking", PHASE_MARK, 200, 0},
      {"sweeping", PHASE_SWEEP, 200, 0},
      {"room runs out", PHASE_IDLE, 40, 3 * 5 + 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    kwel_empty_minor_heap();
    kwel_finish_major_cycle();
    if (c.phase != PHASE_IDLE) kwel_major_collection_slice(1);
    while (c.phase == PHASE_SWEEP && kwel_gc_phase == PHASE_MARK) kwel_major_collection_slice(1000);
    ASSERT_EQ(kwel_gc_phase, c.phase);
    char *w = kwel_fl_first_candidate();
    ASSERT_NE(w, nullptr);
    word_count_t s = block_size((value)w);
    if (c.room != 0) {
      // A major block takes all but room words of the candidate.
      ASSERT_GT(s, (word_count_t)c.room + 2);
      pad = kwel_alloc_shr(s - c.room - 1, 0);
      for (word_count_t i = 0; i < s - c.room - 1; i++) block_field(pad, i) = VALUE_UNIT;
      ASSERT_EQ(kwel_fl_first_candidate(), w);
      s = block_size((value)w);
      ASSERT_EQ(s, (word_count_t)c.room);
    }
    ASSERT_GE(s, (word_count_t)(3 * 5 + 1));
    list = VALUE_UNIT;
    for (intptr_t i = 0; i < c.cells; i++) list = cons(value_of_int(i), list);
    ASSERT_TRUE(is_young(list));
    uintptr_t fl = kwel_fl_cur_size, aw = kwel_allocated_words;
    kwel_empty_minor_heap();
    intptr_t fit = c.room != 0 ? (c.room - 1) / 3 : c.cells;
    ASSERT_LE((word_count_t)(3 * fit), s - 1);
    value l = list;
    for (intptr_t k = 1; k <= c.cells; k++) {
      ASSERT_FALSE(is_young(l));
      ASSERT_EQ(block_field(l, 0), value_of_int(c.cells - k));
      if (k <= fit) {
        ASSERT_EQ(l, (value)(w + (s - 3 * k) * sizeof(value) + sizeof(header))) << k;
        EXPECT_EQ(header_colour_bits(block_header(l)), kwel_allocation_color(hp_of_value(l))) << k;
      }
      l = block_field(l, 1);
    }
    EXPECT_EQ(l, VALUE_UNIT);
    EXPECT_EQ(kwel_allocated_words, aw + 3 * c.cells);
    if (c.room == 0) {
      EXPECT_EQ(block_size((value)w), s - 3 * c.cells);
      EXPECT_EQ(kwel_fl_cur_size, fl - 3 * c.cells);
    } else {
      EXPECT_EQ(block_size((value)w), (word_count_t)1);
    }
    EXPECT_EQ(gc_test_check_heap(), 0);
  }
  ROOTS_POP();
}

} // namespace
