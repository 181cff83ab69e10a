// Array primitives: checked and unchecked access to ordinary arrays (tag 0,
// one value per field) and float arrays (TAG_DOUBLE_ARRAY, unboxed
// doubles), and array creation.
#include "fail.h"
#include "floats.h"
#include "instructions.h"
#include "memory.h"
#include "roots.h"

// Whether v (a block) is an atom, a minor-heap block or a major-heap block:
// only such blocks may be inspected.
static int in_value_area(value v)
{
  header *hp = hp_of_value(v);
  if (hp >= &kwel_atom_table[0] && hp < &kwel_atom_table[256]) return 1;
  return is_young(v) || is_in_heap(v);
}

static int is_float_block(value v)
{
  return is_block(v) && in_value_area(v) && block_tag(v) == TAG_DOUBLE;
}

extern "C" {

value kwel_array_get_addr(value a, value i)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (word_count_t)idx >= block_size(a)) kwel_array_bound_error();
  return block_field(a, idx);
}

value kwel_array_get_float(value a, value i)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (word_count_t)idx >= double_array_length(a)) kwel_array_bound_error();
  return kwel_copy_double(kwel_double_field(a, idx));
}

value kwel_array_get(value a, value i)
{
  if (block_tag(a) == TAG_DOUBLE_ARRAY) return kwel_array_get_float(a, i);
  return kwel_array_get_addr(a, i);
}

value kwel_array_set_addr(value a, value i, value v)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (word_count_t)idx >= block_size(a)) kwel_array_bound_error();
  kwel_modify_inline(&block_field(a, idx), v);
  return VALUE_UNIT;
}

value kwel_array_set_float(value a, value i, value f)
{
  intptr_t idx = int_of_value(i);
  if (idx < 0 || (word_count_t)idx >= double_array_length(a)) kwel_array_bound_error();
  kwel_store_double_field(a, idx, kwel_double_val(f));
  return VALUE_UNIT;
}

value kwel_array_set(value a, value i, value v)
{
  if (block_tag(a) == TAG_DOUBLE_ARRAY) return kwel_array_set_float(a, i, v);
  return kwel_array_set_addr(a, i, v);
}

value kwel_array_unsafe_get_float(value a, value i)
{
  return kwel_copy_double(kwel_double_field(a, int_of_value(i)));
}

value kwel_array_unsafe_get(value a, value i)
{
  if (block_tag(a) == TAG_DOUBLE_ARRAY) return kwel_array_unsafe_get_float(a, i);
  return block_field(a, int_of_value(i));
}

value kwel_array_unsafe_set_addr(value a, value i, value v)
{
  kwel_modify(&block_field(a, int_of_value(i)), v);
  return VALUE_UNIT;
}

value kwel_array_unsafe_set_float(value a, value i, value f)
{
  kwel_store_double_field(a, int_of_value(i), kwel_double_val(f));
  return VALUE_UNIT;
}

value kwel_array_unsafe_set(value a, value i, value v)
{
  if (block_tag(a) == TAG_DOUBLE_ARRAY) return kwel_array_unsafe_set_float(a, i, v);
  return kwel_array_unsafe_set_addr(a, i, v);
}

value kwel_make_vect(value len, value init)
{
  word_count_t size = (word_count_t)int_of_value(len);
  value res = 0;
  if (size == 0) return atom(0);
  if (is_float_block(init)) {
    if (size > MAX_BLOCK_WORDS / DOUBLE_WORDS) kwel_invalid_argument("Array.make");
    double d = kwel_double_val(init);
    res = kwel_alloc(size * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
    for (word_count_t i = 0; i < size; i++) kwel_store_double_field(res, i, d);
    return res;
  }
  if (size > MAX_BLOCK_WORDS) kwel_invalid_argument("Array.make");
  if (size < MAX_YOUNG_WORDS) {
    // The allocation may run a minor collection, which moves a young init.
    ROOTS_PUSH(init);
    res = kwel_alloc_small(size, 0);
    ROOTS_POP();
    for (word_count_t i = 0; i < size; i++) block_field(res, i) = init;
    return res;
  }
  if (is_block(init) && is_young(init)) {
    // Promote init first, so that the old array holds no young pointer.
    ROOTS_PUSH(init);
    kwel_minor_collection();
    ROOTS_POP();
    res = kwel_alloc_shr(size, 0);
    for (word_count_t i = 0; i < size; i++) block_field(res, i) = init;
  } else {
    res = kwel_alloc_shr(size, 0);
    for (word_count_t i = 0; i < size; i++) kwel_initialize(&block_field(res, i), init);
  }
  return kwel_check_urgent_gc(res);
}

value kwel_make_array(value a)
{
  word_count_t size = block_size(a);
  if (size == 0 || !is_float_block(block_field(a, 0))) return a;
  value res = 0;
  ROOTS_PUSH(a);
  res = kwel_alloc(size * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
  ROOTS_POP();
  for (word_count_t i = 0; i < size; i++)
    kwel_store_double_field(res, i, kwel_double_val(block_field(a, i)));
  return res;
}

// Library-local names of the primitives that the interpreter runs inline;
// as with the float primitives, only these addresses are replaced.
KWEL_INLINE_ARRAY_PRIMITIVES(KWEL_INLINE_PRIMITIVE_ALIAS)

} // extern "C"
