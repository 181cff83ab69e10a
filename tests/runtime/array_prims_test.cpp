// Array primitives called directly: checked and unchecked access to ordinary
// and float arrays, the write barrier of stores, and array creation in the
// minor and major heaps.
#include <gtest/gtest.h>

#include <string>

#include "floats.h"
#include "raise_catch.h"

namespace {

// Fixture for the tests below: each one starts with raise_catch_init, which has to come before a
// test uses catching, and runs with the gc_test check switched on. TearDown switches the check off
// again, so the setting does not leak into other suites of the same program.
class Arrays : public ::testing::Test {
 protected:
  void SetUp() override
  {
    raise_catch_init();
    gc_test_set_check(1);
  }
  void TearDown() override { gc_test_set_check(0); }
};

value I(intptr_t n) { return value_of_int(n); }
value F(double d) { return kwel_copy_double(d); }
double D(value v) { return kwel_double_val(v); }

// Runs one accessor under catching and hands back what it raised. Cases 0 to 2 read and 3 to 5
// write; callers pick the numbers that suit the array, so ordinary arrays skip the float-only 1
// and 4, and float arrays skip the address-only 0 and 3. Another number would call nothing.
caught bound(value a, intptr_t i, int which)
{
  return catching([&] {
    switch (which) {
    case 0:
      kwel_array_get_addr(a, I(i));
      break;
    case 1:
      kwel_array_get_float(a, I(i));
      break;
    case 2:
      kwel_array_get(a, I(i));
      break;
    case 3:
      kwel_array_set_addr(a, I(i), I(0));
      break;
    case 4:
      kwel_array_set_float(a, I(i), F(0.0));
      break;
    case 5:
      kwel_array_set(a, I(i), F(0.0));
      break;
    }
  });
}

TEST_F(Arrays, OrdinaryGetSetAndBounds)
{
  value a = kwel_make_vect(I(4), I(7));
  ROOTS_PUSH(a);
  EXPECT_EQ(block_tag(a), (tag_t)0);
  EXPECT_EQ(kwel_array_get(a, I(3)), I(7));
  EXPECT_EQ(kwel_array_set(a, I(2), I(9)), VALUE_UNIT);
  EXPECT_EQ(kwel_array_get_addr(a, I(2)), I(9));
  kwel_array_set_addr(a, I(0), I(-1));
  kwel_array_unsafe_set(a, I(1), I(5));
  kwel_array_unsafe_set_addr(a, I(3), I(6));
  // All four slots started as 7 and each was overwritten through a different setter or index: -1
  // at 0, 5 at 1, 9 at 2, 6 at 3. A store that went astray leaves a 7 behind.
  intptr_t want[] = {-1, 5, 9, 6};
  for (int i = 0; i < 4; i++) EXPECT_EQ(kwel_array_unsafe_get(a, I(i)), I(want[i]));
  // With length 4, index 4 is the first one past the end. The two extreme integers would expose a
  // bounds comparison that overflows.
  for (int which : {0, 2, 3, 5})
    for (intptr_t i : {(intptr_t)-1, (intptr_t)4, KWEL_MAX_INT, KWEL_MIN_INT}) {
      caught c = bound(a, i, which);
      EXPECT_TRUE(c.raised) << which << " " << i;
      EXPECT_EQ(c.exn, "Invalid_argument");
      EXPECT_EQ(c.msg, "index out of bounds");
    }
  ROOTS_POP();
}

TEST_F(Arrays, FloatArrays)
{
  value init = F(1.5);
  value a = kwel_make_vect(I(3), init);
  ROOTS_PUSH(a);
  EXPECT_EQ(block_tag(a), (tag_t)TAG_DOUBLE_ARRAY);
  // A double takes two words here, so three elements give size 6: the block size of a float array
  // is not its length.
  EXPECT_EQ(block_size(a), (word_count_t)6);
  // The box is kept in a root because later reads create more boxes, and a collection may move
  // this one.
  gc_test_root e(kwel_array_get(a, I(1)));
  EXPECT_EQ(block_tag(e), (tag_t)TAG_DOUBLE);
  EXPECT_EQ(D(e), 1.5);
  EXPECT_NE(e, kwel_array_get(a, I(1))); // a fresh box each time
  kwel_array_set(a, I(0), F(-2.0));
  kwel_array_set_float(a, I(1), F(3.0));
  kwel_array_unsafe_set_float(a, I(2), F(4.0));
  EXPECT_EQ(D(kwel_array_get_float(a, I(0))), -2.0);
  EXPECT_EQ(D(kwel_array_unsafe_get_float(a, I(1))), 3.0);
  EXPECT_EQ(D(kwel_array_unsafe_get(a, I(2))), 4.0);
  kwel_array_unsafe_set(a, I(2), F(5.0));
  EXPECT_EQ(D(kwel_array_get(a, I(2))), 5.0);
  // Index 3 is the first past the end, yet still below the 6 words of the block. A check against
  // the word count would let it through; index 6 tests the word count itself.
  for (int which : {1, 2, 4, 5})
    for (intptr_t i : {(intptr_t)-1, (intptr_t)3, (intptr_t)6}) {
      caught c = bound(a, i, which);
      EXPECT_EQ(c.msg, "index out of bounds") << which << " " << i;
    }
  ROOTS_POP();
}

TEST_F(Arrays, MakeVectSizesAndHeaps)
{
  // Length zero gives the shared empty atom even with a float initial value, so an empty array
  // carries no float tag.
  EXPECT_EQ(kwel_make_vect(I(0), I(1)), atom(0));
  EXPECT_EQ(kwel_make_vect(I(0), F(1.0)), atom(0));

  value a = kwel_make_vect(I(255), I(3));
  EXPECT_TRUE(is_young(a));
  EXPECT_EQ(block_size(a), (word_count_t)255);
  a = kwel_make_vect(I(256), I(3));
  EXPECT_FALSE(is_young(a));
  EXPECT_TRUE(is_in_heap(a));
  EXPECT_EQ(block_field(a, 255), I(3));

  // Float arrays follow kwel_alloc: up to 256 words young.
  a = kwel_make_vect(I(128), F(0.5));
  // 128 doubles are exactly 256 words and stay young; 129 need 258 and do not.
  EXPECT_TRUE(is_young(a));
  a = kwel_make_vect(I(129), F(0.5));
  EXPECT_FALSE(is_young(a));
  EXPECT_EQ(kwel_double_field(a, 128), 0.5);

  // A young initial value is promoted first by a minor collection.
  value young = kwel_alloc_small(1, 0);
  block_field(young, 0) = I(42);
  uintptr_t before = gc_test_minor_count();
  a = kwel_make_vect(I(300), young);
  EXPECT_GT(gc_test_minor_count(), before);
  EXPECT_FALSE(is_young(block_field(a, 0)));
  // The first and last slots hold the same promoted block, not copies of it. The local named young
  // is not a root, so the contents are read through the array.
  EXPECT_EQ(block_field(a, 0), block_field(a, 299));
  EXPECT_EQ(block_field(block_field(a, 299), 0), I(42));

  // An old initial value is stored without a collection.
  value old = a;
  value b = kwel_make_vect(I(1000), old);
  EXPECT_EQ(block_field(b, 999), old);
  gc_test_check_heap_or_die();
}

// A small array allocated when the minor heap is full: the collection that
// makes room moves a young initial value, and the array must hold the moved
// block, not the old address.
TEST_F(Arrays, MakeVectInMinorHeapKeepsMovedYoungInit)
{
  // Rooting init lets the collection update this local, so the comparison with init below is
  // against the moved address.
  value init = 0;
  ROOTS_PUSH(init);
  for (int round = 0; round < 4; round++) {
    init = kwel_alloc_small(1, 0);
    block_field(init, 0) = I(7 + round);
    // Fill the minor heap, so the array cannot fit.
    gc_test_fill_minor_heap();
    // Read after the fill, so that only a collection made by kwel_make_vect can raise the count.
    uintptr_t before = gc_test_minor_count();
    value a = kwel_make_vect(I(10), init);
    ASSERT_GT(gc_test_minor_count(), before) << "the allocation collected";
    for (int i = 0; i < 10; i++) ASSERT_EQ(block_field(a, i), init) << i;
    EXPECT_EQ(block_field(block_field(a, 9), 0), I(7 + round));
  }
  ROOTS_POP();
}

// The limit counts words, not elements: 2097152 doubles need 4194304 words, the same as the first
// ordinary case. Negative lengths must end in the same exception.
TEST_F(Arrays, MakeVectRejectsHugeSizes)
{
  struct {
    intptr_t n;
    bool flt;
  } cases[] = {
      {4194304, false}, {-1, false}, {KWEL_MIN_INT, false}, {2097152, true}, {-1, true},
  };
  for (auto &c : cases) {
    value init = c.flt ? F(1.0) : I(0);
    caught k = catching([&] { kwel_make_vect(I(c.n), init); });
    EXPECT_TRUE(k.raised) << c.n;
    EXPECT_EQ(k.exn, "Invalid_argument");
    EXPECT_EQ(k.msg, "Array.make") << c.n;
  }
}

// 400 fields put the array in the major heap, while each box starts young and is reachable only
// through it. Both setters, used on odd and even slots, must therefore record the store for the
// minor collection.
TEST_F(Arrays, StoresInOldArraysKeepYoungValuesAlive)
{
  value a = kwel_make_vect(I(400), I(0));
  ROOTS_PUSH(a);
  for (int round = 0; round < 3; round++) {
    for (intptr_t i = 0; i < 400; i++) {
      value box = kwel_alloc_small(1, 0);
      // Adding the round makes a lost store visible: slot 5 must hold 5, then 6, then 7.
      block_field(box, 0) = I(i + round);
      if (i % 2)
        kwel_array_set(a, I(i), box);
      else
        kwel_array_unsafe_set_addr(a, I(i), box);
    }
    kwel_minor_collection();
    for (intptr_t i = 0; i < 400; i++) ASSERT_EQ(block_field(block_field(a, i), 0), I(i + round));
  }
  ROOTS_POP();
}

TEST_F(Arrays, MakeArray)
{
  value a = kwel_alloc_small(2, 0);
  block_field(a, 0) = I(1);
  block_field(a, 1) = I(2);
  EXPECT_EQ(kwel_make_array(a), a);
  EXPECT_EQ(kwel_make_array(atom(0)), atom(0));

  value f0 = 0, f1 = 0;
  // All three are rooted before the first float is made, since each later allocation may move the
  // earlier blocks. The block a is allocated last and filled at once, with no allocation in
  // between.
  ROOTS_PUSH(a, f0, f1);
  f0 = F(1.25);
  f1 = F(-8.0);
  a = kwel_alloc_small(2, 0);
  block_field(a, 0) = f0;
  block_field(a, 1) = f1;
  value r = kwel_make_array(a);
  EXPECT_EQ(block_tag(r), (tag_t)TAG_DOUBLE_ARRAY);
  EXPECT_EQ(block_size(r), (word_count_t)4);
  EXPECT_EQ(kwel_double_field(r, 0), 1.25);
  EXPECT_EQ(kwel_double_field(r, 1), -8.0);

  // A larger one goes to the major heap; the argument survives the
  // allocation as a root.
  a = kwel_make_vect(I(200), I(0));
  // The array was created from an integer, so it is an ordinary one holding boxed floats, the form
  // kwel_make_array has to unpack. The 200 doubles then need 400 words, too many for a young
  // block.
  for (intptr_t i = 0; i < 200; i++) kwel_array_set(a, I(i), F((double)i));
  r = kwel_make_array(a);
  EXPECT_FALSE(is_young(r));
  for (int i = 0; i < 200; i++) ASSERT_EQ(kwel_double_field(r, i), (double)i);
  ROOTS_POP();
}

TEST_F(Arrays, WorksUnderCollectionStress)
{
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  value keep = kwel_make_vect(I(50), I(0));
  ROOTS_PUSH(keep);
  // The 50 slots are each replaced 40 times, so old float arrays keep turning into garbage. Round
  // 137, for example, stores in slot 37 and must read back 137.5.
  for (int i = 0; i < 2000; i++) {
    value fa = kwel_make_vect(I(10), F(i + 0.5));
    kwel_array_set(keep, I(i % 50), fa);
    value e = kwel_array_get(block_field(keep, i % 50), I(9));
    ASSERT_EQ(D(e), i + 0.5);
  }
  ROOTS_POP();
  // The heap size outlives the test, so the default is put back for whatever runs next.
  gc_test_init(GC_TEST_MINOR_DEFAULT);
}

} // namespace
