// compact.cpp: compaction of the major heap. Live blocks slide towards the
// start of the chunk list and every pointer to them is updated, without
// auxiliary memory: pointers are threaded through the headers of the blocks
// they point to (pointer inversion), in four passes:
//   1. encode every header (size << 10 | tag << 2 | code 3; free blocks get
//      tag 252 so nothing inside them is followed);
//   2. invert every pointer into the heap (roots, fields, weak arrays);
//   3. compute new addresses with a virtual allocator, store them in every
//      referring word, and restore plain headers (unreferenced blocks become
//      free);
//   4. replay the allocator and move the live blocks.
// Then empty chunks are released (keeping enough free space for the
// space-overhead setting) and the free list is rebuilt.
//
// Codes in the two low bits of a header or link word: 0 a pointer (direct,
// or a link of an inverted list); 1 an integer or a not yet encoded infix
// header; 2 a link of an infix header's inverted list (address | 2); 3 an
// integer or an encoded header.
#include <string.h>

#include "gc.h"
#include "gc_trace.h"

extern "C" {

uintptr_t kwel_stat_compactions = 0;

typedef uintptr_t word;

#define ecode(w) ((word)(w)&3)
#define make_ehd(s, t, c) (((word)(s) << 10) | ((word)(t) << 2) | (word)(c))
#define ewosize(w) ((word_count_t)((word)(w) >> 10))
#define etag(w) ((tag_t)(((word)(w) >> 2) & 0xFF))

static char *compact_fl;

#ifdef KWEL_DEBUG_CHECKS
// Whether a block at hp of chunk ch moving to to goes no later in the heap:
// to an earlier chunk of the list, or lower in ch. Pass 4 moves blocks in
// heap order, so a block never lands on one not moved yet.
static int slides_down(char *to, char *ch, char *hp)
{
  if (to >= ch && to < ch + chunk_size(ch)) return to <= hp;
  for (char *c = kwel_heap_start; c != ch; c = chunk_next(c))
    if (to >= c && to < c + chunk_size(c)) return 1;
  return 0;
}
#endif

static void init_compact_allocate(void)
{
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch)) chunk_alloc(ch) = 0;
  compact_fl = kwel_heap_start;
}

static char *compact_allocate(byte_count_t size)
{
  while (chunk_size(compact_fl) - chunk_alloc(compact_fl) <= 16 &&
         chunk_next(compact_fl) != nullptr &&
         chunk_size(chunk_next(compact_fl)) - chunk_alloc(chunk_next(compact_fl)) <= 16)
    compact_fl = chunk_next(compact_fl);
  char *ch = compact_fl;
  while (chunk_size(ch) - chunk_alloc(ch) < size) ch = chunk_next(ch);
  char *adr = ch + chunk_alloc(ch);
  chunk_alloc(ch) += size;
  return adr;
}

// The encoded header at the end of the inverted list that starts at *hp.
// Every list ends in one: a header is encoded in pass 1 before any pointer
// to its block is inverted.
static word *end_of_list(word *hp)
{
  while (ecode(*hp) == 0) hp = (word *)*hp;
  KWEL_ASSERT(ecode(*hp) == 3);
  return hp;
}

// The real encoded header of a block whose list ends in a header of tag
// 249: follows the infix chains from the designated infix header.
static word real_header(word *hp, word **infixes)
{
  word *e = end_of_list(hp);
  word h = *e;
  if (etag(h) != TAG_INFIX) {
    *infixes = nullptr;
    return h;
  }
  word *q = hp + ewosize(h) + 1;
  *infixes = q;
  word w = *q;
  while (ecode(w) != 3) w = *(word *)(w & ~(word)3);
  // The designated infix header's chain ends in the closure's own header.
  KWEL_ASSERT(etag(w) == TAG_CLOSURE);
  return w;
}

static void invert_pointer_at(word *p)
{
  word q = *p;
  if (ecode(q) != 0 || !is_in_heap(q)) return;
  // A link is the address of the word it came from, with a code in its two
  // low bits: that word must be aligned.
  KWEL_ASSERT(((word)p & 3) == 0);
  word *hq = (word *)q - 1;
  word h = *hq;
  switch (ecode(h)) {
  case 0:
  case 3:
    *p = h;
    *hq = (word)p;
    break;
  case 1: { // an infix header not encoded yet
    KWEL_ASSERT(header_tag(h) == TAG_INFIX);
    word_count_t o = header_size(h);
    value val = (value)q - (value)(o * sizeof(value));
    word *e = end_of_list((word *)val - 1);
    // The enclosing closure's list ends in its own header, or in the
    // designated infix header that an earlier infix pointer left there.
    KWEL_ASSERT(etag(*e) == TAG_CLOSURE || etag(*e) == TAG_INFIX);
    if (etag(*e) == TAG_CLOSURE)
      *p = *e;
    else
      *p = (word)&block_field(val, ewosize(*e)) | 1;
    *hq = (word)p | 2;
    *e = make_ehd(o - 1, TAG_INFIX, 3);
    break;
  }
  default: // 2: an infix header that has a list already
    *p = h;
    *hq = (word)p | 2;
    break;
  }
}

static void invert_root(value v, value *p) { invert_pointer_at((word *)p); }

static void compact_heap(void)
{
  kwel_gc_message(VERB_GC_COMPACT, "Compacting heap...\n", 0);

  // Pass 1: encode headers.
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    for (word *hp = (word *)ch; (char *)hp < ch + chunk_size(ch);) {
      header hd = *hp;
      word_count_t sz = header_size(hd);
      *hp = header_colour(hd) == COLOUR_FREE ? make_ehd(sz, TAG_STRING, 3)
                                             : make_ehd(sz, header_tag(hd), 3);
      // The encoding keeps the size, and the block ends within its chunk.
      KWEL_ASSERT(ewosize(*hp) == sz && (char *)(hp + sz + 1) <= ch + chunk_size(ch));
      hp += sz + 1;
    }

  // Pass 2: invert roots, fields and weak arrays.
  kwel_do_roots(invert_root);
  kwel_final_do_weak_roots(invert_root);
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    for (word *hp = (word *)ch; (char *)hp < ch + chunk_size(ch);) {
      word *infixes;
      word h = real_header(hp, &infixes);
      word_count_t sz = ewosize(h);
      if (etag(h) < TAG_NO_SCAN)
        for (word_count_t i = 1; i <= sz; i++) invert_pointer_at(hp + i);
      hp += sz + 1;
    }
  for (value *prev = &kwel_weak_list_head; *prev != 0;) {
    value a = *prev;
    word *infixes;
    word_count_t sz = ewosize(real_header((word *)a - 1, &infixes));
    for (word_count_t i = 1; i < sz; i++)
      if (block_field(a, i) != kwel_weak_none) invert_pointer_at((word *)&block_field(a, i));
    invert_pointer_at((word *)prev);
    prev = &block_field(a, 0);
  }

  // Pass 3: new addresses into every referring word, plain headers back.
  init_compact_allocate();
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    for (word *hp = (word *)ch; (char *)hp < ch + chunk_size(ch);) {
      word w = *hp;
      if (ecode(w) == 0 || etag(w) == TAG_INFIX) {
        word *infixes;
        word h = real_header(hp, &infixes);
        word_count_t sz = ewosize(h);
        tag_t t = etag(h);
        word newadr = (word)compact_allocate((sz + 1) * sizeof(value)) + sizeof(value);
        KWEL_ASSERT(slides_down((char *)newadr - sizeof(value), ch, (char *)hp));
        while (ecode(w) == 0) {
          word next = *(word *)w;
          *(word *)w = newadr;
          w = next;
        }
        *hp = make_header(sz, t, COLOUR_WHITE);
        for (word *q = infixes; q != nullptr;) {
          word_count_t n = (word_count_t)(q - hp);
          word link = *q;
          while (ecode(link) == 2) {
            word *r = (word *)(link & ~(word)3);
            link = *r;
            *r = newadr + n * sizeof(value);
          }
          // The links of an infix header's list end in the next infix
          // header's address (code 1) or, for the last, the closure's header.
          KWEL_ASSERT(ecode(link) == 1 || ecode(link) == 3);
          *q = make_header(n, TAG_INFIX, COLOUR_WHITE);
          q = ecode(link) == 1 ? (word *)(link & ~(word)3) : nullptr;
        }
        hp += sz + 1;
      } else {
        // Nothing points to the block: its header is still the encoded one.
        KWEL_ASSERT(ecode(w) == 3);
        word_count_t sz = ewosize(w);
        *hp = make_header(sz, etag(w), COLOUR_FREE);
        hp += sz + 1;
      }
    }

  // Pass 4: move.
  init_compact_allocate();
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    for (word *hp = (word *)ch; (char *)hp < ch + chunk_size(ch);) {
      header hd = *hp;
      word_count_t whole = header_size(hd) + 1;
      if (header_colour(hd) == COLOUR_WHITE) {
        char *to = compact_allocate(whole * sizeof(value));
        KWEL_ASSERT(slides_down(to, ch, (char *)hp));
        memmove(to, hp, whole * sizeof(value));
      }
      hp += whole;
    }

  // Release empty chunks beyond what the space overhead asks for.
  uintptr_t live = 0, free_words = 0;
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    if (chunk_alloc(ch) != 0) {
      live += chunk_alloc(ch) / sizeof(value);
      free_words += (chunk_size(ch) - chunk_alloc(ch)) / sizeof(value);
    }
  for (char *ch = kwel_heap_start; ch != nullptr;) {
    char *next = chunk_next(ch);
    if (chunk_alloc(ch) == 0) {
      if (free_words < kwel_percent_free * (live / 100 + 1))
        free_words += chunk_size(ch) / sizeof(value);
      else
        kwel_shrink_heap(ch);
    }
    ch = next;
  }

  // Rebuild the free list from the tails of the chunks.
  kwel_fl_reset();
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    if (chunk_alloc(ch) < chunk_size(ch))
      kwel_make_free_blocks((value *)(ch + chunk_alloc(ch)),
                            (chunk_size(ch) - chunk_alloc(ch)) / sizeof(value), 1);

  kwel_stat_compactions++;
  kwel_gc_message(VERB_GC_COMPACT, "done.\n", 0);
  if (kwel_gc_event_hook != nullptr) kwel_gc_event_hook(GC_EVENT_COMPACT);
}

void kwel_compact_heap(void)
{
  if (kwel_gc_trace_on)
    kwel_gc_trace_run(GC_TRACE_COMPACT, compact_heap);
  else
    compact_heap();
}

void kwel_compact_heap_maybe(void)
{
  if (kwel_percent_max > 999999 || kwel_stat_major_collections < 5 || kwel_stat_heap_chunks < 2)
    return;
  float fw = 3.0f * (float)kwel_fl_cur_size - 2.0f * (float)kwel_fl_size_at_phase_change;
  if (fw < 0) fw = (float)kwel_fl_cur_size;
  float heap_words = (float)(kwel_stat_heap_size / sizeof(value));
  float fp;
  if (fw >= heap_words) {
    fp = 1000000.0f;
  } else {
    fp = 100.0f * fw / (heap_words - fw);
    if (fp > 1000000.0f) fp = 1000000.0f;
  }
  kwel_gc_message(VERB_GC_COMPACT_DECIDE, "FL size at phase change = %lu\n",
                  kwel_fl_size_at_phase_change);
  kwel_gc_message(VERB_GC_COMPACT_DECIDE, "Estimated overhead = %lu%%\n", (uintptr_t)fp);
  if (fp >= (float)kwel_percent_max) {
    kwel_gc_message(VERB_GC_COMPACT_DECIDE, "Automatic compaction triggered.\n", 0);
    kwel_finish_major_cycle();
    float measured = 100.0f * (float)kwel_fl_cur_size / (heap_words - (float)kwel_fl_cur_size);
    kwel_gc_message(VERB_GC_COMPACT_DECIDE, "Measured overhead: %lu%%\n",
                    measured < 4294967295.0f && measured >= 0 ? (uintptr_t)measured : 0);
    kwel_compact_heap();
  }
}

} // extern "C"
