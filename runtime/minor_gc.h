/* minor_gc.h: the minor heap and its collector (minor_gc.cpp): the young
   area and its allocation pointer, the reference table of major-heap
   fields that point into it, promotion, and the minor statistics. Valid C. */
#ifndef KWEL_MINOR_GC_H
#define KWEL_MINOR_GC_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

extern char *kwel_young_start, *kwel_young_end; /* minor heap bounds */
extern char *kwel_young_ptr;                    /* allocation pointer, moves down */
extern char *kwel_young_limit;                  /* below it, allocation collects */
extern uintptr_t kwel_minor_heap_size;          /* bytes */
extern int kwel_in_minor_collection;

/* Reference table: addresses of major-heap fields that may point into the
   minor heap. Entries from base to ptr; limit is threshold until the table
   is first full, then end (threshold + reserve). */
extern value **kwel_ref_table_base, **kwel_ref_table_ptr, **kwel_ref_table_threshold;
extern value **kwel_ref_table_limit, **kwel_ref_table_end;
extern uintptr_t kwel_ref_table_size, kwel_ref_table_reserve;

extern double kwel_stat_minor_words, kwel_stat_promoted_words;
extern uintptr_t kwel_stat_minor_collections;

#define is_young(p) \
  ((uintptr_t)(p) > (uintptr_t)kwel_young_start && (uintptr_t)(p) < (uintptr_t)kwel_young_end)

void kwel_set_minor_heap_size(byte_count_t bytes);
void kwel_minor_collection(void);
/* The slow path of a minor allocation of bytes (header included) outside
   the interpreter: a collection, or the allocation profile's count. */
void kwel_minor_alloc_slow(byte_count_t bytes);
void kwel_empty_minor_heap(void);
value kwel_check_urgent_gc(value v);
void kwel_oldify_one(value v, value *p);
void kwel_oldify_mopup(void);
void kwel_realloc_ref_table(void);

#ifdef __cplusplus
}
#endif

#endif
