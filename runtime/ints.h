/* ints.h: boxed 32-bit, 64-bit and native integers (custom blocks of kinds
   "_i", "_j" and "_n"), their primitives, and the parsing, formatting and
   comparison primitives of tagged integers. Valid C. */
#ifndef KWEL_INTS_H
#define KWEL_INTS_H

#include <stdint.h>
#include "value.h"
#include "custom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The three kinds; registered by kwel_init_custom_operations. */
extern struct custom_operations kwel_int32_ops;
extern struct custom_operations kwel_int64_ops;
extern struct custom_operations kwel_nativeint_ops;

/* Payload of a boxed integer (the box is never modified). */
int32_t kwel_int32_val(value v);
int64_t kwel_int64_val(value v);
long kwel_nativeint_val(value v);

/* Fresh boxes in the minor heap. */
value kwel_copy_int32(int32_t i);
value kwel_copy_int64(int64_t i);
value kwel_copy_nativeint(long i);

/* Tagged integers. */
value kwel_int_of_string(value s);
value kwel_format_int(value fmt, value n);
value kwel_int_compare(value n, value m);

#define KWEL_BOXED_INT_PRIMS(P)                            \
  value kwel_##P##_neg(value x);                           \
  value kwel_##P##_add(value x, value y);                  \
  value kwel_##P##_sub(value x, value y);                  \
  value kwel_##P##_mul(value x, value y);                  \
  value kwel_##P##_div(value x, value y);                  \
  value kwel_##P##_mod(value x, value y);                  \
  value kwel_##P##_and(value x, value y);                  \
  value kwel_##P##_or(value x, value y);                   \
  value kwel_##P##_xor(value x, value y);                  \
  value kwel_##P##_shift_left(value x, value n);           \
  value kwel_##P##_shift_right(value x, value n);          \
  value kwel_##P##_shift_right_unsigned(value x, value n); \
  value kwel_##P##_compare(value x, value y);              \
  value kwel_##P##_of_int(value n);                        \
  value kwel_##P##_to_int(value x);                        \
  value kwel_##P##_of_float(value f);                      \
  value kwel_##P##_to_float(value x);                      \
  value kwel_##P##_of_string(value s);                     \
  value kwel_##P##_format(value fmt, value x);

KWEL_BOXED_INT_PRIMS(int32)
KWEL_BOXED_INT_PRIMS(int64)
KWEL_BOXED_INT_PRIMS(nativeint)

value kwel_int64_of_int32(value x);
value kwel_int64_of_nativeint(value x);
value kwel_int64_to_int32(value x);
value kwel_int64_to_nativeint(value x);
value kwel_nativeint_of_int32(value x);
value kwel_nativeint_to_int32(value x);
value kwel_int32_bits_of_float(value f);
value kwel_int32_float_of_bits(value x);
value kwel_int64_bits_of_float(value f);
value kwel_int64_float_of_bits(value x);

#ifdef __cplusplus
}
#endif

#endif
