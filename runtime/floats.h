/* floats.h: boxed floats and the primitives on floats (floats.cpp), strings
   (str.cpp) and arrays (array.cpp). Valid C. */
#ifndef KWEL_FLOATS_H
#define KWEL_FLOATS_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Classes returned by kwel_classify_float. */
#define FP_CLASS_NORMAL 0
/* Exponent bits all zero with a nonzero mantissa; zero itself is tested first, so it never lands
   here. */
#define FP_CLASS_SUBNORMAL 1
#define FP_CLASS_ZERO 2
#define FP_CLASS_INFINITE 3
/* Exponent field 0x7FF with a nonzero mantissa. The sign bit is masked off beforehand, so negative
   NaNs fall here too. */
#define FP_CLASS_NAN 4

/* A fresh two-word block of tag TAG_DOUBLE in the minor heap holding d. */
value kwel_copy_double(double d);
/* Floating-point set-up at start-up; nothing to do on this host. */
void kwel_init_ieee_floats(void);

/* The arithmetic primitives unbox their operands into C doubles before allocating the result, so a
   minor collection during boxing cannot disturb them. */
value kwel_neg_float(value x);
value kwel_abs_float(value x);
value kwel_add_float(value x, value y);
value kwel_sub_float(value x, value y);
value kwel_mul_float(value x, value y);
/* A zero divisor raises nothing: 1.0 / 0.0 gives infinity and 0.0 / 0.0 gives NaN. */
value kwel_div_float(value x, value y);
value kwel_exp_float(value x);
value kwel_log_float(value x);
value kwel_log10_float(value x);
value kwel_sqrt_float(value x);
value kwel_sin_float(value x);
value kwel_cos_float(value x);
value kwel_tan_float(value x);
value kwel_asin_float(value x);
value kwel_acos_float(value x);
value kwel_atan_float(value x);
value kwel_sinh_float(value x);
value kwel_cosh_float(value x);
value kwel_tanh_float(value x);
value kwel_atan2_float(value y, value x);
value kwel_power_float(value x, value y);
/* The result takes the sign of x: -7.0 and 3.0 give -1.0. */
value kwel_fmod_float(value x, value y);
value kwel_floor_float(value x);
value kwel_ceil_float(value x);
value kwel_ldexp_float(value x, value n);
/* Returns a tag-0 pair (mantissa, exponent): 8.0 gives (0.5, 4). */
value kwel_frexp_float(value x);
/* Returns (fractional, integral), both boxed and both signed like x: -3.25 gives (-0.25, -3.0). */
value kwel_modf_float(value x);
value kwel_float_of_int(value n);
/* Rounds toward zero, so -2.9 gives -2; 3e9 does not fit in 32 bits and takes the INT32_MIN path. */
value kwel_int_of_float(value x);
/* False when both are NaN, whereas kwel_float_compare returns 0 for that pair. */
value kwel_eq_float(value x, value y);
value kwel_neq_float(value x, value y);
value kwel_lt_float(value x, value y);
value kwel_le_float(value x, value y);
value kwel_gt_float(value x, value y);
value kwel_ge_float(value x, value y);
value kwel_float_compare(value x, value y);
value kwel_classify_float(value x);
/* Raises an invalid argument unless fmt has exactly one float conversion: "%.3f" passes, "%d" and
   "%*f" do not. */
value kwel_format_float(value fmt, value x);
/* Underscores are dropped before parsing, so "1_000.5" gives 1000.5. Text left unparsed, or
   nothing but underscores, raises a failure. */
value kwel_float_of_string(value s);

/* Strings (str.cpp). kwel_string_length is declared in value.h. */
value kwel_ml_string_length(value s);
value kwel_create_string(value n);
value kwel_string_get(value s, value i);
value kwel_string_set(value s, value i, value c);
value kwel_string_equal(value s, value t);
value kwel_string_notequal(value s, value t);
value kwel_string_compare(value s, value t);
value kwel_string_lessthan(value s, value t);
value kwel_string_lessequal(value s, value t);
value kwel_string_greaterthan(value s, value t);
value kwel_string_greaterequal(value s, value t);
value kwel_blit_string(value s, value i, value t, value j, value n);
value kwel_fill_string(value s, value i, value n, value c);
value kwel_is_printable(value c);
value kwel_bitvect_test(value v, value n);

/* Arrays (array.cpp). */
value kwel_array_get_addr(value a, value i);
value kwel_array_get_float(value a, value i);
value kwel_array_get(value a, value i);
value kwel_array_set_addr(value a, value i, value v);
value kwel_array_set_float(value a, value i, value f);
value kwel_array_set(value a, value i, value v);
value kwel_array_unsafe_get(value a, value i);
value kwel_array_unsafe_get_float(value a, value i);
value kwel_array_unsafe_set(value a, value i, value v);
value kwel_array_unsafe_set_addr(value a, value i, value v);
value kwel_array_unsafe_set_float(value a, value i, value f);
value kwel_make_vect(value n, value init);
value kwel_make_array(value a);

#ifdef __cplusplus
}
#endif

#endif
