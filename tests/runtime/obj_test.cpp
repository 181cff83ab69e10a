// Object, tag and lazy primitives: tags of every kind of value, making,
// duplicating and truncating blocks, forwarding blocks, public method lookup
// and raw memory outside the heap.
#include <gtest/gtest.h>

#include "compare.h"
#include "compare_harness.h"
#include "obj.h"

using namespace harness;

namespace {

// Each TEST_P below runs once for each of the two minor heap sizes instantiated under this class,
// so its expectations must hold for both.
class ObjTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override
  {
    setup(GetParam());
    gc_test_set_check(1);
  }
  void TearDown() override { gc_test_set_check(0); }
};

INSTANTIATE_TEST_SUITE_P(MinorHeaps, ObjTest,
                         ::testing::Values(GC_TEST_MINOR_DEFAULT, GC_TEST_MINOR_SMALLEST));

// Entry 1 is used as a block address and not entry 0, so that the word before it, where a header
// would sit, still belongs to the array.
static value static_data[4];

TEST_P(ObjTest, TagsOfEveryKindOfValue)
{
  // Each builder leaves exactly one value on the harness stack, which the loop inspects with peek
  // and then pops. The lambdas capture nothing, so that they convert to plain function pointers.
  // Integers are expected to report 1000 and addresses outside the heap 1001, both above the
  // largest tag, 255.
  struct tag_case {
    const char *what;
    void (*build)();
    intptr_t tag;
    bool block;
  } cases[] = {
      {"integer 5", [] { push_int(5); }, 1000, false},
      {"integer -1", [] { push_int(-1); }, 1000, false},
      {"static data", [] { push((value)&static_data[1]); }, 1001, true},
      {"string", [] { push_str("s"); }, 252, true},
      {"float", [] { push_float(2.0); }, 253, true},
      {"atom 0", [] { push(atom(0)); }, 0, true},
      {"atom 200", [] { push(atom(200)); }, 200, true},
      {"tag 7 block",
       [] {
         push_int(0);
         make(7, 1);
       },
       7, true},
      {"major block",
       [] {
         push(kwel_alloc_shr(3, 9));
         // The fields are filled before anything else is allocated, so no collection can meet a
         // field without a value.
         for (int i = 0; i < 3; i++) block_field(peek(), i) = VALUE_UNIT;
       },
       9, true},
  };
  for (const tag_case &c : cases) {
    c.build();
    EXPECT_EQ(kwel_obj_tag(peek()), value_of_int(c.tag)) << c.what;
    EXPECT_EQ(kwel_obj_is_block(peek()), value_of_bool(c.block)) << c.what;
    pop();
  }
}

TEST_P(ObjTest, SetTagChangesOnlyTheTag)
{
  push_int(1);
  push_int(2);
  make(0, 2);
  // The header is saved first because the colour is not fixed in advance; it only has to be the
  // same after the call.
  header before = block_header(peek());
  EXPECT_EQ(kwel_obj_set_tag(peek(), value_of_int(246)), VALUE_UNIT);
  EXPECT_EQ(block_tag(peek()), (tag_t)246);
  EXPECT_EQ(block_size(peek()), 2u);
  EXPECT_EQ(block_colour(peek()), header_colour(before));
  EXPECT_EQ(block_field(peek(), 1), value_of_int(2));
  pop();
}

TEST_P(ObjTest, BlocksAreMadeWithZeroFields)
{
  // A block of size 0 is the shared atom of its tag, so the address itself can be compared.
  EXPECT_EQ(kwel_obj_block(value_of_int(0), value_of_int(0)), atom(0));
  EXPECT_EQ(kwel_obj_block(value_of_int(17), value_of_int(0)), atom(17));
  for (intptr_t n : {2, 256, 300}) {
    push(kwel_obj_block(value_of_int(3), value_of_int(n)));
    EXPECT_EQ(block_tag(peek()), 3u);
    ASSERT_EQ(block_size(peek()), (word_count_t)n);
    for (intptr_t i = 0; i < n; i++) EXPECT_EQ(block_field(peek(), i), value_of_int(0)) << i;
    // 256 words is the largest size expected in the minor heap: sizes 2 and 256 must be young,
    // while 300 must not be.
    EXPECT_EQ(is_young(peek()), n <= 256) << n;
    pop();
  }
  // The two values just outside the tag range 0 to 255.
  for (intptr_t t : {256, -1}) {
    outcome o = catching([&] { kwel_obj_block(value_of_int(t), value_of_int(1)); });
    EXPECT_EQ(o.exn, "Invalid_argument") << t;
    EXPECT_EQ(o.msg, "Obj.block") << t;
  }
  // Sizes no block can have fail as allocations do, without a crash.
  for (intptr_t n : {(intptr_t)-1, (intptr_t)MAX_BLOCK_WORDS + 1, KWEL_MIN_INT}) {
    // MAX_BLOCK_WORDS + 1 is the first size too large, and the other two are negative. The
    // exception expected here differs from the one for a bad tag.
    outcome o = catching([&] { kwel_obj_block(value_of_int(0), value_of_int(n)); });
    EXPECT_EQ(o.exn, "Out_of_memory") << n;
  }
}

TEST_P(ObjTest, DupCopiesEveryKindOfBlock)
{
  // Fields of a small block.
  push_str("inner");
  push_int(7);
  // The first value pushed becomes field 0, so the string is field 0 and the 7 is field 1.
  make(5, 2);
  // From here the copy is peek() and the original peek(1). Both are read again through the stack
  // after the call, since an allocation may run a collection that moves blocks.
  push(kwel_obj_dup(peek()));
  EXPECT_NE(peek(), peek(1));
  EXPECT_EQ(block_tag(peek()), 5u);
  EXPECT_EQ(block_field(peek(), 0), block_field(peek(1), 0)) << "fields shared, not copied";
  EXPECT_EQ(kwel_compare(peek(), peek(1)), value_of_int(0));
  pop();
  pop();

  // A string: every byte, padding included.
  push_str("abcdef");
  push(kwel_obj_dup(peek()));
  EXPECT_EQ(block_size(peek()), block_size(peek(1)));
  EXPECT_EQ(memcmp((void *)peek(), (void *)peek(1), block_bsize(peek())), 0);
  EXPECT_EQ(kwel_string_len_inline(peek()), 6u);
  pop();
  pop();

  // A 300-field block goes to the major heap, its young fields recorded.
  for (int i = 0; i < 300; i++) {
    // Fields 0, 50, 100, 150, 200 and 250 get strings and the rest get integers, so the collection
    // below has both references to update and integers to leave alone.
    if (i % 50 == 0)
      push_str("young");
    else
      push_int(i);
  }
  make(0, 300);
  push(kwel_obj_dup(peek()));
  // 300 words exceed the 256 that still fit the minor heap, so the copy must be old from the
  // start, even though the strings it refers to may be young.
  EXPECT_FALSE(is_young(peek()));
  EXPECT_TRUE(is_in_heap(peek()));
  ASSERT_EQ(block_size(peek()), 300u);
  gc_test_full_major(); // the heap check validates the copy's young fields
  for (int i = 0; i < 300; i++) {
    if (i % 50 == 0)
      EXPECT_EQ(std::string(string_bytes(block_field(peek(), i))), "young");
    else
      EXPECT_EQ(block_field(peek(), i), value_of_int(i));
  }
  pop();
  pop();

  // Size 0 and integers are returned as they are; integers cannot be truncated.
  outcome o = catching([] { kwel_obj_truncate(value_of_int(3), value_of_int(1)); });
  EXPECT_EQ(o.msg, "Obj.truncate");
  EXPECT_EQ(kwel_obj_dup(atom(4)), atom(4));
  EXPECT_EQ(kwel_obj_dup(value_of_int(9)), value_of_int(9));
}

TEST_P(ObjTest, TruncateLeavesADeadBlockBehind)
{
  // The argument n counts elements and kept counts words. They differ only for the float array,
  // where a double takes two words: truncating 8 words to n = 1 keeps 2.
  struct trunc_case {
    tag_t tag;
    word_count_t size; // words
    intptr_t n;        // argument
    word_count_t kept; // words
  } cases[] = {
      {0, 5, 2, 2},          {0, 5, 4, 4}, {0, 5, 5, 5}, {7, 3, 1, 1}, {TAG_DOUBLE_ARRAY, 8, 1, 2},
      {TAG_STRING, 4, 2, 2},
  };
  for (const trunc_case &c : cases) {
    value b = kwel_alloc(c.size, c.tag);
    // Integers are stored even under the string and float array tags, because the test reads the
    // words back one by one and not as characters or doubles.
    for (word_count_t i = 0; i < c.size; i++) block_field(b, i) = value_of_int(i);
    push(b);
    EXPECT_EQ(kwel_obj_truncate(peek(), value_of_int(c.n)), VALUE_UNIT);
    EXPECT_EQ(block_size(peek()), c.kept);
    EXPECT_EQ(block_tag(peek()), c.tag);
    for (word_count_t i = 0; i < c.kept; i++) EXPECT_EQ(block_field(peek(), i), value_of_int(i));
    // The first dropped word becomes the header of a dead block that covers the rest. With size 5
    // and n = 2, field 2 holds a header of size 5 - 2 - 1 = 2, covering fields 3 and 4. With n = 4
    // the header stands alone with size 0, and with n = 5 nothing is dropped, so there is no
    // header to check.
    if (c.kept < c.size) {
      header dead = (header)block_field(peek(), c.kept);
      EXPECT_EQ(header_size(dead), c.size - c.kept - 1);
      EXPECT_EQ(header_tag(dead), 1u);
      EXPECT_EQ(header_colour(dead), (unsigned)COLOUR_WHITE);
      // For tags above TAG_FORWARD the content of the dropped words is left unchecked.
      if (c.tag <= TAG_FORWARD) {
        for (word_count_t i = c.kept + 1; i < c.size; i++)
          EXPECT_EQ(block_field(peek(), i), value_of_int(0));
      }
    }
    pop();
  }
  // The heap stays consistent through collections with truncated blocks.
  gc_test_full_major();
}

TEST_P(ObjTest, TruncateRejectsSizesOutOfRange)
{
  push_int(1);
  push_int(2);
  push_int(3);
  push_int(4);
  push_int(5);
  make(0, 5);
  // The accepted range for this block is 1 to 5, so 0 and 6 are the nearest values refused. A
  // refused call must leave the size as it was.
  for (intptr_t n : {0, 6, -1, 1000}) {
    outcome o = catching([&] { kwel_obj_truncate(peek(), value_of_int(n)); });
    EXPECT_EQ(o.exn, "Invalid_argument") << n;
    EXPECT_EQ(o.msg, "Obj.truncate") << n;
    EXPECT_EQ(block_size(peek()), 5u);
  }
  pop();
  push_float_array({1.0, 2.0, 3.0, 4.0});
  // Four doubles occupy eight words, so 5 would pass a limit counted in words; it is refused
  // because the limit is the four elements.
  outcome o = catching([] { kwel_obj_truncate(peek(), value_of_int(5)); });
  EXPECT_EQ(o.msg, "Obj.truncate");
  EXPECT_EQ(kwel_obj_truncate(peek(), value_of_int(1)), VALUE_UNIT);
  EXPECT_EQ(block_size(peek()), 2u);
  EXPECT_EQ(kwel_double_field(peek(), 0), 1.0);
  pop();
}

TEST_P(ObjTest, TruncatedFieldsNoLongerKeepYoungBlocks)
{
  // An old block whose dropped field refers to a young one.
  push(kwel_alloc_shr(3, 0));
  // All fields get a first value through kwel_initialize, before kwel_modify replaces one of them.
  for (int i = 0; i < 3; i++) kwel_initialize(&block_field(peek(), i), VALUE_UNIT);
  push_str("young");
  // The string is on top of the stack, so the old block is peek(1). After the pop, its field 2 is
  // the only reference the test keeps to the string.
  kwel_modify(&block_field(peek(1), 2), peek());
  pop();
  // Keeping one word turns field 1 into the header of a dead block of size 3 - 1 - 1 = 1, whose
  // only word is field 2, the one that referred to the string. The full collection then has to
  // cope with that dropped field.
  kwel_obj_truncate(peek(), value_of_int(1));
  gc_test_full_major();
  EXPECT_EQ(block_size(peek()), 1u);
  pop();
}

TEST_P(ObjTest, ForwardingBlocks)
{
  push_str("target");
  push(kwel_lazy_make_forward(peek()));
  EXPECT_EQ(block_tag(peek()), (tag_t)TAG_FORWARD);
  EXPECT_EQ(block_size(peek()), 1u);
  EXPECT_TRUE(is_young(peek()));
  EXPECT_EQ(kwel_lazy_follow_forward(peek()), peek(1));
  // Comparison looks through the forwarding block, so it finds the block equal to its own target.
  EXPECT_EQ(kwel_compare(peek(), peek(1)), value_of_int(0));
  pop();
  EXPECT_EQ(kwel_lazy_follow_forward(peek()), peek()) << "not a forward";
  pop();
  EXPECT_EQ(kwel_lazy_follow_forward(value_of_int(3)), value_of_int(3));
  push(kwel_lazy_make_forward(value_of_int(8)));
  EXPECT_EQ(kwel_lazy_follow_forward(peek()), value_of_int(8));
  pop();
  // A block outside the heap is never followed, whatever its tag byte says.
  static value fake[2] = {(value)make_header(1, TAG_FORWARD, COLOUR_WHITE), value_of_int(1)};
  // fake[0] serves as the header and fake[1] as the only field, so following it would give the
  // integer 1 instead of the address passed in.
  EXPECT_EQ(kwel_lazy_follow_forward((value)&fake[1]), (value)&fake[1]);
}

// A method table for tags: field 0 the raw index of the last tag, then
// (closure, tag) pairs sorted by tag; the closures are the ints 100 + k.
void push_object_with_methods(std::initializer_list<intptr_t> tags)
{
  intptr_t n = (intptr_t)tags.size();
  push(value_of_int(0)); // placeholder for field 0
  push_int(0);           // field 1
  intptr_t k = 0;
  for (intptr_t t : tags) {
    push_int(100 + k++);
    push_int(t);
  }
  make(0, 2 + 2 * (int)n);
  // The index can only be stored once the block exists, and it is written raw, without
  // value_of_int. For two tags the table has 6 fields, closures in 2 and 4 and tags in 3 and 5, so
  // the last tag is at 2 * 2 + 1 = 5.
  block_field(peek(), 0) = (value)(2 * n + 1);
  // The table is already on the stack, so it becomes field 0 of the object and 42 becomes field 1.
  push_int(42);
  make(TAG_OBJECT, 2);
}

TEST_P(ObjTest, PublicMethodsAreFoundByTag)
{
  // The lists must be sorted, as the table requires. Lengths 1, 2, 3 and 7 make the search end at
  // first, middle and last entries, with negative and large tags among them.
  struct method_case {
    std::initializer_list<intptr_t> tags;
  } cases[] = {{{10}}, {{10, 20}}, {{10, 20, 30}}, {{-5, 3, 8, 1000, 5000, 70000, 1 << 28}}};
  for (const method_case &c : cases) {
    push_object_with_methods(c.tags);
    intptr_t k = 0;
    for (intptr_t t : c.tags) {
      EXPECT_EQ(kwel_get_public_method(peek(), value_of_int(t)), value_of_int(100 + k))
          << "tag " << t;
      k++;
    }
    pop();
  }
}

TEST_P(ObjTest, StaticMemory)
{
  value p = kwel_static_alloc(value_of_int(16));
  ASSERT_NE(p, 0);
  EXPECT_TRUE(is_block(p));
  // An address inside the allocation, not just its start, must count as outside the heap.
  EXPECT_EQ(kwel_obj_tag((value)((char *)p + 8)), value_of_int(1001));
  memset((void *)p, 'k', 16);
  // The result replaces p because resizing may move the memory. Byte 15 is the last one written
  // before, so it shows that the old content was kept to its end.
  p = kwel_static_resize(p, value_of_int(4096));
  EXPECT_EQ(((char *)p)[15], 'k');
  EXPECT_EQ(kwel_static_release_bytecode(p, value_of_int(4096)), VALUE_UNIT);
  EXPECT_EQ(((char *)p)[0], 'k') << "releasing bytecode does nothing";
  EXPECT_EQ(kwel_static_free(p), VALUE_UNIT);
}

} // namespace
