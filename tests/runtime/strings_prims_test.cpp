// String primitives called directly: the padding rule, creation limits,
// checked access, comparisons, blit and fill, character classes, bit vectors.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "floats.h"
#include "raise_catch.h"

namespace {

class Strings : public ::testing::Test {
 protected:
  void SetUp() override { raise_catch_init(); }
};

value S(const char *s) { return kwel_copy_string(s); }
value I(intptr_t n) { return value_of_int(n); }
// The length is passed explicitly, so bytes after an embedded NUL are kept, which building from
// the pointer alone would drop.
std::string str(value v) { return std::string(string_bytes(v), kwel_string_length(v)); }

TEST_F(Strings, PaddingRuleAndLength)
{
  // The rows follow words = len / 4 + 1 and last = words * 4 - 1 - len. With len 7, two words give
  // 8 bytes and the final byte is 0; len 8 needs a third word, whose final byte is 3.
  struct {
    byte_count_t len;
    word_count_t words;
    unsigned last;
  } cases[] = {
      {0, 1, 3}, {1, 1, 2}, {3, 1, 0},      {4, 2, 3},
      {7, 2, 0}, {8, 3, 3}, {1023, 256, 0}, {1024, 257, 3},
  };
  for (auto &c : cases) {
    value s = kwel_create_string(I((intptr_t)c.len));
    EXPECT_EQ(block_tag(s), (tag_t)TAG_STRING);
    EXPECT_EQ(block_size(s), c.words) << c.len;
    EXPECT_EQ(string_ubytes(s)[c.words * 4 - 1], c.last) << c.len;
    EXPECT_EQ(kwel_string_length(s), c.len);
    EXPECT_EQ(kwel_ml_string_length(s), I((intptr_t)c.len));
  }
}

TEST_F(Strings, CreateLimits)
{
  // 16777212 is the first length refused: it would need one word more than the block that 16777211
  // fills below.
  for (intptr_t n : {(intptr_t)-1, (intptr_t)16777212, KWEL_MAX_INT, KWEL_MIN_INT}) {
    caught c = catching([&] { kwel_create_string(I(n)); });
    EXPECT_TRUE(c.raised) << n;
    EXPECT_EQ(c.exn, "Invalid_argument") << n;
    EXPECT_EQ(c.msg, "String.create") << n;
  }
  value s = 0;
  // 16777211 / 4 + 1 is 4194303 words, the largest block. The ASSERT that follows keeps s from
  // being read while it is still 0.
  caught c = catching([&] { s = kwel_create_string(I(16777211)); });
  ASSERT_FALSE(c.raised);
  EXPECT_EQ(kwel_string_length(s), (byte_count_t)16777211);
  EXPECT_EQ(block_size(s), MAX_BLOCK_WORDS);
}

TEST_F(Strings, GetSetAndBounds)
{
  gc_test_root s(S("abc\xff")); // the raises below allocate
  EXPECT_EQ(kwel_string_get(s, I(0)), I('a'));
  EXPECT_EQ(kwel_string_get(s, I(3)), I(255));
  EXPECT_EQ(kwel_string_set(s, I(1), I(0x17A)), VALUE_UNIT); // low 8 bits only
  EXPECT_EQ(str(s), "azc\xff");
  // Index 4 is the length itself. Indexes 4 and 5 fall in the padding of the two-word block, so
  // the check must use the string length and not the block size.
  for (intptr_t i : {(intptr_t)-1, (intptr_t)4, (intptr_t)5, KWEL_MAX_INT, KWEL_MIN_INT}) {
    caught g = catching([&] { kwel_string_get(s, I(i)); });
    caught p = catching([&] { kwel_string_set(s, I(i), I('x')); });
    EXPECT_EQ(g.msg, "index out of bounds") << i;
    EXPECT_EQ(p.msg, "index out of bounds") << i;
    EXPECT_EQ(g.exn, "Invalid_argument");
  }
  // A refused set must raise before it writes, so the contents are those left by the one valid
  // set.
  EXPECT_EQ(str(s), "azc\xff");
}

TEST_F(Strings, Comparisons)
{
  struct {
    const char *a, *b;
    int cmp;
  } cases[] = {
      {"ab", "abc", -1},  {"b", "abc", 1},    {"", "", 0},
      {"abc", "abc", 0},  {"abc", "abd", -1}, {"\xff", "a", 1}, // bytes compare unsigned
      {"abcd", "abc", 1}, {"", "a", -1},
  };
  for (auto &c : cases) {
    // Creating b can collect and move the first string, so a is held by a root.
    gc_test_root a(S(c.a));
    value b = S(c.b);
    EXPECT_EQ(kwel_string_compare(a, b), I(c.cmp)) << c.a << " " << c.b;
    EXPECT_EQ(kwel_string_equal(a, b), value_of_bool(c.cmp == 0));
    EXPECT_EQ(kwel_string_notequal(a, b), value_of_bool(c.cmp != 0));
    EXPECT_EQ(kwel_string_lessthan(a, b), value_of_bool(c.cmp < 0));
    EXPECT_EQ(kwel_string_lessequal(a, b), value_of_bool(c.cmp <= 0));
    EXPECT_EQ(kwel_string_greaterthan(a, b), value_of_bool(c.cmp > 0));
    EXPECT_EQ(kwel_string_greaterequal(a, b), value_of_bool(c.cmp >= 0));
  }
  value s = S("same");
  EXPECT_EQ(kwel_string_equal(s, s), VALUE_TRUE);
  EXPECT_EQ(kwel_string_compare(s, s), I(0));
  // Embedded NULs count as bytes.
  gc_test_root n1(kwel_alloc_string(2));
  value n2 = kwel_alloc_string(2);
  // The bytes are copied by count because S would stop at the first NUL.
  memcpy(string_bytes(n1), "a\0", 2);
  memcpy(string_bytes(n2), "a\1", 2);
  EXPECT_EQ(kwel_string_compare(n1, n2), I(-1));
  EXPECT_EQ(kwel_string_equal(n1, n2), VALUE_FALSE);
}

TEST_F(Strings, BlitOverlapsAndFill)
{
  value s = S("0123456789");
  // The destination overlaps the source from above: a plain ascending byte copy would reread bytes
  // already overwritten and give 0101010789.
  kwel_blit_string(s, I(0), s, I(2), I(5));
  EXPECT_EQ(str(s), "0101234789");
  // Here the destination lies below the source, so a descending copy would be the one to spoil it.
  kwel_blit_string(s, I(3), s, I(1), I(6));
  EXPECT_EQ(str(s), "0123478789");
  gc_test_root t(S("abcdef"));
  value xy = S("XY");
  kwel_blit_string(xy, I(0), t, I(4), I(2));
  EXPECT_EQ(str(t), "abcdXY");
  kwel_blit_string(xy, I(0), t, I(0), I(0));
  EXPECT_EQ(str(t), "abcdXY");
  kwel_fill_string(t, I(1), I(3), I(0x12E)); // '.' from the low 8 bits
  EXPECT_EQ(str(t), "a...XY");
  // An offset equal to the length is accepted when the count is 0.
  kwel_fill_string(t, I(6), I(0), I('z'));
  EXPECT_EQ(str(t), "a...XY");
  EXPECT_EQ(kwel_string_length(t), 6u); // padding untouched
}

TEST_F(Strings, PrintableAndBitvect)
{
  struct {
    intptr_t c;
    bool want;
  } cases[] = {
      {'a', true}, {' ', true},  {'~', true}, {'\n', false},
      {0, false},  {127, false}, {-1, false}, {1000, false},
  };
  for (auto &c : cases) EXPECT_EQ(kwel_is_printable(I(c.c)), value_of_bool(c.want)) << c.c;

  // Bit n is bit n % 8 of byte n / 8, and the result is the masked value, not 0 or 1: bit 2 of
  // 0x05 gives 4, bit 15 gives 128.
  value v = S("\x05\x80");
  struct {
    intptr_t bit, want;
  } bits[] = {{0, 1}, {1, 0}, {2, 4}, {3, 0}, {15, 128}, {8, 0}};
  for (auto &b : bits) EXPECT_EQ(kwel_bitvect_test(v, I(b.bit)), I(b.want)) << b.bit;
}

} // namespace
