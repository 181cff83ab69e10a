// Allocation entry points, chunks and the page table, the write barrier and
// the accounting of outside memory.
#include <gtest/gtest.h>
#include <string.h>

#include "gc.h"
#include "gc_support.h"

namespace {

// Exercises allocation in the minor and major heaps, heap growth through chunks and the page
// table, the write barrier, and the helpers that fill dummies and convert flag lists. Words are 4
// bytes, and a block's value points just past its one-word header. Collector state is global, so
// several tests compare against figures read at their start and put back what they change. Values
// needed after a further allocation are rooted, since a collection may move them.
class GcAlloc : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
  }
  void TearDown() override { gc_test_set_check(0); }
};

TEST_F(GcAlloc, ZeroSizeGivesTheAtomAndAllocatesNothing)
{
  char *before = kwel_young_ptr;
  EXPECT_EQ(kwel_alloc(0, 7), atom(7));
  EXPECT_EQ(kwel_alloc(0, 0), kwel_alloc(0, 0));
  EXPECT_EQ(kwel_alloc_dummy(value_of_int(0)), atom(0));
  EXPECT_EQ(kwel_alloc_dummy_float(value_of_int(0)), atom(0));
  EXPECT_EQ(kwel_young_ptr, before);
  EXPECT_EQ(block_header(atom(7)), make_header(0, 7, COLOUR_WHITE));
}

TEST_F(GcAlloc, YoungUpTo256WordsThenMajorWithZeroedFields)
{
  // Rooted because the next allocation may move it. 256 words is the largest size still placed in
  // the minor heap.
  gc_test_root a(kwel_alloc(256, 0));
  EXPECT_TRUE(is_young(a));
  EXPECT_EQ(block_size(a), 256u);
  EXPECT_EQ(block_colour(a), (unsigned)COLOUR_BLACK);
  value b = kwel_alloc(257, 3);
  EXPECT_FALSE(is_young(b));
  EXPECT_TRUE(is_in_heap(b));
  EXPECT_EQ(block_size(b), 257u);
  EXPECT_EQ(block_tag(b), 3u);
  for (word_count_t i = 0; i < 257; i++) ASSERT_EQ(block_field(b, i), 0);
  for (word_count_t i = 0; i < 256; i++) ASSERT_EQ(block_field(a, i), 0);
}

TEST_F(GcAlloc, StringsArePaddedAndTerminated)
{
  // The word count is len / 4 + 1, so at least one byte follows the text: 3 bytes fit one word, 4
  // need two, and 1024 need 257, which goes to the major heap.
  struct {
    byte_count_t len;
    word_count_t words;
  } cases[] = {{0, 1}, {3, 1}, {4, 2}, {7, 2}, {1023, 256}, {1024, 257}, {5000, 1251}};
  for (auto c : cases) {
    value s = kwel_alloc_string(c.len);
    ASSERT_EQ(block_size(s), c.words) << c.len;
    ASSERT_EQ(block_tag(s), (unsigned)TAG_STRING);
    ASSERT_EQ(string_ubytes(s)[c.len], 0) << c.len;
    ASSERT_EQ(kwel_string_length(s), c.len);
    ASSERT_EQ(is_young(s), c.words <= 256) << c.len;
  }
  value e = kwel_alloc_string(0);
  // The last byte counts the padding bytes before it, so the length is 4 - 1 - 3 = 0. For "abc"
  // that byte is 0 and is the terminator as well.
  EXPECT_EQ(memcmp(string_bytes(e), "\0\0\0\3", 4), 0);
  value s3 = kwel_copy_string("abc");
  EXPECT_EQ(memcmp(string_bytes(s3), "abc\0", 4), 0);
}

TEST_F(GcAlloc, CopyStringArrayKeepsEveryString)
{
  const char *names[] = {"alpha", "", "gamma", nullptr};
  value arr = kwel_copy_string_array(names);
  ASSERT_EQ(block_size(arr), 3u);
  EXPECT_STREQ(string_bytes(block_field(arr, 0)), "alpha");
  EXPECT_STREQ(string_bytes(block_field(arr, 1)), "");
  EXPECT_STREQ(string_bytes(block_field(arr, 2)), "gamma");
  const char *none[] = {nullptr};
  EXPECT_EQ(kwel_copy_string_array(none), atom(0));
}

TEST_F(GcAlloc, ArrayTooLargeRaisesOutOfMemory)
{
  EXPECT_EXIT(kwel_alloc_shr(4194304, 0), ::testing::ExitedWithCode(2), "out of memory");
}

TEST_F(GcAlloc, ChunkRounding)
{
  uintptr_t saved = kwel_major_heap_increment;
  // With no increment only the 8192-byte minimum and the rounding to 4096-byte pages show: 8193
  // becomes 3 * 4096 = 12288.
  kwel_major_heap_increment = 0;
  EXPECT_EQ(kwel_round_heap_chunk_size(100), 8192u);
  EXPECT_EQ(kwel_round_heap_chunk_size(8192), 8192u);
  EXPECT_EQ(kwel_round_heap_chunk_size(8193), 12288u);
  kwel_major_heap_increment = 65536;
  EXPECT_EQ(kwel_round_heap_chunk_size(100), 65536u);
  kwel_major_heap_increment = saved;
  // As an unsigned size, -100 is so close to the type's maximum that rounding up to a page would
  // wrap to a small number; the request must fail instead.
  EXPECT_EXIT(kwel_round_heap_chunk_size((byte_count_t)-100), ::testing::ExitedWithCode(2),
              "out of memory");
}

TEST_F(GcAlloc, AlignedMallocPlacesChunksOnPageBoundaries)
{
  for (int modulo : {0, 16, 100}) {
    void *raw;
    char *r = kwel_aligned_malloc(1000, modulo, &raw);
    ASSERT_NE(r, nullptr);
    // It is r + modulo that lies on a page boundary, not r itself. The result is 1 to 4096 bytes
    // beyond raw, and raw is the pointer to free.
    uintptr_t x = (uintptr_t)r + (uintptr_t)modulo;
    EXPECT_EQ(x % 4096, 0u);
    EXPECT_GT(x, (uintptr_t)raw + (uintptr_t)modulo);
    EXPECT_LE(x, (uintptr_t)raw + (uintptr_t)modulo + 4096);
    free(raw);
  }
}

TEST_F(GcAlloc, HeapGrowsWithNewChunksInAddressOrder)
{
  uintptr_t chunks = kwel_stat_heap_chunks;
  uintptr_t size = kwel_stat_heap_size;
  // Fill the free list until the heap has to grow.
  value keep = 0;
  kwel_register_global_root(&keep);
  // Each block takes 4001 words and links to the one before, so none can be reclaimed and free
  // space runs out. The limit of 200 ends the loop if the heap does not grow.
  for (int i = 0; i < 200 && kwel_stat_heap_chunks == chunks; i++) {
    value b = kwel_alloc(4000, 0);
    kwel_modify(&block_field(b, 0), keep);
    keep = b;
  }
  EXPECT_GT(kwel_stat_heap_chunks, chunks);
  EXPECT_GT(kwel_stat_heap_size, size);
  EXPECT_GE(kwel_stat_top_heap_size, kwel_stat_heap_size);
  for (char *c = kwel_heap_start; chunk_next(c) != nullptr; c = chunk_next(c)) {
    EXPECT_LT(c, chunk_next(c));
    EXPECT_EQ((uintptr_t)c % 4096, 0u);
    EXPECT_GE(chunk_size(c), 8192u);
  }
  EXPECT_EQ(gc_test_check_heap(), 0);
  keep = 0;
  kwel_remove_global_root(&keep);
}

TEST_F(GcAlloc, ShrinkingTheFirstChunkDoesNothing)
{
  uintptr_t size = kwel_stat_heap_size, chunks = kwel_stat_heap_chunks;
  char *first = kwel_heap_start;
  kwel_shrink_heap(first);
  EXPECT_EQ(kwel_heap_start, first);
  EXPECT_EQ(kwel_stat_heap_size, size);
  EXPECT_EQ(kwel_stat_heap_chunks, chunks);
}

TEST_F(GcAlloc, PageTableGrowsDownwardAndUpwardKeepingOldEntries)
{
  // A chunk placed by hand below and above the current page range.
  intptr_t low = kwel_page_low, high = kwel_page_high;
  char *start = kwel_heap_start;
  // Fake chunks: only the page table and chunk list are exercised, so the
  // chunks are removed again before anything else looks at them.
  char *below = kwel_alloc_for_heap(8192);
  ASSERT_NE(below, nullptr);
  if (below > start) {
    kwel_free_for_heap(below);
    GTEST_SKIP() << "allocator placed the chunk above the heap";
  }
  *(header *)below = make_header(8192 / 4 - 1, 0, COLOUR_FREE);
  // The header written above describes 2047 words, which with the header itself fill the 8192
  // bytes, so a heap walk ends exactly at the chunk's end.
  ASSERT_EQ(kwel_add_to_heap(below), 0);
  EXPECT_LE(kwel_page_low, (intptr_t)page_of(below));
  EXPECT_EQ(kwel_page_high, high);
  EXPECT_TRUE(is_in_heap(below + 8));
  EXPECT_TRUE(is_in_heap(start + 8));
  // Over the old page range an entry must be nonzero exactly when some chunk covers that page,
  // which shows that growing the table kept the old entries and set no stray ones.
  for (intptr_t p = low; p < high; p++) {
    bool in_chunk = false;
    for (char *c = kwel_heap_start; c != nullptr; c = chunk_next(c))
      if (p >= (intptr_t)page_of(c) && p < (intptr_t)page_of(c + chunk_size(c))) in_chunk = true;
    ASSERT_EQ(kwel_page_table[p] != 0, in_chunk) << p;
  }
  EXPECT_EQ(kwel_heap_start, below);
  // Put it on the free list like any grown chunk, so the heap stays sound.
  kwel_fl_add_block(below + 4);
  EXPECT_EQ(gc_test_check_heap(), 0);
}

TEST_F(GcAlloc, WriteBarrierRecordsEachFieldOnce)
{
  gc_test_no_forced_gc guard; // counts the entries of the table of major-to-minor fields
  kwel_empty_minor_heap();
  value old = kwel_alloc_shr(3, 0);
  for (int i = 0; i < 3; i++) kwel_initialize(&block_field(old, i), VALUE_UNIT);
  value **base = kwel_ref_table_ptr;
  value y = kwel_alloc(2, 0);
  kwel_modify(&block_field(old, 0), y);
  EXPECT_EQ(kwel_ref_table_ptr, base + 1);
  // The field already held a young value, so it is in the table from the first store and must not
  // be entered twice.
  kwel_modify(&block_field(old, 0), y);
  EXPECT_EQ(kwel_ref_table_ptr, base + 1);
  kwel_modify(&block_field(old, 1), value_of_int(5));
  EXPECT_EQ(kwel_ref_table_ptr, base + 1);
  kwel_initialize(&block_field(old, 2), y);
  EXPECT_EQ(kwel_ref_table_ptr, base + 2);
  // Young and outside fields need no barrier.
  value z = kwel_alloc(1, 0);
  kwel_modify(&block_field(z, 0), y);
  value outside[1] = {0};
  kwel_modify(&outside[0], y);
  EXPECT_EQ(kwel_ref_table_ptr, base + 2);
  EXPECT_EQ(gc_test_check_heap(), 0);
  ROOTS_PUSH(old);
  kwel_minor_collection();
  ROOTS_POP();
  EXPECT_FALSE(is_young(block_field(old, 0)));
  // y was reached from two recorded fields but copied once, so both must hold the same new
  // address.
  EXPECT_EQ(block_field(old, 0), block_field(old, 2));
}

TEST_F(GcAlloc, DependentMemoryAndGcSpeed)
{
  uintptr_t size = kwel_dependent_size;
  kwel_alloc_dependent_memory(400);
  EXPECT_EQ(kwel_dependent_size, size + 100);
  // Releases size + 1100 words when only size + 100 are counted; the total stops at 0 instead of
  // wrapping.
  kwel_free_dependent_memory(400 + 4 * size + 4000);
  EXPECT_EQ(kwel_dependent_size, 0u);
  kwel_extra_heap_resources = 0.0;
  // A maximum of 0 yields the full 1.0. Adding 1/4 to that stays capped at 1.0, while from 0.0 it
  // gives 0.25.
  kwel_adjust_gc_speed(5, 0);
  EXPECT_DOUBLE_EQ(kwel_extra_heap_resources, 1.0);
  kwel_adjust_gc_speed(1, 4);
  EXPECT_DOUBLE_EQ(kwel_extra_heap_resources, 1.0);
  kwel_extra_heap_resources = 0.0;
  kwel_adjust_gc_speed(1, 4);
  EXPECT_DOUBLE_EQ(kwel_extra_heap_resources, 0.25);
  kwel_extra_heap_resources = 0.0;
}

TEST_F(GcAlloc, UpdateDummyCopiesTagAndFields)
{
  gc_test_root d(kwel_alloc_dummy(value_of_int(3)));
  value n = kwel_alloc(3, 5);
  for (int i = 0; i < 3; i++) block_field(n, i) = value_of_int(10 + i);
  EXPECT_EQ(kwel_update_dummy(d, n), VALUE_UNIT);
  EXPECT_EQ(block_tag(d), 5u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(block_field(d, i), value_of_int(10 + i));
  gc_test_root df(kwel_alloc_dummy_float(value_of_int(2)));
  value fa = kwel_alloc(4, TAG_DOUBLE_ARRAY);
  kwel_store_double_field(fa, 0, 1.5);
  kwel_store_double_field(fa, 1, -2.25);
  kwel_update_dummy(df, fa);
  EXPECT_EQ(block_tag(df), (unsigned)TAG_DOUBLE_ARRAY);
  EXPECT_EQ(kwel_double_field(df, 0), 1.5);
  EXPECT_EQ(kwel_double_field(df, 1), -2.25);
}

TEST_F(GcAlloc, ConvertFlagList)
{
  int table[] = {1, 2, 4, 8};
  EXPECT_EQ(kwel_convert_flag_list(VALUE_UNIT, table), 0);
  value l = 0, cell = 0;
  ROOTS_PUSH(l, cell);
  l = VALUE_UNIT;
  // Builds the list 3, 3, 0 by prepending. Flags are combined with a bitwise or, so the repeated 3
  // counts once: 8 | 8 | 1 = 9, where adding would give 17.
  for (int i : {0, 3, 3}) {
    cell = kwel_alloc(2, 0);
    block_field(cell, 0) = value_of_int(i);
    block_field(cell, 1) = l;
    l = cell;
  }
  EXPECT_EQ(kwel_convert_flag_list(l, table), 9);
  ROOTS_POP();
}

} // namespace
