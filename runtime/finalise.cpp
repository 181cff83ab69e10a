// finalise.cpp: finalisation functions. Registered values enter the recent
// set; after a minor collection they are in the major heap (the finalisable
// set); when a marking finds one white, its entry moves to a to-do record
// and the value is darkened so that it stays alive for the call. Pending
// calls run after collections, one at a time.
#include "gc.h"
#include "gc_trace.h"
#include "callback.h"
#include "fail.h"

extern "C" {

struct final {
  value fun;       // the finalisation closure
  value val;       // the block (for an infix pointer, its closure)
  intptr_t offset; // bytes to add to val for the registered value
};

// [0, old) finalisable, [old, young) recent, [young, size) free.
static struct final *final_table = nullptr;
static uintptr_t old = 0, young = 0, size = 0;

struct to_do {
  struct to_do *next;
  intptr_t size; // items left
  struct final item[];
};
static struct to_do *to_do_hd = nullptr, *to_do_tl = nullptr;

static int running_finalisation_function = 0;

// A white major block; a forward block may stand for its target.
static int is_white_val(value v) { return block_colour(v) == COLOUR_WHITE; }

void kwel_final_update(void)
{
  uintptr_t todo_count = 0;
  for (uintptr_t i = 0; i < old; i++)
    if (is_white_val(final_table[i].val)) todo_count++;
  if (todo_count == 0) return;

  struct to_do *result =
      (struct to_do *)kwel_sys_malloc(sizeof(struct to_do) + todo_count * sizeof(struct final));
  if (result == nullptr) kwel_fatal_error("out of memory");
  result->next = nullptr;
  result->size = 0;
  if (to_do_tl == nullptr)
    to_do_hd = to_do_tl = result;
  else {
    to_do_tl->next = result;
    to_do_tl = result;
  }

  uintptr_t j = 0, k = 0;
  for (uintptr_t i = 0; i < old; i++) {
  again:
    if (is_white_val(final_table[i].val)) {
      value v = final_table[i].val;
      if (block_tag(v) == TAG_FORWARD) {
        value f = block_field(v, 0);
        // A young target is never taken: to-do items are not scanned by
        // the minor collector.
        int keep = is_block(f) && (is_young(f) || (is_in_heap(f) && (block_tag(f) == TAG_FORWARD ||
                                                                     block_tag(f) == TAG_LAZY ||
                                                                     block_tag(f) == TAG_DOUBLE)));
        if (!keep) {
          final_table[i].val = f;
          if (is_block(f) && is_in_heap(f)) goto again;
        }
      }
      result->item[k++] = final_table[i];
    } else {
      final_table[j++] = final_table[i];
    }
  }
  // Recent entries, if any, follow the kept ones.
  for (uintptr_t i = old; i < young; i++) final_table[j + (i - old)] = final_table[i];
  young = j + (young - old);
  old = j;
  result->size = (intptr_t)k;
  for (uintptr_t i = 0; i < k; i++) kwel_darken(result->item[i].val, nullptr);
}

uintptr_t kwel_final_calls_done = 0; // finalisation functions started, for the trace

static void do_calls(void)
{
  kwel_gc_message(VERB_GC_FINAL, "Calling finalisation functions.\n", 0);
  for (;;) {
    while (to_do_hd != nullptr && to_do_hd->size == 0) {
      struct to_do *next = to_do_hd->next;
      kwel_sys_free(to_do_hd);
      to_do_hd = next;
      if (to_do_hd == nullptr) to_do_tl = nullptr;
    }
    if (to_do_hd == nullptr) break;
    --to_do_hd->size;
    struct final f = to_do_hd->item[to_do_hd->size];
    running_finalisation_function = 1;
    kwel_final_calls_done++;
    kwel_callback(f.fun, f.val + f.offset);
    running_finalisation_function = 0;
  }
  kwel_gc_message(VERB_GC_FINAL, "Done calling finalisation functions.\n", 0);
}

void kwel_final_do_calls(void)
{
  if (running_finalisation_function || to_do_hd == nullptr) return;
  if (kwel_gc_trace_on)
    kwel_gc_trace_run(GC_TRACE_FINAL, do_calls);
  else
    do_calls();
}

void kwel_final_do_strong_roots(scanning_action f)
{
  for (uintptr_t i = 0; i < old; i++) f(final_table[i].fun, &final_table[i].fun);
  for (struct to_do *todo = to_do_hd; todo != nullptr; todo = todo->next)
    for (intptr_t i = 0; i < todo->size; i++) {
      f(todo->item[i].fun, &todo->item[i].fun);
      f(todo->item[i].val, &todo->item[i].val);
    }
}

void kwel_final_do_weak_roots(scanning_action f)
{
  for (uintptr_t i = 0; i < old; i++) f(final_table[i].val, &final_table[i].val);
}

void kwel_final_do_young_roots(scanning_action f)
{
  for (uintptr_t i = old; i < young; i++) {
    f(final_table[i].fun, &final_table[i].fun);
    f(final_table[i].val, &final_table[i].val);
  }
}

void kwel_final_empty_young(void) { old = young; }

value kwel_final_register(value f, value v)
{
  if (!is_block(v) || !(is_in_heap(v) || is_young(v))) kwel_invalid_argument("Gc.finalise");
  if (young >= size) {
    uintptr_t new_size = final_table == nullptr ? 30 : size * 2;
    final_table =
        (struct final *)(final_table == nullptr
                             ? kwel_stat_alloc(new_size * sizeof(struct final))
                             : kwel_stat_resize(final_table, new_size * sizeof(struct final)));
    size = new_size;
  }
  final_table[young].fun = f;
  if (block_tag(v) == TAG_INFIX) {
    final_table[young].offset = (intptr_t)infix_offset_of_hd(block_header(v));
    final_table[young].val = v - final_table[young].offset;
  } else {
    final_table[young].offset = 0;
    final_table[young].val = v;
  }
  young++;
  return VALUE_UNIT;
}

value kwel_final_release(value unit)
{
  running_finalisation_function = 0;
  return VALUE_UNIT;
}

// Entries of each set, for tests.
void kwel_final_counts(uintptr_t *finalisable, uintptr_t *recent, uintptr_t *pending)
{
  *finalisable = old;
  *recent = young - old;
  uintptr_t n = 0;
  for (struct to_do *t = to_do_hd; t != nullptr; t = t->next) n += (uintptr_t)t->size;
  *pending = n;
}

} // extern "C"
