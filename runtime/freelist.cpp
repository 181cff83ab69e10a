// freelist.cpp: the free list of the major heap. One list of free blocks
// sorted by address, linked through field 0; next-fit allocation carving
// from the end of a block; merging of swept blocks with their free
// neighbours and with one-word fragments.
#include "gc.h"

extern "C" {

// Filler, pseudo-header of size 0, the list head link, filler: never
// adjacent to a heap block, so no merge can involve it.
static value sentinel[4] = {0, (value)make_header(0, 0, COLOUR_FREE), 0, 0};
#define FL_HEAD ((char *)&sentinel[2])

static char *fl_prev = FL_HEAD; // searches start after this block
static char *fl_last = FL_HEAD; // last block; valid after a failed search
char *kwel_fl_merge = FL_HEAD;
static char *last_fragment = nullptr; // just past the latest fragment met
uintptr_t kwel_fl_cur_size = 0;

#define bp_hd(bp) (*(header *)((bp) - sizeof(header)))
#define bp_size(bp) header_size(bp_hd(bp))

char *kwel_fl_head(void) { return FL_HEAD; }

// Carves wosize words (plus header) from the end of free block cur, whose
// predecessor is prev; returns the header address of the carved block.
static char *allocate_block(word_count_t wh, char *prev, char *cur)
{
  word_count_t s = bp_size(cur);
  if (s < wh + 1) {
    fl_set_next(prev, fl_next(cur));
    if (kwel_fl_merge == cur) kwel_fl_merge = prev;
    kwel_fl_cur_size -= s + 1;
    bp_hd(cur) = 0;
  } else {
    kwel_fl_cur_size -= wh;
    bp_hd(cur) = make_header(s - wh, 0, COLOUR_FREE);
  }
  fl_prev = prev;
  return cur + s * sizeof(value) - wh * sizeof(value);
}

char *kwel_fl_allocate(word_count_t wosize)
{
  word_count_t wh = wosize + 1;
  char *start = fl_prev;
  char *prev = start;
  char *cur = fl_next(prev);
  while (cur != nullptr) {
    // The list is sorted by increasing address.
    KWEL_ASSERT(prev == FL_HEAD || prev < cur);
    if (bp_size(cur) >= wosize) return allocate_block(wh, prev, cur);
    prev = cur;
    cur = fl_next(prev);
  }
  fl_last = prev;
  prev = FL_HEAD;
  cur = fl_next(prev);
  while (prev != start) {
    if (bp_size(cur) >= wosize) return allocate_block(wh, prev, cur);
    prev = cur;
    cur = fl_next(prev);
  }
  return nullptr;
}

char *kwel_fl_first_candidate(void) { return fl_next(fl_prev); }

void kwel_fl_carved(char *bp, word_count_t size, word_count_t carved)
{
  KWEL_ASSERT(bp == fl_next(fl_prev) && size >= 1);
  bp_hd(bp) = make_header(size, 0, COLOUR_FREE);
  kwel_fl_cur_size -= carved;
}

char *kwel_fl_merge_block(char *bp)
{
  header hd = bp_hd(bp);
  kwel_fl_cur_size += header_size(hd) + 1;
  char *prev = kwel_fl_merge;
  char *cur = fl_next(prev);

  // A fragment just before the block becomes its header.
  if (last_fragment == bp - sizeof(header) && header_size(hd) + 1 <= MAX_BLOCK_WORDS) {
    bp_hd(last_fragment) = make_header(header_size(hd) + 1, 0, COLOUR_WHITE);
    bp = last_fragment;
    kwel_fl_cur_size += 1;
  }
  // Forward merge with the next free block.
  if (cur != nullptr && cur - sizeof(header) == bp + bp_size(bp) * sizeof(value) &&
      bp_size(bp) + bp_size(cur) + 1 <= MAX_BLOCK_WORDS) {
    fl_set_next(prev, fl_next(cur));
    if (fl_prev == cur) fl_prev = prev;
    bp_hd(bp) = make_header(bp_size(bp) + bp_size(cur) + 1, 0, COLOUR_FREE);
    cur = fl_next(prev);
  }
  char *adr = bp + bp_size(bp) * sizeof(value);
  // Backward merge with the merge point, or link, or remember a fragment.
  if (bp - sizeof(header) == prev + bp_size(prev) * sizeof(value) &&
      bp_size(prev) + bp_size(bp) + 1 <= MAX_BLOCK_WORDS - 1) {
    bp_hd(prev) = make_header(bp_size(prev) + bp_size(bp) + 1, 0, COLOUR_FREE);
  } else if (bp_size(bp) != 0) {
    // Linked between its neighbours by address.
    KWEL_ASSERT((prev == FL_HEAD || prev < bp) && (cur == nullptr || bp < cur));
    bp_hd(bp) = make_header(bp_size(bp), 0, COLOUR_FREE);
    fl_set_next(bp, cur);
    fl_set_next(prev, bp);
    kwel_fl_merge = bp;
  } else {
    last_fragment = bp;
    kwel_fl_cur_size -= 1;
  }
  return adr;
}

char *kwel_fl_sweep_dead(char *hp, char *stop, uintptr_t *skipped)
{
  char *prev = kwel_fl_merge;
  do {
    header hd = *(header *)hp;
    word_count_t whole = header_whole_size(hd);
    char *next = hp + whole * sizeof(value);
    char *cur = fl_next(prev);
    // The common case of kwel_fl_merge_block: no fragment before the
    // block and no free block right after it, and the merge point ends
    // where the block starts: the merge point grows over it.
    if (hp == prev + bp_size(prev) * sizeof(value) && last_fragment != hp &&
        (cur == nullptr || cur - sizeof(header) != next) &&
        bp_size(prev) + whole <= MAX_BLOCK_WORDS - 1) {
      bp_hd(prev) += (header)whole << 10;
      kwel_fl_cur_size += whole;
      hp = next;
    } else {
      hp = kwel_fl_merge_block(hp + sizeof(header));
      prev = kwel_fl_merge;
      if (hp != next) {
        *skipped += (uintptr_t)(hp - next) / sizeof(value);
        return hp;
      }
    }
    if (hp >= stop) return hp;
    hd = *(header *)hp;
    if (header_colour(hd) != COLOUR_WHITE || (header_tag(hd) == TAG_CUSTOM && header_size(hd) > 0))
      return hp;
  } while (1);
}

void kwel_fl_add_block(char *bp)
{
  kwel_fl_cur_size += bp_size(bp) + 1;
  char *prev;
  if (bp > fl_last) {
    prev = fl_last;
    fl_set_next(prev, bp);
    fl_set_next(bp, nullptr);
  } else {
    prev = FL_HEAD;
    char *cur = fl_next(prev);
    while (cur != nullptr && cur < bp) {
      prev = cur;
      cur = fl_next(cur);
    }
    fl_set_next(prev, bp);
    fl_set_next(bp, cur);
  }
  KWEL_ASSERT((prev == FL_HEAD || prev < bp) && (fl_next(bp) == nullptr || bp < fl_next(bp)));
  // The merge point stays the last free block before the sweep pointer
  // (in both cases: an appended chunk may also lie below it).
  if (prev == kwel_fl_merge && bp <= kwel_gc_sweep_hp) kwel_fl_merge = bp;
}

void kwel_fl_init_merge(void)
{
  last_fragment = nullptr;
  kwel_fl_merge = FL_HEAD;
}

void kwel_fl_reset(void)
{
  fl_set_next(FL_HEAD, nullptr);
  fl_prev = FL_HEAD;
  fl_last = FL_HEAD;
  kwel_fl_cur_size = 0;
  kwel_fl_init_merge();
}

void kwel_make_free_blocks(value *p, word_count_t size, int do_merge)
{
  while (size > 0) {
    word_count_t sz = size > FL_MAX_WHOLE_WORDS ? FL_MAX_WHOLE_WORDS : size;
    *(header *)p = make_header(sz - 1, 0, COLOUR_WHITE);
    if (do_merge) kwel_fl_merge_block((char *)(p + 1));
    size -= sz;
    p += sz;
  }
}

} // extern "C"
