// Boxed integers: the custom kinds "_i" (int32), "_j" (int64) and "_n"
// (nativeint, 32 bits here) with their comparison, hashing and marshaling,
// the arithmetic, shift and conversion primitives, and the parsing and
// printf-style formatting shared with tagged integers.
//
// All arithmetic is done on unsigned types so that results wrap modulo the
// word size without undefined behaviour. Boxes are never modified: every
// primitive returns a fresh one.
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "fail.h"
#include "floats.h"
#include "host.h"
#include "intext.h"
#include "ints.h"
#include "memory.h"

static_assert(sizeof(long) == 4, "nativeint is 32 bits on this host");

extern "C" {

/* ---- The three custom kinds ---- */

static int cmp3(int64_t a, int64_t b) { return (a > b) - (a < b); }

static int int32_cmp(value v1, value v2) { return cmp3(kwel_int32_val(v1), kwel_int32_val(v2)); }
static long int32_hash(value v) { return kwel_int32_val(v); }
static void int32_serialize(value v, unsigned long *wsize_32, unsigned long *wsize_64)
{
  kwel_serialize_int_4(kwel_int32_val(v));
  *wsize_32 = 4;
  *wsize_64 = 4;
}
static unsigned long int32_deserialize(void *dst)
{
  int32_t i = kwel_deserialize_sint_4();
  memcpy(dst, &i, sizeof i);
  return 4;
}

static int int64_cmp(value v1, value v2) { return cmp3(kwel_int64_val(v1), kwel_int64_val(v2)); }
static long int64_hash(value v) { return (long)(uint32_t)(uint64_t)kwel_int64_val(v); }
static void int64_serialize(value v, unsigned long *wsize_32, unsigned long *wsize_64)
{
  kwel_serialize_int_8(kwel_int64_val(v));
  *wsize_32 = 8;
  *wsize_64 = 8;
}
static unsigned long int64_deserialize(void *dst)
{
  int64_t i = kwel_deserialize_sint_8();
  memcpy(dst, &i, sizeof i); // low word first on this little-endian host
  return 8;
}

static int nativeint_cmp(value v1, value v2)
{
  return cmp3(kwel_nativeint_val(v1), kwel_nativeint_val(v2));
}
static long nativeint_hash(value v) { return kwel_nativeint_val(v); }
// A size marker (1: 32-bit value follows) lets a 32-bit reader reject values
// written by a 64-bit host (marker 2).
static void nativeint_serialize(value v, unsigned long *wsize_32, unsigned long *wsize_64)
{
  kwel_serialize_int_1(1);
  kwel_serialize_int_4((int32_t)kwel_nativeint_val(v));
  *wsize_32 = 4;
  *wsize_64 = 8;
}
static unsigned long nativeint_deserialize(void *dst)
{
  switch (kwel_deserialize_uint_1()) {
  case 1: {
    long i = kwel_deserialize_sint_4();
    memcpy(dst, &i, sizeof i);
    return 4;
  }
  case 2:
    kwel_deserialize_error("input_value: native integer value too large");
  default:
    kwel_deserialize_error("input_value: ill-formed native integer");
  }
}

struct custom_operations kwel_int32_ops = {"_i",       nullptr,         int32_cmp,
                                           int32_hash, int32_serialize, int32_deserialize};
struct custom_operations kwel_int64_ops = {"_j",       nullptr,         int64_cmp,
                                           int64_hash, int64_serialize, int64_deserialize};
struct custom_operations kwel_nativeint_ops = {
    "_n", nullptr, nativeint_cmp, nativeint_hash, nativeint_serialize, nativeint_deserialize};

/* ---- Boxing ---- */

int32_t kwel_int32_val(value v)
{
  int32_t i;
  memcpy(&i, custom_data_of(v), sizeof i);
  return i;
}

int64_t kwel_int64_val(value v)
{
  int64_t i;
  memcpy(&i, custom_data_of(v), sizeof i);
  return i;
}

long kwel_nativeint_val(value v)
{
  long i;
  memcpy(&i, custom_data_of(v), sizeof i);
  return i;
}

value kwel_copy_int32(int32_t i)
{
  value res = kwel_alloc_custom(&kwel_int32_ops, 4, 0, 1);
  memcpy(custom_data_of(res), &i, sizeof i);
  return res;
}

value kwel_copy_int64(int64_t i)
{
  value res = kwel_alloc_custom(&kwel_int64_ops, 8, 0, 1);
  memcpy(custom_data_of(res), &i, sizeof i);
  return res;
}

value kwel_copy_nativeint(long i)
{
  value res = kwel_alloc_custom(&kwel_nativeint_ops, sizeof(long), 0, 1);
  memcpy(custom_data_of(res), &i, sizeof i);
  return res;
}

/* ---- Parsing ---- */

static int parse_digit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads an optional "-" and a base prefix (0x, 0o, 0b, either case) at p;
// returns the position after them.
static const char *parse_sign_and_base(const char *p, const char *end, int *sign, int *base)
{
  *sign = 1;
  *base = 10;
  if (p < end && *p == '-') {
    *sign = -1;
    p++;
  }
  if (end - p >= 2 && p[0] == '0') {
    switch (p[1]) {
    case 'x':
    case 'X':
      *base = 16;
      p += 2;
      break;
    case 'o':
    case 'O':
      *base = 8;
      p += 2;
      break;
    case 'b':
    case 'B':
      *base = 2;
      p += 2;
      break;
    }
  }
  return p;
}

// Parses the digits of s in the word type U (uint32_t or uint64_t) with
// nbits significant bits, failing with "int_of_string" on any error. The
// result is the two's-complement pattern, negated for a leading "-".
extern "C++" {
template <typename U>
static U parse_unsigned(value s, int nbits)
{
  const char *p = string_bytes(s);
  const char *end = p + kwel_string_length(s);
  int sign, base;
  p = parse_sign_and_base(p, end, &sign, &base);
  if (p >= end) kwel_failwith("int_of_string");
  int d = parse_digit(*p);
  if (d < 0 || d >= base) kwel_failwith("int_of_string");
  U res = (U)d;
  const U limit = (U) ~(U)0 / (U)base;
  for (p++; p < end; p++) {
    if (*p == '_') continue;
    d = parse_digit(*p);
    if (d < 0 || d >= base) break;
    if (res > limit) kwel_failwith("int_of_string");
    U scaled = res * (U)base;
    res = scaled + (U)d;
    if (res < scaled) kwel_failwith("int_of_string");
  }
  if (p != end) kwel_failwith("int_of_string");
  const int wbits = (int)(sizeof(U) * 8);
  if (base == 10) {
    if (res > ((U)1 << (nbits - 1))) kwel_failwith("int_of_string");
  } else if (nbits < wbits) {
    if (res >= ((U)1 << nbits)) kwel_failwith("int_of_string");
  }
  return sign < 0 ? (U)(0 - res) : res;
}
} // extern "C++"

value kwel_int_of_string(value s)
{
  return value_of_int((intptr_t)parse_unsigned<uint32_t>(s, 31));
}
value kwel_int32_of_string(value s)
{
  return kwel_copy_int32((int32_t)parse_unsigned<uint32_t>(s, 32));
}
value kwel_nativeint_of_string(value s)
{
  return kwel_copy_nativeint((long)parse_unsigned<uint32_t>(s, 32));
}
value kwel_int64_of_string(value s)
{
  return kwel_copy_int64((int64_t)parse_unsigned<uint64_t>(s, 64));
}

/* ---- Formatting ---- */

#define FORMAT_BUFFER_SIZE 32
// The longest string a block can hold.
#define MAX_STRING_BYTES (MAX_BLOCK_WORDS * sizeof(value) - 1)

// Checks that fmt is exactly one integer conversion ("%", flags, width,
// precision, optional l/n/L, one of d i u x X o): anything else would make
// the C library read arguments that were never passed.
static int format_is_one_int_conversion(const char *f, byte_count_t len)
{
  byte_count_t i = 0;
  if (len < 2 || f[i++] != '%') return 0;
  while (i < len && strchr("-+ #0", f[i]) != nullptr && f[i] != '\0') i++;
  while (i < len && f[i] >= '0' && f[i] <= '9') i++;
  if (i < len && f[i] == '.') {
    i++;
    while (i < len && f[i] >= '0' && f[i] <= '9') i++;
  }
  if (i < len && (f[i] == 'l' || f[i] == 'n' || f[i] == 'L')) i++;
  return i + 1 == len && f[i] != '\0' && strchr("diuxXo", f[i]) != nullptr;
}

// Builds in format_string the C format for fmt with the size letters in
// place of its own; returns the conversion letter. check_len is the length
// of the size letters counted against the 32-byte limit.
static char parse_format(value fmt, const char *sizeletters, byte_count_t check_len,
                         char *format_string)
{
  byte_count_t len = kwel_string_length(fmt);
  byte_count_t len_sl = strlen(sizeletters);
  if (len + check_len + 1 >= FORMAT_BUFFER_SIZE || len + len_sl + 1 >= FORMAT_BUFFER_SIZE)
    kwel_invalid_argument("format_int: format too long");
  const char *f = string_bytes(fmt);
  if (!format_is_one_int_conversion(f, len)) kwel_invalid_argument("format_int: bad format");
  memcpy(format_string, f, len);
  char *p = format_string + len - 1;
  char conv = *p;
  if (p[-1] == 'l' || p[-1] == 'n' || p[-1] == 'L') p--;
  memcpy(p, sizeletters, len_sl);
  p += len_sl;
  *p++ = conv;
  *p = '\0';
  return conv;
}

// Size of the result buffer: 32 bytes, or the largest number in the format
// (width or precision) plus 5 when that is more.
static byte_count_t result_size(value fmt)
{
  const char *f = string_bytes(fmt);
  byte_count_t len = kwel_string_length(fmt);
  uint32_t largest = 0;
  for (byte_count_t i = 0; i < len;) {
    if (f[i] < '0' || f[i] > '9') {
      i++;
      continue;
    }
    uint32_t n = 0;
    for (; i < len && f[i] >= '0' && f[i] <= '9'; i++) {
      n = n * 10 + (uint32_t)(f[i] - '0');
      if (n > 0x7FFFFFFF) n = 0x7FFFFFFF; // more than the C library prints anyway
    }
    if (n > largest) largest = n;
  }
  return (byte_count_t)largest + 5;
}

// Prints with the C library into a buffer sized for fmt and copies the text
// into a new string. PRINT(buf, size) is the snprintf call.
#define FORMAT_WITH(fmt, PRINT)                                          \
  do {                                                                   \
    char default_buf[FORMAT_BUFFER_SIZE];                                \
    char *buf_ = default_buf;                                            \
    byte_count_t size_ = result_size(fmt);                               \
    if (size_ > MAX_STRING_BYTES) /* the result could not be a string */ \
      kwel_invalid_argument("format_int: format too long");              \
    if (size_ >= FORMAT_BUFFER_SIZE) {                                   \
      size_ += 1;                                                        \
      buf_ = (char *)kwel_stat_alloc(size_);                             \
    } else {                                                             \
      size_ = FORMAT_BUFFER_SIZE;                                        \
    }                                                                    \
    int n_ = PRINT(buf_, size_);                                         \
    if (n_ < 0 || (byte_count_t)n_ >= size_) {                           \
      if (buf_ != default_buf) kwel_stat_free(buf_);                     \
      kwel_invalid_argument("format_int: format too long");              \
    }                                                                    \
    value res_ = 0;                                                      \
    if (buf_ != default_buf) {                                           \
      /* the string allocation may raise: do not leak the buffer */      \
      res_ = kwel_alloc_string((byte_count_t)n_);                        \
      memcpy(string_bytes(res_), buf_, (size_t)n_);                      \
      kwel_stat_free(buf_);                                              \
    } else {                                                             \
      res_ = kwel_copy_string(buf_);                                     \
    }                                                                    \
    return res_;                                                         \
  } while (0)

value kwel_format_int(value fmt, value n)
{
  char format_string[FORMAT_BUFFER_SIZE];
  char conv = parse_format(fmt, "l", 1, format_string);
  long arg;
  if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o')
    arg = (long)((uintptr_t)n >> 1);
  else
    arg = (long)int_of_value(n);
#define PRINT_LONG(b, sz) snprintf(b, sz, format_string, arg)
  FORMAT_WITH(fmt, PRINT_LONG);
}

value kwel_int32_format(value fmt, value x)
{
  char format_string[FORMAT_BUFFER_SIZE];
  parse_format(fmt, "", 0, format_string);
  int arg = kwel_int32_val(x);
#define PRINT_INT(b, sz) snprintf(b, sz, format_string, arg)
  FORMAT_WITH(fmt, PRINT_INT);
}

value kwel_nativeint_format(value fmt, value x)
{
  char format_string[FORMAT_BUFFER_SIZE];
  parse_format(fmt, "l", 1, format_string);
  long arg = kwel_nativeint_val(x);
  FORMAT_WITH(fmt, PRINT_LONG);
}

// The 64-bit length modifier of the C library: "ll", or "I64" on Windows;
// the length limit counts the three letters of the "I64" form.
value kwel_int64_format(value fmt, value x)
{
  char format_string[FORMAT_BUFFER_SIZE];
  parse_format(fmt, KWEL_INT64_LENGTH, 3, format_string);
  long long arg = kwel_int64_val(x);
#define PRINT_LL(b, sz) snprintf(b, sz, format_string, arg)
  FORMAT_WITH(fmt, PRINT_LL);
}

value kwel_int_compare(value n, value m)
{
  intptr_t a = int_of_value(n), b = int_of_value(m);
  return value_of_int((a > b) - (a < b));
}

/* ---- Arithmetic, logic, shifts, comparison ----
   T: the signed type, U: its unsigned twin, BITS: the shift mask + 1. The
   quotient of the most negative value by -1 wraps to that value and the
   remainder is 0 (the division instruction would trap). */

#define BOXED_INT_ARITH(P, T, U, BITS, VAL, COPY)                                         \
  value kwel_##P##_neg(value x) { return COPY((T)(0 - (U)VAL(x))); }                      \
  value kwel_##P##_add(value x, value y) { return COPY((T)((U)VAL(x) + (U)VAL(y))); }     \
  value kwel_##P##_sub(value x, value y) { return COPY((T)((U)VAL(x) - (U)VAL(y))); }     \
  value kwel_##P##_mul(value x, value y) { return COPY((T)((U)VAL(x) * (U)VAL(y))); }     \
  value kwel_##P##_div(value x, value y)                                                  \
  {                                                                                       \
    T a = VAL(x), b = VAL(y);                                                             \
    if (b == 0) kwel_raise_zero_divide();                                                 \
    if (b == -1) return COPY((T)(0 - (U)a));                                              \
    return COPY((T)(a / b));                                                              \
  }                                                                                       \
  value kwel_##P##_mod(value x, value y)                                                  \
  {                                                                                       \
    T a = VAL(x), b = VAL(y);                                                             \
    if (b == 0) kwel_raise_zero_divide();                                                 \
    if (b == -1) return COPY((T)0);                                                       \
    return COPY((T)(a % b));                                                              \
  }                                                                                       \
  value kwel_##P##_and(value x, value y) { return COPY((T)((U)VAL(x) & (U)VAL(y))); }     \
  value kwel_##P##_or(value x, value y) { return COPY((T)((U)VAL(x) | (U)VAL(y))); }      \
  value kwel_##P##_xor(value x, value y) { return COPY((T)((U)VAL(x) ^ (U)VAL(y))); }     \
  value kwel_##P##_shift_left(value x, value n)                                           \
  {                                                                                       \
    return COPY((T)((U)VAL(x) << (int_of_value(n) & (BITS - 1))));                        \
  }                                                                                       \
  value kwel_##P##_shift_right(value x, value n)                                          \
  {                                                                                       \
    return COPY((T)(VAL(x) >> (int_of_value(n) & (BITS - 1))));                           \
  }                                                                                       \
  value kwel_##P##_shift_right_unsigned(value x, value n)                                 \
  {                                                                                       \
    return COPY((T)((U)VAL(x) >> (int_of_value(n) & (BITS - 1))));                        \
  }                                                                                       \
  value kwel_##P##_compare(value x, value y)                                              \
  {                                                                                       \
    T a = VAL(x), b = VAL(y);                                                             \
    return value_of_int((a > b) - (a < b));                                               \
  }                                                                                       \
  value kwel_##P##_of_int(value n) { return COPY((T)int_of_value(n)); }                   \
  value kwel_##P##_to_int(value x) { return value_of_int((intptr_t)(int32_t)(U)VAL(x)); } \
  value kwel_##P##_to_float(value x) { return kwel_copy_double((double)VAL(x)); }

BOXED_INT_ARITH(int32, int32_t, uint32_t, 32, kwel_int32_val, kwel_copy_int32)
BOXED_INT_ARITH(int64, int64_t, uint64_t, 64, kwel_int64_val, kwel_copy_int64)
BOXED_INT_ARITH(nativeint, long, unsigned long, 32, kwel_nativeint_val, kwel_copy_nativeint)

/* ---- Conversions ---- */

// Truncation toward zero; NaN and values out of range give the most
// negative integer, as the processor's conversion does.
value kwel_int32_of_float(value f)
{
  double d = kwel_double_val(f);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return kwel_copy_int32(INT32_MIN);
  return kwel_copy_int32((int32_t)d);
}

value kwel_nativeint_of_float(value f)
{
  double d = kwel_double_val(f);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return kwel_copy_nativeint((long)INT32_MIN);
  return kwel_copy_nativeint((long)d);
}

value kwel_int64_of_float(value f)
{
  double d = kwel_double_val(f);
  // -2^63 is representable; the next double above 2^63 - 1 is 2^63.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    return kwel_copy_int64(INT64_MIN);
  return kwel_copy_int64((int64_t)d);
}

value kwel_int64_of_int32(value x) { return kwel_copy_int64(kwel_int32_val(x)); }
value kwel_int64_of_nativeint(value x) { return kwel_copy_int64(kwel_nativeint_val(x)); }
value kwel_int64_to_int32(value x)
{
  return kwel_copy_int32((int32_t)(uint32_t)(uint64_t)kwel_int64_val(x));
}
value kwel_int64_to_nativeint(value x)
{
  return kwel_copy_nativeint((long)(uint32_t)(uint64_t)kwel_int64_val(x));
}
value kwel_nativeint_of_int32(value x) { return kwel_copy_nativeint(kwel_int32_val(x)); }
value kwel_nativeint_to_int32(value x) { return kwel_copy_int32((int32_t)kwel_nativeint_val(x)); }

value kwel_int32_bits_of_float(value f)
{
  float s = (float)kwel_double_val(f);
  int32_t i;
  memcpy(&i, &s, sizeof i);
  return kwel_copy_int32(i);
}

value kwel_int32_float_of_bits(value x)
{
  int32_t i = kwel_int32_val(x);
  float s;
  memcpy(&s, &i, sizeof s);
  return kwel_copy_double((double)s);
}

value kwel_int64_bits_of_float(value f)
{
  double d = kwel_double_val(f);
  int64_t i;
  memcpy(&i, &d, sizeof i);
  return kwel_copy_int64(i);
}

value kwel_int64_float_of_bits(value x)
{
  int64_t i = kwel_int64_val(x);
  double d;
  memcpy(&d, &i, sizeof d);
  return kwel_copy_double(d);
}

} // extern "C"
