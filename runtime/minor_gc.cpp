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

// Allocation moves kwel_young_ptr down from kwel_young_end, and a collection empties the whole
// area at once by putting the pointer back. kwel_minor_collection drives the work:
// kwel_empty_minor_heap hands the roots and table entries to kwel_oldify_one, kwel_oldify_mopup
// completes the copies queued on oldify_todo_list, and a major slice follows. A moved block has a
// zero header and its new address in field 0, so later references find the same copy. The pointers
// are reset only after the mopup, which still reads fields from the young area.
char *kwel_young_start = nullptr, *kwel_young_end = nullptr;
char *kwel_young_ptr = nullptr, *kwel_young_limit = nullptr;
static void *young_block = nullptr; // what kwel_stat_alloc returned
uintptr_t kwel_minor_heap_size = 0;
int kwel_in_minor_collection = 0;

value **kwel_ref_table_base = nullptr, **kwel_ref_table_threshold = nullptr,
      **kwel_ref_table_end = nullptr;
value **kwel_ref_table_ptr = nullptr, **kwel_ref_table_limit = nullptr;
uintptr_t kwel_ref_table_size = 0, kwel_ref_table_reserve = 0;

double kwel_stat_minor_words = 0.0, kwel_stat_promoted_words = 0.0;
uintptr_t kwel_stat_minor_collections = 0;
// kwel_force_major_slice is defined with the other event flags (signals.cpp).

// The copying loops work on a copy of the state that changes in locals
// (struct promo), so that the compiler can keep it in registers across the
// stores into blocks; promo_saved holds it between them.
struct promo {
  uintptr_t win_top;      // the window's end: the next copy ends there
  value oldify_todo_list; // copied blocks whose fields are still to copy
};
static struct promo promo_saved = {0, 0};
static char *win_bp = nullptr;            // the window's field 0, or null
static uintptr_t win_floor = UINTPTR_MAX; // lowest header address of a copy
static word_count_t win_size0 = 0;        // the window's size when it was opened
static header win_colour = 0;             // the allocation colour bits of its blocks
// The young range as one unsigned comparison: v is young when
// v - young_lo < young_span (set with the minor heap).
static uintptr_t young_lo = 0, young_span = 0;
static int promoting = 0;

// Field by field, so that the compiler keeps the local copy in registers.
static inline void promo_load(struct promo *st)
{
  st->win_top = promo_saved.win_top;
  st->oldify_todo_list = promo_saved.oldify_todo_list;
}

static inline void promo_store(const struct promo *st)
{
  promo_saved.win_top = st->win_top;
  promo_saved.oldify_todo_list = st->oldify_todo_list;
}

#define is_young_block(v) (is_block(v) && (uintptr_t)(v)-young_lo < young_span)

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
  young_lo = (uintptr_t)kwel_young_start + 1;
  young_span = bytes - 1;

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
  // The first crossing only opens the reserve and urges a major slice. A minor collection before
  // the reserve runs out puts the limit back to the threshold, so the table need not grow.
  if (kwel_ref_table_limit == kwel_ref_table_threshold) {
    kwel_gc_message(VERB_GC_TABLES, "ref_table threshold crossed\n", 0);
    kwel_ref_table_limit = kwel_ref_table_end;
    kwel_urge_major_slice();
    return;
  }
  // Resizing may move the table, so the position is kept as an index and each pointer is rebuilt
  // from the new base.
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

/* ---- Promotion ---- */

// Promotion allocates block after block from the free block that the next
// kwel_fl_allocate would examine first, and nearly always splits it: its end
// is carved off. While a minor collection runs, that block (the window) is
// carved here without going through kwel_alloc_shr: its size is kept in the
// promotion state, and its header, kwel_fl_cur_size and
// kwel_allocated_words are brought up to date (win_sync) before any other
// allocation and at the end of the collection. Blocks and colours come out
// exactly as kwel_alloc_shr would make them: the same block is chosen and
// carved the same way, and all blocks of one window get the same
// allocation colour (a free block lies wholly on one side of
// kwel_gc_sweep_hp, which is always at a block boundary, and the phase does
// not change during a minor collection).
static void win_sync(void)
{
  if (win_bp == nullptr) return;
  word_count_t size = (promo_saved.win_top - (uintptr_t)win_bp) / sizeof(value);
  word_count_t carved = win_size0 - size;
  kwel_fl_carved(win_bp, size, carved);
  kwel_allocated_words += carved;
  win_size0 = size;
  if (kwel_allocated_words > kwel_minor_heap_size / sizeof(value)) kwel_urge_major_slice();
}

static void win_open(void)
{
  // No window: every copy is below win_floor.
  win_bp = nullptr;
  promo_saved.win_top = 0;
  win_floor = UINTPTR_MAX;
  win_size0 = 0;
  // The allocation profile counts every major allocation in kwel_alloc_shr.
  if (!promoting || kwel_alloc_profile_on) return;
  win_bp = kwel_fl_first_candidate();
  if (win_bp == nullptr) return;
  win_size0 = block_size((value)win_bp);
  promo_saved.win_top = (uintptr_t)win_bp + win_size0 * sizeof(value);
  win_floor = (uintptr_t)win_bp + sizeof(value);
  win_colour = kwel_allocation_color(hp_of_value((value)win_bp));
}

static void promote_begin(void)
{
  promoting = 1;
  win_open();
}

static void promote_end(void)
{
  win_sync();
  promoting = 0;
  win_bp = nullptr;
  promo_saved.win_top = 0;
  win_floor = UINTPTR_MAX;
}

// The window cannot hold the copy: kwel_alloc_shr, then a new window.
static value __attribute__((noinline)) promote_alloc_slow(header hd)
{
  win_sync();
  value result = kwel_alloc_shr(header_size(hd), header_tag(hd));
  win_open();
  return result;
}

// kwel_alloc_shr (size, tag) for a copy with the size and tag of header
// hd: fields uninitialised.
static inline value promote_alloc(struct promo *st, header hd)
{
  // Addresses as integers: without a window (win_top 0, floor
  // UINTPTR_MAX) the difference wraps to just below the floor.
  uintptr_t hp = st->win_top - header_whole_size(hd) * sizeof(value);
  if (hp >= win_floor) {
    // The window keeps at least one word; the block is its last words.
    st->win_top = hp;
    *(header *)hp = (hd & ~(header)0x300) | win_colour;
    KWEL_ASSERT(win_colour == kwel_allocation_color((void *)hp));
    return value_of_hp(hp);
  }
  promo_store(st);
  value result = promote_alloc_slow(hd);
  promo_load(st);
  return result;
}

static void oldify_rare(value v, value *p);
static inline void oldify(struct promo *st, value v, value *p);

// *p = the promoted version of the young block v. Blocks of size 1 are followed by the
// loop, larger ones are queued on oldify_todo_list for oldify_mopup;
// blocks without fields to scan, infix and forward blocks are left to
// oldify_rare.
static inline void oldify_young(struct promo *st, value v, value *p)
{
  for (;;) {
    header hd = block_header(v);
    if (hd == 0) {
      *p = block_field(v, 0);
      return;
    }
    tag_t tag = header_tag(hd);
    word_count_t sz = header_size(hd);
    if (tag < TAG_INFIX) {
      value result = promote_alloc(st, hd);
      *p = result;
      value field0 = block_field(v, 0);
      block_header(v) = 0;
      block_field(v, 0) = result;
      if (sz > 1) {
        block_field(result, 0) = field0;
        block_field(result, 1) = st->oldify_todo_list;
        st->oldify_todo_list = v;
        return;
      }
      p = &block_field(result, 0);
      if (!is_young_block(field0)) {
        *p = field0;
        return;
      }
      v = field0;
      continue;
    }
    promo_store(st);
    oldify_rare(v, p);
    promo_load(st);
    return;
  }
}

static inline void oldify(struct promo *st, value v, value *p)
{
  if (is_young_block(v))
    oldify_young(st, v, p);
  else
    *p = v;
}

// oldify for a young block v of tag 249 or above, on the state in
// promo_saved.
static void __attribute__((noinline)) oldify_rare(value v, value *p)
{
  struct promo st;
  promo_load(&st);
  header hd = block_header(v);
  if (header_tag(hd) >= TAG_NO_SCAN) {
    word_count_t sz = header_size(hd);
    value result = promote_alloc(&st, hd);
    memcpy((void *)result, (void *)v, sz * sizeof(value));
    block_header(v) = 0;
    block_field(v, 0) = result;
    *p = result;
  } else if (header_tag(hd) == TAG_INFIX) {
    byte_count_t off = infix_offset_of_hd(hd);
    oldify(&st, v - (value)off, p);
    *p += (value)off;
  } else {
    // TAG_FORWARD: the pointer goes to the target, unless that is itself a
    // forward, lazy or float block, which the forward block must keep
    // apart: then the forward block is promoted with its target.
    value f = block_field(v, 0);
    tag_t ft;
    if (!is_block(f) || (!is_young(f) && !is_in_heap(f)))
      ft = 0;
    else if (is_young(f) && block_header(f) == 0)
      ft = block_tag(block_field(f, 0));
    else
      ft = block_tag(f);
    if (ft == TAG_FORWARD || ft == TAG_LAZY || ft == TAG_DOUBLE) {
      value result = promote_alloc(&st, make_header(1, TAG_FORWARD, 0));
      *p = result;
      block_header(v) = 0;
      block_field(v, 0) = result;
      p = &block_field(result, 0);
    }
    oldify(&st, f, p);
  }
  promo_store(&st);
}

// A promoted block is in the major heap and points to no young block.
#ifdef KWEL_DEBUG_CHECKS
static void check_promoted(value nv)
{
  KWEL_ASSERT(!is_young(nv) && is_in_heap(nv));
  for (word_count_t i = 0; i < block_size(nv); i++)
    KWEL_ASSERT(!is_block(block_field(nv, i)) || !is_young(block_field(nv, i)));
}
#else
#define check_promoted(nv) ((void)0)
#endif

// Copies the fields of the queued blocks, most recently queued first,
// until the queue is empty.
static inline __attribute__((always_inline)) void oldify_mopup(struct promo *st)
{
  while (st->oldify_todo_list != 0) {
    value v = st->oldify_todo_list;
    value nv = block_field(v, 0);
    st->oldify_todo_list = block_field(nv, 1);
  fields:
    value f = block_field(nv, 0);
    if (is_young_block(f)) oldify_young(st, f, &block_field(nv, 0));
    word_count_t sz = block_size(nv);
    if (sz == 2) {
      // Pairs (list cells, tree nodes) are the most common blocks. A young
      // block of more than one field in field 1 is copied here; it would be
      // queued and taken at once, so its fields are copied next without
      // going through the queue.
      f = block_field(v, 1);
      if (!is_young_block(f)) {
        block_field(nv, 1) = f;
      } else {
        header hd = block_header(f);
        if (hd != 0 && header_tag(hd) < TAG_INFIX && header_size(hd) > 1) {
          value result = promote_alloc(st, hd);
          block_field(nv, 1) = result;
          check_promoted(nv);
          block_field(result, 0) = block_field(f, 0);
          block_header(f) = 0;
          block_field(f, 0) = result;
          v = f;
          nv = result;
          goto fields;
        }
        oldify_young(st, f, &block_field(nv, 1));
      }
    } else {
      for (word_count_t i = 1; i < sz; i++) {
        f = block_field(v, i);
        if (is_young_block(f))
          oldify_young(st, f, &block_field(nv, i));
        else
          block_field(nv, i) = f;
      }
    }
    check_promoted(nv);
  }
}

// Outside a minor collection (start-up promotes the global data this way)
// there is no window and every copy goes through kwel_alloc_shr.
void kwel_oldify_one(value v, value *p)
{
  struct promo st;
  promo_load(&st);
  oldify(&st, v, p);
  promo_store(&st);
}

void kwel_oldify_mopup(void)
{
  struct promo st;
  promo_load(&st);
  oldify_mopup(&st);
  promo_store(&st);
}

// The reference table's fields, then everything they lead to.
static void oldify_ref_table_and_mopup(void)
{
  struct promo st;
  promo_load(&st);
  for (value **r = kwel_ref_table_base; r < kwel_ref_table_ptr; r++) {
    // Reference-table entries are fields of major-heap blocks.
    KWEL_ASSERT(is_in_heap(*r));
    oldify(&st, **r, *r);
  }
  oldify_mopup(&st);
  promo_store(&st);
}

static void empty_minor_heap(void)
{
  if (kwel_young_ptr != kwel_young_end) {
    kwel_in_minor_collection = 1;
    kwel_gc_message(VERB_GC_MINOR, "<", 0);
    promote_begin();
    kwel_oldify_local_roots();
    oldify_ref_table_and_mopup();
    promote_end();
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

// The second kwel_empty_minor_heap promotes young blocks left by kwel_final_do_calls, and its work
// is not added to the promoted words here.
void kwel_minor_collection(void)
{
  // The difference is taken before the slice runs, because kwel_allocated_words counts from the
  // last slice.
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

// The collection may move v, so it is registered as a root and the caller must go on with the
// returned value.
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
