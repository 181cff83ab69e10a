// weak.cpp: weak arrays. A weak array of n elements is a major block of
// size n+1 and tag TAG_ABSTRACT (never scanned by the marker); field 0
// links the chain of all weak arrays from kwel_weak_list_head, fields 1..n
// hold the elements, kwel_weak_none marking an empty one. The major
// collector empties elements whose contents died (major_gc.cpp).
#include <string.h>

#include "gc.h"
#include "fail.h"

extern "C" {

static value weak_dummy = 0;
value kwel_weak_none = (value)&weak_dummy;

value kwel_weak_create(value len)
{
  intptr_t n = int_of_value(len);
  if (n < 0 || (uintptr_t)n >= MAX_BLOCK_WORDS) kwel_invalid_argument("Weak.create");
  word_count_t size = (word_count_t)n + 1;
  value res = kwel_alloc_shr(size, TAG_ABSTRACT);
  for (word_count_t i = 1; i < size; i++) block_field(res, i) = kwel_weak_none;
  block_field(res, 0) = kwel_weak_list_head;
  kwel_weak_list_head = res;
  return res;
}

// The field of index n (a tagged integer), or an invalid-argument raise.
static word_count_t weak_offset(value ar, value n, const char *what)
{
  intptr_t i = int_of_value(n);
  if (i < 0 || (uintptr_t)i + 1 >= block_size(ar)) kwel_invalid_argument(what);
  return (word_count_t)i + 1;
}

value kwel_weak_set(value ar, value n, value el)
{
  word_count_t offset = weak_offset(ar, n, "Weak.set");
  block_field(ar, offset) = kwel_weak_none;
  if (is_block(el)) {
    value v = block_field(el, 0);
    if (is_block(v) && (is_young(v) || is_in_heap(v)))
      kwel_modify(&block_field(ar, offset), v); // old content: none, never darkened
    else
      block_field(ar, offset) = v;
  }
  return VALUE_UNIT;
}

static value some(value v)
{
  value res;
  ROOTS_PUSH(v);
  res = kwel_alloc_small(1, 0);
  block_field(res, 0) = v;
  ROOTS_POP();
  return res;
}

value kwel_weak_get(value ar, value n)
{
  word_count_t offset = weak_offset(ar, n, "Weak.get");
  value elt = block_field(ar, offset);
  if (elt == kwel_weak_none) return VALUE_UNIT;
  if (kwel_gc_phase == PHASE_MARK && is_block(elt) && is_in_heap(elt)) kwel_darken(elt, nullptr);
  return some(elt);
}

// The block that holds v: for an infix pointer, its closure; *offset gets
// the distance in bytes from the block to v.
static value enclosing_block(value v, word_count_t *offset)
{
  *offset = block_tag(v) == TAG_INFIX ? infix_offset_of_hd(block_header(v)) : 0;
  return v - (value)*offset;
}

value kwel_weak_get_copy(value ar, value n)
{
  word_count_t offset = weak_offset(ar, n, "Weak.get");
  value v = block_field(ar, offset);
  if (v == kwel_weak_none) return VALUE_UNIT;
  if (!is_block(v) || !(is_young(v) || is_in_heap(v))) return some(v);
  value elt = 0;
  ROOTS_PUSH(ar, elt);
  // An infix pointer is copied as its whole closure and the copy returned at
  // the same entry point. The allocation may run a collection and
  // finalisers that empty, move or replace the element: it is read again,
  // and a replacement of another shape is allocated for anew.
  for (;;) {
    word_count_t off;
    value blk = enclosing_block(v, &off);
    elt = kwel_alloc(block_size(blk), block_tag(blk));
    v = block_field(ar, offset);
    if (v == kwel_weak_none) {
      ROOTS_POP();
      return VALUE_UNIT;
    }
    if (!is_block(v) || !(is_young(v) || is_in_heap(v))) {
      ROOTS_POP();
      return some(v);
    }
    word_count_t off2;
    blk = enclosing_block(v, &off2);
    if (off2 != off || block_size(blk) != block_size(elt) || block_tag(blk) != block_tag(elt))
      continue;
    word_count_t sz = block_size(blk);
    if (block_tag(blk) < TAG_NO_SCAN) {
      for (word_count_t i = 0; i < sz; i++) {
        value f = block_field(blk, i);
        if (kwel_gc_phase == PHASE_MARK && is_block(f) && is_in_heap(f)) kwel_darken(f, nullptr);
        kwel_modify(&block_field(elt, i), f);
      }
    } else {
      memmove((void *)elt, (void *)blk, sz * sizeof(value));
    }
    elt += (value)off;
    value res = some(elt);
    ROOTS_POP();
    return res;
  }
}

value kwel_weak_check(value ar, value n)
{
  word_count_t offset = weak_offset(ar, n, "Weak.get");
  return value_of_bool(block_field(ar, offset) != kwel_weak_none);
}

} // extern "C"
