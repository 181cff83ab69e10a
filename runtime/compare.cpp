// compare.cpp: the structural comparison engine and the polymorphic
// comparison primitives.
//
// compare_val walks both values in parallel with an explicit stack of
// pending field ranges instead of native recursion, so long and deep
// structures cannot exhaust the native stack. The stack starts as the static
// compare_stack_init (256 items, slot 0 a bottom sentinel); it doubles on
// demand up to 524288 items and is returned to the static array after every
// primitive and before every raise.
//
// Only a custom kind's compare operation can allocate during a run. While
// one runs, the pending items are roots (kwel_compare_scan_roots, called by
// the collectors' root scan): an item names its two blocks and an index, so
// a collection that moves the blocks updates the items in place.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "compare.h"
#include "custom.h"
#include "fail.h"
#include "memory.h"
#include "gc.h"
#include "misc.h"
#include "roots.h"

extern "C" {
int32_t kwel_compare_unordered = 0;
}

namespace {

// One pending range: fields index .. end - 1 of both blocks are still to
// compare.
struct compare_item {
  value v1;
  value v2;
  intptr_t index;
  intptr_t end;
};

const intptr_t COMPARE_STACK_INIT_SIZE = 256;
const intptr_t COMPARE_STACK_MAX_SIZE = 1048575; // items; a doubling past it overflows

} // namespace

static compare_item compare_stack_init[COMPARE_STACK_INIT_SIZE];
static compare_item *compare_stack = compare_stack_init;
static compare_item *compare_stack_limit = compare_stack_init + COMPARE_STACK_INIT_SIZE;
// A custom compare operation may itself compare values structurally: the
// nested run stacks its items above the pending ones of the run that called
// it. compare_bottom is the index of the innermost run's bottom slot,
// compare_depth the number of runs suspended in custom operations.
static intptr_t compare_bottom = 0;
static int compare_depth = 0;

// Makes the static array current again, freeing a grown one, and forgets
// every run: called when no run is left in progress.
static void compare_free_stack(void)
{
  compare_bottom = 0;
  compare_depth = 0;
  if (compare_stack != compare_stack_init) {
    kwel_sys_free(compare_stack);
    compare_stack = compare_stack_init;
    compare_stack_limit = compare_stack_init + COMPARE_STACK_INIT_SIZE;
  }
}

// Releases the stack before the engine raises. A run nested in a custom
// compare operation leaves that to the operation's caller (which releases it
// when the raise reaches it), since the operation may catch the raise and
// return to the outer run, which still uses the stack.
static void compare_release_before_raise(void)
{
  if (compare_depth == 0) compare_free_stack();
}

[[noreturn]] static void compare_stack_overflow(void)
{
  kwel_gc_message(VERB_GC_HEAP, "Stack overflow in structural comparison\n", 0);
  compare_release_before_raise();
  kwel_raise_out_of_memory();
}

// Doubles the stack; returns the new position of the top item sp.
static compare_item *compare_resize_stack(compare_item *sp)
{
  intptr_t size = compare_stack_limit - compare_stack;
  intptr_t newsize = 2 * size;
  intptr_t top = sp - compare_stack;
  if (newsize > COMPARE_STACK_MAX_SIZE) compare_stack_overflow();
  compare_item *fresh;
  if (compare_stack == compare_stack_init) {
    fresh = (compare_item *)kwel_sys_malloc(newsize * sizeof(compare_item));
    if (fresh == nullptr) compare_stack_overflow();
    memcpy(fresh, compare_stack_init, sizeof compare_stack_init);
  } else {
    fresh = (compare_item *)kwel_sys_realloc(compare_stack, newsize * sizeof(compare_item));
    if (fresh == nullptr) compare_stack_overflow();
  }
  compare_stack = fresh;
  compare_stack_limit = fresh + newsize;
  return fresh + top;
}

[[noreturn]] static void compare_fail(const char *msg)
{
  compare_release_before_raise();
  kwel_invalid_argument(msg);
}

// Blocks the engine may look inside: young, in a heap chunk, or an atom.
static inline bool in_value_area(value v)
{
  if (is_young(v) || is_in_heap(v)) return true;
  uintptr_t p = (uintptr_t)v;
  uintptr_t first = (uintptr_t)atom(0), last = (uintptr_t)atom(255);
  return p >= first && p <= last && (p - first) % sizeof(header) == 0;
}

// Compares two floats; returns 0 when the pair is equal (or both NaN in
// total mode) and the walk goes on.
static inline intptr_t compare_doubles(double d1, double d2, int total)
{
  if (d1 < d2) return -1;
  if (d1 > d2) return 1;
  if (d1 == d2) return 0;
  if (!total) return COMPARE_UNORDERED;
  if (!isnan(d1)) return 1;
  if (!isnan(d2)) return -1;
  return 0;
}

// Custom blocks of different kinds are ordered by their kind names, so no
// kind's operation ever reads another kind's payload; 0 when the names
// match (the first operand's operation then decides).
static intptr_t compare_kinds(struct custom_operations *o1, struct custom_operations *o2)
{
  if (o1 == o2) return 0;
  int r = strcmp(o1->identifier, o2->identifier);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Runs a custom kind's compare operation. An exception it raises ends
// every engine run it crosses: the stack and the nesting state are reset
// before the raise goes on, as for the engine's own raises.
// A custom operation called by a run: where that run's items start and how
// many runs were suspended before it, for a raise that leaves the run.
struct custom_compare_call {
  struct custom_operations *ops;
  value x, y;
  intptr_t result;
  intptr_t caller_bottom;
  int caller_depth;
};

static void custom_compare_run(void *p)
{
  struct custom_compare_call *c = (struct custom_compare_call *)p;
  c->result = c->ops->compare(c->x, c->y);
}

// A raise from the operation ends the run that called it: the runs below
// it are still suspended (an outer operation may catch the raise and go
// on), so only the last of them releases the stack.
static void custom_compare_cleanup(void *p)
{
  struct custom_compare_call *c = (struct custom_compare_call *)p;
  compare_depth = c->caller_depth;
  compare_bottom = c->caller_bottom;
  if (compare_depth == 0) compare_free_stack();
}

// Called with compare_bottom and compare_depth already set for the
// operation (its nested runs start above the caller's items).
static intptr_t call_custom_compare(struct custom_operations *ops, value x, value y,
                                    intptr_t caller_bottom, int caller_depth)
{
  struct custom_compare_call c = {ops, x, y, 0, caller_bottom, caller_depth};
  kwel_run_with_cleanup(custom_compare_run, &c, custom_compare_cleanup, &c);
  return c.result;
}

static intptr_t compare_val(value x, value y, int total)
{
  const intptr_t bottom = compare_bottom;
  compare_item *sp = compare_stack + bottom;
  for (;;) {
    if (x == y && total) goto next_item;
    if (is_long(x)) {
      if (x == y) goto next_item;
      if (is_long(y)) return int_of_value(x) - int_of_value(y);
      if (in_value_area(y) && block_tag(y) == TAG_FORWARD) {
        y = block_field(y, 0);
        continue;
      }
      return -1;
    }
    if (is_long(y)) {
      if (in_value_area(x) && block_tag(x) == TAG_FORWARD) {
        x = block_field(x, 0);
        continue;
      }
      return 1;
    }
    if (!in_value_area(x) || !in_value_area(y)) {
      if (x == y) goto next_item;
      return (x >> 1) - (y >> 1);
    }
    {
      tag_t t1 = block_tag(x), t2 = block_tag(y);
      if (t1 == TAG_FORWARD) {
        x = block_field(x, 0);
        continue;
      }
      if (t2 == TAG_FORWARD) {
        y = block_field(y, 0);
        continue;
      }
      if (t1 != t2) return (intptr_t)t1 - (intptr_t)t2;
      switch (t1) {
      case TAG_STRING: {
        if (x == y) break;
        byte_count_t len1 = kwel_string_len_inline(x), len2 = kwel_string_len_inline(y);
        byte_count_t n = len1 < len2 ? len1 : len2;
        const unsigned char *p1 = string_ubytes(x), *p2 = string_ubytes(y);
        for (byte_count_t i = 0; i < n; i++)
          if (p1[i] != p2[i]) return (intptr_t)p1[i] - (intptr_t)p2[i];
        if (len1 != len2) return (intptr_t)len1 - (intptr_t)len2;
        break;
      }
      case TAG_DOUBLE: {
        intptr_t r = compare_doubles(kwel_double_val(x), kwel_double_val(y), total);
        if (r != 0) return r;
        break;
      }
      case TAG_DOUBLE_ARRAY: {
        word_count_t n1 = double_array_length(x), n2 = double_array_length(y);
        if (n1 != n2) return (intptr_t)n1 - (intptr_t)n2;
        for (word_count_t i = 0; i < n1; i++) {
          intptr_t r = compare_doubles(kwel_double_field(x, i), kwel_double_field(y, i), total);
          if (r != 0) return r;
        }
        break;
      }
      case TAG_CLOSURE:
      case TAG_INFIX:
        compare_fail("equal: functional value");
      case TAG_ABSTRACT:
        compare_fail("equal: abstract value");
      case TAG_OBJECT: {
        intptr_t id1 = int_of_value(block_field(x, 1)), id2 = int_of_value(block_field(y, 1));
        if (id1 != id2) return id1 - id2;
        break;
      }
      case TAG_CUSTOM: {
        struct custom_operations *ops = custom_ops_of(x);
        if (ops->compare == nullptr) compare_fail("equal: abstract value");
        intptr_t k = compare_kinds(ops, custom_ops_of(y));
        if (k != 0) return k;
        kwel_compare_unordered = 0;
        intptr_t top = sp - compare_stack;
        compare_bottom = top;
        compare_depth++;
        intptr_t r = call_custom_compare(ops, x, y, bottom, compare_depth - 1);
        compare_depth--;
        compare_bottom = bottom;
        sp = compare_stack + top; // a nested run may have moved the array
        if (kwel_compare_unordered && !total) return COMPARE_UNORDERED;
        if (r != 0) return r;
        break;
      }
      default: {
        word_count_t s1 = block_size(x), s2 = block_size(y);
        if (s1 != s2) return (intptr_t)s1 - (intptr_t)s2;
        if (s1 == 0) break;
        if (s1 > 1) {
          sp++;
          if (sp >= compare_stack_limit) sp = compare_resize_stack(sp);
          sp->v1 = x;
          sp->v2 = y;
          sp->index = 1;
          sp->end = (intptr_t)s1;
        }
        x = block_field(x, 0);
        y = block_field(y, 0);
        continue;
      }
      }
    }
  next_item:
    if (sp == compare_stack + bottom) return 0;
    x = block_field(sp->v1, sp->index);
    y = block_field(sp->v2, sp->index);
    if (++sp->index == sp->end) sp--;
  }
}

// The pending items of every run suspended in a custom operation: slots 1 ..
// compare_bottom (each nested run's items lie above those of the run that
// called its operation). Nothing is pending when no operation runs.
extern "C" void kwel_compare_scan_roots(scanning_action f)
{
  if (compare_depth == 0) return;
  for (compare_item *it = compare_stack + 1; it <= compare_stack + compare_bottom; it++) {
    f(it->v1, &it->v1);
    f(it->v2, &it->v2);
  }
}

extern "C" intptr_t kwel_compare_val(value x, value y, int total)
{
  intptr_t r = compare_val(x, y, total);
  if (compare_depth == 0) compare_free_stack();
  return r;
}

extern "C" value kwel_compare(value x, value y)
{
  intptr_t r = kwel_compare_val(x, y, 1);
  return value_of_int(r < 0 ? -1 : (r > 0 ? 1 : 0));
}

extern "C" value kwel_equal(value x, value y)
{
  return value_of_bool(kwel_compare_val(x, y, 0) == 0);
}

extern "C" value kwel_notequal(value x, value y)
{
  return value_of_bool(kwel_compare_val(x, y, 0) != 0);
}

extern "C" value kwel_lessthan(value x, value y)
{
  intptr_t r = kwel_compare_val(x, y, 0);
  return value_of_bool(r < 0 && r != COMPARE_UNORDERED);
}

extern "C" value kwel_lessequal(value x, value y)
{
  intptr_t r = kwel_compare_val(x, y, 0);
  return value_of_bool(r <= 0 && r != COMPARE_UNORDERED);
}

extern "C" value kwel_greaterthan(value x, value y)
{
  return value_of_bool(kwel_compare_val(x, y, 0) > 0);
}

extern "C" value kwel_greaterequal(value x, value y)
{
  return value_of_bool(kwel_compare_val(x, y, 0) >= 0);
}
