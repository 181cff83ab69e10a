// Structural hashing: the numbers of known inputs worked out from the
// mixing rules, the two bounds, forwarding, infix pointers, custom kinds,
// large and cyclic values, and the hash of variant names.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "compare.h"
#include "compare_harness.h"
#include "gc_ctrl.h"
#include "minor_gc.h"

using namespace harness;

namespace {

class HashTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override { setup(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(MinorHeaps, HashTest,
                         ::testing::Values(GC_TEST_MINOR_DEFAULT, GC_TEST_MINOR_SMALLEST));

intptr_t hash(intptr_t count, intptr_t limit, value v)
{
  value r = kwel_hash_univ_param(value_of_int(count), value_of_int(limit), v);
  EXPECT_TRUE(is_long(r));
  return int_of_value(r);
}

uint32_t large(uint32_t acc, uint32_t n) { return acc * 65599u + n; }
uint32_t small(uint32_t acc, uint32_t n) { return acc * 19u + n; }
uint32_t small_bytes(uint32_t acc, const void *p, size_t n)
{
  for (size_t i = 0; i < n; i++) acc = small(acc, ((const unsigned char *)p)[i]);
  return acc;
}
intptr_t low30(uint32_t acc) { return (intptr_t)(acc & 0x3FFFFFFF); }

static char static_word[8] __attribute__((aligned(8)));

TEST_P(HashTest, KnownValues)
{
  struct known {
    const char *what;
    void (*build)();
    intptr_t count, limit;
    intptr_t expect;
  } cases[] = {
      {"0", [] { push_int(0); }, 10, 100, 0},
      {"1", [] { push_int(1); }, 10, 100, 1},
      {"-1", [] { push_int(-1); }, 10, 100, 0x3FFFFFFF},
      {"limit 0", [] { push_int(5); }, 10, 0, 0},
      {"count 0 still mixes one value", [] { push_int(5); }, 0, 10, 5},
      {"negative count", [] { push_int(5); }, -1, 10, 0},
      {"pair (1, 2), fields last to first",
       [] {
         push_int(1);
         push_int(2);
         make(0, 2);
       },
       10, 100, low30(large(large(small(0, 0), 2), 1))},
      {"tag 3 block",
       [] {
         push_int(4);
         make(3, 1);
       },
       10, 100, low30(large(small(0, 3), 4))},
      {"string ab", [] { push_str("ab"); }, 10, 100, low30(small(small(0, 'a'), 'b'))},
      {"bytes are unsigned", [] { push_str("\xff"); }, 10, 100, 0xff},
      {"empty string", [] { push_str(""); }, 10, 100, 0},
      {"float 1.0", [] { push_float(1.0); }, 10, 100, low30(small(small(0, 0xF0), 0x3F))},
      {"object by identifier",
       [] {
         push_str("ignored");
         push_int(77);
         make(TAG_OBJECT, 2);
       },
       10, 100, 77},
      {"abstract mixes nothing",
       [] {
         push_int(9);
         make(TAG_ABSTRACT, 1);
       },
       10, 100, 0},
      {"limit stops the walk",
       [] {
         push_int(1);
         push_int(2);
         make(0, 2);
       },
       10, 2, low30(large(small(0, 0), 2))},
      {"count stops the walk",
       [] {
         push_int(1);
         push_int(2);
         push_int(3);
         make(0, 3);
       },
       1, 100, low30(large(small(0, 0), 3))},
      {"out-of-heap pointer mixes its address, not the count",
       [] {
         push_int(7);
         push((value)static_word);
         push_int(9);
         make(0, 3);
       },
       2, 100, low30(large(large(large(small(0, 0), 9), (uint32_t)(uintptr_t)static_word), 7))},
  };
  for (const known &c : cases) {
    c.build();
    EXPECT_EQ(hash(c.count, c.limit, peek()), c.expect) << c.what;
    pop();
  }
  // Float arrays: every byte of every element, in order.
  push_float_array({1.0, -2.5});
  double ds[2] = {1.0, -2.5};
  EXPECT_EQ(hash(10, 100, peek()), low30(small_bytes(0, ds, sizeof ds)));
  pop();
  EXPECT_EQ(top, 0);
}

TEST_P(HashTest, EqualStructuresHashAlikeAndTagsCount)
{
  push_str("hello");
  push_str("hello");
  EXPECT_EQ(hash(10, 100, peek(1)), hash(10, 100, peek(0)));
  pop();
  pop();
  // A string and a one-field block of tag 1 holding it differ by the tag.
  push_str("hello");
  push_str("hello");
  make(1, 1);
  EXPECT_NE(hash(10, 100, peek(1)), hash(10, 100, peek(0)));
  pop();
  pop();
}

TEST_P(HashTest, ForwardingBlocksHashLikeTheirTargets)
{
  push_int(1);
  push_str("xy");
  make(0, 2);
  push(peek());
  forward_top();
  EXPECT_EQ(hash(10, 100, peek(0)), hash(10, 100, peek(1)));
  EXPECT_EQ(hash(10, 3, peek(0)), hash(10, 3, peek(1))) << "no extra visit is counted";
  forward_top();
  EXPECT_EQ(hash(10, 100, peek(0)), hash(10, 100, peek(1)));
  pop();
  pop();
}

TEST_P(HashTest, InfixPointersHashTheirClosure)
{
  // A closure of two functions: code, infix header, code, one free value.
  value c = kwel_alloc(4, TAG_CLOSURE);
  block_field(c, 0) = (value)static_word;
  block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
  block_field(c, 2) = (value)static_word;
  block_field(c, 3) = value_of_int(42);
  push(c);
  value infix = (value)&block_field(peek(), 2);
  EXPECT_EQ(block_tag(infix), (tag_t)TAG_INFIX);
  EXPECT_EQ(hash(10, 100, infix), hash(10, 100, peek()));
  EXPECT_NE(hash(10, 100, peek()), 0);
  pop();
}

long custom_hash_of(value v) { return *(int *)custom_data_of(v) * 3; }
struct custom_operations hashed_ops = {"test_hashed",  nullptr, nullptr,
                                       custom_hash_of, nullptr, nullptr};
struct custom_operations unhashed_ops = {"test_unhashed", nullptr, nullptr,
                                         nullptr,         nullptr, nullptr};

TEST_P(HashTest, CustomBlocksMixTheirHashOperation)
{
  value v = kwel_alloc_custom(&hashed_ops, sizeof(int), 0, 1);
  *(int *)custom_data_of(v) = 5;
  push(v);
  EXPECT_EQ(hash(10, 100, peek()), 15);
  // With count 1 the custom block (the last field, visited first) uses the
  // count up: the int 4 of field 0 is not mixed.
  push_int(4);
  push(peek(1));
  make(0, 2);
  EXPECT_EQ(hash(1, 100, peek()), low30(large(small(0, 0), 15)));
  pop();
  pop();
  v = kwel_alloc_custom(&unhashed_ops, sizeof(int), 0, 1);
  push(v);
  EXPECT_EQ(hash(10, 100, peek()), 0);
  // Without a hash operation the count is left for the int.
  push_int(4);
  push(peek(1));
  make(0, 2);
  EXPECT_EQ(hash(1, 100, peek()), low30(large(small(0, 0), 4)));
  pop();
  pop();
}

// The walk of the recursive definition: depth first from the value, the
// fields of a block last to first, each visit spending one of the limit. The
// values still to visit wait on a stack of the test's own, in the order the
// recursion would reach them, so that a deep value needs no deep native
// stack (a cyclic list with a limit of 100000 nests that many visits, more
// than the 2 MB of a Windows main thread hold).
struct reference {
  uint32_t acc = 0;
  intptr_t count, limit;
  void visit(value root)
  {
    std::vector<value> pending{root};
    while (!pending.empty()) {
      value v = pending.back();
      pending.pop_back();
      limit--;
      if (count < 0 || limit < 0) continue;
      for (;;) {
        if (is_long(v)) {
          count--;
          acc = large(acc, (uint32_t)int_of_value(v));
          break;
        }
        if (!(is_young(v) || is_in_heap(v))) {
          acc = large(acc, (uint32_t)v);
          break;
        }
        tag_t t = block_tag(v);
        if (t == TAG_FORWARD) {
          v = block_field(v, 0);
          continue;
        }
        if (t == TAG_STRING) {
          count--;
          acc = small_bytes(acc, (void *)v, kwel_string_len_inline(v));
          break;
        }
        count--;
        acc = small(acc, t);
        // The last field on top: visited first, as the recursion does.
        for (word_count_t i = 0; i < block_size(v); i++) pending.push_back(block_field(v, i));
        break;
      }
    }
  }
};

intptr_t reference_hash(intptr_t count, intptr_t limit, value v)
{
  reference r;
  r.count = count;
  r.limit = limit;
  r.visit(v);
  return low30(r.acc);
}

// A kind whose hash allocates first, as foreign code may: what it does is
// chosen by hash_alloc_mode.
gc_test_alloc_action hash_alloc_mode;

long allocating_hash(value v)
{
  int key = *(int *)custom_data_of(v); // v is not rooted here
  gc_test_foreign_alloc(hash_alloc_mode);
  return key * 3;
}
struct custom_operations allocating_hash_ops = {"test_allocating_hash", nullptr, nullptr,
                                                allocating_hash,        nullptr, nullptr};

// The values still to visit when the operation runs survive its
// collections: the hash is the one of a run that does not allocate.
TEST_P(HashTest, ACustomHashThatAllocatesKeepsThePendingValues)
{
  // Built after an emptied minor heap: (s0, (s1, c1), s2, ..., c0) with the
  // strings young; c0, the last field, is visited first.
  kwel_minor_collection();
  for (int i = 0; i < 12; i++) {
    push_str("string " + std::to_string(i));
    if (i % 4 == 1) {
      value c = kwel_alloc_custom(&allocating_hash_ops, sizeof(int), 0, 1);
      *(int *)custom_data_of(c) = 100 + i;
      push(c);
      make(0, 2);
    }
  }
  value c = kwel_alloc_custom(&allocating_hash_ops, sizeof(int), 0, 1);
  *(int *)custom_data_of(c) = 7;
  push(c);
  make(0, 13);
  hash_alloc_mode = GC_TEST_NO_ALLOC;
  intptr_t want = hash(100, 1000, peek());
  const gc_test_alloc_action actions[] = {GC_TEST_ALLOC_THREE_WORDS, GC_TEST_ALLOC_TWO_MINOR_HEAPS,
                                          GC_TEST_ALLOC_COMPACT};
  for (gc_test_alloc_action a : actions) {
    hash_alloc_mode = a;
    gc_test_fill_minor_heap();
    EXPECT_EQ(hash(100, 1000, peek()), want) << "action " << a;
  }
  hash_alloc_mode = GC_TEST_NO_ALLOC;
  EXPECT_EQ(hash(100, 1000, peek()), want);
  pop();
  EXPECT_EQ(gc_test_check_heap(), 0);
}

// A kind whose hash is the structural hash of the value in a slot of the
// harness (it hashes values itself), and one whose hash is a number it
// holds: a block of the first hashes as one of the second holding the
// nested hash, whatever the outer run has pending.
long nested_hash(value v)
{
  int slot = *(int *)custom_data_of(v);
  return int_of_value(kwel_hash_univ_param(value_of_int(10), value_of_int(100), S[slot]));
}
struct custom_operations nested_hash_ops = {"test_nested_hash", nullptr, nullptr,
                                            nested_hash,        nullptr, nullptr};
long held_hash(value v) { return *(long *)custom_data_of(v); }
struct custom_operations held_hash_ops = {"test_held_hash", nullptr, nullptr,
                                          held_hash,        nullptr, nullptr};

TEST_P(HashTest, ACustomHashThatHashesLeavesTheOuterRunAsItWas)
{
  // Slot 0: the inner value, with strings and a block of its own.
  push_str("inner one");
  push_int(42);
  push_str("inner two");
  make(0, 1);
  make(0, 3);
  const intptr_t inner = hash(10, 100, peek());
  // (s0, c, s2, ..., s11, c) with c of either kind: the outer run has
  // values pending at both custom blocks.
  for (int nested = 0; nested < 2; nested++) {
    for (int i = 0; i < 12; i++) {
      push_str("outer " + std::to_string(i));
      if (i % 4 == 1) {
        value c = nested ? kwel_alloc_custom(&nested_hash_ops, sizeof(int), 0, 1)
                         : kwel_alloc_custom(&held_hash_ops, sizeof(long), 0, 1);
        if (nested)
          *(int *)custom_data_of(c) = 0;
        else
          *(long *)custom_data_of(c) = inner;
        push(c);
        make(0, 2);
      }
    }
    make(0, 12);
  }
  EXPECT_EQ(hash(100, 1000, peek()), hash(100, 1000, peek(1)));
  EXPECT_EQ(hash(3, 1000, peek()), hash(3, 1000, peek(1)));
  pop();
  pop();
  pop();
}

TEST_P(HashTest, WideDeepAndCyclicValuesFollowTheRecursiveDefinition)
{
  // Wide blocks of nested blocks: only the last fields are reached.
  push_int(0);
  for (int level = 0; level < 3; level++) {
    for (int i = 1; i < 300; i++) {
      if (i % 7 == 0)
        push_str(std::string(i % 5, 'a' + i % 26));
      else if (i % 11 == 0)
        push(peek(i - 1));
      else
        push_int(i * (level + 1));
    }
    make(level, 300);
  }
  struct bounds {
    intptr_t count, limit;
  } bs[] = {{10, 100},          {1, 1},     {50, 20},   {1000, 1000},
            {1000000, 1000000}, {5, 10000}, {300, 301}, {2, 1000}};
  for (const bounds &b : bs)
    EXPECT_EQ(hash(b.count, b.limit, peek()), reference_hash(b.count, b.limit, peek()))
        << b.count << " " << b.limit;
  pop();

  // A cyclic list terminates once the limit is spent.
  push_int(3);
  push_int(0);
  make(0, 2);
  kwel_modify(&block_field(peek(), 1), peek());
  for (intptr_t limit : {1, 2, 10, 100, 100000})
    EXPECT_EQ(hash(1000000, limit, peek()), reference_hash(1000000, limit, peek())) << limit;
  pop();

  // A long list with bounds larger than the list walks it all without
  // native recursion.
  const intptr_t n = 1000000;
  {
    gc_test_bulk_build bulk;
    push_list(n, [](intptr_t i) { return value_of_int(i); });
  }
  // Each cell mixes its tag, then its tail (first), then its head (last).
  uint32_t acc = 0;
  for (intptr_t i = 0; i < n; i++) acc = small(acc, 0);
  acc = large(acc, 0); // the final []
  for (intptr_t i = n - 1; i >= 0; i--) acc = large(acc, (uint32_t)i);
  EXPECT_EQ(hash(1 << 29, 1 << 29, peek()), low30(acc));
  pop();
}

TEST(HashVariant, NamesHashAsThirtyOneBitIntegers)
{
  struct variant {
    const char *name;
  } cases[] = {{""}, {"A"}, {"AB"}, {"Some_long_constructor_name"}, {"\xff\xfe"}};
  for (const variant &c : cases) {
    int32_t accu = 0;
    for (const unsigned char *p = (const unsigned char *)c.name; *p; p++) {
      uint32_t t = 223u * (uint32_t)accu + *p;
      accu = (int32_t)(t << 1) >> 1; // keep 31 bits, sign-extended
    }
    EXPECT_EQ(kwel_hash_variant(c.name), value_of_int(accu)) << c.name;
  }
  EXPECT_EQ(kwel_hash_variant(""), value_of_int(0));
  EXPECT_EQ(kwel_hash_variant("A"), value_of_int(65));
  EXPECT_EQ(kwel_hash_variant("AB"), value_of_int(14561));
}

} // namespace
