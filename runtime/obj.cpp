// obj.cpp: direct access to the representation of values: block tests and
// tags, creating, duplicating and shrinking blocks, the forwarding blocks of
// lazy values, public method lookup, and raw memory outside the heap.
#include <string.h>

#include "fail.h"
#include "interp.h"
#include "memory.h"
#include "obj.h"
#include "roots.h"

// Blocks the runtime owns: young, in a heap chunk, or an atom.
static inline bool in_value_area(value v)
{
  if (is_young(v) || is_in_heap(v)) return true;
  uintptr_t p = (uintptr_t)v;
  uintptr_t first = (uintptr_t)atom(0), last = (uintptr_t)atom(255);
  return p >= first && p <= last && (p - first) % sizeof(header) == 0;
}

extern "C" value kwel_obj_is_block(value v) { return value_of_bool(is_block(v)); }

extern "C" value kwel_obj_tag(value v)
{
  if (is_long(v)) return value_of_int(OBJ_TAG_INT);
  if (in_value_area(v)) return value_of_int(block_tag(v));
  return value_of_int(OBJ_TAG_OUT_OF_HEAP);
}

extern "C" value kwel_obj_set_tag(value v, value t)
{
  block_tag_byte(v) = (unsigned char)int_of_value(t);
  return VALUE_UNIT;
}

extern "C" value kwel_obj_block(value t, value n)
{
  intptr_t tag = int_of_value(t), size = int_of_value(n);
  // A tag outside one byte would spill into the header's colour and size.
  if (tag < 0 || tag > 255) kwel_invalid_argument("Obj.block");
  if (size == 0) return atom(tag);
  value b = kwel_alloc((word_count_t)size, (tag_t)tag);
  for (intptr_t i = 0; i < size; i++) block_field(b, i) = value_of_int(0);
  return b;
}

extern "C" value kwel_obj_dup(value v)
{
  if (is_long(v)) return v;
  word_count_t size = block_size(v);
  if (size == 0) return v;
  tag_t tag = block_tag(v);
  value res = 0;
  ROOTS_PUSH(v, res);
  if (tag >= TAG_NO_SCAN) {
    res = kwel_alloc(size, tag);
    memcpy((void *)res, (const void *)v, size * sizeof(value));
  } else if (size <= MAX_YOUNG_WORDS) {
    res = kwel_alloc_small(size, tag);
    for (word_count_t i = 0; i < size; i++) block_field(res, i) = block_field(v, i);
  } else {
    res = kwel_alloc_shr(size, tag);
    for (word_count_t i = 0; i < size; i++)
      kwel_initialize(&block_field(res, i), block_field(v, i));
  }
  ROOTS_POP();
  return res;
}

extern "C" value kwel_obj_truncate(value v, value n)
{
  if (is_long(v)) kwel_invalid_argument("Obj.truncate");
  header hd = block_header(v);
  tag_t tag = header_tag(hd);
  word_count_t size = header_size(hd);
  intptr_t len = int_of_value(n);
  if (len <= 0) kwel_invalid_argument("Obj.truncate");
  word_count_t wosize =
      tag == TAG_DOUBLE_ARRAY ? (word_count_t)len * DOUBLE_WORDS : (word_count_t)len;
  if (wosize > size) kwel_invalid_argument("Obj.truncate");
  if (wosize == size) return VALUE_UNIT;
  // Dropped fields may be the last references to young blocks: clear them
  // through the barrier so the reference table and the marker stay right.
  if (tag <= TAG_FORWARD)
    for (word_count_t i = wosize; i < size; i++) kwel_modify(&block_field(v, i), value_of_int(0));
  // The dropped words become a dead block the sweep will reclaim.
  block_field(v, wosize) = (value)make_header(size - wosize - 1, 1, COLOUR_WHITE);
  block_header(v) = make_header(wosize, tag, header_colour(hd));
  return VALUE_UNIT;
}

extern "C" value kwel_lazy_follow_forward(value v)
{
  if (is_block(v) && (is_young(v) || is_in_heap(v)) && block_tag(v) == TAG_FORWARD)
    return block_field(v, 0);
  return v;
}

extern "C" value kwel_lazy_make_forward(value v)
{
  value res = 0;
  ROOTS_PUSH(v, res);
  res = kwel_alloc_small(1, TAG_FORWARD);
  block_field(res, 0) = VALUE_UNIT;
  kwel_modify(&block_field(res, 0), v);
  ROOTS_POP();
  return res;
}

// The method table (field 0 of an object) holds in field 0 the raw index of
// the last method tag, then (closure, tag) pairs from field 2 on, sorted by
// tag; the search keeps lo on an odd (tag) index.
extern "C" value kwel_get_public_method(value obj, value tag)
{
  value meths = block_field(obj, 0);
  intptr_t lo = 3, hi = block_field(meths, 0);
  while (lo < hi) {
    intptr_t mid = ((lo + hi) / 2) | 1;
    if (tag < block_field(meths, mid))
      hi = mid - 2;
    else
      lo = mid;
  }
  return block_field(meths, lo - 1);
}

extern "C" value kwel_static_alloc(value n)
{
  return (value)kwel_stat_alloc((byte_count_t)int_of_value(n));
}

extern "C" value kwel_static_free(value p)
{
  kwel_stat_free((void *)p);
  return VALUE_UNIT;
}

extern "C" value kwel_static_resize(value p, value n)
{
  return (value)kwel_stat_resize((void *)p, (byte_count_t)int_of_value(n));
}

extern "C" value kwel_static_release_bytecode(value p, value n)
{
  kwel_release_bytecode((void *)p, (byte_count_t)int_of_value(n));
  return VALUE_UNIT;
}
