/* roots.h: the root set of the collectors: local-roots frames of primitives,
   registered global roots and the embedder's scan hook. Valid C and C++. */
#ifndef KWEL_ROOTS_H
#define KWEL_ROOTS_H

#include "value.h"
#include "kwel_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A frame of protected local values, living in a primitive's stack frame and
   chained from kwel_local_roots (most recent first). */
typedef struct local_roots_frame {
  struct local_roots_frame *next;
  intptr_t table_count;     /* tables in use, 1 to 5 */
  intptr_t items_per_table; /* consecutive value slots per table */
  value *tables[5];
} local_roots_frame;

extern local_roots_frame *kwel_local_roots; /* roots.cpp */

/* A scanning action: applied to a value and the word that holds it; it may
   rewrite the word. */
typedef void (*scanning_action)(value v, value *p);

/* Embedder's hook, called with the action after every other root. */
extern void (*kwel_scan_roots_hook)(scanning_action action);

/* Registered global roots: a skip list ordered by increasing root address,
   each node from kwel_stat_alloc with level + 1 links; level 0 links all
   nodes. The sentinel kwel_global_roots has every level's first link and
   the highest level in use (0 when empty); its root is never read. */
#define KWEL_GLOBAL_ROOTS_MAX_LEVEL 16
struct global_root {
  value *root;
  struct global_root *forward[]; /* level + 1 links */
};
struct global_root_list {
  value *root;
  struct global_root *forward[KWEL_GLOBAL_ROOTS_MAX_LEVEL + 1];
  int level;
};
extern struct global_root_list kwel_global_roots; /* roots.cpp */

void kwel_register_global_root(value *r);
void kwel_remove_global_root(value *r);

void kwel_do_local_roots(scanning_action f, value *stack_low, value *stack_high,
                         local_roots_frame *chain);
void kwel_do_roots(scanning_action f);
void kwel_darken_all_roots(void);
void kwel_oldify_local_roots(void);

/* Protecting local values across allocations:
     value tmp = 0;
     ROOTS_PUSH(arg, tmp);
     ... allocations ...
     ROOTS_POP();  (before every return; a raise needs no pop)
   Up to five variables, each a value lvalue that already holds a value (or
   0). One ROOTS_PUSH per scope. ROOTS_RETURN(x) pops and returns x. */
#define KWEL_ROOTS_NARGS_(a, b, c, d, e, n, ...) n
#define KWEL_ROOTS_NARGS(...) KWEL_ROOTS_NARGS_(__VA_ARGS__, 5, 4, 3, 2, 1, 0)
#define KWEL_ROOTS_CAT_(a, b) a##b
#define KWEL_ROOTS_CAT(a, b) KWEL_ROOTS_CAT_(a, b)
#define KWEL_ROOTS_BEGIN_(n)                 \
  local_roots_frame kwel_roots_frame_;       \
  kwel_roots_frame_.next = kwel_local_roots; \
  kwel_roots_frame_.table_count = (n);       \
  kwel_roots_frame_.items_per_table = 1
#define KWEL_ROOTS_END_ kwel_local_roots = &kwel_roots_frame_
#define KWEL_ROOTS_PUSH1(a)           \
  KWEL_ROOTS_BEGIN_(1);               \
  kwel_roots_frame_.tables[0] = &(a); \
  KWEL_ROOTS_END_
#define KWEL_ROOTS_PUSH2(a, b)        \
  KWEL_ROOTS_BEGIN_(2);               \
  kwel_roots_frame_.tables[0] = &(a); \
  kwel_roots_frame_.tables[1] = &(b); \
  KWEL_ROOTS_END_
#define KWEL_ROOTS_PUSH3(a, b, c)     \
  KWEL_ROOTS_BEGIN_(3);               \
  kwel_roots_frame_.tables[0] = &(a); \
  kwel_roots_frame_.tables[1] = &(b); \
  kwel_roots_frame_.tables[2] = &(c); \
  KWEL_ROOTS_END_
#define KWEL_ROOTS_PUSH4(a, b, c, d)  \
  KWEL_ROOTS_BEGIN_(4);               \
  kwel_roots_frame_.tables[0] = &(a); \
  kwel_roots_frame_.tables[1] = &(b); \
  kwel_roots_frame_.tables[2] = &(c); \
  kwel_roots_frame_.tables[3] = &(d); \
  KWEL_ROOTS_END_
#define KWEL_ROOTS_PUSH5(a, b, c, d, e) \
  KWEL_ROOTS_BEGIN_(5);                 \
  kwel_roots_frame_.tables[0] = &(a);   \
  kwel_roots_frame_.tables[1] = &(b);   \
  kwel_roots_frame_.tables[2] = &(c);   \
  kwel_roots_frame_.tables[3] = &(d);   \
  kwel_roots_frame_.tables[4] = &(e);   \
  KWEL_ROOTS_END_
#define ROOTS_PUSH(...) KWEL_ROOTS_CAT(KWEL_ROOTS_PUSH, KWEL_ROOTS_NARGS(__VA_ARGS__))(__VA_ARGS__)
/* Protects n consecutive values starting at array (one table). */
#define ROOTS_PUSH_ARRAY(array, n)           \
  local_roots_frame kwel_roots_frame_;       \
  kwel_roots_frame_.next = kwel_local_roots; \
  kwel_roots_frame_.table_count = 1;         \
  kwel_roots_frame_.items_per_table = (n);   \
  kwel_roots_frame_.tables[0] = (array);     \
  KWEL_ROOTS_END_
/* A pop restores the chain of its own push: the frame must still be the
   current one (a callee that returned without its pop breaks this). */
#define ROOTS_POP() \
  (KWEL_ASSERT(kwel_local_roots == &kwel_roots_frame_), kwel_local_roots = kwel_roots_frame_.next)
#define ROOTS_RETURN(x)             \
  do {                              \
    value kwel_roots_result_ = (x); \
    ROOTS_POP();                    \
    return kwel_roots_result_;      \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
