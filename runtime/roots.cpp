// roots.cpp: the root set of both collectors (global data, interpreter
// stack, local-roots frames, registered global roots, finaliser values, the
// pending work of the engines running a custom operation, the embedder's
// hook) and the skip list of registered global roots.
#include "gc.h"

extern "C" {

local_roots_frame *kwel_local_roots = nullptr;
void (*kwel_scan_roots_hook)(scanning_action) = nullptr;

/* ---- Global roots: a skip list ordered by root address ---- */

#define MAX_LEVEL KWEL_GLOBAL_ROOTS_MAX_LEVEL

struct global_root_list kwel_global_roots = {nullptr, {nullptr}, 0};

// The cast works because struct global_root_list starts with the same two members as struct
// global_root, so the list head can be walked and relinked like any node. Its root field must
// never be compared.
#define SENTINEL ((struct global_root *)&kwel_global_roots)

static uint32_t random_seed = 0;

static int random_level(void)
{
  random_seed = random_seed * 69069u + 25173u;
  uint32_t r = random_seed;
  int level = 0;
  // Each pair of top bits equal to 11 adds a level, so a node reaches the next level about one
  // time in four. For r = 0xF4000000 the pairs are 11, 11, 01, which gives level 2.
  while (level < MAX_LEVEL && (r & 0xC0000000u) == 0xC0000000u) {
    level++;
    r <<= 2;
  }
  return level;
}

// Fills update[] with the last node before r at each level; returns the
// level-0 successor of the last one (the candidate).
static struct global_root *search(value *r, struct global_root **update)
{
  struct global_root *e = SENTINEL;
  for (int i = kwel_global_roots.level; i >= 0; i--) {
    // Only the successor's root is compared, so the sentinel is never read. e is kept from one
    // level to the next, and each lower level resumes where the one above stopped.
    struct global_root *f;
    while ((f = e->forward[i]) != nullptr && f->root < r) e = f;
    update[i] = e;
  }
  return e->forward[0];
}

void kwel_register_global_root(value *r)
{
  struct global_root *update[MAX_LEVEL + 1];
  struct global_root *e = search(r, update);
  // Registering the same address twice adds no second node, so a single removal undoes any number
  // of registrations.
  if (e != nullptr && e->root == r) return;
  int new_level = random_level();
  if (new_level > kwel_global_roots.level) {
    // search filled update[] only up to the old level. Above it the sentinel is the sole
    // predecessor, and without this loop the linking below would follow uninitialised pointers.
    for (int i = kwel_global_roots.level + 1; i <= new_level; i++) update[i] = SENTINEL;
    kwel_global_roots.level = new_level;
  }
  e = (struct global_root *)kwel_stat_alloc(
      sizeof(struct global_root) + (byte_count_t)(new_level + 1) * sizeof(struct global_root *));
  e->root = r;
  for (int i = 0; i <= new_level; i++) {
    e->forward[i] = update[i]->forward[i];
    update[i]->forward[i] = e;
  }
}

void kwel_remove_global_root(value *r)
{
  struct global_root *update[MAX_LEVEL + 1];
  struct global_root *e = search(r, update);
  if (e == nullptr || e->root != r) return;
  // A node does not store its own level, so every level in use is tried. Where the node is absent,
  // update[i] links to something else and is left alone.
  for (int i = 0; i <= kwel_global_roots.level; i++)
    if (update[i]->forward[i] == e) update[i]->forward[i] = e->forward[i];
  kwel_stat_free(e);
  // Drops levels that the removal emptied, so that later searches do not start on empty lists.
  // Level 0 stays even when no root is left.
  while (kwel_global_roots.level > 0 &&
         kwel_global_roots.forward[kwel_global_roots.level] == nullptr)
    kwel_global_roots.level--;
}

static void do_global_roots(scanning_action f)
{
  for (struct global_root *g = kwel_global_roots.forward[0]; g != nullptr; g = g->forward[0])
    f(*g->root, g->root);
}

/* ---- Scanning ---- */

static void do_engine_roots(scanning_action f)
{
  kwel_compare_scan_roots(f);
  kwel_hash_scan_roots(f);
  kwel_extern_scan_roots(f);
}

void kwel_do_local_roots(scanning_action f, value *stack_low, value *stack_high,
                         local_roots_frame *chain)
{
  for (value *sp = stack_low; sp < stack_high; sp++) f(*sp, sp);
  for (local_roots_frame *lr = chain; lr != nullptr; lr = lr->next)
    for (intptr_t i = 0; i < lr->table_count; i++)
      for (intptr_t j = 0; j < lr->items_per_table; j++) {
        value *slot = &lr->tables[i][j];
        f(*slot, slot);
      }
}

void kwel_do_roots(scanning_action f)
{
  f(kwel_global_data, &kwel_global_data);
  kwel_do_local_roots(f, kwel_extern_sp, kwel_stack_high, kwel_local_roots);
  do_global_roots(f);
  kwel_final_do_strong_roots(f);
  do_engine_roots(f);
  if (kwel_scan_roots_hook != nullptr) kwel_scan_roots_hook(f);
}

void kwel_darken_all_roots(void) { kwel_do_roots(kwel_darken); }

void kwel_oldify_local_roots(void)
{
  for (value *sp = kwel_extern_sp; sp < kwel_stack_high; sp++) {
    value v = *sp;
    if (is_block(v) && is_young(v)) kwel_oldify_one(v, sp);
  }
  for (local_roots_frame *lr = kwel_local_roots; lr != nullptr; lr = lr->next)
    for (intptr_t i = 0; i < lr->table_count; i++)
      for (intptr_t j = 0; j < lr->items_per_table; j++) {
        value *slot = &lr->tables[i][j];
        if (is_block(*slot) && is_young(*slot)) kwel_oldify_one(*slot, slot);
      }
  do_global_roots(kwel_oldify_one);
  kwel_final_do_young_roots(kwel_oldify_one);
  do_engine_roots(kwel_oldify_one);
  if (kwel_scan_roots_hook != nullptr) kwel_scan_roots_hook(kwel_oldify_one);
}

// Count of registered global roots and the list's level, for tests.
uintptr_t kwel_global_roots_count(int *level)
{
  uintptr_t n = 0;
  for (struct global_root *g = kwel_global_roots.forward[0]; g != nullptr; g = g->forward[0]) n++;
  if (level != nullptr) *level = kwel_global_roots.level;
  return n;
}

} // extern "C"
