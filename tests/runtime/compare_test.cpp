// Structural comparison: the order across kinds of values, the IEEE view of
// NaN in the equality and ordering tests, failures on functional and
// abstract values, custom kinds, and long or deep structures.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>

#include "compare.h"
#include "compare_harness.h"
#include "gc_ctrl.h"
#include "minor_gc.h"
#include "misc.h"

using namespace harness;

namespace {

// Exercises structural comparison both through the seven primitives and through kwel_compare_val.
// Operands are built on the harness value stack, whose slots are roots, and are read back with
// peek(1) and peek(0), since building the second one may move the first. check_all derives the
// seven answers from two expected signs, while catching turns a raise into an outcome that can be
// inspected. Tests that use slot numbers in S rely on SetUp having emptied the stack.
class CompareTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override { setup(GetParam()); }
};

// With the smaller minor heap, collections come more often while operands are being built, which
// exposes a value held across an allocation without a root.
INSTANTIATE_TEST_SUITE_P(MinorHeaps, CompareTest,
                         ::testing::Values(GC_TEST_MINOR_DEFAULT, GC_TEST_MINOR_SMALLEST));

// Expected results of the seven primitives, from the engine's two results.
struct expected {
  int total; // sign of kwel_compare
  // The two signs differ for NaN: NaN against 1.0 is {-1, 2}, below it in the total order but
  // unordered for the tests.
  int order; // sign of the non-total result, or 2 for unordered
};

// Pushing x and y roots them for the seven calls. An unordered pair must make notequal true and
// the other five tests false, while kwel_compare still gives a definite sign. For {0, 2}, two
// NaNs, compare is 0, yet equal, lessequal and greaterequal are false. The result of kwel_compare
// must be exactly -1, 0 or 1, not merely of the right sign.
void check_all(value x, value y, expected e, const char *what)
{
  push(x);
  push(y);
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(e.total)) << what;
  bool unordered = e.order == 2;
  EXPECT_EQ(bool_of_value(kwel_equal(peek(1), peek(0))), !unordered && e.order == 0) << what;
  EXPECT_EQ(bool_of_value(kwel_notequal(peek(1), peek(0))), unordered || e.order != 0) << what;
  EXPECT_EQ(bool_of_value(kwel_lessthan(peek(1), peek(0))), !unordered && e.order < 0) << what;
  EXPECT_EQ(bool_of_value(kwel_lessequal(peek(1), peek(0))), !unordered && e.order <= 0) << what;
  EXPECT_EQ(bool_of_value(kwel_greaterthan(peek(1), peek(0))), !unordered && e.order > 0) << what;
  EXPECT_EQ(bool_of_value(kwel_greaterequal(peek(1), peek(0))), !unordered && e.order >= 0) << what;
  pop();
  pop();
}

struct order_case {
  const char *what;
  // Must leave exactly two new values on the stack, because the loop over the cases pops two.
  std::function<void()> build; // pushes x then y
  expected e;
};

// Two aligned addresses outside the heap, [0] and [8], the second one higher, so their order is
// known in advance.
static char static_word[16] __attribute__((aligned(8)));

TEST_P(CompareTest, OrderAcrossKindsOfValues)
{
  double nan = NAN;
  // The pair closing a case is the total sign, then the sign for the tests. In the total order NaN
  // equals NaN and lies below other floats, even -infinity. Integers come before blocks. Blocks
  // are ordered by tag, then by size, then by fields from left to right, so a one-field block
  // holding 9 is below a two-field block holding 1, 1.
  const order_case cases[] = {
      {"1 < 2",
       [] {
         push_int(1);
         push_int(2);
       },
       {-1, -1}},
      {"-5 < 3",
       [] {
         push_int(-5);
         push_int(3);
       },
       {-1, -1}},
      {"7 = 7",
       [] {
         push_int(7);
         push_int(7);
       },
       {0, 0}},
      {"max > min",
       [] {
         push_int(KWEL_MAX_INT);
         push_int(KWEL_MIN_INT);
       },
       {1, 1}},
      {"int < block",
       [] {
         push_int(1000);
         push_str("");
       },
       {-1, -1}},
      {"block > int",
       [] {
         push_float(-1.0);
         push_int(0);
       },
       {1, 1}},
      {"int < atom",
       [] {
         push_int(5);
         push(atom(0));
       },
       {-1, -1}},
      {"abc < abd",
       [] {
         push_str("abc");
         push_str("abd");
       },
       {-1, -1}},
      {"ab < abc",
       [] {
         push_str("ab");
         push_str("abc");
       },
       {-1, -1}},
      {"empty < a",
       [] {
         push_str("");
         push_str("a");
       },
       {-1, -1}},
      {"abc = abc",
       [] {
         push_str("abc");
         push_str("abc");
       },
       {0, 0}},
      {"bytes unsigned",
       [] {
         push_str("\xff");
         push_str("a");
       },
       {1, 1}},
      {"embedded NUL",
       [] {
         push_str(std::string("a\0b", 3));
         push_str(std::string("a\0c", 3));
       },
       {-1, -1}},
      {"1.0 < 2.0",
       [] {
         push_float(1.0);
         push_float(2.0);
       },
       {-1, -1}},
      {"-0.0 = 0.0",
       [] {
         push_float(-0.0);
         push_float(0.0);
       },
       {0, 0}},
      {"NaN, NaN",
       [=] {
         push_float(nan);
         push_float(nan);
       },
       {0, 2}},
      {"NaN, 1.0",
       [=] {
         push_float(nan);
         push_float(1.0);
       },
       {-1, 2}},
      {"1.0, NaN",
       [=] {
         push_float(1.0);
         push_float(nan);
       },
       {1, 2}},
      {"-inf, NaN",
       [=] {
         push_float(-INFINITY);
         push_float(nan);
       },
       {1, 2}},
      {"float arrays by length",
       [] {
         push_float_array({9.0});
         push_float_array({1.0, 2.0});
       },
       {-1, -1}},
      {"float arrays by element",
       [] {
         push_float_array({1.0, 3.0});
         push_float_array({1.0, 2.0});
       },
       {1, 1}},
      {"float arrays with NaN",
       [=] {
         push_float_array({nan, 1.0});
         push_float_array({nan, 1.0});
       },
       {0, 2}},
      {"float arrays NaN first",
       [=] {
         push_float_array({nan, 5.0});
         push_float_array({nan, 1.0});
       },
       {1, 2}},
      {"tags first: tag 0 < tag 1",
       [] {
         push_int(9);
         make(0, 1);
         push_int(1);
         make(1, 1);
       },
       {-1, -1}},
      {"tags first: tuple < string",
       [] {
         push_int(1);
         make(0, 1);
         push_str("a");
       },
       {-1, -1}},
      {"sizes before fields",
       [] {
         push_int(9);
         make(0, 1);
         push_int(1);
         push_int(1);
         make(0, 2);
       },
       {-1, -1}},
      {"fields left to right",
       [] {
         push_int(1);
         push_int(9);
         make(0, 2);
         push_int(2);
         push_int(0);
         make(0, 2);
       },
       {-1, -1}},
      {"second field decides",
       [] {
         push_int(1);
         push_int(9);
         make(0, 2);
         push_int(1);
         push_int(0);
         make(0, 2);
       },
       {1, 1}},
      {"nested equal",
       [] {
         push_str("x");
         push_float(1.5);
         make(3, 2);
         push_int(4);
         make(0, 2);
         push_str("x");
         push_float(1.5);
         make(3, 2);
         push_int(4);
         make(0, 2);
       },
       {0, 0}},
      {"NaN deep inside a record",
       [=] {
         push_float(nan);
         make(0, 1);
         push_float(nan);
         make(0, 1);
       },
       {0, 2}},
      {"atoms by tag",
       [] {
         push(atom(3));
         push(atom(1));
       },
       {1, 1}},
      {"atom vs same-tag block",
       [] {
         push(atom(0));
         push_int(0);
         make(0, 1);
       },
       {-1, -1}},
      {"objects by identifier",
       [] {
         push_object(3);
         push_object(5);
       },
       {-1, -1}},
      {"objects, same identifier",
       [] {
         push_str("a");
         push_int(7);
         make(TAG_OBJECT, 2);
         push_str("b");
         push_int(7);
         make(TAG_OBJECT, 2);
       },
       {0, 0}},
      {"forward vs its target",
       [] {
         push_str("abc");
         forward_top();
         push_str("abc");
       },
       {0, 0}},
      {"int vs forward to int",
       [] {
         push_int(4);
         push_int(4);
         forward_top();
       },
       {0, 0}},
      {"forward to int vs int",
       [] {
         push_int(5);
         forward_top();
         push_int(4);
       },
       {1, 1}},
      {"forwards on both sides",
       [] {
         push_int(1);
         forward_top();
         forward_top();
         push_int(2);
         forward_top();
       },
       {-1, -1}},
      {"lazy blocks compare by content",
       [] {
         push_int(1);
         make(TAG_LAZY, 1);
         push_int(1);
         make(TAG_LAZY, 1);
       },
       {0, 0}},
      {"out-of-heap pointers by address",
       [] {
         push((value)&static_word[0]);
         push((value)&static_word[8]);
       },
       {-1, -1}},
      {"same out-of-heap pointer",
       [] {
         push((value)&static_word[0]);
         push((value)&static_word[0]);
       },
       {0, 0}},
      {"int vs out-of-heap pointer",
       [] {
         push_int(3);
         push((value)&static_word[0]);
       },
       {-1, -1}},
  };
  for (const order_case &c : cases) {
    c.build();
    // y was pushed last, so it comes off first. Both are plain locals from here on, and using them
    // again after the first check_all relies on comparisons not allocating.
    value y = pop(), x = pop();
    check_all(x, y, c.e, c.what);
    // Swapping the operands reverses every ordered result.
    expected r = {-c.e.total, c.e.order == 2 ? 2 : -c.e.order};
    // A case {1, 2} becomes {-1, 2}: the total sign flips, but an unordered pair stays unordered.
    check_all(y, x, r, c.what);
  }
  // Catches a build that pushed more or fewer than two values.
  EXPECT_EQ(top, 0);
}

TEST_P(CompareTest, TheSameNaNBlockIsUnequalToItself)
{
  // Both operands are the same pointer, so a shortcut that takes identical pointers as equal would
  // give wrong answers in the equality and ordering tests. In the total order the shortcut would
  // do no harm, as the result is 0 there anyway.
  push_float(NAN);
  EXPECT_EQ(kwel_compare(peek(), peek()), value_of_int(0));
  EXPECT_FALSE(bool_of_value(kwel_equal(peek(), peek())));
  EXPECT_TRUE(bool_of_value(kwel_notequal(peek(), peek())));
  EXPECT_FALSE(bool_of_value(kwel_lessequal(peek(), peek())));
  EXPECT_FALSE(bool_of_value(kwel_greaterequal(peek(), peek())));
  // The last argument picks the mode: 0 lets NaN yield COMPARE_UNORDERED, while 1 asks for the
  // total order.
  EXPECT_EQ(kwel_compare_val(peek(), peek(), 0), COMPARE_UNORDERED);
  pop();
}

TEST_P(CompareTest, TheNativeEntryReturnsTheDifference)
{
  push_str("ab");
  push_str("abcd");
  // The native result is a difference, not reduced to a sign: 2 - 4 = -2 for the lengths, 10 - 3 =
  // 7 for the integers and 5 - 2 = 3 for the tags. Native callers may therefore rely on its sign,
  // but not on it being -1 or 1.
  EXPECT_EQ(kwel_compare_val(peek(1), peek(0), 1), -2) << "length difference";
  pop();
  pop();
  EXPECT_EQ(kwel_compare_val(value_of_int(10), value_of_int(3), 1), 7);
  push_int(1);
  make(5, 1);
  push_int(1);
  make(2, 1);
  EXPECT_EQ(kwel_compare_val(peek(1), peek(0), 0), 3) << "tag difference";
  pop();
  pop();
}

// ---- failures ----

TEST_P(CompareTest, FunctionalAndAbstractValuesRaise)
{
  // The third entry is the compare operation, the one cmp_ops fills in below; null there makes a
  // comparison of two such blocks raise.
  static struct custom_operations nocmp = {"test_nocmp", nullptr, nullptr,
                                           nullptr,      nullptr, nullptr};
  // A build pushes two operands of the same shape, so no earlier difference in tag, size or field
  // can decide the result before the failing pair is reached.
  struct fail_case {
    const char *what;
    std::function<void()> build;
    const char *msg;
  } cases[] = {
      {"closures",
       [] {
         push_int(0);
         make(TAG_CLOSURE, 1);
         push_int(0);
         make(TAG_CLOSURE, 1);
       },
       "equal: functional value"},
      {"infix pointers",
       [] {
         // Two closures of two entries each, compared by their second entry.
         static char code[16];
         for (int k = 0; k < 2; k++) {
           // The pushed value points into the middle of the block, at field 2, with its own infix
           // header just before it in field 1. The size 2 in that header is the distance in fields
           // from the start of the closure.
           value c = kwel_alloc_small(3, TAG_CLOSURE);
           block_field(c, 0) = (value)&code[0];
           block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
           block_field(c, 2) = (value)&code[8];
           push((value)&block_field(c, 2));
         }
       },
       "equal: functional value"},
      {"abstract blocks",
       [] {
         push_int(0);
         make(TAG_ABSTRACT, 1);
         push_int(0);
         make(TAG_ABSTRACT, 1);
       },
       "equal: abstract value"},
      {"custom without compare",
       [] {
         push(kwel_alloc_custom(&nocmp, 4, 0, 1));
         push(kwel_alloc_custom(&nocmp, 4, 0, 1));
       },
       "equal: abstract value"},
      {"closure deep in a list",
       [] {
         // The list is field 0 and the closure field 1, so 1000 equal cells must be compared
         // before the closures meet.
         push_list(1000, [](intptr_t i) { return value_of_int(i); });
         push_int(0);
         make(TAG_CLOSURE, 1);
         make(0, 2);
         push_list(1000, [](intptr_t i) { return value_of_int(i); });
         push_int(0);
         make(TAG_CLOSURE, 1);
         make(0, 2);
       },
       "equal: functional value"},
      {"closure under 300 pending fields",
       [] {
         for (int k = 0; k < 2; k++) {
           push_int(0);
           make(TAG_CLOSURE, 1);
           for (int d = 0; d < 300; d++) {
             push_int(d);
             // The two parts are read from the stack after the allocation, since a collection may
             // have moved them. The new block then takes the place of both. Going down field 0
             // leaves field 1 of every level still to compare, hence 300 pending items when the
             // closures at the bottom are reached.
             value b = kwel_alloc_small(2, 0);
             block_field(b, 0) = S[top - 2];
             block_field(b, 1) = S[top - 1];
             pop();
             S[top - 1] = b;
           }
         }
       },
       "equal: functional value"},
  };
  for (const fail_case &c : cases) {
    c.build();
    // Runs kwel_equal first and kwel_compare second on the same operands, so the second pass also
    // shows that a raise leaves the operands and the engine usable.
    for (int total = 0; total < 2; total++) {
      outcome o = catching([&] {
        if (total)
          kwel_compare(peek(1), peek(0));
        else
          kwel_equal(peek(1), peek(0));
      });
      EXPECT_TRUE(o.raised) << c.what;
      EXPECT_EQ(o.exn, "Invalid_argument") << c.what;
      EXPECT_EQ(o.msg, c.msg) << c.what;
    }
    pop();
    pop();
  }
  // The engine still works after a raise from a grown stack.
  push_int(1);
  push_int(2);
  make(0, 2);
  push_int(1);
  push_int(3);
  make(0, 2);
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(-1));
  pop();
  pop();
}

TEST_P(CompareTest, ClosuresOfDifferentTagsStillOrderByTag)
{
  push_int(0);
  make(0, 1);
  push_int(0);
  make(TAG_CLOSURE, 1);
  // The tags already differ, 0 against TAG_CLOSURE, so the order is settled before the closure
  // would count as a functional value. The same closure against another closure raises.
  outcome o = catching([] { EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(-1)); });
  EXPECT_FALSE(o.raised);
  pop();
  pop();
}

// ---- custom kinds ----

struct pair_payload {
  int key;
  // Nonzero in either operand makes payload_compare report the pair as unordered.
  int unordered;
};

int payload_compare(value a, value b)
{
  // The result travels on two paths: the key difference is returned, and the flag
  // kwel_compare_unordered is set on the side. Neither replaces the other: keys 9 and 3 with one
  // flag set return 6 and also mark the pair unordered. The engine then uses the flag for the
  // tests and the number for the total order.
  pair_payload *p = (pair_payload *)custom_data_of(a), *q = (pair_payload *)custom_data_of(b);
  if (p->unordered || q->unordered) kwel_compare_unordered = 1;
  return p->key - q->key;
}

struct custom_operations cmp_ops = {"test_cmp", nullptr, payload_compare,
                                    nullptr,    nullptr, nullptr};
// Has the same compare function as cmp_ops under another name, so an order between the two kinds
// can come from the name alone.
struct custom_operations other_ops = {"test_other", nullptr, payload_compare,
                                      nullptr,      nullptr, nullptr};

void push_custom(struct custom_operations *ops, int key, int unordered)
{
  // The payload holds plain integers, not values, so it can be copied in with memcpy and needs no
  // attention from the collector.
  value v = kwel_alloc_custom(ops, sizeof(pair_payload), 0, 1);
  pair_payload p = {key, unordered};
  memcpy(custom_data_of(v), &p, sizeof p);
  push(v);
}

TEST_P(CompareTest, CustomBlocksUseTheirCompareOperation)
{
  push_custom(&cmp_ops, 3, 0);
  push_custom(&cmp_ops, 8, 0);
  // The difference 3 - 8 = -5 comes through unchanged from the operation; check_all then sees it
  // reduced to -1.
  EXPECT_EQ(kwel_compare_val(peek(1), peek(0), 1), -5);
  check_all(peek(1), peek(0), {-1, -1}, "keys 3, 8");
  pop();
  pop();

  push_custom(&cmp_ops, 3, 1);
  push_custom(&cmp_ops, 3, 0);
  // Equal keys with the flag set act like two NaNs: the total order says 0, but the pair is not
  // equal.
  check_all(peek(1), peek(0), {0, 2}, "unordered, equal keys");
  pop();
  pop();

  push_custom(&cmp_ops, 9, 1);
  push_custom(&cmp_ops, 3, 0);
  // The flag outweighs the key difference in the equality test, while the total order ignores the
  // flag and follows 9 - 3 = 6.
  EXPECT_FALSE(bool_of_value(kwel_equal(peek(1), peek(0))));
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(1)) << "the returned number";
  EXPECT_EQ(kwel_compare_val(peek(1), peek(0), 1), 6);
  pop();
  pop();

  // Inside a structure, an equal custom pair goes on to the next field.
  push_custom(&cmp_ops, 1, 0);
  push_int(4);
  make(0, 2);
  push_custom(&cmp_ops, 1, 0);
  push_int(5);
  make(0, 2);
  // The custom fields compare as 0, so 4 against 5 decides.
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(-1));
  pop();
  pop();
}

TEST_P(CompareTest, CustomBlocksOfDifferentKindsOrderByKindName)
{
  // The keys are chosen against the expected order: by keys, 100 would be above 0, but "test_cmp"
  // sorts before "test_other", so the result is -1.
  push_custom(&cmp_ops, 100, 0); // "test_cmp"
  push_custom(&other_ops, 0, 0); // "test_other"
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(-1));
  EXPECT_EQ(kwel_compare(peek(0), peek(1)), value_of_int(1));
  EXPECT_FALSE(bool_of_value(kwel_equal(peek(1), peek(0))));
  pop();
  pop();
}

// A kind whose payload names a slot of the value stack and whose compare
// compares the values of the two slots structurally.
int slot_compare(value a, value b)
{
  // The payload stores slot numbers rather than values: the slots are roots and follow a moved
  // block, whereas a value hidden in the payload would not be updated.
  int i = *(int *)custom_data_of(a), j = *(int *)custom_data_of(b);
  // Enters the engine again while the outer comparison is still running, so the inner run must
  // leave the pending items of the outer one intact.
  return (int)kwel_compare_val(S[i], S[j], 1);
}
struct custom_operations slot_ops = {"test_slot", nullptr, slot_compare, nullptr, nullptr, nullptr};

// The value on top becomes the first field of n nested pairs (v, d): n
// items pending in the comparison when it is reached.
void bury_under_pairs(int n)
{
  for (int d = 0; d < n; d++) {
    value p = kwel_alloc_small(2, 0);
    block_field(p, 0) = peek();
    block_field(p, 1) = value_of_int(d);
    S[top - 1] = p;
  }
}

void push_left_deep(intptr_t depth, intptr_t leaf);

TEST_P(CompareTest, CustomCompareMayCompareStructurally)
{
  // Inner values deep enough to grow (and move) the stack while the outer
  // run has 300 items pending.
  push_left_deep(2000, 0); // slot 0
  push_left_deep(2000, 0); // slot 1
  push_left_deep(2000, 1); // slot 2
  struct nest_case {
    int i, j;
    int want;
  } cases[] = {{0, 1, 0}, {0, 2, -1}, {2, 0, 1}, {1, 1, 0}};
  for (const nest_case &c : cases) {
    for (int side = 0; side < 2; side++) {
      value v = kwel_alloc_custom(&slot_ops, sizeof(int), 0, 1);
      *(int *)custom_data_of(v) = side == 0 ? c.i : c.j;
      push(v);
      // The custom block at the bottom of 300 first fields: 300 items pending.
      bury_under_pairs(300);
    }
    EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(c.want)) << c.i << " " << c.j;
    EXPECT_EQ(bool_of_value(kwel_equal(peek(1), peek(0))), c.want == 0);
    // A difference after the custom blocks is still seen.
    block_field(peek(0), 1) = value_of_int(-1);
    EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(c.want != 0 ? c.want : 1));
    pop();
    pop();
  }
  pop();
  pop();
  pop();
}

// A kind whose compare raises its own exception.
int raising_compare(value, value) { kwel_failwith("custom compare"); }
// The operation ignores its arguments and leaves through a raise, so control does not return from
// it to the engine in the normal way.
struct custom_operations raising_ops = {"test_raising", nullptr, raising_compare,
                                        nullptr,        nullptr, nullptr};

TEST_P(CompareTest, ARaiseFromACustomCompareLeavesNoState)
{
  // The raising pair at the bottom of 300 first fields: 300 items pending,
  // so the stack has grown when the operation raises.
  for (int side = 0; side < 2; side++) {
    push(kwel_alloc_custom(&raising_ops, 4, 0, 1));
    bury_under_pairs(300);
  }
  for (int total = 0; total < 2; total++) {
    outcome o = catching([&] { kwel_compare_val(peek(1), peek(0), total); });
    EXPECT_EQ(o.exn, "Failure");
    EXPECT_EQ(o.msg, "custom compare");
  }
  pop();
  pop();
  // The next comparison has the whole stack again: the deepest structure
  // that fits still compares.
  const intptr_t max_pending = 524287;
  {
    gc_test_bulk_build bulk; // the comparison allocates nothing
    push_left_deep(max_pending, 0);
    push_left_deep(max_pending, 1);
  }
  value r = 0;
  outcome o = catching([&] { r = kwel_compare(peek(1), peek(0)); });
  EXPECT_FALSE(o.raised) << o.exn;
  EXPECT_EQ(r, value_of_int(-1));
  pop();
  pop();
}

// A kind whose compare compares the values of two slots structurally and
// treats a raise of that inner comparison as "equal".
int catching_slot_compare(value a, value b)
{
  int i = *(int *)custom_data_of(a), j = *(int *)custom_data_of(b);
  intptr_t r = 0;
  // The raise is caught inside the operation, so it does not unwind the outer comparison, which
  // carries on with the number returned here.
  outcome o = catching([&] { r = kwel_compare_val(S[i], S[j], 1); });
  // r is meaningful only when the inner comparison finished; a raise is reported as equal so that
  // the outer run goes on to its pending fields.
  return o.raised ? 0 : (int)r;
}
struct custom_operations catching_slot_ops = {
    "test_catching_slot", nullptr, catching_slot_compare, nullptr, nullptr, nullptr};

TEST_P(CompareTest, ARaiseCaughtInsideACustomCompareKeepsTheOuterRun)
{
  // Slots 0 and 1: closures (the inner comparison raises); slots 2 and 3:
  // deep chains (the inner comparison overflows the stack). The inner raise
  // allocates while the outer run's items are pending: they are roots.
  push_int(0);
  make(TAG_CLOSURE, 1);
  push_int(0);
  make(TAG_CLOSURE, 1);
  {
    gc_test_bulk_build bulk;
    push_left_deep(524288, 0);
    push_left_deep(524288, 0);
  }
  for (int pair = 0; pair < 2; pair++) {
    {
      // Built in bulk too, since every check walks the chains; the
      // collections that matter are those of the raises.
      gc_test_bulk_build bulk;
      for (int side = 0; side < 2; side++) {
        value v = kwel_alloc_custom(&catching_slot_ops, sizeof(int), 0, 1);
        *(int *)custom_data_of(v) = 2 * pair + side;
        push(v);
        // 300 items pending in the outer run: its stack has grown.
        bury_under_pairs(300);
      }
    }
    outcome o = catching([&] { EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(0)); });
    EXPECT_FALSE(o.raised) << pair << " " << o.exn;
    // A difference after the custom blocks is still seen.
    block_field(peek(0), 1) = value_of_int(-1);
    o = catching([&] { EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(1)); });
    EXPECT_FALSE(o.raised) << pair << " " << o.exn;
    pop();
    pop();
  }
  top = 0;
}

TEST_P(CompareTest, ARaiseFromANestedCustomCompareCaughtOutsideKeepsTheOuterRun)
{
  // Slots 0 and 1: two raising blocks. The outer run meets the catching
  // kind under 300 pending items (its stack has grown); the catching
  // operation's inner run meets the raising kind, whose raise leaves the
  // inner run only: the outer run's stack and items stay.
  push(kwel_alloc_custom(&raising_ops, 4, 0, 1));
  push(kwel_alloc_custom(&raising_ops, 4, 0, 1));
  for (int side = 0; side < 2; side++) {
    value v = kwel_alloc_custom(&catching_slot_ops, sizeof(int), 0, 1);
    *(int *)custom_data_of(v) = side;
    push(v);
    bury_under_pairs(300);
  }
  for (int round = 0; round < 2; round++) {
    outcome o = catching([&] { EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(0)); });
    EXPECT_FALSE(o.raised) << o.exn;
  }
  // A difference after the custom blocks is still seen.
  block_field(peek(0), 1) = value_of_int(-1);
  outcome o = catching([&] { EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(1)); });
  EXPECT_FALSE(o.raised) << o.exn;
  top = 0;
}

// A kind whose compare allocates before comparing the keys, as foreign code
// may: what it does is chosen by alloc_mode.
gc_test_alloc_action alloc_mode;

int allocating_compare(value a, value b)
{
  int p = *(int *)custom_data_of(a), q = *(int *)custom_data_of(b);
  gc_test_foreign_alloc(alloc_mode);
  return p - q;
}
struct custom_operations allocating_ops = {"test_allocating", nullptr, allocating_compare,
                                           nullptr,           nullptr, nullptr};

// Pushes ((custom key, tail), 0), 1), ..., depth - 1) with the given last
// number: depth items pending when the custom pair is compared.
void push_allocating_side(int key, const char *tail, int depth, intptr_t last)
{
  value v = kwel_alloc_custom(&allocating_ops, sizeof(int), 0, 1);
  *(int *)custom_data_of(v) = key;
  push(v);
  push_str(tail);
  make(0, 2);
  for (int d = 0; d < depth; d++) {
    push_int(d == depth - 1 ? last : d);
    make(0, 2);
  }
}

TEST_P(CompareTest, ACustomCompareThatAllocatesKeepsThePendingFields)
{
  struct alloc_case {
    const char *what;
    const char *tail2;
    intptr_t last2;
    int want;
  } cases[] = {
      {"equal", "tail", 7, 0},
      {"the field after the custom pair differs", "tailz", 7, -1},
      {"the outermost field differs", "tail", 6, 1},
  };
  const gc_test_alloc_action actions[] = {GC_TEST_ALLOC_THREE_WORDS, GC_TEST_ALLOC_TWO_MINOR_HEAPS,
                                          GC_TEST_ALLOC_COMPACT};
  for (gc_test_alloc_action a : actions) {
    alloc_mode = a;
    for (const alloc_case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", action " << a);
      // Built after an emptied minor heap: the blocks lie where the
      // operation's first allocation after a collection goes.
      kwel_minor_collection();
      push_allocating_side(5, "tail", 300, 7);
      push_allocating_side(5, c.tail2, 300, c.last2);
      // Each primitive starts with the minor heap full, so the operation's
      // first allocation collects.
      gc_test_fill_minor_heap();
      EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(c.want));
      gc_test_fill_minor_heap();
      EXPECT_EQ(bool_of_value(kwel_equal(peek(1), peek(0))), c.want == 0);
      gc_test_fill_minor_heap();
      EXPECT_EQ(bool_of_value(kwel_lessthan(peek(0), peek(1))), c.want > 0);
      gc_test_fill_minor_heap();
      EXPECT_EQ(kwel_compare_val(peek(0), peek(1), 1) > 0, c.want < 0);
      pop();
      pop();
    }
  }
  EXPECT_EQ(gc_test_check_heap(), 0);
}

// The same with the allocating pair compared inside another kind's compare
// (slot_ops): the pending items of both runs survive the collections.
TEST_P(CompareTest, NestedRunsKeepTheirPendingFieldsAcrossCollections)
{
  alloc_mode = GC_TEST_ALLOC_TWO_MINOR_HEAPS;
  push_allocating_side(5, "tail", 50, 7);  // slot 0
  push_allocating_side(5, "tail", 50, 7);  // slot 1
  push_allocating_side(5, "tailz", 50, 7); // slot 2
  struct nest_case {
    int i, j;
    const char *tail2; // the outer tails: "after" and this
    intptr_t last2;    // the outer outermost numbers: 7 and this
    int want;
  } cases[] = {
      {0, 1, "after", 7, 0},  {0, 1, "afterz", 7, -1}, {0, 1, "after", 6, 1},
      {0, 2, "after", 7, -1}, {2, 1, "after", 7, 1},
  };
  for (const nest_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.i << " " << c.j << " " << c.tail2 << " " << c.last2);
    for (int side = 0; side < 2; side++) {
      value v = kwel_alloc_custom(&slot_ops, sizeof(int), 0, 1);
      *(int *)custom_data_of(v) = side == 0 ? c.i : c.j;
      push(v);
      push_str(side == 0 ? "after" : c.tail2);
      make(0, 2);
      for (int d = 0; d < 300; d++) {
        push_int(d < 299 ? d : side == 0 ? 7 : c.last2);
        make(0, 2);
      }
    }
    gc_test_fill_minor_heap();
    EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(c.want));
    gc_test_fill_minor_heap();
    EXPECT_EQ(bool_of_value(kwel_equal(peek(1), peek(0))), c.want == 0);
    pop();
    pop();
  }
  top = 0;
  EXPECT_EQ(gc_test_check_heap(), 0);
}

// ---- properties over random values ----

// Pushes a random value of the given depth from the generator state.
void push_random(uint32_t &seed, int depth)
{
  // The state is passed by reference, so nested calls advance one common sequence, and an equal
  // seed rebuilds an equal value. The arithmetic is unsigned and wraps modulo 2 to the 32.
  seed = seed * 1103515245u + 12345u;
  uint32_t r = seed >> 8;
  // At depth 0 the choice is limited to integers, strings and floats, which ends the recursion.
  // Above that, two of the five outcomes build a block.
  int kind = depth == 0 ? r % 3 : r % 5;
  switch (kind) {
  case 0:
    // The ranges are kept tiny, here -3 to 3, so that ties and shared prefixes turn up often.
    push_int((intptr_t)(r % 7) - 3);
    break;
  case 1:
    push_str(std::string((r >> 3) % 3, (char)('a' + (r >> 5) % 2)));
    break;
  case 2:
    // Gives -1, 0 or 1 and no NaN; a NaN would break the agreement between kwel_equal and a total
    // result of 0 that the test below asserts.
    push_float((double)((r >> 4) % 3) - 1.0);
    break;
  default: {
    int n = 1 + (r >> 6) % 3;
    // The 1 to 3 fields are pushed from left to right, as make expects, and make then replaces
    // them by one block of tag 0 or 1.
    for (int i = 0; i < n; i++) push_random(seed, depth - 1);
    make((r >> 9) % 2, n);
  }
  }
}

TEST_P(CompareTest, RandomValuesAreTotallyOrderedAndEqualOnesHashAlike)
{
  const int N = 60;
  uint32_t seed = 12345;
  for (int i = 0; i < N; i += 2) {
    // Every value appears twice, built separately, so equal pairs exist.
    uint32_t again = seed;
    // Both calls start from the same state, seed and its copy again, so slots i and i + 1 get
    // equal contents in separate blocks. The main sequence continues from seed.
    push_random(seed, 3);
    push_random(again, 3);
  }
  int results[N][N];
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) {
      results[i][j] = (int)int_of_value(kwel_compare(S[i], S[j]));
      bool eq = bool_of_value(kwel_equal(S[i], S[j]));
      // Without NaN or custom blocks in the data, the test mode and the total order must agree on
      // each pair.
      ASSERT_EQ(eq, results[i][j] == 0) << i << " " << j;
      ASSERT_EQ(bool_of_value(kwel_lessthan(S[i], S[j])), results[i][j] < 0);
      if (eq) {
        // Equal values must share a hash or a table lookup would miss them; the twins show that
        // the hash depends on contents and not on addresses.
        ASSERT_EQ(kwel_hash_univ_param(value_of_int(10), value_of_int(100), S[i]),
                  kwel_hash_univ_param(value_of_int(10), value_of_int(100), S[j]));
      }
    }
  int equal_pairs = 0;
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(results[i][i], 0);
    for (int j = 0; j < N; j++) {
      // Swapping the operands must negate the result; for i == j this forces 0.
      ASSERT_EQ(results[i][j], -results[j][i]) << i << " " << j;
      if (i != j && results[i][j] == 0) equal_pairs++;
      for (int k = 0; k < N; k++) {
        // Transitivity: i <= j and j <= k must give i <= k, tried on all 60 * 60 * 60 triples.
        if (results[i][j] <= 0 && results[j][k] <= 0) {
          ASSERT_LE(results[i][k], 0) << i << " " << j << " " << k;
        }
      }
    }
  }
  // The 30 twin pairs are counted in both directions, which gives at least 60; chance ties add
  // more. This guards against the equality checks above passing with no equal pairs to test.
  EXPECT_GE(equal_pairs, N) << "each value has its twin";
  top = 0;
}

// ---- long and deep structures ----

TEST_P(CompareTest, AMillionElementListComparesWithoutRecursion)
{
  // Two million cells with a collection and heap check at each would take
  // hours; the comparisons allocate nothing.
  gc_test_bulk_build bulk;
  const intptr_t n = 1000000;
  push_list(n, [](intptr_t i) { return value_of_int(i % 1000); });
  push_list(n, [](intptr_t i) { return value_of_int(i % 1000); });
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(0));
  EXPECT_TRUE(bool_of_value(kwel_equal(peek(1), peek(0))));
  // A difference in the last element.
  value cell = peek(0);
  for (intptr_t i = 0; i < n - 1; i++) cell = block_field(cell, 1);
  block_field(cell, 0) = value_of_int(5000);
  EXPECT_EQ(kwel_compare(peek(1), peek(0)), value_of_int(-1));
  EXPECT_TRUE(bool_of_value(kwel_lessthan(peek(1), peek(0))));
  pop();
  pop();
}

// Pushes a chain of depth two-field blocks, each holding the next in field 0
// and i in field 1, ending in leaf.
void push_left_deep(intptr_t depth, intptr_t leaf)
{
  push_int(leaf);
  for (intptr_t i = 0; i < depth; i++) {
    // Two chains of the same depth have equal numbers in field 1, so only their leaves can differ.
    // A comparison follows field 0 down to the leaf first and leaves one field 1 pending at each
    // level, so depth sets how much stack it needs.
    value b = kwel_alloc_small(2, 0);
    block_field(b, 0) = peek();
    block_field(b, 1) = value_of_int(i);
    S[top - 1] = b;
  }
}

TEST_P(CompareTest, DeepFirstFieldsGrowTheStackUpToItsLimit)
{
  // Chains of half a million blocks (see above); the comparisons allocate
  // nothing.
  gc_test_bulk_build bulk;
  // Each level leaves one pending item; 524287 of them fit in the largest
  // stack.
  const intptr_t max_pending = 524287;
  struct deep_case {
    intptr_t depth;
    intptr_t leaf2;
    bool overflow;
    int result;
  } cases[] = {
      {300, 0, false, 0},         {300, 1, false, -1},         {100000, 0, false, 0},
      {max_pending, 0, false, 0}, {max_pending, 1, false, -1}, {max_pending + 1, 0, true, 0},
  };
  uintptr_t saved_verb = kwel_verb_gc;
  for (const deep_case &c : cases) {
    push_left_deep(c.depth, 0);
    push_left_deep(c.depth, c.leaf2);
    kwel_verb_gc = VERB_GC_HEAP;
    testing::internal::CaptureStderr();
    value r = 0;
    outcome o = catching([&] { r = kwel_compare(peek(1), peek(0)); });
    std::string err = testing::internal::GetCapturedStderr();
    kwel_verb_gc = saved_verb;
    EXPECT_EQ(o.raised, c.overflow) << c.depth;
    if (c.overflow) {
      EXPECT_EQ(o.exn, "Out_of_memory");
      EXPECT_EQ(err, "Stack overflow in structural comparison\n");
    } else {
      EXPECT_EQ(r, value_of_int(c.result)) << c.depth;
      EXPECT_EQ(err, "");
    }
    pop();
    pop();
  }
  // Without the verbosity bit the overflow is silent.
  kwel_verb_gc = 0;
  push_left_deep(max_pending + 1, 0);
  push_left_deep(max_pending + 1, 0);
  testing::internal::CaptureStderr();
  outcome o = catching([] { kwel_equal(peek(1), peek(0)); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  kwel_verb_gc = saved_verb;
  EXPECT_EQ(o.exn, "Out_of_memory");
  pop();
  pop();
}

} // namespace
