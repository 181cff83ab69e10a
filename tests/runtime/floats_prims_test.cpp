// Float primitives called directly: boxing, arithmetic, comparisons,
// classification, frexp/ldexp/modf, int conversion, formatting and parsing.
#include <gtest/gtest.h>

#include <math.h>
#include <float.h>
#include <string.h>

#include <string>

#include "floats.h"
#include "raise_catch.h"

namespace {

// gtest builds a new fixture object and calls SetUp before each test, so raise_catch_init runs
// before a test makes its first box or catches a raise.
class Floats : public ::testing::Test {
 protected:
  void SetUp() override { raise_catch_init(); }
};

// Returns a fresh box that nothing roots. A caller that allocates again before using it must hold
// it in a gc_test_root.
value F(double d) { return kwel_copy_double(d); }
double D(value v) { return kwel_double_val(v); }
value S(const char *s) { return kwel_copy_string(s); }
// Copies the bytes out by the stored length, so the result no longer depends on the heap block and
// keeps embedded NULs.
std::string str(value v) { return std::string(string_bytes(v), kwel_string_length(v)); }
// Stricter than ==: it tells -0.0 from 0.0, and a NaN matches itself when the bits agree.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }
// f on two fresh boxes; the first stays a root while the second is made.
value call2(value (*f)(value, value), double x, double y)
{
  gc_test_root a(F(x));
  // b needs no root, since nothing allocates between its making and the call.
  value b = F(y);
  return f(a, b);
}
std::string format(const char *fmt, double x)
{
  // The format string is rooted because boxing x allocates and may collect.
  gc_test_root f(S(fmt));
  value v = F(x);
  return str(kwel_format_float(f, v));
}

TEST_F(Floats, BoxIsTwoWordsOfTagDoubleInMinorHeap)
{
  value v = F(2.5);
  EXPECT_TRUE(is_young(v));
  EXPECT_EQ(block_tag(v), (tag_t)TAG_DOUBLE);
  // A double takes 8 bytes and a heap word 4, hence two words.
  EXPECT_EQ(block_size(v), (word_count_t)2);
  EXPECT_EQ(D(v), 2.5);
}

TEST_F(Floats, UnaryFunctions)
{
  struct {
    value (*f)(value);
    double x, want;
  } cases[] = {
      {kwel_neg_float, 1.5, -1.5},       {kwel_abs_float, -2.0, 2.0},
      {kwel_exp_float, 1.0, exp(1.0)},   {kwel_log_float, 10.0, log(10.0)},
      {kwel_log10_float, 1000.0, 3.0},   {kwel_sqrt_float, 2.0, sqrt(2.0)},
      {kwel_sin_float, 1.0, sin(1.0)},   {kwel_cos_float, 1.0, cos(1.0)},
      {kwel_tan_float, 1.0, tan(1.0)},   {kwel_asin_float, 0.5, asin(0.5)},
      {kwel_acos_float, 0.5, acos(0.5)}, {kwel_atan_float, 1.0, atan(1.0)},
      {kwel_sinh_float, 1.0, sinh(1.0)}, {kwel_cosh_float, 1.0, cosh(1.0)},
      {kwel_tanh_float, 1.0, tanh(1.0)}, {kwel_floor_float, -1.5, -2.0},
      {kwel_ceil_float, -1.5, -1.0},
  };
  // Expected values come from the same C library, so the results must match to the last bit, with
  // no tolerance.
  for (auto &c : cases) EXPECT_TRUE(same_bits(D(c.f(F(c.x))), c.want)) << c.x;
  // Needs signbit, as -0.0 == 0.0 holds. A negation done as 0 - x would give +0.0 and fail here.
  EXPECT_TRUE(signbit(D(kwel_neg_float(F(0.0)))));
  EXPECT_TRUE(isnan(D(kwel_sqrt_float(F(-1.0)))));
}

TEST_F(Floats, BinaryFunctions)
{
  struct {
    value (*f)(value, value);
    double x, y, want;
  } cases[] = {
      {kwel_add_float, 1.5, 2.25, 3.75},    {kwel_sub_float, 1.5, 2.25, -0.75},
      {kwel_mul_float, 1.5, -2.0, -3.0},    {kwel_div_float, 1.0, 4.0, 0.25},
      {kwel_div_float, 1.0, 0.0, INFINITY}, {kwel_power_float, 2.0, 10.0, 1024.0},
      {kwel_fmod_float, 7.5, 2.0, 1.5},     {kwel_atan2_float, 1.0, -1.0, atan2(1.0, -1.0)},
  };
  // Division by zero is an ordinary case that yields infinity and does not raise. For fmod, 7.5 -
  // 3 * 2.0 leaves 1.5.
  for (auto &c : cases)
    EXPECT_TRUE(same_bits(D(call2(c.f, c.x, c.y)), c.want)) << c.x << " " << c.y;
}

TEST_F(Floats, ComparisonsWithNaN)
{
  double nan = NAN;
  struct {
    value (*f)(value, value);
    double x, y;
    bool want;
  } cases[] = {
      {kwel_eq_float, 1.0, 1.0, true},  {kwel_eq_float, nan, nan, false},
      {kwel_neq_float, nan, nan, true}, {kwel_neq_float, 1.0, 1.0, false},
      {kwel_lt_float, 1.0, 2.0, true},  {kwel_lt_float, nan, 2.0, false},
      {kwel_le_float, 2.0, 2.0, true},  {kwel_le_float, 2.0, nan, false},
      {kwel_gt_float, 3.0, 2.0, true},  {kwel_gt_float, nan, 2.0, false},
      {kwel_ge_float, 2.0, 2.0, true},  {kwel_ge_float, nan, nan, false},
      {kwel_eq_float, 0.0, -0.0, true},
  };
  // With a NaN operand every comparison here is false except neq, so lt cannot be written as the
  // negation of ge.
  for (auto &c : cases) EXPECT_EQ(call2(c.f, c.x, c.y), value_of_bool(c.want)) << c.x << " " << c.y;
}

// Unlike the comparisons above, compare must order NaN too: equal to itself and below -INFINITY.
// The two zeros still compare equal.
TEST_F(Floats, CompareIsTotalWithNaNLowest)
{
  double nan = NAN;
  struct {
    double x, y;
    int want;
  } cases[] = {
      {1.0, 1.0, 0},        {1.0, 2.0, -1},      {2.0, 1.0, 1},  {nan, nan, 0},
      {nan, -INFINITY, -1}, {-INFINITY, nan, 1}, {0.0, -0.0, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(call2(kwel_float_compare, c.x, c.y), value_of_int(c.want)) << c.x << " " << c.y;
}

// DBL_MIN is the smallest normal number, so half of it is already subnormal; 4.94e-324 is the
// smallest subnormal, 2^-1074. The sign does not change the class.
TEST_F(Floats, Classify)
{
  struct {
    double x;
    int want;
  } cases[] = {
      {1.0, FP_CLASS_NORMAL},
      {-DBL_MAX, FP_CLASS_NORMAL},
      {DBL_MIN, FP_CLASS_NORMAL},
      {4.9406564584124654e-324, FP_CLASS_SUBNORMAL},
      {-DBL_MIN / 2, FP_CLASS_SUBNORMAL},
      {0.0, FP_CLASS_ZERO},
      {-0.0, FP_CLASS_ZERO},
      {INFINITY, FP_CLASS_INFINITE},
      {-INFINITY, FP_CLASS_INFINITE},
      {NAN, FP_CLASS_NAN},
  };
  for (auto &c : cases) EXPECT_EQ(kwel_classify_float(F(c.x)), value_of_int(c.want)) << c.x;
}

TEST_F(Floats, FrexpLdexpModf)
{
  // Field 0 is a boxed fraction with magnitude in [0.5, 1), field 1 a tagged int exponent: 8 = 0.5
  // * 2^4 and -3 = -0.75 * 2^2. Zero has no such form and gives 0 and 0.
  value p = kwel_frexp_float(F(8.0));
  EXPECT_EQ(block_tag(p), (tag_t)0);
  EXPECT_EQ(D(block_field(p, 0)), 0.5);
  EXPECT_EQ(block_field(p, 1), value_of_int(4));
  p = kwel_frexp_float(F(-3.0));
  EXPECT_EQ(D(block_field(p, 0)), -0.75);
  EXPECT_EQ(block_field(p, 1), value_of_int(2));
  p = kwel_frexp_float(F(0.0));
  EXPECT_EQ(D(block_field(p, 0)), 0.0);
  EXPECT_EQ(block_field(p, 1), value_of_int(0));

  EXPECT_EQ(D(kwel_ldexp_float(F(0.75), value_of_int(3))), 6.0);
  // 2^-1075 lies halfway between 0 and the smallest subnormal, and the tie rounds to even, giving
  // 0. At the other end 2^2000 overflows to infinity.
  EXPECT_EQ(D(kwel_ldexp_float(F(1.0), value_of_int(-1075))), 0.0);
  EXPECT_EQ(D(kwel_ldexp_float(F(1.0), value_of_int(2000))), INFINITY);

  // Here both fields are boxes, fraction first, and both carry the sign of the argument: -2.5
  // splits into -0.5 and -2.0.
  p = kwel_modf_float(F(3.25));
  EXPECT_EQ(D(block_field(p, 0)), 0.25);
  EXPECT_EQ(D(block_field(p, 1)), 3.0);
  p = kwel_modf_float(F(-2.5));
  EXPECT_EQ(D(block_field(p, 0)), -0.5);
  EXPECT_EQ(D(block_field(p, 1)), -2.0);
}

// The pairs keep their boxes alive when allocating them collects.
TEST_F(Floats, PairsSurviveCollectionsUnderStress)
{
  // With the smallest minor heap, the thousands of boxes made below force collections at varying
  // points, including inside the primitives.
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  for (int i = 0; i < 3000; i++) {
    value p = kwel_modf_float(F(i + 0.5));
    ASSERT_EQ(D(block_field(p, 0)), 0.5);
    ASSERT_EQ(D(block_field(p, 1)), (double)i);
    p = kwel_frexp_float(F(i + 1.0));
    // Putting the parts together again checks both fields at once: for i = 2, 0.75 * 2^2 gives
    // 3.0.
    ASSERT_EQ(ldexp(D(block_field(p, 0)), (int)int_of_value(block_field(p, 1))), i + 1.0);
  }
  gc_test_init(GC_TEST_MINOR_DEFAULT);
}

TEST_F(Floats, IntConversions)
{
  // Conversion truncates toward zero, then tagging keeps 31 bits. So -1073741825, which is -2^30 -
  // 1, wraps to 2^30 - 1, while NaN, infinity and 1e300 give 0.
  struct {
    double x;
    intptr_t want;
  } cases[] = {
      {-3.7, -3},
      {3.99, 3},
      {0.0, 0},
      {NAN, 0},
      {1073741823.0, 1073741823},
      {1073741824.0, -1073741824}, // 2^30 loses bit 31 when tagged
      {1e300, 0},
      {-1e300, 0},
      {INFINITY, 0},
      {-1073741825.0, 1073741823},
  };
  for (auto &c : cases) EXPECT_EQ(kwel_int_of_float(F(c.x)), value_of_int(c.want)) << c.x;
  EXPECT_EQ(D(kwel_float_of_int(value_of_int(-42))), -42.0);
  EXPECT_EQ(D(kwel_float_of_int(value_of_int(KWEL_MAX_INT))), 1073741823.0);
}

TEST_F(Floats, FormatEveryConversion)
{
  // A null want means only the length is checked: 1e308 under %f has 309 integer digits, then a
  // point and 6 decimals. 9.25 is an exact tie at one decimal and rounds to the even digit, 9.2.
  struct {
    const char *fmt;
    double x;
    const char *want;
  } cases[] = {
      {"%f", 1.5, "1.500000"},
      {"%.3f", 3.14159, "3.142"},
      {"%12.3f", -2.5, "      -2.500"},
      {"%-8.2f|", 1.0, "1.00    |"},
      {"%+.1f", 2.0, "+2.0"},
      {"%e", 12345.678, "1.234568e+04"},
      {"%.2E", 0.000123, "1.23E-04"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 1e20, "1e+20"},
      {"%.12g", 0.1, "0.1"},
      {"%.17g", 0.1, "0.10000000000000001"},
      {"%G", 1e-10, "1E-10"},
      {"%a", 1.0, "0x1p+0"},
      {"%#.0f", 3.0, "3."},
      {"%08.2f", -1.5, "-0001.50"},
      {"x=%5.1f%%", 9.25, "x=  9.2%"},
      {"%f", INFINITY, "inf"},
      {"%f", -INFINITY, "-inf"},
      {"%.9f", -0.169075164, "-0.169075164"},
      {"%f", 1e308, nullptr},
  };
  for (auto &c : cases) {
    std::string got = format(c.fmt, c.x);
    if (c.want != nullptr)
      EXPECT_EQ(got, c.want) << c.fmt;
    else
      EXPECT_EQ(got.size(), 309u + 7u) << c.fmt;
  }
}

TEST_F(Floats, FormatLongExpansionUsesAllocatedBuffer)
{
  // 2^-400 has 400 significant decimals after the point.
  std::string got = format("%.400f", ldexp(1.0, -400));
  // "0." and 400 decimals make 402 characters. The last decimal of a negative power of two is 5,
  // so a final '0' would mean lost digits.
  EXPECT_EQ(got.size(), 402u);
  EXPECT_EQ(got.substr(0, 10), "0.00000000");
  EXPECT_NE(got.back(), '0');
  got = format("%.400f", -DBL_MAX);
  EXPECT_EQ(got.size(), 1u + 309u + 1u + 400u);

  // Which buffer is used shows under a failing system allocator: the short
  // format needs none, the long one raises out of memory.
  gc_test_root fmt_short(S("%12.3f")), fmt_long(S("%.400f")), x(F(1.0));
  // Armed only after the formats and x exist, so that making them cannot use up the failure. The
  // short format runs first: had it asked the system allocator, a.raised would show it.
  gc_test_fail_alloc_at(1, 1);
  caught a = catching([&] { kwel_format_float(fmt_short, x); });
  caught b = catching([&] { kwel_format_float(fmt_long, x); });
  gc_test_fail_off();
  EXPECT_FALSE(a.raised);
  EXPECT_TRUE(b.raised);
  EXPECT_EQ(b.exn, "Out_of_memory");
}

TEST_F(Floats, FormatKeepsLongLiteralText)
{
  // Literal text counts toward the output size: 500 characters plus "1.00" make 504, far more than
  // the conversion alone needs.
  std::string fmt(500, 'x');
  fmt += "%.2f";
  std::string got = format(fmt.c_str(), 1.0);
  EXPECT_EQ(got, std::string(500, 'x') + "1.00");
}

TEST_F(Floats, FormatRejectsWhatIsNotOneFloatConversion)
{
  // Handed to printf with a single double, most of these would read an argument of the wrong type
  // or one that is not there; "%" and "%5" lack a conversion letter, and "no conversion" never
  // uses the number.
  const char *bad[] = {"%s", "%d", "%n", "%f %f", "no conversion", "%*f", "%Lf", "%.*f", "%", "%5"};
  for (const char *fmt : bad) {
    gc_test_root f(S(fmt));
    caught c = catching([&] {
      value x = F(1.0);
      kwel_format_float(f, x);
    });
    EXPECT_TRUE(c.raised) << fmt;
    EXPECT_EQ(c.exn, "Invalid_argument") << fmt;
    EXPECT_EQ(c.msg, "format_float") << fmt;
  }
}

TEST_F(Floats, FloatOfString)
{
  // Underscores are dropped wherever they stand, and leading blanks are accepted, though the bad
  // list shows that trailing ones are not.
  struct {
    const char *s;
    double want;
  } good[] = {
      {"1_000.5", 1000.5},
      {"1e3", 1000.0},
      {"-0.25", -0.25},
      {"_1_", 1.0},
      {"0x1p4", 16.0},
      {"inf", INFINITY},
      {"  7", 7.0},
      {"1.", 1.0},
      {"1234567890123456789012345678901234567890123456789012345678901234567890",
       1.2345678901234568e69},
  };
  for (auto &c : good) {
    value s = S(c.s);
    value r = 0;
    // r is set inside the lambda because catching returns only the raise. After a raise it would
    // still be 0, which is no box, so the ASSERT must stop the test before D reads it.
    caught k = catching([&] { r = kwel_float_of_string(s); });
    ASSERT_FALSE(k.raised) << c.s;
    EXPECT_EQ(D(r), c.want) << c.s;
  }
  EXPECT_TRUE(isnan(D(kwel_float_of_string(S("nan")))));

  // Text left with no digits once underscores are gone fails, and so does text that strtod does
  // not consume to its end, such as "1e", where it stops after the 1.
  const char *bad[] = {
      "",     "_",    "___",
      "1.5 ", "abc",  "1e",
      "--1",  "1.5x", "1111111111111111111111111111111111111111111111111111111111111111111111x"};
  for (const char *b : bad) {
    value s = S(b);
    caught k = catching([&] { kwel_float_of_string(s); });
    EXPECT_TRUE(k.raised) << b;
    EXPECT_EQ(k.exn, "Failure") << b;
    EXPECT_EQ(k.msg, "float_of_string") << b;
  }
  // An embedded NUL stops strtod before the end.
  value s = kwel_alloc_string(3);
  // The octal escape takes exactly three digits, so the bytes are '1', NUL, '2'. The string is
  // allocated by length because S would stop at the NUL.
  memcpy(string_bytes(s), "1\0002", 3);
  caught k = catching([&] { kwel_float_of_string(s); });
  EXPECT_TRUE(k.raised);
}

} // namespace
