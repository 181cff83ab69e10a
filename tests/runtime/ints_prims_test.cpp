// Boxed integers: arithmetic and its wrap-around, division by zero, shifts,
// conversions, parsing of every prefix and bound, printf-style formatting,
// comparison and hashing through the custom kinds. Runs with the heap checked
// after every collection.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "compare.h"
#include "custom.h"
#include "fail.h"
#include "floats.h"
#include "gc_support.h"
#include "intext.h"
#include "ints.h"
#include "memory.h"
#include "raise_support.h"
#include "roots.h"
#include "value.h"

namespace {

// ---- harness: heap, predefined exceptions, catching raises ----

// Values the tests keep across allocations.
value R[4];

// Runs before every test. The heap is set up anew with the given minor size each time, while the
// root and custom kind registrations below are done once per process.
void setup_runtime(uintptr_t minor_words)
{
  static bool done = false;
  raise_support_init(minor_words);
  gc_test_set_check(1);
  if (done) return;
  done = true;
  for (value &r : R) {
    // A root must hold a valid value before the collector can look at it, so the slot is filled
    // before it is registered.
    r = VALUE_UNIT;
    kwel_register_global_root(&r);
  }
  kwel_init_custom_operations(); // as start-up does: the marshal reader finds the kinds
}

typedef raise_outcome outcome;

// Runs f() as an interpreter activation would: a raise lands here.
template <typename F>
outcome catching(F f)
{
  // The outcome tells whether f raised. If it did, exn and msg name the exception and its message;
  // otherwise result holds what f returned. Result is not rooted here, so it has to be read before
  // the next allocation.
  return raise_catching(f);
}

// Copies by length, so NUL bytes inside s are kept. The parsing and formatting tests depend on
// that for strings such as "%d" followed by a NUL.
value mk_string(const std::string &s)
{
  value v = kwel_alloc_string(s.size());
  memcpy(string_bytes(v), s.data(), s.size());
  return v;
}

std::string str_of(value v) { return std::string(string_bytes(v), kwel_string_length(v)); }

// Every test runs with the default minor heap and with the smallest one
// (a minor collection every few allocations).
class IntsTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override { setup_runtime(GetParam()); }
};

// ---- the custom kinds ----

TEST_P(IntsTest, BoxesAreCustomBlocksOfTheirKind)
{
  value a = kwel_copy_int32(-7);
  EXPECT_EQ(block_tag(a), (tag_t)TAG_CUSTOM);
  // A box is the operations pointer followed by the payload. A 32-bit payload makes 2 words and a
  // 64-bit one 3, so a nativeint of size 2 shows that words are 32 bits wide here.
  EXPECT_EQ(block_size(a), 2u);
  EXPECT_EQ(custom_ops_of(a), &kwel_int32_ops);
  EXPECT_EQ(kwel_int32_val(a), -7);
  value b = kwel_copy_int64(INT64_C(0x123456789));
  EXPECT_EQ(block_size(b), 3u);
  EXPECT_EQ(custom_ops_of(b), &kwel_int64_ops);
  // 0x123456789 is split into 0x23456789 in field 1 and 0x1 in field 2.
  EXPECT_EQ(block_field(b, 1), (value)0x23456789) << "low word first";
  EXPECT_EQ(block_field(b, 2), (value)1);
  value c = kwel_copy_nativeint(-1L);
  EXPECT_EQ(block_size(c), 2u);
  EXPECT_EQ(custom_ops_of(c), &kwel_nativeint_ops);
  EXPECT_STREQ(kwel_int32_ops.identifier, "_i");
  EXPECT_STREQ(kwel_int64_ops.identifier, "_j");
  EXPECT_STREQ(kwel_nativeint_ops.identifier, "_n");
  for (struct custom_operations *ops : {&kwel_int32_ops, &kwel_int64_ops, &kwel_nativeint_ops}) {
    EXPECT_EQ(ops->finalize, nullptr);
    // The lookup must give back the very same table, since boxes are told apart by the address of
    // their operations.
    EXPECT_EQ(kwel_find_custom_operations(ops->identifier), ops) << ops->identifier;
  }
}

TEST_P(IntsTest, CompareAndHashOperations)
{
  struct Case {
    int64_t a, b;
    int want;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {-1, 1, -1}, {INT32_MIN, INT32_MAX, -1}};
  for (const Case &c : cases) {
    value r[2] = {0, 0};
    // Making the second box can move or free the first, so both are held in a rooted array, which
    // is popped at the end of each round.
    ROOTS_PUSH_ARRAY(r, 2);
    r[0] = kwel_copy_int32((int32_t)c.a);
    r[1] = kwel_copy_int32((int32_t)c.b);
    // The same pair is compared in three ways: the kind's own function returns a plain int, while
    // the primitive and the structural comparison return a tagged one.
    EXPECT_EQ(kwel_int32_ops.compare(r[0], r[1]), c.want) << c.a << " " << c.b;
    EXPECT_EQ(kwel_int32_compare(r[0], r[1]), value_of_int(c.want));
    EXPECT_EQ(kwel_compare(r[0], r[1]), value_of_int(c.want)) << "structural comparison";
    r[0] = kwel_copy_nativeint((long)c.a);
    r[1] = kwel_copy_nativeint((long)c.b);
    EXPECT_EQ(kwel_nativeint_ops.compare(r[0], r[1]), c.want);
    EXPECT_EQ(kwel_nativeint_compare(r[0], r[1]), value_of_int(c.want));
    // Multiplying by 2^32 leaves both low words 0, so a comparison that looked at the low words
    // alone would call every pair equal. INT32_MIN becomes INT64_MIN, which still fits.
    r[0] = kwel_copy_int64(c.a * 0x100000000LL);
    r[1] = kwel_copy_int64(c.b * 0x100000000LL);
    EXPECT_EQ(kwel_int64_ops.compare(r[0], r[1]), c.want) << "high words decide";
    EXPECT_EQ(kwel_int64_compare(r[0], r[1]), value_of_int(c.want));
    ROOTS_POP();
  }
  EXPECT_EQ(kwel_int32_ops.hash(kwel_copy_int32(-5)), -5);
  EXPECT_EQ(kwel_nativeint_ops.hash(kwel_copy_nativeint(77)), 77);
  EXPECT_EQ(kwel_int64_ops.hash(kwel_copy_int64(INT64_C(0x700000012))), 0x12) << "low 32 bits";
  EXPECT_EQ(kwel_int_compare(value_of_int(-3), value_of_int(4)), value_of_int(-1));
  // The two ends are 2^31 - 1 apart, which wraps to -1 in 31 bits. A comparison by tagged
  // difference would therefore get the sign wrong.
  EXPECT_EQ(kwel_int_compare(value_of_int(KWEL_MAX_INT), value_of_int(KWEL_MIN_INT)),
            value_of_int(1));
  EXPECT_EQ(kwel_int_compare(value_of_int(9), value_of_int(9)), value_of_int(0));
}

// ---- arithmetic ----

enum Op { NEG, ADD, SUB, MUL, DIV, MOD, AND, OR, XOR, LSL, ASR, LSR };

// Maps an operation to its int32 primitive. y is the boxed right operand and n the tagged shift
// count, so a caller passes both and the operation picks one; NEG uses x alone. The return after
// the switch is not reached for a listed operation.
value apply32(Op op, value x, value y, value n)
{
  switch (op) {
  case NEG:
    return kwel_int32_neg(x);
  case ADD:
    return kwel_int32_add(x, y);
  case SUB:
    return kwel_int32_sub(x, y);
  case MUL:
    return kwel_int32_mul(x, y);
  case DIV:
    return kwel_int32_div(x, y);
  case MOD:
    return kwel_int32_mod(x, y);
  case AND:
    return kwel_int32_and(x, y);
  case OR:
    return kwel_int32_or(x, y);
  case XOR:
    return kwel_int32_xor(x, y);
  case LSL:
    return kwel_int32_shift_left(x, n);
  case ASR:
    return kwel_int32_shift_right(x, n);
  case LSR:
    return kwel_int32_shift_right_unsigned(x, n);
  }
  return 0;
}

// The nativeint counterpart of apply32, with the same argument rules, so one table of cases can
// drive both.
value applyn(Op op, value x, value y, value n)
{
  switch (op) {
  case NEG:
    return kwel_nativeint_neg(x);
  case ADD:
    return kwel_nativeint_add(x, y);
  case SUB:
    return kwel_nativeint_sub(x, y);
  case MUL:
    return kwel_nativeint_mul(x, y);
  case DIV:
    return kwel_nativeint_div(x, y);
  case MOD:
    return kwel_nativeint_mod(x, y);
  case AND:
    return kwel_nativeint_and(x, y);
  case OR:
    return kwel_nativeint_or(x, y);
  case XOR:
    return kwel_nativeint_xor(x, y);
  case LSL:
    return kwel_nativeint_shift_left(x, n);
  case ASR:
    return kwel_nativeint_shift_right(x, n);
  case LSR:
    return kwel_nativeint_shift_right_unsigned(x, n);
  }
  return 0;
}

// The int64 counterpart. The shift count is still a tagged integer and not a boxed int64.
value apply64(Op op, value x, value y, value n)
{
  switch (op) {
  case NEG:
    return kwel_int64_neg(x);
  case ADD:
    return kwel_int64_add(x, y);
  case SUB:
    return kwel_int64_sub(x, y);
  case MUL:
    return kwel_int64_mul(x, y);
  case DIV:
    return kwel_int64_div(x, y);
  case MOD:
    return kwel_int64_mod(x, y);
  case AND:
    return kwel_int64_and(x, y);
  case OR:
    return kwel_int64_or(x, y);
  case XOR:
    return kwel_int64_xor(x, y);
  case LSL:
    return kwel_int64_shift_left(x, n);
  case ASR:
    return kwel_int64_shift_right(x, n);
  case LSR:
    return kwel_int64_shift_right_unsigned(x, n);
  }
  return 0;
}

// For shifts, b is the (tagged) count.
struct Arith32 {
  Op op;
  // b is ignored for NEG. Results keep their low 32 bits, so INT32_MAX + 1 is INT32_MIN, and
  // INT32_MIN / -1 is INT32_MIN with remainder 0. Division truncates toward zero: -7 / 2 is -3,
  // remainder -1. Shift counts are taken modulo 32: 33 shifts by 1, 36 by 4, and -1 by 31, so a
  // logical right shift of -1 by -1 gives 1.
  int32_t a, b, want;
} arith32_cases[] = {
    {NEG, 5, 0, -5},
    {NEG, INT32_MIN, 0, INT32_MIN},
    {ADD, INT32_MAX, 1, INT32_MIN},
    {SUB, INT32_MIN, 1, INT32_MAX},
    {MUL, 0x10000, 0x10000, 0},
    {MUL, -3, 7, -21},
    {DIV, 7, 2, 3},
    {DIV, -7, 2, -3},
    {DIV, 7, -2, -3},
    {DIV, INT32_MIN, -1, INT32_MIN},
    {MOD, -7, 2, -1},
    {MOD, 7, -2, 1},
    {MOD, INT32_MIN, -1, 0},
    {AND, 0x0F0F, 0x00FF, 0x000F},
    {OR, 0x0F00, 0x00F0, 0x0FF0},
    {XOR, -1, 0x0F, -16},
    {LSL, 1, 31, INT32_MIN},
    {LSL, 1, 33, 2},
    {LSL, 1, 32, 1},
    {ASR, INT32_MIN, 31, -1},
    {ASR, -8, 33, -4},
    {LSR, INT32_MIN, 31, 1},
    {LSR, -1, 36, 0x0FFFFFFF},
    {LSR, -1, -1, 1},
};

TEST_P(IntsTest, Int32AndNativeintArithmeticWrapsAndMasksShiftCounts)
{
  for (const Arith32 &c : arith32_cases) {
    value n = value_of_int(c.b);
    // R is registered as roots, so the first operand survives the allocation of the second and
    // both stay reachable during the operation.
    R[0] = kwel_copy_int32(c.a);
    R[1] = kwel_copy_int32(c.b);
    value r = apply32(c.op, R[0], R[1], n);
    EXPECT_EQ(kwel_int32_val(r), c.want) << "int32 op " << c.op << " " << c.a << " " << c.b;
    // A nativeint has 32 bits here, so the same row with the same expected result applies to it.
    R[0] = kwel_copy_nativeint(c.a);
    R[1] = kwel_copy_nativeint(c.b);
    r = applyn(c.op, R[0], R[1], n);
    EXPECT_EQ(kwel_nativeint_val(r), (long)c.want)
        << "nativeint op " << c.op << " " << c.a << " " << c.b;
  }
}

struct Arith64 {
  Op op;
  // Many rows cross the boundary between the two words: 0xFFFFFFFF + 1 carries into the high word,
  // and 2^32 * 2^32 loses every bit. Shift counts are taken modulo 64: 65 shifts by 1, so
  // -0x100000000 becomes -0x80000000, and 64 leaves the operand as it is.
  int64_t a, b, want;
} arith64_cases[] = {
    {NEG, INT64_MIN, 0, INT64_MIN},
    {ADD, INT64_MAX, 1, INT64_MIN},
    {ADD, 0xFFFFFFFFLL, 1, 0x100000000LL},
    {SUB, 0, 1, -1},
    {MUL, 0x100000000LL, 0x100000000LL, 0},
    {MUL, 0x100000000LL, 3, 0x300000000LL},
    {DIV, -0x300000000LL, 0x100000000LL, -3},
    {DIV, INT64_MIN, -1, INT64_MIN},
    {MOD, -0x300000001LL, 0x100000000LL, -1},
    {MOD, INT64_MIN, -1, 0},
    {AND, -1, 0x123456789LL, 0x123456789LL},
    {OR, 0x100000000LL, 1, 0x100000001LL},
    {XOR, -1, 0, -1},
    {LSL, 1, 63, INT64_MIN},
    {LSL, 1, 65, 2},
    {LSL, 3, 32, 0x300000000LL},
    {ASR, INT64_MIN, 63, -1},
    {ASR, -0x100000000LL, 65, -0x80000000LL},
    {LSR, -1, 32, 0xFFFFFFFFLL},
    {LSR, INT64_MIN, 64, INT64_MIN},
};

TEST_P(IntsTest, Int64ArithmeticWrapsAndMasksShiftCounts)
{
  for (const Arith64 &c : arith64_cases) {
    R[0] = kwel_copy_int64(c.a);
    R[1] = kwel_copy_int64(c.b);
    // The cast can cut off a wide b, such as 0x100000000, but the count matters in shift rows
    // alone, and those hold at most 65.
    value r = apply64(c.op, R[0], R[1], value_of_int((intptr_t)c.b));
    EXPECT_EQ(kwel_int64_val(r), c.want) << "op " << c.op << " " << c.a << " " << c.b;
  }
}

TEST_P(IntsTest, DivisionByZeroRaises)
{
  // The primitives stand in pairs of division and remainder for one kind. The index ranges below
  // rely on this order to box operands of the matching kind.
  value (*prims[])(value, value) = {kwel_int32_div,     kwel_int32_mod, kwel_nativeint_div,
                                    kwel_nativeint_mod, kwel_int64_div, kwel_int64_mod};
  for (int i = 0; i < 6; i++) {
    // The operands are boxed inside the protected call, so a raise from the allocator would also
    // be caught and would show up as a wrong exception name.
    outcome o = catching([&]() {
      if (i < 2) {
        R[0] = kwel_copy_int32(5);
        R[1] = kwel_copy_int32(0);
      } else if (i < 4) {
        R[0] = kwel_copy_nativeint(5);
        R[1] = kwel_copy_nativeint(0);
      } else {
        R[0] = kwel_copy_int64(5);
        R[1] = kwel_copy_int64(0);
      }
      return prims[i](R[0], R[1]);
    });
    EXPECT_TRUE(o.raised) << i;
    EXPECT_EQ(o.exn, "Division_by_zero") << i;
  }
}

// ---- conversions ----

TEST_P(IntsTest, ConversionsBetweenTheIntegerTypes)
{
  // Widening from a tagged integer keeps the value and its sign, checked at both ends of the
  // 31-bit range and at -1.
  EXPECT_EQ(kwel_int32_val(kwel_int32_of_int(value_of_int(KWEL_MIN_INT))), (int32_t)KWEL_MIN_INT);
  EXPECT_EQ(kwel_int64_val(kwel_int64_of_int(value_of_int(-1))), -1);
  EXPECT_EQ(kwel_nativeint_val(kwel_nativeint_of_int(value_of_int(KWEL_MAX_INT))),
            (long)KWEL_MAX_INT);
  struct {
    int32_t x;
    // Conversion to a tagged integer keeps the low 31 bits and extends the sign from bit 30. So
    // 2^30 becomes KWEL_MIN_INT, INT32_MAX has 31 one bits and becomes -1, and INT32_MIN loses its
    // single one bit and becomes 0.
    intptr_t want;
  } to_int[] = {{1 << 30, KWEL_MIN_INT}, {-1, -1}, {INT32_MAX, -1}, {INT32_MIN, 0}, {12345, 12345}};
  for (auto &c : to_int) {
    EXPECT_EQ(kwel_int32_to_int(kwel_copy_int32(c.x)), value_of_int(c.want)) << c.x;
    EXPECT_EQ(kwel_nativeint_to_int(kwel_copy_nativeint(c.x)), value_of_int(c.want)) << c.x;
  }
  // The low 31 bits of 0x540000000 are 0x40000000, just the sign bit of a tagged integer, hence
  // KWEL_MIN_INT.
  EXPECT_EQ(kwel_int64_to_int(kwel_copy_int64(INT64_C(0x540000000))), value_of_int(KWEL_MIN_INT));
  EXPECT_EQ(kwel_int64_val(kwel_int64_of_int32(kwel_copy_int32(-2))), -2);
  EXPECT_EQ(kwel_int64_val(kwel_int64_of_nativeint(kwel_copy_nativeint(INT32_MIN))), INT32_MIN);
  // Narrowing from int64 drops the high word: 0x1FFFFFFFF keeps 0xFFFFFFFF, which is -1. In the
  // same way 0x180000005 below keeps 0x80000005, which is INT32_MIN + 5.
  EXPECT_EQ(kwel_int32_val(kwel_int64_to_int32(kwel_copy_int64(INT64_C(0x1FFFFFFFF)))), -1);
  EXPECT_EQ(kwel_nativeint_val(kwel_int64_to_nativeint(kwel_copy_int64(INT64_C(0x180000005)))),
            INT32_MIN + 5);
  EXPECT_EQ(kwel_nativeint_val(kwel_nativeint_of_int32(kwel_copy_int32(-9))), -9L);
  EXPECT_EQ(kwel_int32_val(kwel_nativeint_to_int32(kwel_copy_nativeint(INT32_MAX))), INT32_MAX);
}

TEST_P(IntsTest, ConversionsWithFloats)
{
  struct {
    // Conversion truncates toward zero, and NaN or a value out of range gives the minimum of the
    // target type. 2147483647.5 truncates to INT32_MAX and is still in range, while 2147483648.0
    // is out of range for 32 bits but fits in 64.
    double d;
    int32_t want32;
    int64_t want64;
  } cases[] = {
      {3.9, 3, 3},
      {-3.9, -3, -3},
      {NAN, INT32_MIN, INT64_MIN},
      {INFINITY, INT32_MIN, INT64_MIN},
      {-INFINITY, INT32_MIN, INT64_MIN},
      {2147483648.0, INT32_MIN, INT64_C(2147483648)},
      {2147483647.5, INT32_MAX, INT64_C(2147483647)},
      {-2147483648.9, INT32_MIN, INT64_C(-2147483648)},
      {9223372036854775808.0, INT32_MIN, INT64_MIN},
      {-9223372036854775808.0, INT32_MIN, INT64_MIN},
      {1e18, INT32_MIN, INT64_C(1000000000000000000)},
  };
  for (auto &c : cases) {
    value f = kwel_copy_double(c.d);
    // Each conversion allocates a box, so f needs a root to be used again for the next one.
    ROOTS_PUSH(f);
    EXPECT_EQ(kwel_int32_val(kwel_int32_of_float(f)), c.want32) << c.d;
    EXPECT_EQ(kwel_nativeint_val(kwel_nativeint_of_float(f)), (long)c.want32) << c.d;
    EXPECT_EQ(kwel_int64_val(kwel_int64_of_float(f)), c.want64) << c.d;
    ROOTS_POP();
  }
  EXPECT_EQ(kwel_double_val(kwel_int32_to_float(kwel_copy_int32(-7))), -7.0);
  EXPECT_EQ(kwel_double_val(kwel_nativeint_to_float(kwel_copy_nativeint(INT32_MIN))),
            -2147483648.0);
  // INT64_MAX has more significant bits than a double can hold and rounds up to 2^63.
  EXPECT_EQ(kwel_double_val(kwel_int64_to_float(kwel_copy_int64(INT64_MAX))),
            9223372036854775808.0);
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to 2^53, whose
  // last significand bit is 0.
  EXPECT_EQ(kwel_double_val(kwel_int64_to_float(kwel_copy_int64((INT64_C(1) << 53) + 1))),
            9007199254740992.0)
      << "rounds to nearest even";
}

TEST_P(IntsTest, BitPatternsOfFloats)
{
  EXPECT_EQ(kwel_int32_val(kwel_int32_bits_of_float(kwel_copy_double(1.0))), 0x3F800000);
  EXPECT_EQ(kwel_int32_val(kwel_int32_bits_of_float(kwel_copy_double(-2.5))), (int32_t)0xC0200000);
  EXPECT_EQ(kwel_int32_val(kwel_int32_bits_of_float(kwel_copy_double(0.1))), 0x3DCCCCCD)
      << "rounded to single";
  EXPECT_EQ(kwel_double_val(kwel_int32_float_of_bits(kwel_copy_int32(0x3FC00000))), 1.5);
  // Reading the bits back gives the single nearest to 0.1 widened to a double. The precision lost
  // on the way to single does not return.
  EXPECT_EQ(kwel_double_val(kwel_int32_float_of_bits(kwel_copy_int32(0x3DCCCCCD))), (double)0.1f);
  EXPECT_EQ(kwel_int64_val(kwel_int64_bits_of_float(kwel_copy_double(1.0))),
            INT64_C(0x3FF0000000000000));
  // Negative zero has the sign bit set and the others clear, which is INT64_MIN as an integer. A
  // conversion that went through an ordinary comparison with 0.0 would lose the sign.
  EXPECT_EQ(kwel_int64_val(kwel_int64_bits_of_float(kwel_copy_double(-0.0))), INT64_MIN);
  EXPECT_EQ(kwel_double_val(kwel_int64_float_of_bits(kwel_copy_int64(INT64_C(0x4000000000000000)))),
            2.0);
  // A NaN is unequal to itself, so an equality check cannot be used here.
  EXPECT_TRUE(isnan(
      kwel_double_val(kwel_int64_float_of_bits(kwel_copy_int64(INT64_C(0x7FF8000000000000))))));
}

// ---- parsing ----

const int64_t FAIL = INT64_C(0x7EADBEEF7EADBEEF);

// Expected results per type; nativeint shares i32. Without a prefix the magnitude may reach 2^31
// for i32, so 2147483648 gives INT32_MIN and 2147483649 fails. With a prefix all 32 bits may be
// used: 0xFFFFFFFF is -1, and with a minus sign it is 1. The tagged column follows the same
// pattern with 31 bits: 1073741824 wraps to KWEL_MIN_INT and 0x7FFFFFFF is -1.
struct ParseCase {
  // Underscores are accepted after the first digit, even at the end, but not before it, also after
  // a prefix. A leading 0 without a letter stays decimal, so 017 is 17. 42949672950 is 4294967295
  // followed by one more digit, so in 32-bit arithmetic the multiplication by ten overflows,
  // whereas 4294967296 overflows when its last digit is added.
  const char *s;
  int64_t tagged, i32, i64; // FAIL: "int_of_string" is raised
} parse_cases[] = {
    {"0", 0, 0, 0},
    {"0x1F", 31, 31, 31},
    {"0X1f", 31, 31, 31},
    {"-0b101", -5, -5, -5},
    {"0B11", 3, 3, 3},
    {"0o17", 15, 15, 15},
    {"0O17", 15, 15, 15},
    {"017", 17, 17, 17},
    {"1_000", 1000, 1000, 1000},
    {"1_", 1, 1, 1},
    {"0x_1", FAIL, FAIL, FAIL},
    {"_1", FAIL, FAIL, FAIL},
    {"", FAIL, FAIL, FAIL},
    {"-", FAIL, FAIL, FAIL},
    {"0x", FAIL, FAIL, FAIL},
    {" 1", FAIL, FAIL, FAIL},
    {"1 ", FAIL, FAIL, FAIL},
    {"+1", FAIL, FAIL, FAIL},
    {"--1", FAIL, FAIL, FAIL},
    {"12a", FAIL, FAIL, FAIL},
    {"0b2", FAIL, FAIL, FAIL},
    {"0o8", FAIL, FAIL, FAIL},
    {"0xg", FAIL, FAIL, FAIL},
    {"1073741823", 1073741823, 1073741823, 1073741823},
    {"1073741824", KWEL_MIN_INT, 1073741824, 1073741824},
    {"1073741825", FAIL, 1073741825, 1073741825},
    {"-1073741824", KWEL_MIN_INT, -1073741824, -1073741824},
    {"-1073741825", FAIL, -1073741825, -1073741825},
    {"0x7FFFFFFF", -1, INT32_MAX, INT32_MAX},
    {"0x3FFFFFFF", KWEL_MAX_INT, 0x3FFFFFFF, 0x3FFFFFFF},
    {"0x80000000", FAIL, INT32_MIN, INT64_C(0x80000000)},
    {"0xFFFFFFFF", FAIL, -1, INT64_C(0xFFFFFFFF)},
    {"-0xFFFFFFFF", FAIL, 1, -INT64_C(0xFFFFFFFF)},
    {"0x100000000", FAIL, FAIL, INT64_C(0x100000000)},
    {"2147483647", FAIL, INT32_MAX, INT32_MAX},
    {"2147483648", FAIL, INT32_MIN, INT64_C(2147483648)},
    {"-2147483648", FAIL, INT32_MIN, INT64_C(-2147483648)},
    {"2147483649", FAIL, FAIL, INT64_C(2147483649)},
    {"4294967296", FAIL, FAIL, INT64_C(4294967296)},
    {"42949672950", FAIL, FAIL, INT64_C(42949672950)},
    {"9223372036854775807", FAIL, FAIL, INT64_MAX},
    {"9223372036854775808", FAIL, FAIL, INT64_MIN},
    {"-9223372036854775808", FAIL, FAIL, INT64_MIN},
    {"9223372036854775809", FAIL, FAIL, FAIL},
    {"18446744073709551616", FAIL, FAIL, FAIL},
    {"0xFFFFFFFFFFFFFFFF", FAIL, FAIL, -1},
    {"0x1_0000_0000_0000_0000", FAIL, FAIL, FAIL},
    {"0b11111111111111111111111111111111", FAIL, -1, INT64_C(0xFFFFFFFF)},
    {"0o37777777777", FAIL, -1, INT64_C(0xFFFFFFFF)},
    {"0o40000000000", FAIL, FAIL, INT64_C(0x100000000)},
};

// Checks one primitive on one string. get turns the result into an int64_t, so tagged and boxed
// types share the same comparison, and what names the type in failure messages.
void expect_parse(const char *what, value (*prim)(value), int64_t (*get)(value),
                  const std::string &s, int64_t want)
{
  // The new string goes straight to the primitive with no allocation between, so it needs no root
  // here.
  outcome o = catching([&]() { return prim(mk_string(s)); });
  if (want == FAIL) {
    EXPECT_TRUE(o.raised) << what << " \"" << s << "\"";
    EXPECT_EQ(o.exn, "Failure") << what << " \"" << s << "\"";
    EXPECT_EQ(o.msg, "int_of_string") << what << " \"" << s << "\"";
  } else {
    // A fatal check, because result holds no parsed number after a raise and get must not read it.
    // It ends this helper alone, and the caller goes on with the next case.
    ASSERT_FALSE(o.raised) << what << " \"" << s << "\": " << o.exn << " " << o.msg;
    EXPECT_EQ(get(o.result), want) << what << " \"" << s << "\"";
  }
}

TEST_P(IntsTest, ParsingPrefixesSignsAndBounds)
{
  for (const ParseCase &c : parse_cases) {
    expect_parse(
        "int", kwel_int_of_string, [](value v) { return (int64_t)int_of_value(v); }, c.s, c.tagged);
    expect_parse(
        "int32", kwel_int32_of_string, [](value v) { return (int64_t)kwel_int32_val(v); }, c.s,
        c.i32);
    // Uses the i32 column, since a nativeint has the same 32 bits and thus the same bounds.
    expect_parse(
        "nativeint", kwel_nativeint_of_string,
        [](value v) { return (int64_t)kwel_nativeint_val(v); }, c.s, c.i32);
    expect_parse(
        "int64", kwel_int64_of_string, [](value v) { return kwel_int64_val(v); }, c.s, c.i64);
  }
}

TEST_P(IntsTest, ParsingStopsAtTheStringLengthNotAtANul)
{
  // The literal is split after the NUL because \03 would be read as one octal escape. The explicit
  // length 4 keeps what follows the NUL, so a parser that stopped there would wrongly accept 12.
  std::string s(
      "12\0"
      "3",
      4);
  expect_parse(
      "int", kwel_int_of_string, [](value v) { return (int64_t)int_of_value(v); }, s, FAIL);
  expect_parse(
      "int64", kwel_int64_of_string, [](value v) { return kwel_int64_val(v); }, s, FAIL);
  // A string whose padding holds digits is read only to its length.
  value v = mk_string("1234567");
  EXPECT_EQ(kwel_int_of_string(v), value_of_int(1234567));
}

// ---- formatting ----

struct FormatCase {
  // The type sets how many bits an unsigned conversion shows: -1 in hexadecimal is 7fffffff for a
  // 31-bit tagged integer, eight f digits for 32 bits and sixteen for 64. The size letters l, n
  // and L are accepted for all four types and do not change that width, so an int64 with plain %d
  // still prints 4294967301.
  const char *fmt;
  int64_t x;
  // Rows whose number needs more than 32 bits leave the narrower columns out, since boxing would
  // cut the number first.
  const char *tagged, *i32, *native, *i64; // nullptr: not checked
} format_cases[] = {
    {"%d", 42, "42", "42", "42", "42"},
    {"%d", -1, "-1", "-1", "-1", "-1"},
    {"%x", -1, "7fffffff", "ffffffff", "ffffffff", "ffffffffffffffff"},
    {"%X", 255, "FF", "FF", "FF", "FF"},
    {"%o", 8, "10", "10", "10", "10"},
    {"%u", -1, "2147483647", "4294967295", "4294967295", "18446744073709551615"},
    {"%08x", 255, "000000ff", "000000ff", "000000ff", "000000ff"},
    {"%+d", 3, "+3", "+3", "+3", "+3"},
    {"% d", 3, " 3", " 3", " 3", " 3"},
    {"%#x", 255, "0xff", "0xff", "0xff", "0xff"},
    {"%#o", 8, "010", "010", "010", "010"},
    {"%5.3d", 7, "  007", "  007", "  007", "  007"},
    {"%-4i", 7, "7   ", "7   ", "7   ", "7   "},
    {"%ld", -5, "-5", "-5", "-5", "-5"},
    {"%nd", -5, "-5", "-5", "-5", "-5"},
    {"%Lx", 16, "10", "10", "10", "10"},
    {"%d", INT64_C(0x100000005), nullptr, nullptr, nullptr, "4294967301"},
    {"%lx", INT64_C(0x100000005), nullptr, nullptr, nullptr, "100000005"},
    {"%Li", INT64_MIN, nullptr, nullptr, nullptr, "-9223372036854775808"},
    {"%o", INT64_C(-1), nullptr, nullptr, nullptr, "1777777777777777777777"},
    {"%d", KWEL_MIN_INT, "-1073741824", "-1073741824", "-1073741824", "-1073741824"},
};

// Formats x, boxed by box, and compares the whole text. The call is made under catching, so an
// unexpected raise is reported with its message instead of ending the run.
void expect_format(const char *what, value (*prim)(value, value), value (*box)(int64_t),
                   const char *fmt, int64_t x, const char *want)
{
  if (want == nullptr) return;
  outcome o = catching([&]() {
    value f = mk_string(fmt);
    // box can allocate and so move the format string. The root is dropped once the box exists, as
    // nothing allocates between that point and the call.
    ROOTS_PUSH(f);
    value b = box(x);
    ROOTS_POP();
    return prim(f, b);
  });
  ASSERT_FALSE(o.raised) << what << " " << fmt << ": " << o.exn << " " << o.msg;
  EXPECT_EQ(str_of(o.result), want) << what << " " << fmt;
}

TEST_P(IntsTest, FormatsWithFlagsWidthPrecisionAndSizeLetters)
{
  for (const FormatCase &c : format_cases) {
    expect_format(
        "int", kwel_format_int, [](int64_t x) { return value_of_int((intptr_t)x); }, c.fmt, c.x,
        c.tagged);
    expect_format(
        "int32", kwel_int32_format, [](int64_t x) { return kwel_copy_int32((int32_t)x); }, c.fmt,
        c.x, c.i32);
    expect_format(
        "nativeint", kwel_nativeint_format, [](int64_t x) { return kwel_copy_nativeint((long)x); },
        c.fmt, c.x, c.native);
    expect_format(
        "int64", kwel_int64_format, [](int64_t x) { return kwel_copy_int64(x); }, c.fmt, c.x,
        c.i64);
  }
}

TEST_P(IntsTest, LongResultsUseAnAllocatedBuffer)
{
  // A precision of 50 pads with zeros to 50 digits: 49 zeros and then the 7.
  std::string want50(49, '0');
  want50 += "7";
  expect_format(
      "int", kwel_format_int, [](int64_t x) { return value_of_int((intptr_t)x); }, "%.50d", 7,
      want50.c_str());
  expect_format(
      "int64", kwel_int64_format, [](int64_t x) { return kwel_copy_int64(x); }, "%.50d", 7,
      want50.c_str());
  std::string want27(26, ' ');
  want27 += "5";
  expect_format(
      "int32", kwel_int32_format, [](int64_t x) { return kwel_copy_int32((int32_t)x); }, "%27d", 5,
      want27.c_str()); // 27 + 5 = 32: the allocated buffer
  // A width of 300 pads with spaces, giving 299 of them before the digit. This result is far
  // longer than its format, so the buffer has to be sized from the width and not from the length
  // of the format.
  std::string want300(299, ' ');
  want300 += "1";
  expect_format(
      "nativeint", kwel_nativeint_format, [](int64_t x) { return kwel_copy_nativeint((long)x); },
      "%300x", 1, want300.c_str());
}

TEST_P(IntsTest, FormatErrors)
{
  // Formats of length 26 to 31 made of zero flags: too long when the length,
  // the size letters (none for int32, "l", or the three of "I64") and the
  // terminator reach 32 bytes.
  const unsigned size_letters[4] = {1, 0, 1, 3};
  struct {
    // A std::string, so that the case with a NUL after %d keeps its third byte and is rejected
    // because of it.
    std::string fmt;
    const char *msg; // nullptr: too long iff the length rule says so
  } cases[] = {
      {"%s", "format_int: bad format"},
      {"%n", "format_int: bad format"},
      {"%*d", "format_int: bad format"},
      {"%d%d", "format_int: bad format"},
      {"d", "format_int: bad format"},
      {"", "format_int: bad format"},
      {"%", "format_int: bad format"},
      {"x%d", "format_int: bad format"},
      {"%lld", "format_int: bad format"},
      {std::string("%d\0", 3), "format_int: bad format"},
      {"%26d", nullptr},                             // 4 characters: accepted
      {"%99999999d", "format_int: format too long"}, // wider than any string
      {"%.024674408013d", "format_int: format too long"},
  };
  // The fixed cases and the generated zero-flag formats are checked by the same loop.
  std::vector<std::pair<std::string, const char *>> all;
  for (auto &c : cases) all.push_back({c.fmt, c.msg});
  // Built by appending: "literal" + std::string trips a false -Wrestrict of GCC 12.
  for (int len = 26; len <= 31; len++)
    all.push_back({std::string("%").append(len - 2, '0') + "d", nullptr});
  for (auto &c : all) {
    // k selects the primitive in the order int, int32, nativeint, int64, which must match the
    // order of size_letters.
    for (int k = 0; k < 4; k++) {
      outcome o = catching([&]() {
        value f = mk_string(c.first);
        // Boxing the 1 can trigger a collection, so f is rooted. A raise skips the pop below, and
        // the roots are then left for catching to restore.
        ROOTS_PUSH(f);
        value r;
        switch (k) {
        case 0:
          r = kwel_format_int(f, value_of_int(1));
          break;
        case 1:
          r = kwel_int32_format(f, kwel_copy_int32(1));
          break;
        case 2:
          r = kwel_nativeint_format(f, kwel_copy_nativeint(1));
          break;
        default:
          r = kwel_int64_format(f, kwel_copy_int64(1));
          break;
        }
        ROOTS_POP();
        return r;
      });
      const char *msg = c.second;
      // The length rule depends on the type. A format of 30 characters is too long for int (30 + 1
      // + 1 = 32) but passes for int32 (30 + 0 + 1 = 31), while int64 already refuses 28 (28 + 3 +
      // 1 = 32). The 4 characters of %26d stay below the limit for every type.
      if (msg == nullptr && c.first.size() + size_letters[k] + 1 >= 32)
        msg = "format_int: format too long";
      EXPECT_EQ(o.raised, msg != nullptr) << c.first << " " << k;
      if (msg != nullptr) {
        EXPECT_EQ(o.exn, "Invalid_argument") << c.first << " " << k;
        EXPECT_EQ(o.msg, msg) << c.first << " " << k;
      } else if (c.first[1] == '0') {
        // Repeated zero flags without a width add no padding, so the accepted generated formats
        // print a bare 1. %26d is accepted too, but its text is not compared here.
        EXPECT_EQ(str_of(o.result), "1") << c.first << " " << k;
      }
    }
  }
}

// ---- marshaling ----

std::vector<unsigned char> marshal(value v)
{
  // The bytes are copied out of the heap string at once, with no runtime allocation between, so
  // the vector stays valid whatever the collector does later.
  value s = kwel_output_value_to_string(v, VALUE_UNIT);
  return std::vector<unsigned char>(string_ubytes(s), string_ubytes(s) + kwel_string_length(s));
}

TEST_P(IntsTest, MarshaledBytesOfEachKind)
{
  struct {
    // A function rather than a ready value, so the box is made just before it is marshaled and
    // does not have to survive the other cases.
    value (*make)();
    // After the leading byte come the kind's identifier with its terminating NUL and then the
    // number, high byte first. A nativeint has one more byte in front of its number, the marker 1
    // for the four-byte form.
    std::vector<unsigned char> payload; // after the 20-byte header
    uint32_t words32, words64;          // header and ops word, then the payload (4/8 for nativeint)
  } cases[] = {
      {[]() { return kwel_copy_nativeint(5); }, {0x12, '_', 'n', 0, 1, 0, 0, 0, 5}, 3, 3},
      {[]() { return kwel_copy_int32(-2); }, {0x12, '_', 'i', 0, 0xFF, 0xFF, 0xFF, 0xFE}, 3, 3},
      {[]() { return kwel_copy_int64(INT64_C(0x0102030405060708)); },
       {0x12, '_', 'j', 0, 1, 2, 3, 4, 5, 6, 7, 8},
       4,
       3},
  };
  for (auto &c : cases) {
    std::vector<unsigned char> m = marshal(c.make());
    ASSERT_EQ(m.size(), 20 + c.payload.size());
    EXPECT_EQ(std::vector<unsigned char>(m.begin() + 20, m.end()), c.payload);
    // The header holds the heap size for each word width as a big-endian 32-bit number, at offsets
    // 12 and 16. An int64 needs header, operations word and two payload words on a 32-bit host, 4
    // in all, but 3 on a 64-bit one.
    uint32_t w32 = (uint32_t)m[12] << 24 | m[13] << 16 | m[14] << 8 | m[15];
    uint32_t w64 = (uint32_t)m[16] << 24 | m[17] << 16 | m[18] << 8 | m[19];
    EXPECT_EQ(w32, c.words32) << "words on a 32-bit host";
    EXPECT_EQ(w64, c.words64) << "words on a 64-bit host";
  }
}

TEST_P(IntsTest, MarshalingRoundTripsEveryKind)
{
  const int64_t samples[] = {0,         1,         -1,        INT32_MIN,
                             INT32_MAX, INT64_MIN, INT64_MAX, INT64_C(0x123456789ABC)};
  for (int64_t x : samples) {
    // Samples too wide for the type are cut by the cast, and the expected value is cut in the same
    // way: 0x123456789ABC becomes 0x56789ABC. What is tested is therefore the round trip and not
    // the cast.
    std::vector<unsigned char> m = marshal(kwel_copy_int32((int32_t)x));
    value v = kwel_input_value_from_block((const char *)m.data(), (long)m.size());
    // The kind is checked with a fatal assertion before the payload is read, since reading it as
    // another kind would make no sense.
    ASSERT_EQ(custom_ops_of(v), &kwel_int32_ops);
    EXPECT_EQ(kwel_int32_val(v), (int32_t)x);
    m = marshal(kwel_copy_nativeint((long)x));
    v = kwel_input_value_from_block((const char *)m.data(), (long)m.size());
    ASSERT_EQ(custom_ops_of(v), &kwel_nativeint_ops);
    EXPECT_EQ(kwel_nativeint_val(v), (long)x);
    m = marshal(kwel_copy_int64(x));
    v = kwel_input_value_from_block((const char *)m.data(), (long)m.size());
    ASSERT_EQ(custom_ops_of(v), &kwel_int64_ops);
    EXPECT_EQ(kwel_int64_val(v), x);
  }
}

TEST_P(IntsTest, NativeintMarkersOtherThanOneAreRejected)
{
  struct {
    unsigned char marker;
    const char *msg;
  } cases[] = {{2, "input_value: native integer value too large"},
               {0, "input_value: ill-formed native integer"},
               {3, "input_value: ill-formed native integer"},
               {0xFF, "input_value: ill-formed native integer"}};
  for (auto &c : cases) {
    std::vector<unsigned char> m = marshal(kwel_copy_nativeint(5));
    // Offset 24 is the marker: 20 header bytes, the leading byte, and the three bytes of "_n" with
    // its NUL. The rest of the data stays well formed, so the marker alone causes the error.
    m[24] = c.marker;
    outcome o = catching(
        [&]() { return kwel_input_value_from_block((const char *)m.data(), (long)m.size()); });
    EXPECT_TRUE(o.raised) << (int)c.marker;
    EXPECT_EQ(o.exn, "Failure") << (int)c.marker;
    EXPECT_EQ(o.msg, c.msg) << (int)c.marker;
  }
}

TEST_P(IntsTest, StructuralHashUsesThePayload)
{
  // The two limits stay the same in every call, so differences between the results come from the
  // hashed values alone.
  auto h = [](value v) { return kwel_hash_univ_param(value_of_int(10), value_of_int(100), v); };
  value a = h(kwel_copy_int32(5));
  EXPECT_EQ(h(kwel_copy_int32(5)), a) << "two boxes of one value";
  EXPECT_NE(h(kwel_copy_int32(6)), a);
  // Both numbers have 7 in the low word and differ in the high one, 5 against 9, so they must
  // collide. Equal low words are enough for that, whatever the mixing function does.
  EXPECT_EQ(h(kwel_copy_int64(INT64_C(0x500000007))), h(kwel_copy_int64(INT64_C(0x900000007))))
      << "only the low 32 bits of an int64 are hashed";
  // Unequal hashes are not promised for unequal values in general. These pairs are fixed samples,
  // so a change of the hash function could make them collide without breaking hashing.
  EXPECT_NE(h(kwel_copy_int64(8)), h(kwel_copy_int64(7)));
  EXPECT_EQ(h(kwel_copy_nativeint(-3)), h(kwel_copy_nativeint(-3)));
}

// Instantiates the suite with both minor heap sizes, so each test above runs twice. In the
// smallest heap a value kept without a root is far more likely to be caught. The casts match the
// parameter type of the fixture.
INSTANTIATE_TEST_SUITE_P(MinorHeaps, IntsTest,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

} // namespace
