/* custom.h: custom blocks (tag 255). Word 0 of such a block points to a
   static custom_operations record; the rest is a payload that only the
   operations of that record understand. */
#ifndef KWEL_CUSTOM_H
#define KWEL_CUSTOM_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

struct custom_operations {
  const char *identifier;             /* unique kind name, marshaled with its NUL */
  void (*finalize)(value v);          /* run by the major sweep, or null */
  int (*compare)(value v1, value v2); /* <0, 0, >0; null: "equal: abstract value" */
  long (*hash)(value v);              /* null: contributes nothing */
  void (*serialize)(value v, unsigned long *wsize_32, unsigned long *wsize_64);
  unsigned long (*deserialize)(void *dst); /* returns the payload size in bytes */
};

/* The operations record of custom block v, and the address of its payload. */
#define custom_ops_of(v) (*(struct custom_operations **)(v))
#define custom_data_of(v) ((void *)((value *)(v) + 1))

/* A new custom block of kind ops with size payload bytes (uninitialised).
   Kinds with a finaliser, and payloads over 255 words, go to the major heap
   and count mem/max towards the collector's speed. */
value kwel_alloc_custom(struct custom_operations *ops, unsigned long size, unsigned long mem,
                        unsigned long max);
/* Adds a kind to the registry searched by the marshal reader. */
void kwel_register_custom_operations(struct custom_operations *ops);
/* The most recently registered kind named name, or null. */
struct custom_operations *kwel_find_custom_operations(const char *name);
/* The finalisation-only kind ("_final") whose finaliser is fn, made once. */
struct custom_operations *kwel_final_custom_operations(void (*fn)(value));
/* A block of wosize words that final_fun is called on once it is dead: a
   custom block of the "_final" kind of final_fun, counting used/max as
   kwel_alloc_custom does. */
value kwel_alloc_final(word_count_t wosize, void (*final_fun)(value), byte_count_t used,
                       byte_count_t max);
/* Registers the built-in boxed-integer kinds; called once at start-up. */
void kwel_init_custom_operations(void);

#ifdef __cplusplus
}
#endif

#endif
