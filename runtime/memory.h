/* memory.h: allocation in the minor and major heaps, the write barrier, the
   heap chunks and page table, and the system-allocator wrappers. Valid C and
   C++. */
#ifndef KWEL_MEMORY_H
#define KWEL_MEMORY_H

#include "value.h"
#include "minor_gc.h"
#include "gc_ctrl.h"
#include "kwel_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System allocator wrappers: a null result (for a non-zero request) raises
   the out-of-memory exception. */
void *kwel_stat_alloc(byte_count_t bytes);
void *kwel_stat_resize(void *p, byte_count_t bytes);
void kwel_stat_free(void *p);

/* Chunks: a 16-byte head sits before the first byte of each chunk, which is
   aligned to 4096 bytes. */
typedef struct chunk_head {
  void *block;     /* what the system allocator returned */
  uintptr_t alloc; /* scratch word of compaction */
  uintptr_t size;  /* bytes, a multiple of 4096, at least 8192 */
  char *next;      /* next chunk by increasing address, or null */
} chunk_head;
#define chunk_head_of(c) (((chunk_head *)(c)) - 1)
#define chunk_size(c) (chunk_head_of(c)->size)
#define chunk_next(c) (chunk_head_of(c)->next)
#define chunk_block(c) (chunk_head_of(c)->block)
#define chunk_alloc(c) (chunk_head_of(c)->alloc)

#define HEAP_CHUNK_MIN 8192

/* Zero-size blocks: entry t of kwel_atom_table is make_header(0, t, white);
   atom(t) is the address just after it. Filled at start-up (memory.cpp). */
extern header kwel_atom_table[256];
#define atom(tag) ((value)(&kwel_atom_table[(tag)] + 1))

/* The major heap's extent and page table (memory.cpp). */
extern char *kwel_heap_start; /* first chunk */
extern char *kwel_heap_end;   /* past the highest chunk end */
extern char *kwel_page_table; /* biased: indexed by page number */
#define HEAP_PAGE_LOG 12
#define HEAP_PAGE_SIZE ((uintptr_t)1 << HEAP_PAGE_LOG)
#define page_of(p) ((uintptr_t)(p) >> HEAP_PAGE_LOG)
#define is_in_heap(p)                                                                           \
  ((uintptr_t)(p) >= (uintptr_t)kwel_heap_start && (uintptr_t)(p) < (uintptr_t)kwel_heap_end && \
   kwel_page_table[page_of(p)])

extern intptr_t kwel_page_low, kwel_page_high; /* page-table bounds, in pages (memory.cpp) */
extern uintptr_t kwel_stat_heap_size;          /* bytes in all chunks (memory.cpp) */
extern uintptr_t kwel_stat_top_heap_size;      /* its maximum so far (memory.cpp) */
extern uintptr_t kwel_stat_heap_chunks;        /* number of chunks (memory.cpp) */
extern uintptr_t kwel_major_heap_increment;    /* bytes (memory.cpp) */
extern uintptr_t kwel_allocated_words;         /* major words since the last slice (memory.cpp) */
extern uintptr_t kwel_dependent_size;          /* words kept alive outside the heap (memory.cpp) */
extern uintptr_t kwel_dependent_allocated; /* part announced since the last slice (memory.cpp) */
extern double kwel_extra_heap_resources;   /* in [0, 1] (memory.cpp) */

char *kwel_alloc_for_heap(byte_count_t request);
void kwel_free_for_heap(char *chunk);
byte_count_t kwel_round_heap_chunk_size(byte_count_t request);
int kwel_add_to_heap(char *chunk);
void kwel_shrink_heap(char *chunk);
void kwel_init_major_heap(byte_count_t bytes);

/* Allocation. Sizes in words. */
value kwel_alloc_shr(word_count_t wosize, tag_t tag);
header kwel_allocation_color(void *hp);
value kwel_alloc_small(word_count_t wosize, tag_t tag);
value kwel_alloc(word_count_t wosize, tag_t tag);
value kwel_alloc_tuple(word_count_t wosize);
value kwel_alloc_string(byte_count_t len);
value kwel_copy_string(const char *s);
value kwel_alloc_array(value (*conv)(const char *), const char **array);
value kwel_copy_string_array(const char **array);
value kwel_alloc_dummy(value size);
value kwel_alloc_dummy_float(value size);
value kwel_update_dummy(value dummy, value newval);
int kwel_convert_flag_list(value list, int *flags);

/* Write barrier. */
void kwel_modify(value *fp, value v);
void kwel_initialize(value *fp, value v);
#define STORE_FIELD(block, i, v) kwel_modify(&block_field(block, i), (v))

/* Memory held outside the heap. */
void kwel_alloc_dependent_memory(byte_count_t bytes);
void kwel_free_dependent_memory(byte_count_t bytes);
void kwel_adjust_gc_speed(byte_count_t used, byte_count_t max);

/* KWEL_YOUNG_FULL (new pointer): whether a minor allocation that would move
   kwel_young_ptr to it must collect first. The torture build also collects
   at every kwel_torture_every-th minor allocation (debug_env.cpp). */
#ifdef KWEL_TORTURE
extern uintptr_t kwel_torture_every;  /* 0: no forced collections */
extern int kwel_torture_stack;        /* move the stack at every stack check */
extern uintptr_t kwel_torture_forced; /* collections forced so far */
int kwel_torture_tick(void);
void kwel_torture_move_stack(void); /* stacks.cpp */
#define KWEL_YOUNG_FULL(p) ((char *)(p) < kwel_young_limit || kwel_torture_tick())
#else
#define KWEL_YOUNG_FULL(p) ((char *)(p) < kwel_young_limit)
#endif

/* Inline minor allocation: a decrement and a compare. result receives the
   new block (fields uninitialised); 1 <= wosize <= MAX_YOUNG_WORDS. */
#define KWEL_ALLOC_SMALL(result, wosize, tag)                                   \
  do {                                                                          \
    byte_count_t kwel_as_bytes_ = ((byte_count_t)(wosize) + 1) * sizeof(value); \
    kwel_young_ptr -= kwel_as_bytes_;                                           \
    if (KWEL_YOUNG_FULL(kwel_young_ptr)) {                                      \
      kwel_young_ptr += kwel_as_bytes_;                                         \
      kwel_minor_alloc_slow(kwel_as_bytes_);                                    \
      kwel_young_ptr -= kwel_as_bytes_;                                         \
    }                                                                           \
    *(header *)kwel_young_ptr = make_header((wosize), (tag), COLOUR_BLACK);     \
    (result) = (value)(kwel_young_ptr + sizeof(header));                        \
  } while (0)

/* kwel_modify with its checks in the caller: a store into a block outside
   the major heap costs the address test only, and the call-outs happen
   only to darken a white old value during marking or when the table of
   major-to-minor fields needs more room. */
#ifdef KWEL_DEBUG_CHECKS
int kwel_is_white_target(value v); /* memory.cpp: the block, or an infix's closure, is white */
#endif

static inline void kwel_modify_inline(value *fp, value v)
{
  value old = *fp;
  *fp = v;
  if (!is_in_heap(fp)) return;
  if (kwel_gc_phase == PHASE_MARK && is_block(old) && is_in_heap(old)) {
    header hd = block_header(old);
    if (header_colour(hd) == COLOUR_WHITE || header_tag(hd) == TAG_INFIX) kwel_darken(old, 0);
    // While marking, the overwritten value is darkened, so that a block
    // reachable at the cycle's start cannot be hidden behind a black one.
    KWEL_ASSERT(!kwel_is_white_target(old));
  }
  if (is_block(v) && is_young(v) && !(is_block(old) && is_young(old))) {
    *kwel_ref_table_ptr++ = fp;
    if (kwel_ref_table_ptr >= kwel_ref_table_limit) kwel_realloc_ref_table();
  }
}

#ifdef __cplusplus
}
#endif

#endif
