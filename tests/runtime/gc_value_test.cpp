// The value representation: tagged integers, headers, strings, float
// arrays, atoms and infix pointers.
#include <gtest/gtest.h>

#include "gc.h"
#include "gc_support.h"

namespace {

// Checks how a value word tells integers from pointers and how a block's size, tag and colour are
// read back, on a 32-bit layout. The first two tests use plain words and need no heap. The fixture
// sets one up through gc_test_init before each of the others, which allocate blocks and then
// inspect them through the same accessors.
TEST(GcValue, TaggedIntegersRoundTrip)
{
  EXPECT_EQ((uintptr_t)value_of_int(-1), 0xFFFFFFFFu);
  EXPECT_EQ(int_of_value(value_of_int(-1)), -1);
  for (intptr_t n : {(intptr_t)0, (intptr_t)1, (intptr_t)-2, KWEL_MAX_INT, KWEL_MIN_INT}) {
    EXPECT_EQ(int_of_value(value_of_int(n)), n);
    EXPECT_TRUE(is_long(value_of_int(n)));
  }
  EXPECT_EQ(VALUE_UNIT, value_of_int(0));
  EXPECT_EQ(VALUE_TRUE, value_of_int(1));
  EXPECT_TRUE(is_block((value)&kwel_atom_table[1]));
}

TEST(GcValue, HeaderFields)
{
  // 4194303 is 2^22 - 1, the largest size that fits above 8 tag bits and 2 colour bits; below,
  // size 2 with tag 0 in white is 2 << 10 = 2048.
  header h = make_header(4194303, 249, COLOUR_BLACK);
  EXPECT_EQ(header_size(h), 4194303u);
  EXPECT_EQ(header_tag(h), 249u);
  EXPECT_EQ(header_colour(h), (unsigned)COLOUR_BLACK);
  EXPECT_EQ(make_header(2, 0, COLOUR_WHITE), 2048u);
  EXPECT_EQ(header_with_colour(h, COLOUR_GRAY), make_header(4194303, 249, COLOUR_GRAY));
  value block[3] = {(value)make_header(2, 7, COLOUR_WHITE), 11, 13};
  // A value points just past its header, so field 1 is block[2], which holds 13.
  value v = (value)&block[1];
  EXPECT_EQ(block_tag_byte(v), 7);
  block_tag_byte(v) = 9;
  EXPECT_EQ(block_tag(v), 9u);
  EXPECT_EQ(block_size(v), 2u);
  EXPECT_EQ(block_field(v, 1), 13);
}

class GcValueHeap : public ::testing::Test {
 protected:
  void SetUp() override { gc_test_init(GC_TEST_MINOR_DEFAULT); }
};

TEST_F(GcValueHeap, AtomsAreTheirTableEntries)
{
  for (tag_t t : {0u, 1u, 246u, 255u}) {
    EXPECT_EQ(block_header(atom(t)), make_header(0, t, COLOUR_WHITE));
    EXPECT_EQ(block_tag(atom(t)), t);
    EXPECT_FALSE(is_in_heap(atom(t)));
    EXPECT_FALSE(is_young(atom(t)));
  }
  EXPECT_EQ(kwel_alloc(0, 0), atom(0));
  EXPECT_EQ(kwel_alloc(0, 0), kwel_alloc(0, 0));
}

TEST_F(GcValueHeap, StringLayout)
{
  value s0 = kwel_alloc_string(0);
  EXPECT_EQ(block_size(s0), 1u);
  const unsigned char empty[4] = {0, 0, 0, 3};
  EXPECT_EQ(memcmp(string_ubytes(s0), empty, 4), 0);
  // Rooted because s3 is read again after the next allocation, which may move it.
  gc_test_root s3(kwel_alloc_string(3));
  EXPECT_EQ(block_size(s3), 1u);
  EXPECT_EQ(string_ubytes(s3)[3], 0);
  value s4 = kwel_alloc_string(4);
  EXPECT_EQ(block_size(s4), 2u);
  // The last byte gives the length: 2 words are 8 bytes, and 8 - 1 - 3 = 4.
  EXPECT_EQ(string_ubytes(s4)[7], 3);
  EXPECT_EQ(kwel_string_length(s4), 4u);
  EXPECT_EQ(kwel_string_len_inline(s3), 3u);
}

TEST_F(GcValueHeap, FloatArraysAndDoubles)
{
  value fa = kwel_alloc(3 * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
  EXPECT_EQ(block_size(fa), 6u);
  EXPECT_EQ(block_tag(fa), (unsigned)TAG_DOUBLE_ARRAY);
  EXPECT_EQ(double_array_length(fa), 3u);
  for (int i = 0; i < 3; i++) kwel_store_double_field(fa, (word_count_t)i, i * 0.25);
  EXPECT_EQ(kwel_double_field(fa, 2), 0.5);
  value d = kwel_alloc_small(DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(d, -3.75);
  EXPECT_EQ(kwel_double_val(d), -3.75);
}

TEST_F(GcValueHeap, InfixPointerFindsItsClosure)
{
  value c = kwel_alloc_small(4, TAG_CLOSURE);
  block_field(c, 0) = (value) "code";
  block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
  block_field(c, 2) = (value) "code";
  block_field(c, 3) = VALUE_UNIT;
  // Two 4-byte fields in, so the infix header in field 1 lies right before it; its size 2 is the
  // distance in words back to c.
  value inf = c + 8;
  EXPECT_EQ(block_size(inf), 2u);
  EXPECT_EQ(block_tag(inf), (unsigned)TAG_INFIX);
  EXPECT_EQ(inf - (value)infix_offset_of_hd(block_header(inf)), c);
}

} // namespace
