// memory.cpp: heap chunks and the page table, major and general allocation,
// the write barrier, accounting of outside memory, and the system-allocator
// wrappers. Owns kwel_heap_start/end, the page table, the atom table and the
// heap statistics.
#include <stdlib.h>
#include <string.h>

#include "gc.h"
#include "fail.h"
#include "profile.h"
#include "local_names.h"

extern "C" {

header kwel_atom_table[256];

char *kwel_heap_start = nullptr;
char *kwel_heap_end = nullptr;
char *kwel_page_table = nullptr;
static char *page_table_block = nullptr; // the unbiased allocation
intptr_t kwel_page_low = 0, kwel_page_high = 0;
uintptr_t kwel_stat_heap_size = 0;
uintptr_t kwel_stat_top_heap_size = 0;
uintptr_t kwel_stat_heap_chunks = 0;
uintptr_t kwel_major_heap_increment = 0;
uintptr_t kwel_allocated_words = 0;
uintptr_t kwel_dependent_size = 0;
uintptr_t kwel_dependent_allocated = 0;
double kwel_extra_heap_resources = 0.0;

// A countdown of 0 turns injection off. A value of n makes the nth call from now fail: with 3, two
// calls pass and the third returns null.
uintptr_t kwel_fail_alloc_countdown = 0;
int kwel_fail_alloc_forever = 0;

// Runs before any atom(tag) is used. atom(3) is the address just past entry 3, so reading the
// header in front of it finds size 0 and tag 3.
void kwel_init_atom_table(void)
{
  for (int i = 0; i < 256; i++) kwel_atom_table[i] = make_header(0, i, COLOUR_WHITE);
}

byte_count_t kwel_string_length(value s) { return kwel_string_len_inline(s); }

/* ---- System allocator ---- */

// Counts down to an injected failure; after it, fails once or forever.
uintptr_t kwel_sys_alloc_calls = 0;

static int injected_failure(void)
{
  kwel_sys_alloc_calls++;
  if (kwel_fail_alloc_countdown == 0) return 0;
  if (kwel_fail_alloc_countdown > 1) {
    kwel_fail_alloc_countdown--;
    return 0;
  }
  // With the forever flag set, the countdown stays at 1, so later calls fail too. Otherwise it
  // drops to 0 and injection is off again.
  if (!kwel_fail_alloc_forever) kwel_fail_alloc_countdown = 0;
  return 1;
}

void *kwel_sys_malloc(size_t bytes)
{
  if (injected_failure()) return nullptr;
  return malloc(bytes);
}

void *kwel_sys_realloc(void *p, size_t bytes)
{
  if (injected_failure()) return nullptr;
  return realloc(p, bytes);
}

void kwel_sys_free(void *p) { free(p); }

void *kwel_stat_alloc(byte_count_t bytes)
{
  void *p = kwel_sys_malloc(bytes);
  // malloc may return null for zero bytes, so only a non-zero request counts as a failure.
  if (p == nullptr && bytes != 0) kwel_raise_out_of_memory();
  return p;
}

void *kwel_stat_resize(void *p, byte_count_t bytes)
{
  void *q = kwel_sys_realloc(p, bytes);
  // On failure realloc leaves the old block allocated, so p still belongs to the caller when the
  // exception is raised.
  if (q == nullptr && bytes != 0) kwel_raise_out_of_memory();
  return q;
}

void kwel_stat_free(void *p) { kwel_sys_free(p); }

/* ---- Chunks and page table ---- */

char *kwel_alloc_for_heap(byte_count_t request)
{
  void *raw;
  // Rejects sizes for which adding the head and the alignment slack would wrap around to a small
  // allocation.
  if (request > (byte_count_t)-1 - sizeof(chunk_head) - HEAP_PAGE_SIZE) return nullptr;
  char *mem = kwel_aligned_malloc(request + sizeof(chunk_head), sizeof(chunk_head), &raw);
  if (mem == nullptr) return nullptr;
  char *chunk = mem + sizeof(chunk_head);
  chunk_head *h = chunk_head_of(chunk);
  // The chunk address is shifted for alignment and cannot be passed to free, so the head keeps the
  // raw pointer for kwel_free_for_heap.
  h->block = raw;
  h->alloc = 0;
  h->size = request;
  h->next = nullptr;
  return chunk;
}

void kwel_free_for_heap(char *chunk) { kwel_sys_free(chunk_block(chunk)); }

// Raises the request to the heap increment and the minimum, then rounds up to whole pages. With an
// increment of 0, 5000 gives 8192 and 10000 gives 12288.
byte_count_t kwel_round_heap_chunk_size(byte_count_t request)
{
  byte_count_t result = request;
  if (result < kwel_major_heap_increment) result = kwel_major_heap_increment;
  if (result < HEAP_CHUNK_MIN) {
    result = HEAP_CHUNK_MIN;
  } else {
    result = (result + HEAP_PAGE_SIZE - 1) / HEAP_PAGE_SIZE * HEAP_PAGE_SIZE;
  }
  // Rounding up a request near the top of the range wraps to a smaller number, which this
  // comparison detects.
  if (result < request) kwel_raise_out_of_memory();
  return result;
}

// Replaces the page table by one covering [low, high), old entries kept.
static int resize_page_table(intptr_t low, intptr_t high)
{
  uintptr_t count = (uintptr_t)(high - low);
  kwel_gc_message(VERB_GC_TABLES, "Growing page table to %lu entries\n", count);
  char *block = (char *)kwel_sys_malloc(count);
  // The old table is still in place here, so a failure leaves the page lookup as it was.
  if (block == nullptr) {
    kwel_gc_message(VERB_GC_TABLES, "No room for growing page table\n", 0);
    return -1;
  }
  // Zero means that a page is not in the heap, so pages in gaps between chunks must start out
  // cleared.
  memset(block, 0, count);
  if (kwel_page_table != nullptr) {
    // Page p sits at offset p - low in the new block. If the table grows from low page 100 down to
    // 90, the old entries are copied to offset 10. The new range must contain the old one.
    memcpy(block + (kwel_page_low - low), kwel_page_table + kwel_page_low,
           (size_t)(kwel_page_high - kwel_page_low));
    kwel_sys_free(page_table_block);
  }
  page_table_block = block;
  // Biased so that a page number indexes the table directly. Only indexes in [low, high) are
  // valid, hence the bounds test that is_in_heap makes first.
  kwel_page_table = block - low;
  kwel_page_low = low;
  kwel_page_high = high;
  return 0;
}

// Makes a chunk from kwel_alloc_for_heap part of the heap. On -1 the chunk has not been linked or
// counted, and the caller still owns it and must free it.
int kwel_add_to_heap(char *m)
{
  byte_count_t s = chunk_size(m);
  kwel_gc_message(VERB_GC_HEAP, "Growing heap to %luk bytes\n", (kwel_stat_heap_size + s) / 1024);
  intptr_t first = (intptr_t)page_of(m);
  // Exclusive bound: chunks start on a page boundary and span whole pages, so m + s is the first
  // page after the chunk.
  intptr_t last = (intptr_t)page_of(m + s);
  if (first < kwel_page_low) {
    if (resize_page_table(first, kwel_page_high) != 0) return -1;
  }
  if (last > kwel_page_high) {
    if (resize_page_table(kwel_page_low, last) != 0) return -1;
  }
  for (intptr_t p = first; p < last; p++) kwel_page_table[p] = 1;

  // Walks the links rather than the chunks, so that inserting before the first chunk also updates
  // kwel_heap_start. The list stays sorted by address.
  char **link = &kwel_heap_start;
  while (*link != nullptr && *link < m) link = &chunk_next(*link);
  chunk_next(m) = *link;
  *link = m;
  kwel_stat_heap_chunks++;

  if (m + s > kwel_heap_end) kwel_heap_end = m + s;
  kwel_stat_heap_size += s;
  if (kwel_stat_heap_size > kwel_stat_top_heap_size) kwel_stat_top_heap_size = kwel_stat_heap_size;
  return 0;
}

// Unlinks a chunk and returns its memory. The first chunk is never released, so the heap cannot
// become empty. The chunk must be on the list, since the search has no end test, and must hold
// nothing still in use.
void kwel_shrink_heap(char *chunk)
{
  if (chunk == kwel_heap_start) return;
  kwel_stat_heap_size -= chunk_size(chunk);
  kwel_gc_message(VERB_GC_HEAP, "Shrinking heap to %luk bytes\n", kwel_stat_heap_size / 1024);
  kwel_stat_heap_chunks--;
  char **link = &kwel_heap_start;
  while (*link != chunk) link = &chunk_next(*link);
  *link = chunk_next(chunk);
  // Clearing the entries makes is_in_heap reject these addresses, even though they may still lie
  // between kwel_heap_start and kwel_heap_end.
  for (uintptr_t p = page_of(chunk); p < page_of(chunk + chunk_size(chunk)); p++)
    kwel_page_table[p] = 0;
  // Comes last because the size and the next link are read from the head inside this block.
  kwel_free_for_heap(chunk);
}

void kwel_init_major_heap(byte_count_t bytes)
{
  byte_count_t size = bytes < HEAP_CHUNK_MIN
                          ? HEAP_CHUNK_MIN
                          : (bytes + HEAP_PAGE_SIZE - 1) / HEAP_PAGE_SIZE * HEAP_PAGE_SIZE;
  kwel_stat_heap_size = size;
  kwel_stat_top_heap_size = size;
  char *chunk = kwel_alloc_for_heap(size);
  if (chunk == nullptr) kwel_fatal_error("Fatal error: not enough memory for the initial heap.\n");
  chunk_next(chunk) = nullptr;
  kwel_heap_start = chunk;
  kwel_heap_end = chunk + size;
  kwel_stat_heap_chunks = 1;
  kwel_page_low = (intptr_t)page_of(chunk);
  kwel_page_high = (intptr_t)page_of(chunk + size);
  size_t count = (size_t)(kwel_page_high - kwel_page_low);
  char *table = (char *)kwel_sys_malloc(count);
  if (table == nullptr) kwel_fatal_error("Fatal error: not enough memory for the initial heap.\n");
  // The table spans exactly the one initial chunk, so every page in it belongs to the heap.
  memset(table, 1, count);
  page_table_block = table;
  kwel_page_table = table - kwel_page_low;
  // The free list starts empty: a second initialisation abandons the old
  // heap, whose free blocks must not stay linked before the new ones.
  kwel_fl_reset();
  kwel_make_free_blocks((value *)chunk, size / sizeof(value), 1);
  kwel_gc_phase = PHASE_IDLE;
  kwel_init_mark_stack();
  kwel_allocated_words = 0;
  kwel_extra_heap_resources = 0.0;
}

/* ---- Allocation ---- */

header kwel_allocation_color(void *hp)
{
  // Black keeps a new block alive through the current cycle. Behind the sweep pointer, white is
  // right, because the sweep has already passed and black would be left over for the next cycle.
  if (kwel_gc_phase == PHASE_MARK ||
      (kwel_gc_phase == PHASE_SWEEP && (char *)hp >= kwel_gc_sweep_hp))
    return (header)COLOUR_BLACK << 8;
  return (header)COLOUR_WHITE << 8;
}

// Grows the heap by a chunk that can hold a block of wosize words; returns 0
// when no memory is available.
static int expand_heap(word_count_t wosize)
{
  // The extra word is for the block's header.
  byte_count_t request = kwel_round_heap_chunk_size((wosize + 1) * sizeof(value));
  char *chunk = kwel_alloc_for_heap(request);
  if (chunk == nullptr) {
    kwel_gc_message(VERB_GC_HEAP, "No room for growing heap\n", 0);
    return 0;
  }
  *(header *)chunk = make_header(request / sizeof(value) - 1, 0, COLOUR_FREE);
  if (kwel_add_to_heap(chunk) != 0) {
    // The chunk never joined the list, so it is released here.
    kwel_free_for_heap(chunk);
    return 0;
  }
  // The free list takes the address after the header. The whole chunk was given a single free
  // header above, so it enters as one block.
  kwel_fl_add_block(chunk + sizeof(header));
  return 1;
}

// Allocates in the major heap, growing it once if the free list has no fit. Fields are left
// uninitialised, so the caller must fill them before a collection can scan the block.
value kwel_alloc_shr(word_count_t wosize, tag_t tag)
{
  if (wosize > MAX_BLOCK_WORDS) kwel_raise_out_of_memory();
  char *hp = kwel_fl_allocate(wosize);
  if (hp == nullptr) {
    if (!expand_heap(wosize)) {
      // A minor collection is partway through moving blocks, so raising an exception out of it
      // would leave the heap inconsistent.
      if (kwel_in_minor_collection) kwel_fatal_error("Fatal error: out of memory.\n");
      kwel_raise_out_of_memory();
    }
    hp = kwel_fl_allocate(wosize);
  }
  *(header *)hp = make_header(wosize, tag, 0) | kwel_allocation_color(hp);
  // Allocation colour by phase: black while marking and in the part of the
  // heap the sweep has yet to reach, white elsewhere.
  KWEL_ASSERT(kwel_gc_phase != PHASE_MARK || header_colour(*(header *)hp) == COLOUR_BLACK);
  KWEL_ASSERT(kwel_gc_phase != PHASE_IDLE || header_colour(*(header *)hp) == COLOUR_WHITE);
  kwel_allocated_words += wosize + 1;
  if (kwel_alloc_profile_on) kwel_alloc_profile_major(wosize + 1);
  // Asks for a major slice once more words have been allocated here than the minor heap holds:
  // with 8-byte words and a 262144-byte minor heap, above 32768 words.
  if (kwel_allocated_words > kwel_minor_heap_size / sizeof(value)) kwel_urge_major_slice();
  return value_of_hp(hp);
}

value kwel_alloc_small(word_count_t wosize, tag_t tag)
{
  value result;
  KWEL_ALLOC_SMALL(result, wosize, tag);
  return result;
}

value kwel_alloc(word_count_t wosize, tag_t tag)
{
  value result;
  if (wosize == 0) return atom(tag);
  if (wosize <= MAX_YOUNG_WORDS) {
    KWEL_ALLOC_SMALL(result, wosize, tag);
    // Scannable blocks are cleared because allocation leaves old memory contents in the fields,
    // which the collector would take for pointers.
    if (tag < TAG_NO_SCAN)
      for (word_count_t i = 0; i < wosize; i++) block_field(result, i) = 0;
  } else {
    result = kwel_alloc_shr(wosize, tag);
    if (tag < TAG_NO_SCAN)
      for (word_count_t i = 0; i < wosize; i++) block_field(result, i) = 0;
    // Done after the fields are cleared, since a collection may scan the block. The returned value
    // replaces result.
    result = kwel_check_urgent_gc(result);
  }
  return result;
}

value kwel_alloc_tuple(word_count_t wosize) { return kwel_alloc(wosize, 0); }

value kwel_alloc_string(byte_count_t len)
{
  value result;
  if (len >= MAX_BLOCK_WORDS * sizeof(value)) kwel_raise_out_of_memory();
  // Leaves room for at least one padding byte. With 8-byte words, length 5 takes one word and
  // length 8 takes two.
  word_count_t wosize = (len + sizeof(value)) / sizeof(value);
  if (wosize <= MAX_YOUNG_WORDS) {
    KWEL_ALLOC_SMALL(result, wosize, TAG_STRING);
  } else {
    result = kwel_alloc_shr(wosize, TAG_STRING);
    result = kwel_check_urgent_gc(result);
  }
  block_field(result, wosize - 1) = 0;
  byte_count_t last = wosize * sizeof(value) - 1;
  // The last byte records the padding, so the exact length can be recovered. For length 5, last is
  // 7 and the byte holds 2; for length 7 it holds 0. The byte at index len is therefore always
  // zero and ends the string for C.
  string_ubytes(result)[last] = (unsigned char)(last - len);
  return result;
}

value kwel_copy_string(const char *s)
{
  byte_count_t len = strlen(s);
  value res = kwel_alloc_string(len);
  memcpy(string_bytes(res), s, len);
  return res;
}

value kwel_alloc_array(value (*conv)(const char *), const char **array)
{
  word_count_t nbr = 0;
  while (array[nbr] != nullptr) nbr++;
  if (nbr == 0) return atom(0);
  value v = 0, result = 0;
  // conv may allocate and so move blocks, so both values are registered as roots. Leaving must go
  // through ROOTS_RETURN.
  ROOTS_PUSH(v, result);
  result = kwel_alloc(nbr, 0);
  for (word_count_t n = 0; n < nbr; n++) {
    v = conv(array[n]);
    // The field address is computed after conv returns, from the updated result. The barrier is
    // needed because result may be in the major heap while v is young.
    kwel_modify(&block_field(result, n), v);
  }
  ROOTS_RETURN(result);
}

value kwel_copy_string_array(const char **array)
{
  return kwel_alloc_array(kwel_copy_string, array);
}

value kwel_alloc_dummy(value size)
{
  word_count_t n = (word_count_t)int_of_value(size);
  if (n == 0) return atom(0);
  return kwel_alloc(n, 0);
}

value kwel_alloc_dummy_float(value size)
{
  word_count_t n = (word_count_t)int_of_value(size);
  if (n == 0) return atom(0);
  return kwel_alloc(n * DOUBLE_WORDS, 0);
}

// Fills a placeholder in place, so that existing references to it see the final contents. The
// dummy must have at least as many words as newval, as no size check is made.
value kwel_update_dummy(value dummy, value newval)
{
  tag_t tag = block_tag(newval);
  block_tag_byte(dummy) = (unsigned char)tag;
  word_count_t size = block_size(newval);
  if (tag == TAG_DOUBLE_ARRAY) {
    // Floating-point data holds no pointers, so it is copied raw without the write barrier.
    memcpy((void *)dummy, (void *)newval, size * sizeof(value));
  } else {
    for (word_count_t i = 0; i < size; i++)
      kwel_modify(&block_field(dummy, i), block_field(newval, i));
  }
  return VALUE_UNIT;
}

// Each list element is an index into flags, and the selected entries are combined with OR:
// elements 0 and 2 give flags[0] | flags[2]. An empty list gives 0.
int kwel_convert_flag_list(value list, int *flags)
{
  int res = 0;
  while (list != VALUE_UNIT) {
    res |= flags[int_of_value(block_field(list, 0))];
    list = block_field(list, 1);
  }
  return res;
}

/* ---- Write barrier ---- */

#ifdef KWEL_DEBUG_CHECKS
// A heap block (or the closure an infix pointer is inside) that is white.
int kwel_is_white_target(value v)
{
  header hd = block_header(v);
  if (header_tag(hd) == TAG_INFIX) hd = block_header(v - (value)infix_offset_of_hd(hd));
  return header_colour(hd) == COLOUR_WHITE;
}
#endif

// Stores first and then makes room, so a free slot must exist on entry. The check afterwards
// restores that for the next store.
static inline void add_to_ref_table(value *fp)
{
  *kwel_ref_table_ptr++ = fp;
  if (kwel_ref_table_ptr >= kwel_ref_table_limit) kwel_realloc_ref_table();
}

void kwel_modify(value *fp, value v) { kwel_modify_inline(fp, v); }

static void __attribute__((noinline)) initialize_block(value *fp, value v)
{
  // Only a major-heap field holding a young block needs recording. The old contents are not looked
  // at, so this suits fresh fields only; overwriting a live value needs kwel_modify.
  if (is_young(v) && is_in_heap(fp)) add_to_ref_table(fp);
}

// Integers (the usual initial contents of a fresh array) take the store
// and one test, without the set-up that reaching the globals needs.
void kwel_initialize(value *fp, value v)
{
  *fp = v;
  if (is_block(v)) initialize_block(fp, v);
}

/* ---- Outside memory ---- */

void kwel_alloc_dependent_memory(byte_count_t bytes)
{
  // Counted in whole words, so a remainder is dropped: 20 bytes count as 2 words of 8 bytes.
  kwel_dependent_size += bytes / sizeof(value);
  kwel_dependent_allocated += bytes / sizeof(value);
}

void kwel_free_dependent_memory(byte_count_t bytes)
{
  word_count_t words = bytes / sizeof(value);
  // Clamped at zero, since the unsigned subtraction would otherwise wrap to a huge size.
  if (kwel_dependent_size < words)
    kwel_dependent_size = 0;
  else
    kwel_dependent_size -= words;
}

// Adds used/max to a running fraction that speeds up collection when small heap blocks hold on to
// scarce outside resources. A max of 0 becomes 1, and used is capped at max, so one call adds at
// most 1.
void kwel_adjust_gc_speed(byte_count_t used, byte_count_t max)
{
  if (max == 0) max = 1;
  if (used > max) used = max;
  kwel_extra_heap_resources += (double)used / (double)max;
  if (kwel_extra_heap_resources > 1.0) {
    kwel_extra_heap_resources = 1.0;
    kwel_urge_major_slice();
  }
  // The threshold is half the ratio of minor to major heap size. With 262144 and 1048576 bytes it
  // is 0.125, so one call with used 1 and max 4 already urges a slice.
  if (kwel_extra_heap_resources >
      (double)(kwel_minor_heap_size / 4) * 0.5 / (double)(kwel_stat_heap_size / 4)) {
    kwel_urge_major_slice();
  }
}

} // extern "C"

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_heap_start)
KWEL_LOCAL_ALIAS(kwel_heap_end)
KWEL_LOCAL_ALIAS(kwel_page_table)
}
