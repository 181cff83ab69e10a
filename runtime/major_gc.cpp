// major_gc.cpp: the incremental mark-and-sweep collector of the major heap.
//
// Colour invariant while marking: no black block points to a white block
// except through fields the write barrier has darkened (kwel_modify darkens
// every overwritten value during PHASE_MARK), and blocks allocated during
// marking are black. Gray blocks are on the mark stack, or, after a stack
// overflow (heap_is_pure = 0), are found again by a rescan of the heap.
// A large block scanned in pieces is black before all its fields are seen;
// that is sound for the same reason: what it held at the start of the cycle
// is either still in it or was darkened when overwritten.
// The phase lives in kwel_gc_phase and advances only in the slice entry
// points and kwel_finish_major_cycle.
#include <limits.h>

#include "gc.h"
#include "gc_trace.h"
#include "custom.h"
#include "local_names.h"

extern "C" {

int kwel_gc_phase = PHASE_IDLE;
char *kwel_gc_sweep_hp = nullptr;
uintptr_t kwel_percent_free = 80;
double kwel_stat_major_words = 0.0;
uintptr_t kwel_stat_major_collections = 0;
uintptr_t kwel_fl_size_at_phase_change = 0;
value kwel_weak_list_head = 0;
int kwel_gc_subphase = SUBPHASE_MARK_MAIN;

static value *gray_vals = nullptr, *gray_vals_cur = nullptr, *gray_vals_end = nullptr;
uintptr_t kwel_gray_vals_size = 0;
int kwel_heap_is_pure = 1;
uintptr_t kwel_mark_rescans = 0; // heap rescans after mark-stack overflows
static char *markhp = nullptr, *chunk = nullptr, *limit = nullptr;
static value *weak_prev = nullptr;
// Blocks of more than MARK_PIECE fields are scanned a piece at a time, so
// that one block cannot hold a slice far beyond its work: big_block is the
// block being scanned (black), big_next its next field. A piece is at most
// the work left to the slice; the header and every piece are counted as
// work, so the whole block still counts its whole size.
#define MARK_PIECE 16384
static value big_block = 0;
static word_count_t big_next = 0;

#define INITIAL_GRAY_VALS 2048

uintptr_t kwel_gray_vals_used(void) { return (uintptr_t)(gray_vals_cur - gray_vals); }

void kwel_init_mark_stack(void)
{
  if (gray_vals == nullptr) {
    gray_vals = (value *)kwel_sys_malloc(INITIAL_GRAY_VALS * sizeof(value));
    if (gray_vals == nullptr)
      kwel_fatal_error("Fatal error: not enough memory for the initial heap.\n");
    kwel_gray_vals_size = INITIAL_GRAY_VALS;
  }
  gray_vals_cur = gray_vals;
  gray_vals_end = gray_vals + kwel_gray_vals_size;
  kwel_heap_is_pure = 1;
}

// The stack is full: grow it, or drop entries and fall back on a rescan.
static void realloc_gray_vals(void)
{
  if (kwel_gray_vals_size < kwel_stat_heap_size / 128) {
    kwel_gc_message(VERB_GC_TABLES, "Growing gray_vals to %luk bytes\n",
                    kwel_gray_vals_size * sizeof(value) / 512);
    value *nv = (value *)kwel_sys_realloc(gray_vals, 2 * kwel_gray_vals_size * sizeof(value));
    if (nv == nullptr) {
      kwel_gc_message(VERB_GC_TABLES, "No room for growing gray_vals\n", 0);
      gray_vals_cur = gray_vals;
      kwel_heap_is_pure = 0;
    } else {
      gray_vals = nv;
      gray_vals_cur = nv + kwel_gray_vals_size;
      kwel_gray_vals_size *= 2;
      gray_vals_end = gray_vals + kwel_gray_vals_size;
    }
  } else {
    gray_vals_cur = gray_vals + kwel_gray_vals_size / 2;
    kwel_heap_is_pure = 0;
  }
}

static inline void mark_push(value v)
{
  *gray_vals_cur++ = v;
  if (gray_vals_cur >= gray_vals_end) realloc_gray_vals();
}

void kwel_darken(value v, value *p)
{
  if (!is_block(v) || !is_in_heap(v)) return;
  header hd = block_header(v);
  if (header_tag(hd) == TAG_INFIX) {
    v -= (value)infix_offset_of_hd(hd);
    hd = block_header(v);
  }
  if (header_colour(hd) != COLOUR_WHITE) return;
  if (header_tag(hd) < TAG_NO_SCAN) {
    block_header(v) = header_with_colour(hd, COLOUR_GRAY);
    mark_push(v);
  } else {
    block_header(v) = header_with_colour(hd, COLOUR_BLACK);
  }
}

static void start_cycle(void)
{
  kwel_gc_message(VERB_GC_MAJOR, "Starting new major GC cycle\n", 0);
  kwel_darken_all_roots();
  kwel_gc_phase = PHASE_MARK;
  kwel_gc_subphase = SUBPHASE_MARK_MAIN;
  markhp = nullptr;
}

// A forward block's target may replace pointers to it unless the target is
// itself a forward, lazy or float block. Young targets are never taken: the
// field would point into the minor heap without a reference-table entry.
static inline int forward_target_usable(value f)
{
  if (!is_block(f)) return 1;
  if (is_young(f)) return 0;
  if (!is_in_heap(f)) return 1;
  tag_t t = block_tag(f);
  return t != TAG_FORWARD && t != TAG_LAZY && t != TAG_DOUBLE;
}

static void clean_weak_array(value a)
{
  word_count_t sz = block_size(a);
  for (word_count_t i = 1; i < sz; i++) {
    value x = block_field(a, i);
    for (;;) {
      if (x == kwel_weak_none || !is_block(x) || !is_in_heap(x)) break;
      if (block_tag(x) == TAG_FORWARD) {
        value f = block_field(x, 0);
        if (is_block(f) && !is_young(f) && is_in_heap(f) && forward_target_usable(f)) {
          block_field(a, i) = f;
          x = f;
          continue;
        }
      }
      value blk = x;
      if (block_tag(blk) == TAG_INFIX) blk -= (value)infix_offset_of_hd(block_header(blk));
      if (block_colour(blk) == COLOUR_WHITE) block_field(a, i) = kwel_weak_none;
      break;
    }
  }
}

#ifdef KWEL_DEBUG_CHECKS
// 1 when no block of the major heap is gray (walks every chunk).
static int no_gray_block(void)
{
  for (char *c = kwel_heap_start; c != nullptr; c = chunk_next(c))
    for (char *hp = c; hp < c + chunk_size(c);
         hp += header_whole_size(*(header *)hp) * sizeof(value))
      if (header_colour(*(header *)hp) == COLOUR_GRAY) return 0;
  return 1;
}
#endif

static void start_sweep(void)
{
  kwel_gc_sweep_hp = kwel_heap_start;
  kwel_fl_init_merge();
  kwel_gc_phase = PHASE_SWEEP;
  chunk = kwel_heap_start;
  limit = chunk + chunk_size(chunk);
  kwel_fl_size_at_phase_change = kwel_fl_cur_size;
}

// The mark loops keep the mark stack's pointers (cur, base, end) and the
// heap's bounds in locals. A block is in the heap when its address minus
// heap_lo is below heap_span and its page is marked in the page table;
// pointers of a block mostly lead to the page of the last block found in
// the heap (promotion copies linked blocks next to each other), so that
// page is remembered (page_lo, its first byte).
#define MARK_LOCALS                                                    \
  value *cur = gray_vals_cur, *base = gray_vals, *end = gray_vals_end; \
  uintptr_t heap_lo = (uintptr_t)kwel_heap_start;                      \
  uintptr_t heap_span = (uintptr_t)(kwel_heap_end - kwel_heap_start);  \
  const char *page_table = kwel_page_table;                            \
  uintptr_t page_lo = heap_lo
// Pushes the gray block c.
#define MARK_PUSH(c)       \
  do {                     \
    *cur++ = (c);          \
    if (cur >= end) {      \
      gray_vals_cur = cur; \
      realloc_gray_vals(); \
      cur = gray_vals_cur; \
      base = gray_vals;    \
      end = gray_vals_end; \
    }                      \
  } while (0)
// If field *fp holds a white block of the heap (c, its header chd), runs
// FOUND, which grays it or blackens it at once.
#define MARK_FIELD_WHITE(fp, FOUND)                                              \
  do {                                                                           \
    value c = *(fp);                                                             \
    if (!is_block(c)) break;                                                     \
    if ((uintptr_t)c - page_lo >= HEAP_PAGE_SIZE) {                              \
      if ((uintptr_t)c - heap_lo >= heap_span || !page_table[page_of(c)]) break; \
      page_lo = (uintptr_t)c & ~(HEAP_PAGE_SIZE - 1);                            \
    }                                                                            \
    header chd = block_header(c);                                                \
    /* Tag 249 or 250 (an infix pointer or a forward block): apart. */           \
    if (((chd - TAG_INFIX) & 0xFE) == 0) {                                       \
      c = mark_child_special((fp), c);                                           \
      if (c == 0) break;                                                         \
      chd = block_header(c);                                                     \
    } else if (header_colour(chd) != COLOUR_WHITE) {                             \
      break;                                                                     \
    }                                                                            \
    FOUND;                                                                       \
  } while (0)
// If field *fp holds a white block of the heap (c), grays it and runs
// FOUND.
#define MARK_FIELD(fp, FOUND)                                     \
  MARK_FIELD_WHITE(fp, {                                          \
    /* Whole-word stores: the header is read whole soon after. */ \
    block_header(c) = chd | ((header)COLOUR_GRAY << 8);           \
    FOUND;                                                        \
  })

// The child c (a heap block) of field fp of a block being scanned, for
// the rare tags: a forward block's target may replace it in the field
// (the forward block itself is still the one grayed), an infix pointer
// grays its closure. Gives the block to gray if white, or 0.
static value __attribute__((noinline)) mark_child_special(value *fp, value c)
{
  header chd = block_header(c);
  if (header_tag(chd) == TAG_FORWARD) {
    value f = block_field(c, 0);
    if (forward_target_usable(f)) *fp = f;
  } else {
    c -= (value)infix_offset_of_hd(chd);
    chd = block_header(c);
  }
  return header_colour(chd) == COLOUR_WHITE ? c : 0;
}

// Grays the white children among fields FROM to TO - 1 of V, short-cutting
// forward blocks where the target may replace them.
static void mark_fields(value v, word_count_t from, word_count_t to)
{
  MARK_LOCALS;
  (void)base;
  value *fe = &block_field(v, to);
  for (value *fp = &block_field(v, from); fp < fe; fp++) MARK_FIELD(fp, MARK_PUSH(c));
  gray_vals_cur = cur;
}

// Scans big_block from big_next on, a piece at a time, while work remains;
// gives back the work left. Obj.truncate may have shortened the block
// between two slices.
static intptr_t mark_big_block(intptr_t work)
{
  while (work > 0) {
    word_count_t size = block_size(big_block);
    word_count_t n = size > big_next ? size - big_next : 0;
    if (n > MARK_PIECE) n = MARK_PIECE;
    if ((intptr_t)n > work) n = (word_count_t)work;
    mark_fields(big_block, big_next, big_next + n);
    work -= (intptr_t)n;
    big_next += n;
    if (big_next >= size) {
      big_block = 0;
      break;
    }
  }
  return work;
}

// Pops and scans gray blocks while the mark stack is not empty and work is
// left; gives back the work left.
static intptr_t mark_stack(intptr_t work)
{
  MARK_LOCALS;
  value v;
  do {
    v = *--cur;
    // Every block on the mark stack is gray: it turns black only here,
    // or at once when it is scanned next without going through the stack.
    KWEL_ASSERT(block_colour(v) == COLOUR_GRAY);
    block_header(v) |= (header)COLOUR_BLACK << 8;
  scan:
    header hd = block_header(v);
    word_count_t size = header_size(hd);
    work -= (intptr_t)size + 1;
    if (header_tag(hd) >= TAG_NO_SCAN) continue;
    if (size == 2) {
      // Pairs (list cells, tree nodes) are the most common blocks. The
      // child in field 1 would be on top of the stack, so it is scanned
      // next without going through the stack, unless the work is used up
      // or the push would have reached the end of the stack (it is pushed
      // then, so that the stack overflows where it would have).
      MARK_FIELD(&block_field(v, 0), MARK_PUSH(c));
      // That child, white, turns black at once.
      MARK_FIELD_WHITE(&block_field(v, 1), {
        if (work > 0 && cur + 1 < end) {
          block_header(c) = chd | ((header)COLOUR_BLACK << 8);
          v = c;
          goto scan;
        }
        block_header(c) = chd | ((header)COLOUR_GRAY << 8);
        MARK_PUSH(c);
      });
    } else if (size <= MARK_PIECE) {
      value *fe = &block_field(v, size);
      for (value *fp = &block_field(v, 0); fp < fe; fp++) MARK_FIELD(fp, MARK_PUSH(c));
    } else {
      // A large block is scanned in pieces while the slice has work left.
      big_block = v;
      big_next = 0;
      gray_vals_cur = cur;
      work = mark_big_block(work + (intptr_t)size);
      cur = gray_vals_cur;
      base = gray_vals;
      end = gray_vals_end;
    }
  } while (work > 0 && cur > base);
  gray_vals_cur = cur;
  return work;
}
#undef MARK_LOCALS
#undef MARK_PUSH
#undef MARK_FIELD
#undef MARK_FIELD_WHITE

// Both slices give back the work they did not use (below 0: overdone).
static intptr_t mark_slice(intptr_t work)
{
  kwel_gc_message(VERB_GC_SLICE, "Marking %ld words\n", (uintptr_t)work);
  kwel_gc_message(VERB_GC_SLICE, "Subphase = %ld\n", (uintptr_t)kwel_gc_subphase);
  if (big_block != 0) work = mark_big_block(work);
  while (work > 0) {
    if (gray_vals_cur > gray_vals) {
      work = mark_stack(work);
    } else if (markhp != nullptr) {
      // Stack empty during a rescan: push the next gray block of the heap,
      // or move to the next chunk; the rescan ends past the last chunk.
      if (markhp == limit) {
        chunk = chunk_next(chunk);
        if (chunk == nullptr) {
          markhp = nullptr;
        } else {
          markhp = chunk;
          limit = chunk + chunk_size(chunk);
        }
      } else {
        header hd = *(header *)markhp;
        if (header_colour(hd) == COLOUR_GRAY) mark_push(value_of_hp(markhp));
        markhp += header_whole_size(hd) * sizeof(value);
      }
    } else if (!kwel_heap_is_pure) {
      // Stack empty, but an overflow dropped gray blocks: rescan the heap.
      kwel_heap_is_pure = 1;
      kwel_mark_rescans++;
      chunk = kwel_heap_start;
      markhp = chunk;
      limit = chunk + chunk_size(chunk);
    } else {
      // Marking is complete: weak arrays, finalisers, then the sweep.
      switch (kwel_gc_subphase) {
      case SUBPHASE_MARK_MAIN:
        // Stack empty and no rescan pending: no gray block is left.
        KWEL_ASSERT(no_gray_block());
        kwel_gc_subphase = SUBPHASE_CLEAN_WEAK;
        weak_prev = &kwel_weak_list_head;
        break;
      case SUBPHASE_CLEAN_WEAK: {
        // Erase the dead (white) elements of one weak array per step.
        value a = *weak_prev;
        if (a == 0) {
          kwel_gc_subphase = SUBPHASE_DROP_WEAK;
          weak_prev = &kwel_weak_list_head;
        } else {
          clean_weak_array(a);
          weak_prev = &block_field(a, 0);
          work -= (intptr_t)block_size(a) + 1;
        }
        break;
      }
      case SUBPHASE_DROP_WEAK: {
        // Unlink weak arrays that are themselves dead.
        value a = *weak_prev;
        if (a == 0) {
          kwel_final_update();
          kwel_gc_subphase = SUBPHASE_FINALISE;
        } else {
          if (block_colour(a) == COLOUR_WHITE)
            *weak_prev = block_field(a, 0);
          else
            weak_prev = &block_field(a, 0);
          work -= 1;
        }
        break;
      }
      default: // SUBPHASE_FINALISE: finalisers were queued; sweep next
        start_sweep();
        work = 0;
        break;
      }
    }
  }
  return work;
}

// The colour bits are the low bits of a header's second byte (the runtime
// is little-endian): the sweep clears them with one AND in place. (Marking
// stores whole headers: a block grayed is read whole soon after, and a
// narrower store before a wider load of the same word stalls the
// processor.)
#define colour_byte(v) (((unsigned char *)(v))[-(int)sizeof(value) + 1])

// Sweeps the current chunk from kwel_gc_sweep_hp while work is left;
// gives back the work left. Each block visited counts its whole size,
// and the walk moves by the same amount, so the point where the work runs
// out is an address (stop), which the loop over live blocks compares
// against; only a merge, which moves past free blocks it absorbed without
// counting them, moves it.
static intptr_t sweep_run(intptr_t work)
{
  char *hp = kwel_gc_sweep_hp, *lim = limit;
  char *start = hp;
  uintptr_t skipped = 0; // words passed by merges, not counted as work
  char *stop = (uintptr_t)work >= (uintptr_t)(lim - hp) / sizeof(value)
                   ? lim
                   : hp + (uintptr_t)work * sizeof(value);
  while (hp < stop) {
    header hd = *(header *)hp;
    if (hd & ((header)COLOUR_GRAY << 8)) {
      // Gray or black: alive, white for the next cycle.
      colour_byte(value_of_hp(hp)) &= (unsigned char)~3;
      hp += header_whole_size(hd) * sizeof(value);
      continue;
    }
    char *next = hp + header_whole_size(hd) * sizeof(value);
    if (header_colour(hd) == COLOUR_FREE) {
      // The latest free block before the sweep pointer.
      kwel_fl_merge = (char *)value_of_hp(hp);
      hp = next;
      continue;
    }
    // White: dead, into the free list (merged with its free neighbours).
    if (header_tag(hd) == TAG_CUSTOM && header_size(hd) > 0) {
      struct custom_operations *ops = (struct custom_operations *)block_field(value_of_hp(hp), 0);
      if (ops != nullptr && ops->finalize != nullptr) ops->finalize(value_of_hp(hp));
    }
    uintptr_t jumped = 0;
    hp = kwel_fl_sweep_dead(hp, stop, &jumped);
    if (jumped != 0) {
      skipped += jumped;
      intptr_t left = work - (intptr_t)((uintptr_t)(hp - start) / sizeof(value) - skipped);
      if (left <= 0) break;
      stop = (uintptr_t)left >= (uintptr_t)(lim - hp) / sizeof(value)
                 ? lim
                 : hp + (uintptr_t)left * sizeof(value);
    }
  }
  kwel_gc_sweep_hp = hp;
  return work - (intptr_t)((uintptr_t)(hp - start) / sizeof(value) - skipped);
}

static intptr_t sweep_slice(intptr_t work)
{
  kwel_gc_message(VERB_GC_SLICE, "Sweeping %ld words\n", (uintptr_t)work);
  while (work > 0) {
    if (kwel_gc_sweep_hp < limit) {
      // White blocks are dead and go to the free list, free ones become
      // the merge point, gray and black ones survive and turn white for
      // the next cycle.
      work = sweep_run(work);
    } else {
      // End of a chunk: the next one, or the end of the cycle.
      chunk = chunk_next(chunk);
      if (chunk == nullptr) {
        kwel_stat_major_collections++;
        kwel_gc_phase = PHASE_IDLE;
        if (kwel_gc_event_hook != nullptr) kwel_gc_event_hook(GC_EVENT_CYCLE);
        return work;
      }
      kwel_gc_sweep_hp = chunk;
      limit = chunk + chunk_size(chunk);
    }
  }
  return work;
}

// 2 x the integer part of x, kept within the range of a word.
static intptr_t twice_int(double x)
{
  if (!(x > 0.0)) return 0;
  if (x >= (double)(INTPTR_MAX / 2)) return INTPTR_MAX / 2 * 2;
  return 2 * (intptr_t)x;
}

// The work of a slice: everything but the compaction that may follow the
// end of a cycle and the reset of the counters.
static intptr_t slice_work(intptr_t howmuch)
{
  if (kwel_gc_phase == PHASE_IDLE) start_cycle();
  double pf = (double)kwel_percent_free;
  double heap_words = (double)(kwel_stat_heap_size / sizeof(value));
  double allocated = (double)kwel_allocated_words;
  double p = allocated * 3.0 * (100.0 + pf) / heap_words / pf / 2.0;
  double dp = 0.0;
  if (kwel_dependent_size != 0)
    dp = (double)kwel_dependent_allocated * (100.0 + pf) / (double)kwel_dependent_size / pf;
  if (dp > p) p = dp;
  if (kwel_extra_heap_resources > p) p = kwel_extra_heap_resources;

  kwel_gc_message(VERB_GC_SLICE, "allocated_words = %lu\n", kwel_allocated_words);
  kwel_gc_message(VERB_GC_SLICE, "extra_heap_resources = %luu\n",
                  (uintptr_t)(kwel_extra_heap_resources * 1000000));
  kwel_gc_message(VERB_GC_SLICE, "amount of work to do = %luu\n",
                  p * 1000000 < 4294967295.0 ? (uintptr_t)(p * 1000000) : (uintptr_t)-1);

  intptr_t computed;
  if (kwel_gc_phase == PHASE_MARK)
    computed = twice_int(heap_words * p * 100.0 / (100.0 + pf));
  else
    computed = twice_int(heap_words * p);
  kwel_gc_message(VERB_GC_SLICE, "ordered work = %ld words\n", (uintptr_t)howmuch);
  kwel_gc_message(VERB_GC_SLICE, "computed work = %ld words\n", (uintptr_t)computed);
  intptr_t work = howmuch != 0 ? howmuch : computed;
  struct gc_slice_report *r = &kwel_gc_slice_report;
  r->phase = kwel_gc_phase;
  r->subphase = kwel_gc_subphase;
  r->work = work;
  if (kwel_gc_phase == PHASE_MARK) {
    r->left = mark_slice(work);
    kwel_gc_message(VERB_GC_MINOR, "!", 0);
  } else {
    r->left = sweep_slice(work);
    kwel_gc_message(VERB_GC_MINOR, "$", 0);
  }
  r->end_phase = kwel_gc_phase;
  r->end_subphase = kwel_gc_subphase;
  return computed;
}

intptr_t kwel_major_collection_slice(intptr_t howmuch)
{
  double allocated = (double)kwel_allocated_words;
  intptr_t computed =
      kwel_gc_trace_on ? kwel_gc_trace_slice(slice_work, howmuch) : slice_work(howmuch);
  if (kwel_gc_phase == PHASE_IDLE) kwel_compact_heap_maybe();
  kwel_stat_major_words += allocated;
  kwel_allocated_words = 0;
  kwel_dependent_allocated = 0;
  kwel_extra_heap_resources = 0.0;
  if (kwel_gc_event_hook != nullptr) kwel_gc_event_hook(GC_EVENT_SLICE);
  return computed;
}

static void finish_cycle(void)
{
  if (kwel_gc_phase == PHASE_IDLE) start_cycle();
  while (kwel_gc_phase == PHASE_MARK) mark_slice(INTPTR_MAX);
  while (kwel_gc_phase == PHASE_SWEEP) sweep_slice(INTPTR_MAX);
  kwel_stat_major_words += (double)kwel_allocated_words;
  kwel_allocated_words = 0;
}

void kwel_finish_major_cycle(void)
{
  if (kwel_gc_trace_on)
    kwel_gc_trace_run(GC_TRACE_CYCLE, finish_cycle);
  else
    finish_cycle();
}

} // extern "C"

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_gc_phase)
}
