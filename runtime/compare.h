/* compare.h: structural comparison of values, and structural hashing.
   Valid C. */
#ifndef KWEL_COMPARE_H
#define KWEL_COMPARE_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a non-total comparison involving NaN or an unordered custom
   pair: the smallest 32-bit integer. */
#define COMPARE_UNORDERED ((intptr_t)INT32_MIN)

/* Set to 0 before a custom kind's compare operation runs; the operation
   sets it non-zero when its two operands are unordered. */
extern int32_t kwel_compare_unordered;

/* Native entry: compares x and y by structure and returns a signed
   difference (<0, 0, >0, or COMPARE_UNORDERED when total is 0). May raise
   the invalid-argument exception (functional or abstract values) or the
   out-of-memory exception (comparison stack exhausted). */
intptr_t kwel_compare_val(value x, value y, int total);

value kwel_compare(value x, value y);
value kwel_equal(value x, value y);
value kwel_notequal(value x, value y);
value kwel_lessthan(value x, value y);
value kwel_lessequal(value x, value y);
value kwel_greaterthan(value x, value y);
value kwel_greaterequal(value x, value y);

/* Hashing (hash.cpp). */
value kwel_hash_univ_param(value count, value limit, value v);
value kwel_hash_variant(const char *name);

#ifdef __cplusplus
}
#endif

#endif
