/* custom.cpp: allocation of custom blocks and the registry of custom kinds.
   Owns custom_ops_table (kinds the marshal reader can find by name) and
   custom_ops_final_table (the "_final" kinds made for finalisation
   functions). Both are lists of kwel_stat_alloc nodes, newest first, never
   freed. */
#include <string.h>

#include "custom.h"
#include "ints.h"
#include "memory.h"

// Nodes point at the operations record without copying it, so a registered record must stay
// allocated as long as lookups can return it.
struct custom_ops_node {
  struct custom_operations *ops;
  struct custom_ops_node *next;
};

static struct custom_ops_node *custom_ops_table = nullptr;
static struct custom_ops_node *custom_ops_final_table = nullptr;

extern "C" value kwel_alloc_custom(struct custom_operations *ops, unsigned long size,
                                   unsigned long mem, unsigned long max)
{
  // One word for the operations pointer plus the payload rounded up to whole words: with 8-byte
  // values, size 12 gives 1 + 19 / 8 = 3.
  word_count_t wosize = 1 + (size + sizeof(value) - 1) / sizeof(value);
  // A kind with a finaliser skips this path however small the block; mem and max have no effect
  // here.
  if (ops->finalize == nullptr && wosize <= MAX_YOUNG_WORDS) {
    value v = kwel_alloc_small(wosize, TAG_CUSTOM);
    custom_ops_of(v) = ops;
    return v;
  }
  value v = kwel_alloc_shr(wosize, TAG_CUSTOM);
  custom_ops_of(v) = ops;
  kwel_adjust_gc_speed(mem, max);
  // The operations pointer is already stored, since a collection may run here; callers get the
  // value this returns, not v.
  return kwel_check_urgent_gc(v);
}

static void push_node(struct custom_ops_node **list, struct custom_operations *ops)
{
  struct custom_ops_node *n = (struct custom_ops_node *)kwel_stat_alloc(sizeof *n);
  n->ops = ops;
  n->next = *list;
  *list = n;
}

extern "C" void kwel_register_custom_operations(struct custom_operations *ops)
{
  push_node(&custom_ops_table, ops);
}

extern "C" struct custom_operations *kwel_find_custom_operations(const char *name)
{
  // Newest first, so a later registration under the same name hides the earlier one.
  for (struct custom_ops_node *n = custom_ops_table; n != nullptr; n = n->next)
    if (strcmp(n->ops->identifier, name) == 0) return n->ops;
  return nullptr;
}

// Reuses the record made for the same function, so the list grows with distinct functions, not
// with blocks allocated.
extern "C" struct custom_operations *kwel_final_custom_operations(void (*fn)(value))
{
  for (struct custom_ops_node *n = custom_ops_final_table; n != nullptr; n = n->next)
    if (n->ops->finalize == fn) return n->ops;
  struct custom_operations *ops =
      (struct custom_operations *)kwel_stat_alloc(sizeof(struct custom_operations));
  ops->identifier = "_final";
  ops->finalize = fn;
  // With no compare operation, structural comparison of such a block raises "equal: abstract
  // value".
  ops->compare = nullptr;
  ops->hash = nullptr;
  ops->serialize = nullptr;
  ops->deserialize = nullptr;
  push_node(&custom_ops_final_table, ops);
  return ops;
}

extern "C" value kwel_alloc_final(word_count_t wosize, void (*final_fun)(value), byte_count_t used,
                                  byte_count_t max)
{
  // wosize counts payload words only: 2 yields a 3-word block.
  return kwel_alloc_custom(kwel_final_custom_operations(final_fun), wosize * sizeof(value), used,
                           max);
}

extern "C" void kwel_init_custom_operations(void)
{
  kwel_register_custom_operations(&kwel_int32_ops);
  kwel_register_custom_operations(&kwel_nativeint_ops);
  kwel_register_custom_operations(&kwel_int64_ops);
}
