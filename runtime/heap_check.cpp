// heap_check.cpp: a consistency check of both heaps for tests and
// debugging: headers, colours allowed by the phase, the free list (order,
// colour, accounting), the reference table, every scanned field and root
// pointing to a block start that is alive (or outside the heaps), and every
// major field that points into the minor heap being in the reference table.
// It uses the C allocator directly so that injected allocation failures do
// not reach it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gc.h"

extern "C" {

// Walks both heaps and reports each inconsistency through problem, which feeds the counters and
// the return value. A first walk over the chunks and the minor heap validates headers and records
// block starts in bitmaps. The reference table is then copied and sorted. Only after that are
// fields, roots and the free list checked, since those checks look addresses up in the bitmaps and
// the sorted copy. The working state is static and rebuilt by each run, so runs must not overlap.
uintptr_t kwel_heap_check_counts[HEAP_CHECK_KINDS];

static int problems;
// Counts the suppressed messages too, which is how the end of the check knows whether a total is
// needed.
static int printed;

// Counts first and prints second, so the totals stay exact after the first 20 messages.
__attribute__((format(printf, 2, 3))) static void problem(int kind, const char *fmt, ...)
{
  problems++;
  kwel_heap_check_counts[kind]++;
  if (printed++ >= 20) return;
  va_list ap;
  va_start(ap, fmt);
  fputs("heap check: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

/* Block starts: one bit per word of each chunk and of the minor heap. */
struct area {
  // The range is half-open: end is the first address past the area.
  char *start, *end;
  // A set bit marks the header word of a block. The header 10 words from start has bit 2 of byte
  // 1.
  unsigned char *bits;
};
// One entry per chunk, valid only while a check runs. The minor heap has its own area and is never
// found by area_of.
static struct area *areas;
static int n_areas;
static struct area young_area;

static void set_bit(struct area *a, char *hp)
{
  uintptr_t w = (uintptr_t)(hp - a->start) / sizeof(value);
  a->bits[w / 8] |= (unsigned char)(1u << (w % 8));
}

static int get_bit(const struct area *a, char *hp)
{
  uintptr_t w = (uintptr_t)(hp - a->start) / sizeof(value);
  return (a->bits[w / 8] >> (w % 8)) & 1;
}

// Areas are in increasing address order (the chunk list is sorted).
static struct area *area_of(char *p)
{
  int lo = 0, hi = n_areas;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (p < areas[mid].start)
      hi = mid;
    else if (p >= areas[mid].end)
      lo = mid + 1;
    else
      return &areas[mid];
  }
  return nullptr;
}

static unsigned char *new_bits(char *start, char *end)
{
  // The extra byte covers a partial group of 8: 100 words need 13 bytes. Zeroed memory means that
  // no block start is known yet.
  size_t words = (size_t)(end - start) / sizeof(value);
  return (unsigned char *)calloc(words / 8 + 1, 1);
}

// A white block above the sweep pointer is dead and not yet swept.
static int dead_unswept(char *hp)
{
  // The phase test matters: during marking, white only means not reached so far.
  return kwel_gc_phase == PHASE_SWEEP && hp >= kwel_gc_sweep_hp &&
         header_colour(*(header *)hp) == COLOUR_WHITE;
}

// A sorted copy, so the collector's own table keeps its order.
static value **ref_sorted;
static size_t ref_count;

static int cmp_ptr(const void *a, const void *b)
{
  // Compared rather than subtracted, because a difference of two addresses may not fit in the int
  // result.
  uintptr_t x = (uintptr_t) * (value *const *)a, y = (uintptr_t) * (value *const *)b;
  return x < y ? -1 : x > y;
}

// Needs ref_sorted in order; duplicate entries do no harm.
static int in_ref_table(value *fp)
{
  size_t lo = 0, hi = ref_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (ref_sorted[mid] == fp) return 1;
    if ((uintptr_t)ref_sorted[mid] < (uintptr_t)fp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

// Checks one pointer field or root: where names it for the message.
static void check_pointer(value v, const char *where, const void *at)
{
  // Immediate integers refer to nothing and pass.
  if (!is_block(v)) return;
  char *p = (char *)v;
  if (is_young(v)) {
    char *hp = p - sizeof(header);
    // The bound is tested before the bitmap and the header, so the unallocated part below
    // kwel_young_ptr is not read as a block.
    if (hp >= kwel_young_ptr && !get_bit(&young_area, hp) &&
        header_tag(*(header *)hp) == TAG_INFIX) {
      // An infix pointer leads into the middle of a closure. It is accepted if stepping back by
      // its offset reaches a recorded closure that extends beyond the pointer.
      char *chp = hp - infix_offset_of_hd(*(header *)hp);
      if (chp >= kwel_young_ptr && get_bit(&young_area, chp) &&
          header_tag(*(header *)chp) == TAG_CLOSURE &&
          chp + header_whole_size(*(header *)chp) * sizeof(value) > p)
        return;
    }
    if (hp < kwel_young_ptr || !get_bit(&young_area, hp)) {
      problem(HEAP_CHECK_POINTER, "%s %p points into the minor heap at %p, not to a block", where,
              at, p);
      return;
    }
    return;
  }
  // Pointers outside both heaps, such as those to static data, are accepted unexamined.
  if (!is_in_heap(v)) return;
  char *hp = p - sizeof(header);
  struct area *a = area_of(hp);
  if (a == nullptr) {
    problem(HEAP_CHECK_POINTER, "%s %p points to %p, outside every chunk", where, at, p);
    return;
  }
  header hd = *(header *)hp;
  if (!get_bit(a, hp)) {
    // An infix pointer is checked against its enclosing closure.
    char *chp = hp - infix_offset_of_hd(hd);
    if (header_tag(hd) != TAG_INFIX || chp < a->start || !get_bit(a, chp) ||
        header_tag(*(header *)chp) != TAG_CLOSURE ||
        chp + header_whole_size(*(header *)chp) * sizeof(value) <= p) {
      problem(HEAP_CHECK_POINTER, "%s %p points to %p, not a block start", where, at, p);
      return;
    }
    // Colour and liveness are judged on the enclosing closure, since that is the block the
    // collector frees or keeps.
    hp = chp;
    hd = *(header *)hp;
  }
  if (header_colour(hd) == COLOUR_FREE || header_size(hd) == 0) {
    problem(HEAP_CHECK_POINTER, "%s %p points to free block %p", where, at, p);
  } else if (dead_unswept(hp)) {
    problem(HEAP_CHECK_POINTER, "%s %p points to dead block %p", where, at, p);
  }
}

static void check_root(value v, value *p) { check_pointer(v, "root", p); }

// Fields of one live block; in_major tells whether young pointers need a
// reference-table entry.
static void check_fields(char *hp, int in_major)
{
  header hd = *(header *)hp;
  // Blocks from this tag up hold raw data, which could look like pointers by chance.
  if (header_tag(hd) >= TAG_NO_SCAN) return;
  value v = value_of_hp(hp);
  word_count_t sz = header_size(hd);
  // Field 0 of a closure is a code pointer, not a value.
  word_count_t first = header_tag(hd) == TAG_CLOSURE ? 1 : 0;
  for (word_count_t i = first; i < sz; i++) {
    value f = block_field(v, i);
    // Closures can hold further code pointers after field 0. For the infix test below, field i
    // lies i + 1 words after the closure's header: an infix header in field 3 must have size 4.
    if (header_tag(hd) == TAG_CLOSURE && is_block(f) && !is_young(f) && !is_in_heap(f)) continue;
    // Infix headers inside a closure are not values.
    if (header_tag(hd) == TAG_CLOSURE && header_tag((header)f) == TAG_INFIX &&
        header_colour((header)f) == COLOUR_WHITE && i + 1 < sz && header_size((header)f) == i + 1)
      continue;
    check_pointer(f, "field", &block_field(v, i));
    // A minor collection learns of major fields that point young from the table. A missing entry
    // would leave the field pointing at the block's old place.
    if (in_major && is_block(f) && is_young(f) && !in_ref_table(&block_field(v, i)))
      problem(HEAP_CHECK_OLD_TO_YOUNG,
              "major field %p points to young %p and is not in the ref table",
              (void *)&block_field(v, i), (void *)f);
  }
}

// Between cycles no marks remain. In a sweep, blocks behind the pointer have lost theirs, while
// those ahead may be black survivors or white dead, but not gray because marking is over. While
// marking, every colour can occur.
static int colour_allowed(char *hp, header hd)
{
  unsigned c = header_colour(hd);
  switch (kwel_gc_phase) {
  case PHASE_IDLE:
    return c == COLOUR_WHITE || c == COLOUR_FREE;
  case PHASE_SWEEP:
    if (hp < kwel_gc_sweep_hp) return c == COLOUR_WHITE || c == COLOUR_FREE;
    return c != COLOUR_GRAY;
  default:
    return 1;
  }
}

int kwel_heap_check(void)
{
  problems = 0;
  printed = 0;
  memset(kwel_heap_check_counts, 0, sizeof kwel_heap_check_counts);
  // Before the major heap is set up there is nothing to walk.
  if (kwel_heap_start == nullptr) return 0;

  n_areas = 0;
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch)) n_areas++;
  areas = (struct area *)calloc((size_t)n_areas, sizeof(struct area));
  int k = 0;
  uintptr_t free_in_heap = 0;
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch), k++) {
    areas[k].start = ch;
    areas[k].end = ch + chunk_size(ch);
    areas[k].bits = new_bits(areas[k].start, areas[k].end);
    if (k > 0 && ch <= areas[k - 1].start)
      problem(HEAP_CHECK_HEADER, "chunk list out of order at %p", (void *)ch);
  }
  // Headers and colours.
  for (k = 0; k < n_areas; k++) {
    char *hp = areas[k].start;
    while (hp < areas[k].end) {
      header hd = *(header *)hp;
      char *next = hp + header_whole_size(hd) * sizeof(value);
      // The second test catches a size so large that the address wraps. Later blocks of this chunk
      // cannot be located after a bad header, so its walk ends and their bits stay clear.
      if (next > areas[k].end || next <= hp) {
        problem(HEAP_CHECK_HEADER, "block %p (header %#lx) overruns its chunk", (void *)hp,
                (unsigned long)hd);
        break;
      }
      set_bit(&areas[k], hp);
      if (header_size(hd) == 0 && header_colour(hd) != COLOUR_WHITE)
        problem(HEAP_CHECK_HEADER, "fragment %p is not white", (void *)hp);
      // Infix headers belong inside closures, which this walk steps over whole, so meeting one as
      // a block is an error. Free blocks are exempt from the tag test.
      if (header_tag(hd) == TAG_INFIX && header_colour(hd) != COLOUR_FREE)
        problem(HEAP_CHECK_HEADER, "infix header %p outside a closure", (void *)hp);
      if (!colour_allowed(hp, hd))
        problem(HEAP_CHECK_COLOUR, "block %p has colour %u in phase %d", (void *)hp,
                header_colour(hd), kwel_gc_phase);
      // Counted here to be compared with the length of the free list at the end.
      if (header_colour(hd) == COLOUR_FREE) free_in_heap++;
      hp = next;
    }
  }
  // Minor heap.
  young_area.start = kwel_young_start;
  young_area.end = kwel_young_end;
  young_area.bits = new_bits(kwel_young_start, kwel_young_end);
  // Allocated blocks lie from kwel_young_ptr up to the end of the area.
  for (char *hp = kwel_young_ptr; hp < kwel_young_end;) {
    header hd = *(header *)hp;
    char *next = hp + header_whole_size(hd) * sizeof(value);
    if (header_size(hd) == 0 || header_size(hd) > MAX_YOUNG_WORDS || next > kwel_young_end) {
      problem(HEAP_CHECK_HEADER, "young block %p has bad header %#lx", (void *)hp,
              (unsigned long)hd);
      break;
    }
    if (header_colour(hd) != COLOUR_BLACK)
      problem(HEAP_CHECK_COLOUR, "young block %p is not black", (void *)hp);
    set_bit(&young_area, hp);
    hp = next;
  }
  // Reference table.
  if (kwel_ref_table_ptr < kwel_ref_table_base || kwel_ref_table_ptr > kwel_ref_table_limit ||
      (kwel_ref_table_limit != kwel_ref_table_threshold &&
       kwel_ref_table_limit != kwel_ref_table_end))
    problem(HEAP_CHECK_REF_TABLE, "reference table pointers out of bounds");
  ref_count = (size_t)(kwel_ref_table_ptr - kwel_ref_table_base);
  // One spare entry keeps the request above zero bytes when the table is empty.
  ref_sorted = (value **)malloc((ref_count + 1) * sizeof(value *));
  for (size_t i = 0; i < ref_count; i++) {
    value *fp = kwel_ref_table_base[i];
    ref_sorted[i] = fp;
    // Only the location of the entry is checked. The field may have been overwritten since and
    // need no longer point young.
    if (!is_in_heap(fp))
      problem(HEAP_CHECK_REF_TABLE, "reference table entry %zu (%p) is not in the major heap", i,
              (void *)fp);
  }
  qsort(ref_sorted, ref_count, sizeof(value *), cmp_ptr);
  // Fields of live blocks.
  for (k = 0; k < n_areas; k++) {
    // A separate walk, because a field may point to a block in a later chunk, whose bits must
    // already be set.
    for (char *hp = areas[k].start; hp < areas[k].end;) {
      header hd = *(header *)hp;
      char *next = hp + header_whole_size(hd) * sizeof(value);
      if (next > areas[k].end || next <= hp) break;
      // Dead blocks awaiting the sweep are left out, since they may still point to blocks that
      // have already been freed.
      if (header_colour(hd) != COLOUR_FREE && header_size(hd) != 0 && !dead_unswept(hp))
        check_fields(hp, 1);
      hp = next;
    }
  }
  for (char *hp = kwel_young_ptr; hp < kwel_young_end;) {
    header hd = *(header *)hp;
    char *next = hp + header_whole_size(hd) * sizeof(value);
    if (header_size(hd) == 0 || next > kwel_young_end) break;
    // Pointers between young blocks need no reference-table entry, hence the 0.
    check_fields(hp, 0);
    hp = next;
  }
  // Roots.
  kwel_do_roots(check_root);
  // Free list: increasing addresses, free colour, accounting.
  uintptr_t listed = 0, words = 0;
  // The list head is a pseudo-block that the loop below does not visit, so a merge point there
  // counts as seen from the start.
  int merge_seen = kwel_fl_merge == kwel_fl_head();
  char *prev = nullptr;
  for (char *bp = fl_next(kwel_fl_head()); bp != nullptr; bp = fl_next(bp)) {
    // Requiring rising addresses also guarantees an end: a cyclic list must step back at some
    // point.
    if (prev != nullptr && bp <= prev) {
      problem(HEAP_CHECK_FREE_LIST, "free list out of order at %p", (void *)bp);
      break;
    }
    // Looked up before the header is read or the next link followed, so a stray entry is not
    // dereferenced.
    struct area *a = area_of(bp - sizeof(header));
    if (a == nullptr || !get_bit(a, bp - sizeof(header))) {
      problem(HEAP_CHECK_FREE_LIST, "free list entry %p is not a heap block", (void *)bp);
      break;
    }
    header hd = block_header(bp);
    if (header_colour(hd) != COLOUR_FREE || header_size(hd) == 0)
      problem(HEAP_CHECK_FREE_LIST, "free list entry %p has header %#lx", (void *)bp,
              (unsigned long)hd);
    if (bp == kwel_fl_merge) merge_seen = 1;
    listed++;
    // Headers are included, as in kwel_fl_cur_size: free blocks of 3 and 7 fields add 4 + 8 = 12
    // words.
    words += header_whole_size(hd);
    prev = bp;
    if (listed > free_in_heap + 1) break;
  }
  if (listed != free_in_heap)
    problem(HEAP_CHECK_FREE_LIST, "%lu free blocks in the heap, %lu on the free list",
            (unsigned long)free_in_heap, (unsigned long)listed);
  if (words != kwel_fl_cur_size)
    problem(HEAP_CHECK_FREE_LIST, "free list holds %lu words, kwel_fl_cur_size says %lu",
            (unsigned long)words, (unsigned long)kwel_fl_cur_size);
  // The merge point is tested only during a sweep. It must be on the list and lie before the sweep
  // pointer; a block whose header is at that pointer fails, because its field 0 is one word
  // further.
  if (kwel_gc_phase == PHASE_SWEEP &&
      (!merge_seen || (kwel_fl_merge != kwel_fl_head() && kwel_fl_merge > kwel_gc_sweep_hp)))
    problem(HEAP_CHECK_FREE_LIST, "merge point %p is not a free block before the sweep pointer",
            (void *)kwel_fl_merge);

  for (k = 0; k < n_areas; k++) free(areas[k].bits);
  free(areas);
  free(young_area.bits);
  free(ref_sorted);
  // Cleared so that no static keeps an address of freed memory between checks.
  areas = nullptr;
  young_area.bits = nullptr;
  ref_sorted = nullptr;
  // Exactly 20 problems have all been printed and need no total; from 21 on some were suppressed.
  if (printed > 20) fprintf(stderr, "heap check: %d problems in all\n", problems);
  return problems;
}

} // extern "C"
