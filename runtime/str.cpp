// String primitives: length, creation, byte access, comparison, blitting,
// filling, character classes and bit vectors. Strings are blocks of tag
// TAG_STRING padded so that whole-word comparison is meaningful.
#include <ctype.h>
#include <locale.h>
#include <string.h>

#include "fail.h"
#include "floats.h"
#include "instructions.h"
#include "memory.h"

#define MAX_STRING_LENGTH ((byte_count_t)(MAX_BLOCK_WORDS * sizeof(value) - 1))

// Set once kwel_is_printable has taken the character classes from the
// environment.
static int locale_is_set = 0;

extern "C" {

value kwel_ml_string_length(value s) { return value_of_int(kwel_string_length(s)); }

value kwel_create_string(value n)
{
  intptr_t len = int_of_value(n);
  if (len < 0 || (byte_count_t)len > MAX_STRING_LENGTH) kwel_invalid_argument("String.create");
  return kwel_alloc_string((byte_count_t)len);
}

value kwel_string_get(value s, value i)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (byte_count_t)idx >= kwel_string_length(s)) kwel_array_bound_error();
  return value_of_int(string_ubytes(s)[idx]);
}

value kwel_string_set(value s, value i, value c)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (byte_count_t)idx >= kwel_string_length(s)) kwel_array_bound_error();
  string_ubytes(s)[idx] = (unsigned char)int_of_value(c);
  return VALUE_UNIT;
}

// Whole blocks compare equal when sizes and every word (padding included)
// agree.
value kwel_string_equal(value s, value t)
{
  if (s == t) return VALUE_TRUE;
  word_count_t size = block_size(s);
  if (size != block_size(t)) return VALUE_FALSE;
  return value_of_bool(memcmp((void *)s, (void *)t, size * sizeof(value)) == 0);
}

value kwel_string_notequal(value s, value t)
{
  return kwel_string_equal(s, t) == VALUE_TRUE ? VALUE_FALSE : VALUE_TRUE;
}

value kwel_string_compare(value s, value t)
{
  if (s == t) return value_of_int(0);
  byte_count_t ls = kwel_string_length(s), lt = kwel_string_length(t);
  int r = memcmp(string_bytes(s), string_bytes(t), ls < lt ? ls : lt);
  if (r < 0) return value_of_int(-1);
  if (r > 0) return value_of_int(1);
  if (ls < lt) return value_of_int(-1);
  if (ls > lt) return value_of_int(1);
  return value_of_int(0);
}

value kwel_string_lessthan(value s, value t)
{
  return value_of_bool(kwel_string_compare(s, t) < value_of_int(0));
}
value kwel_string_lessequal(value s, value t)
{
  return value_of_bool(kwel_string_compare(s, t) <= value_of_int(0));
}
value kwel_string_greaterthan(value s, value t)
{
  return value_of_bool(kwel_string_compare(s, t) > value_of_int(0));
}
value kwel_string_greaterequal(value s, value t)
{
  return value_of_bool(kwel_string_compare(s, t) >= value_of_int(0));
}

// No bound checks: the language's library checks before calling.
value kwel_blit_string(value s, value i, value t, value j, value n)
{
  memmove(string_bytes(t) + int_of_value(j), string_bytes(s) + int_of_value(i),
          (size_t)int_of_value(n));
  return VALUE_UNIT;
}

value kwel_fill_string(value s, value i, value n, value c)
{
  memset(string_bytes(s) + int_of_value(i), (int)(int_of_value(c) & 0xFF), (size_t)int_of_value(n));
  return VALUE_UNIT;
}

value kwel_is_printable(value c)
{
  if (!locale_is_set) {
    setlocale(LC_CTYPE, "");
    locale_is_set = 1;
  }
  int ch = (int)int_of_value(c);
  // isprint is defined only for EOF and unsigned char values.
  if (ch < 0 || ch > 255) return VALUE_FALSE;
  return value_of_bool(isprint(ch));
}

value kwel_bitvect_test(value v, value n)
{
  intptr_t pos = int_of_value(n);
  return value_of_int(string_ubytes(v)[pos >> 3] & (1 << (pos & 7)));
}

// Library-local names of the primitives that the interpreter runs inline;
// as with the float primitives, only these addresses are replaced.
KWEL_INLINE_STRING_PRIMITIVES(KWEL_INLINE_PRIMITIVE_ALIAS)

} // extern "C"
