// minor_gc.cpp: the minor heap and its copying collection. Live young
// blocks are copied into the major heap; the roots are the root set and the
// reference table (major fields that received young pointers). Copying keeps
// pending blocks in an intrusive chain through field 1 of their copies and
// loops on size-1 blocks, so long lists need no native recursion.
#include <string.h>

#include "gc.h"
#include "gc_trace.h"
#include "fail.h"
#include "profile.h"
#include "local_names.h"

extern "C" {

char *kwel_young_start = nullptr, *kwel_young_end = nullptr;
char *kwel_young_ptr = nullptr, *kwel_young_limit = nullptr;
static void *young_block = nullptr; // what kwel_stat_alloc returned
uintptr_t kwel_minor_heap_size = 0;
int kwel_in_minor_collection = 0;

value **kwel_ref_table_base = nullptr, **kwel_ref_table_threshold = nullptr,
      **kwel_ref_table_end = nullptr;
value **kwel_ref_table_ptr = nullptr, **kwel_ref_table_limit = nullptr;
uintptr_t kwel_ref_table_size = 0, kwel_ref_table_reserve = 0;

static value oldify_todo_list = 0;

double kwel_stat_minor_words = 0.0, kwel_stat_promoted_words = 0.0;
uintptr_t kwel_stat_minor_collections = 0;
// kwel_force_major_slice is defined with the other event flags (signals.cpp).

void (*kwel_gc_event_hook)(int event) = nullptr;

void kwel_set_minor_heap_size(byte_count_t bytes)
{
  if (kwel_young_ptr != kwel_young_end) kwel_minor_collection();
  char *area = (char *)kwel_stat_alloc(bytes);
  // The reference table is allocated before anything is released, so a
  // failure leaves the old minor heap in place.
  word_count_t size = bytes / sizeof(value) / 8;
  word_count_t reserve = 256;
  value **table = (value **)kwel_sys_malloc((size + reserve) * sizeof(value *));
  if (table == nullptr) {
    kwel_stat_free(area);
    kwel_raise_out_of_memory();
  }
  if (young_block != nullptr) kwel_stat_free(young_block);
  young_block = area;
  kwel_young_start = area;
  kwel_young_end = area + bytes;
  kwel_young_limit = kwel_alloc_profile_on ? kwel_young_end : kwel_young_start;
  kwel_young_ptr = kwel_young_end;
  kwel_minor_heap_size = bytes;

  kwel_ref_table_size = size;
  kwel_ref_table_reserve = reserve;
  if (kwel_ref_table_base != nullptr) kwel_stat_free(kwel_ref_table_base);
  kwel_ref_table_base = table;
  kwel_ref_table_ptr = table;
  kwel_ref_table_threshold = table + size;
  kwel_ref_table_limit = kwel_ref_table_threshold;
  kwel_ref_table_end = table + size + reserve;
}

void kwel_realloc_ref_table(void)
{
  if (kwel_ref_table_limit == kwel_ref_table_threshold) {
    kwel_gc_message(VERB_GC_TABLES, "ref_table threshold crossed\n", 0);
    kwel_ref_table_limit = kwel_ref_table_end;
    kwel_urge_major_slice();
    return;
  }
  uintptr_t index = (uintptr_t)(kwel_ref_table_ptr - kwel_ref_table_base);
  kwel_ref_table_size *= 2;
  word_count_t total = kwel_ref_table_size + kwel_ref_table_reserve;
  kwel_gc_message(VERB_GC_TABLES, "Growing ref_table to %ldk bytes\n",
                  total * sizeof(value *) / 1024);
  value **table = (value **)kwel_sys_realloc(kwel_ref_table_base, total * sizeof(value *));
  if (table == nullptr) kwel_fatal_error("Fatal error: ref_table overflow\n");
  kwel_ref_table_base = table;
  kwel_ref_table_ptr = table + index;
  kwel_ref_table_threshold = table + kwel_ref_table_size;
  kwel_ref_table_end = table + total;
  kwel_ref_table_limit = kwel_ref_table_end;
}

void kwel_oldify_one(value v, value *p)
{
  for (;;) {
    if (!is_block(v) || !is_young(v)) {
      *p = v;
      return;
    }
    header hd = block_header(v);
    if (hd == 0) {
      *p = block_field(v, 0);
      return;
    }
    tag_t tag = header_tag(hd);
    word_count_t sz = header_size(hd);
    if (tag < TAG_INFIX) {
      value result = kwel_alloc_shr(sz, tag);
      *p = result;
      value field0 = block_field(v, 0);
      block_header(v) = 0;
      block_field(v, 0) = result;
      if (sz > 1) {
        block_field(result, 0) = field0;
        block_field(result, 1) = oldify_todo_list;
        oldify_todo_list = v;
        return;
      }
      v = field0;
      p = &block_field(result, 0);
      continue;
    }
    if (tag >= TAG_NO_SCAN) {
      value result = kwel_alloc_shr(sz, tag);
      memcpy((void *)result, (void *)v, sz * sizeof(value));
      block_header(v) = 0;
      block_field(v, 0) = result;
      *p = result;
      return;
    }
    if (tag == TAG_INFIX) {
      byte_count_t off = infix_offset_of_hd(hd);
      kwel_oldify_one(v - (value)off, p);
      *p += (value)off;
      return;
    }
    // TAG_FORWARD
    value f = block_field(v, 0);
    if (!is_block(f) || (!is_young(f) && !is_in_heap(f))) {
      v = f;
      continue;
    }
    tag_t ft;
    if (is_young(f) && block_header(f) == 0)
      ft = block_tag(block_field(f, 0));
    else
      ft = block_tag(f);
    if (ft == TAG_FORWARD || ft == TAG_LAZY || ft == TAG_DOUBLE) {
      value result = kwel_alloc_shr(1, TAG_FORWARD);
      *p = result;
      block_header(v) = 0;
      block_field(v, 0) = result;
      v = f;
      p = &block_field(result, 0);
      continue;
    }
    v = f;
  }
}

void kwel_oldify_mopup(void)
{
  while (oldify_todo_list != 0) {
    value v = oldify_todo_list;
    value nv = block_field(v, 0);
    oldify_todo_list = block_field(nv, 1);
    value f = block_field(nv, 0);
    if (is_block(f) && is_young(f)) kwel_oldify_one(f, &block_field(nv, 0));
    word_count_t sz = block_size(nv);
    for (word_count_t i = 1; i < sz; i++) {
      f = block_field(v, i);
      if (is_block(f) && is_young(f))
        kwel_oldify_one(f, &block_field(nv, i));
      else
        block_field(nv, i) = f;
    }
    // A promoted block is in the major heap and points to no young block.
    KWEL_ASSERT(!is_young(nv) && is_in_heap(nv));
#ifdef KWEL_DEBUG_CHECKS
    for (word_count_t i = 0; i < sz; i++)
      KWEL_ASSERT(!is_block(block_field(nv, i)) || !is_young(block_field(nv, i)));
#endif
  }
}

static void empty_minor_heap(void)
{
  if (kwel_young_ptr != kwel_young_end) {
    kwel_in_minor_collection = 1;
    kwel_gc_message(VERB_GC_MINOR, "<", 0);
    kwel_oldify_local_roots();
    // Reference-table entries are fields of major-heap blocks.
    for (value **r = kwel_ref_table_base; r < kwel_ref_table_ptr; r++) {
      KWEL_ASSERT(is_in_heap(*r));
      kwel_oldify_one(**r, *r);
    }
    kwel_oldify_mopup();
    if (kwel_young_ptr < kwel_young_start) kwel_young_ptr = kwel_young_start;
    kwel_stat_minor_words += (double)(kwel_young_end - kwel_young_ptr) / sizeof(value);
    kwel_young_ptr = kwel_young_end;
    // While words are counted by site every allocation takes the slow path.
    kwel_young_limit = kwel_alloc_profile_on ? kwel_young_end : kwel_young_start;
    kwel_ref_table_ptr = kwel_ref_table_base;
    kwel_ref_table_limit = kwel_ref_table_threshold;
    kwel_gc_message(VERB_GC_MINOR, ">", 0);
    kwel_in_minor_collection = 0;
    if (kwel_gc_event_hook != nullptr) kwel_gc_event_hook(GC_EVENT_MINOR);
  }
  kwel_final_empty_young();
}

void kwel_empty_minor_heap(void)
{
  if (kwel_gc_trace_on)
    kwel_gc_trace_run(GC_TRACE_MINOR, empty_minor_heap);
  else
    empty_minor_heap();
}

void kwel_minor_collection(void)
{
  uintptr_t prev_alloc = kwel_allocated_words;
  kwel_empty_minor_heap();
  kwel_stat_promoted_words += (double)(kwel_allocated_words - prev_alloc);
  kwel_stat_minor_collections++;
  kwel_major_collection_slice(0);
  kwel_force_major_slice = 0;
  kwel_final_do_calls();
  kwel_empty_minor_heap();
}

void kwel_minor_alloc_slow(byte_count_t bytes)
{
  if (kwel_alloc_profile_on)
    kwel_alloc_profile_minor(bytes, 0);
  else
    kwel_minor_collection();
}

value kwel_check_urgent_gc(value v)
{
  if (kwel_force_major_slice) {
    ROOTS_PUSH(v);
    kwel_minor_collection();
    ROOTS_POP();
  }
  return v;
}

} // extern "C"

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_young_ptr)
KWEL_LOCAL_ALIAS(kwel_young_limit)
KWEL_LOCAL_ALIAS(kwel_young_start)
KWEL_LOCAL_ALIAS(kwel_young_end)
KWEL_LOCAL_ALIAS(kwel_ref_table_ptr)
KWEL_LOCAL_ALIAS(kwel_ref_table_limit)
}
