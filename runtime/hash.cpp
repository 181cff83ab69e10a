// hash.cpp: the generic structural hash and the hash of variant names.
//
// hash_aux visits a value depth-first (fields last to first), mixing what it
// meets into hash_accu. Two counters bound the work: hash_univ_limit counts
// every visit and hash_univ_count every value that mixes something in, so
// the cost is bounded whatever the size or shape (cycles included). The
// three statics are reset by each call.
//
// A custom kind's hash operation may allocate: while it runs, the values
// still to visit are roots (kwel_hash_scan_roots), so a collection that
// moves them updates them in place. It may also hash values itself: the
// nested run keeps its entries above the pending ones (from hash_base) and
// the caller's accumulator and counters are put back when it returns.
#include <string.h>

#include "compare.h"
#include "custom.h"
#include "fail.h"
#include "gc.h"
#include "memory.h"

static uint32_t hash_accu;
static intptr_t hash_univ_limit, hash_univ_count;

static inline void mix_large(uint32_t n) { hash_accu = hash_accu * 65599u + n; }
static inline void mix_small(uint32_t n) { hash_accu = hash_accu * 19u + n; }

static inline bool in_value_area(value v)
{
  if (is_young(v) || is_in_heap(v)) return true;
  uintptr_t p = (uintptr_t)v;
  uintptr_t first = (uintptr_t)atom(0), last = (uintptr_t)atom(255);
  return p >= first && p <= last && (p - first) % sizeof(header) == 0;
}

// Values still to visit, the next one on top. Only the top
// hash_univ_limit + 1 entries can ever be visited before the limit runs out,
// so deeper ones are dropped when the array fills. The array persists
// between calls (nothing to release if a custom hash operation raises).
static value *hash_stack = nullptr;
static intptr_t hash_stack_size = 0;
// Entries 0 .. hash_pending - 1 of hash_stack while a custom hash operation
// runs, else 0. hash_base: the first entry of the innermost run.
static intptr_t hash_pending = 0;
static intptr_t hash_base = 0;

extern "C" void kwel_hash_scan_roots(scanning_action f)
{
  for (intptr_t i = 0; i < hash_pending; i++) f(hash_stack[i], &hash_stack[i]);
}

// Runs a kind's hash operation with the pending values rooted; a raise out
// of it unroots them before it goes on. A run nested in the operation
// leaves the caller's state as it found it.
struct custom_hash_call {
  struct custom_operations *ops;
  value v;
  intptr_t result;
  intptr_t saved_pending;
};

static void custom_hash_run(void *p)
{
  struct custom_hash_call *c = (struct custom_hash_call *)p;
  c->result = c->ops->hash(c->v);
}

static void custom_hash_cleanup(void *p)
{
  hash_pending = ((struct custom_hash_call *)p)->saved_pending;
}

static intptr_t call_custom_hash(struct custom_operations *ops, value v, intptr_t pending)
{
  struct custom_hash_call c = {ops, v, 0, hash_pending};
  uint32_t accu = hash_accu;
  intptr_t limit = hash_univ_limit, count = hash_univ_count, base = hash_base;
  hash_pending = pending;
  kwel_run_with_cleanup(custom_hash_run, &c, custom_hash_cleanup, &c);
  hash_pending = c.saved_pending;
  hash_accu = accu;
  hash_univ_limit = limit;
  hash_univ_count = count;
  hash_base = base;
  return c.result;
}

// Makes room for n more entries above sp entries; returns the new sp. Of
// the innermost run's entries (from hash_base) only the top
// hash_univ_limit + 1 are kept when the array is full.
static intptr_t hash_reserve(intptr_t sp, intptr_t n)
{
  if (sp + n <= hash_stack_size) return sp;
  intptr_t useful = hash_univ_limit + 1;
  if (sp - hash_base > useful) {
    memmove(hash_stack + hash_base, hash_stack + (sp - useful), useful * sizeof(value));
    sp = hash_base + useful;
    if (sp + n <= hash_stack_size) return sp;
  }
  intptr_t size = hash_stack_size == 0 ? 256 : hash_stack_size;
  while (size < sp + n) size *= 2;
  hash_stack = (value *)kwel_stat_resize(hash_stack, size * sizeof(value));
  hash_stack_size = size;
  return sp;
}

// Visits v and everything below it: depth first, each block before its
// fields, fields from the last to the first.
static void hash_aux(value v)
{
  intptr_t sp = hash_reserve(hash_base, 1);
  hash_stack[sp++] = v;
  while (sp > hash_base) {
    v = hash_stack[--sp];
    hash_univ_limit--;
    if (hash_univ_count < 0 || hash_univ_limit < 0) return; // nothing more can mix
  again:
    if (is_long(v)) {
      hash_univ_count--;
      mix_large((uint32_t)int_of_value(v));
      continue;
    }
    if (!in_value_area(v)) {
      mix_large((uint32_t)v);
      continue;
    }
    switch (block_tag(v)) {
    case TAG_STRING: {
      hash_univ_count--;
      byte_count_t len = kwel_string_len_inline(v);
      const unsigned char *p = string_ubytes(v);
      for (byte_count_t i = 0; i < len; i++) mix_small(p[i]);
      break;
    }
    case TAG_DOUBLE:
    case TAG_DOUBLE_ARRAY: {
      // Elements in order, the bytes of each least significant first: on
      // this little-endian host that is memory order.
      hash_univ_count--;
      const unsigned char *p = (const unsigned char *)v;
      byte_count_t n =
          block_tag(v) == TAG_DOUBLE ? sizeof(double) : double_array_length(v) * sizeof(double);
      for (byte_count_t i = 0; i < n; i++) mix_small(p[i]);
      break;
    }
    case TAG_ABSTRACT:
      break;
    case TAG_INFIX: // the enclosing closure, as a visit of its own
      sp = hash_reserve(sp, 1);
      hash_stack[sp++] = v - (value)infix_offset_of_hd(block_header(v));
      break;
    case TAG_FORWARD:
      v = block_field(v, 0);
      goto again;
    case TAG_OBJECT:
      hash_univ_count--;
      mix_large((uint32_t)int_of_value(block_field(v, 1)));
      break;
    case TAG_CUSTOM: {
      struct custom_operations *ops = custom_ops_of(v);
      if (ops->hash != nullptr) {
        hash_univ_count--;
        mix_large((uint32_t)call_custom_hash(ops, v, sp));
      }
      break;
    }
    default: {
      hash_univ_count--;
      mix_small(block_tag(v));
      // Only the last hash_univ_limit fields can still be visited.
      word_count_t size = block_size(v);
      word_count_t first =
          size > (word_count_t)hash_univ_limit ? size - (word_count_t)hash_univ_limit : 0;
      sp = hash_reserve(sp, (intptr_t)(size - first));
      for (word_count_t i = first; i < size; i++) hash_stack[sp++] = block_field(v, i);
      break;
    }
    }
  }
}

extern "C" value kwel_hash_univ_param(value count, value limit, value v)
{
  hash_univ_limit = int_of_value(limit);
  hash_univ_count = int_of_value(count);
  hash_accu = 0;
  hash_base = hash_pending; // above the entries of runs suspended in an operation
  hash_aux(v);
  return value_of_int(hash_accu & 0x3FFFFFFF);
}

extern "C" value kwel_hash_variant(const char *name)
{
  value accu = value_of_int(0);
  for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++)
    accu = value_of_int((intptr_t)(223u * (uint32_t)int_of_value(accu) + *p)); // wraps
  return accu;
}
