// Boxed floats: boxing, arithmetic, comparison, the mathematical functions
// of the C library, classification, and conversion to and from text.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "floats.h"
#include "instructions.h"
#include "memory.h"
#include "roots.h"

extern "C" {

// Boxing, inlined into the primitives of this file (the exported entry is
// reached through the procedure linkage table). The steps of
// KWEL_ALLOC_SMALL, with the new pointer kept in a local so that the
// header store does not force a reload of kwel_young_ptr.
static inline value box_double(double d)
{
  const byte_count_t bytes = (DOUBLE_WORDS + 1) * sizeof(value);
  char *p = kwel_young_ptr - bytes;
  if (KWEL_YOUNG_FULL(p)) {
    kwel_minor_alloc_slow(bytes);
    p = kwel_young_ptr - bytes;
  }
  kwel_young_ptr = p;
  *(header *)p = make_header(DOUBLE_WORDS, TAG_DOUBLE, COLOUR_BLACK);
  value res = (value)(p + sizeof(header));
  kwel_store_double_val(res, d);
  return res;
}

value kwel_copy_double(double d) { return box_double(d); }

// The C library's defaults (round to nearest, no traps) are what the
// language expects.
void kwel_init_ieee_floats(void) {}

#define FLOAT_UNARY(name, expr)     \
  value name(value xv)              \
  {                                 \
    double x = kwel_double_val(xv); \
    return box_double(expr);        \
  }
#define FLOAT_BINARY(name, expr)    \
  value name(value xv, value yv)    \
  {                                 \
    double x = kwel_double_val(xv); \
    double y = kwel_double_val(yv); \
    return box_double(expr);        \
  }

FLOAT_UNARY(kwel_neg_float, -x)
FLOAT_UNARY(kwel_abs_float, fabs(x))
FLOAT_BINARY(kwel_add_float, x + y)
FLOAT_BINARY(kwel_sub_float, x - y)
FLOAT_BINARY(kwel_mul_float, x *y)
FLOAT_BINARY(kwel_div_float, x / y)
FLOAT_UNARY(kwel_exp_float, exp(x))
FLOAT_UNARY(kwel_log_float, log(x))
FLOAT_UNARY(kwel_log10_float, log10(x))
FLOAT_UNARY(kwel_sqrt_float, sqrt(x))
FLOAT_UNARY(kwel_sin_float, sin(x))
FLOAT_UNARY(kwel_cos_float, cos(x))
FLOAT_UNARY(kwel_tan_float, tan(x))
FLOAT_UNARY(kwel_asin_float, asin(x))
FLOAT_UNARY(kwel_acos_float, acos(x))
FLOAT_UNARY(kwel_atan_float, atan(x))
FLOAT_UNARY(kwel_sinh_float, sinh(x))
FLOAT_UNARY(kwel_cosh_float, cosh(x))
FLOAT_UNARY(kwel_tanh_float, tanh(x))
FLOAT_BINARY(kwel_atan2_float, atan2(x, y)) // x is the first argument (y of atan2(y, x))
FLOAT_BINARY(kwel_power_float, pow(x, y))
FLOAT_BINARY(kwel_fmod_float, fmod(x, y))
FLOAT_UNARY(kwel_floor_float, floor(x))
FLOAT_UNARY(kwel_ceil_float, ceil(x))

value kwel_ldexp_float(value x, value n)
{
  return box_double(ldexp(kwel_double_val(x), (int)int_of_value(n)));
}

// A tag-0 pair (first, second); both are kept as roots across the allocation.
static value make_pair(value first, value second)
{
  value res = 0;
  ROOTS_PUSH(first, second);
  res = kwel_alloc_small(2, 0);
  block_field(res, 0) = first;
  block_field(res, 1) = second;
  ROOTS_RETURN(res);
}

value kwel_frexp_float(value x)
{
  int exponent;
  value mantissa = box_double(frexp(kwel_double_val(x), &exponent));
  return make_pair(mantissa, value_of_int(exponent));
}

value kwel_modf_float(value x)
{
  double integral;
  double fractional = modf(kwel_double_val(x), &integral);
  value frac = box_double(fractional);
  value intg = 0;
  ROOTS_PUSH(frac);
  intg = box_double(integral);
  ROOTS_POP();
  return make_pair(frac, intg);
}

value kwel_float_of_int(value n) { return box_double((double)int_of_value(n)); }

// Truncation to 32 bits with the processor's integer-indefinite value
// (-2^31) for NaNs and out-of-range values; tagging drops bit 31.
value kwel_int_of_float(value x)
{
  double d = kwel_double_val(x);
  int32_t n;
  if (d > -2147483649.0 && d < 2147483648.0)
    n = (int32_t)d;
  else
    n = INT32_MIN;
  return value_of_int((intptr_t)n);
}

value kwel_eq_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) == kwel_double_val(y));
}
value kwel_neq_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) != kwel_double_val(y));
}
value kwel_lt_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) < kwel_double_val(y));
}
value kwel_le_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) <= kwel_double_val(y));
}
value kwel_gt_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) > kwel_double_val(y));
}
value kwel_ge_float(value x, value y)
{
  return value_of_bool(kwel_double_val(x) >= kwel_double_val(y));
}

// Total order: NaN is below every other float and equal to itself.
value kwel_float_compare(value xv, value yv)
{
  double x = kwel_double_val(xv), y = kwel_double_val(yv);
  if (x == y) return value_of_int(0);
  if (x < y) return value_of_int(-1);
  if (x > y) return value_of_int(1);
  if (x == x) return value_of_int(1);  // y is NaN
  if (y == y) return value_of_int(-1); // x is NaN
  return value_of_int(0);
}

value kwel_classify_float(value x)
{
  uint64_t bits;
  double d = kwel_double_val(x);
  memcpy(&bits, &d, sizeof bits);
  uint64_t magnitude = bits & ~((uint64_t)1 << 63);
  unsigned exponent = (unsigned)(magnitude >> 52);
  uint64_t mantissa = magnitude & (((uint64_t)1 << 52) - 1);
  if (magnitude == 0) return value_of_int(FP_CLASS_ZERO);
  if (exponent == 0) return value_of_int(FP_CLASS_SUBNORMAL);
  if (exponent == 0x7FF) return value_of_int(mantissa != 0 ? FP_CLASS_NAN : FP_CLASS_INFINITE);
  return value_of_int(FP_CLASS_NORMAL);
}

// ---- Conversion to text ----

#define FORMAT_BUFFER_SIZE 370
#define FORMAT_MARGIN 350
#define FORMAT_NUMBER_CAP 100000000L

// The decimal number at p, saturated so that it cannot overflow.
static long bounded_atoi(const char *p)
{
  long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    if (n > FORMAT_NUMBER_CAP) n = FORMAT_NUMBER_CAP;
    p++;
  }
  return n;
}

// Whether fmt holds exactly one conversion, of a double ("%%" aside):
// flags, optional width and precision given as digits, no length
// modifier but a harmless 'l', and one of e E f F g G a A.
static int is_float_format(const char *fmt, byte_count_t len)
{
  int conversions = 0;
  for (byte_count_t i = 0; i < len; i++) {
    if (fmt[i] == '\0') return 0;
    if (fmt[i] != '%') continue;
    i++;
    if (i < len && fmt[i] == '%') continue;
    while (i < len && strchr("-+ #0'", fmt[i]) != nullptr && fmt[i] != '\0') i++;
    while (i < len && fmt[i] >= '0' && fmt[i] <= '9') i++;
    if (i < len && fmt[i] == '.') {
      i++;
      while (i < len && fmt[i] >= '0' && fmt[i] <= '9') i++;
    }
    if (i < len && fmt[i] == 'l') i++;
    if (i >= len || fmt[i] == '\0' || strchr("eEfFgGaA", fmt[i]) == nullptr) return 0;
    conversions++;
  }
  return conversions == 1;
}

value kwel_format_float(value fmt, value arg)
{
  const char *f = string_bytes(fmt);
  if (!is_float_format(f, kwel_string_length(fmt))) kwel_invalid_argument("format_float");
  double d = kwel_double_val(arg);

  // Room for the width or precision plus the digits of the largest double.
  long prec = FORMAT_MARGIN;
  const char *p = f;
  while (*p != '\0' && (*p < '0' || *p > '9')) p++;
  if (*p != '\0') {
    long n = bounded_atoi(p) + FORMAT_MARGIN;
    if (n > prec) prec = n;
    const char *dot = strchr(p, '.');
    if (dot != nullptr) {
      n = bounded_atoi(dot + 1) + FORMAT_MARGIN;
      if (n > prec) prec = n;
    }
  }

  char local[FORMAT_BUFFER_SIZE];
  char *buf = local;
  size_t size = sizeof local;
  if (prec >= FORMAT_BUFFER_SIZE) {
    buf = (char *)kwel_stat_alloc((byte_count_t)prec);
    size = (size_t)prec;
  }
  int n = snprintf(buf, size, f, d);
  if (n >= 0 && (size_t)n >= size) {
    // Literal text around the conversion made it longer than estimated.
    if (buf != local) kwel_stat_free(buf);
    size = (size_t)n + 1;
    buf = (char *)kwel_stat_alloc((byte_count_t)size);
    snprintf(buf, size, f, d);
  }
  value res;
  if (buf == local) {
    res = kwel_copy_string(buf);
  } else {
    // Copy out before freeing: the copy may raise out of memory.
    byte_count_t len = strlen(buf);
    if (len >= MAX_BLOCK_WORDS * sizeof(value)) {
      kwel_stat_free(buf);
      kwel_raise_out_of_memory();
    }
    res = kwel_alloc_string(len);
    memcpy(string_bytes(res), buf, len);
    kwel_stat_free(buf);
  }
  return res;
}

// ---- Conversion from text ----

value kwel_float_of_string(value s)
{
  char local[64];
  byte_count_t len = kwel_string_length(s);
  char *buf = len < sizeof local ? local : (char *)kwel_stat_alloc(len + 1);
  const char *src = string_bytes(s);
  char *dst = buf;
  for (byte_count_t i = 0; i < len; i++)
    if (src[i] != '_') *dst++ = src[i];
  *dst = '\0';
  int ok = 0;
  double d = 0.0;
  if (dst != buf) {
    char *end;
    d = strtod(buf, &end);
    ok = end == dst;
  }
  if (buf != local) kwel_stat_free(buf);
  if (!ok) kwel_failwith("float_of_string");
  return box_double(d);
}

// Library-local names of the primitives that the interpreter runs inline.
// The interpreter compares primitive-table entries with these addresses, so
// a primitive of the same name from another library is never replaced.
KWEL_INLINE_FLOAT_PRIMITIVES(KWEL_INLINE_PRIMITIVE_ALIAS)

} // extern "C"
