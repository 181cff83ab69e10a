// The free list on an arena of its own (this process never creates the
// collected heap): next-fit carving, fragments, merging at the size limits,
// chunk insertion and the merge point.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gc.h"

namespace {

class GcFreeList : public ::testing::Test {
 protected:
  value *arena = nullptr;
  void SetUp() override
  {
    kwel_fl_reset();
    kwel_gc_phase = PHASE_IDLE;
  }
  void TearDown() override
  {
    kwel_fl_reset();
    free(arena);
  }
  // A region of n words cut into free blocks of the given whole sizes.
  void make(std::initializer_list<word_count_t> wholes)
  {
    word_count_t n = 0;
    for (word_count_t w : wholes) n += w + 1; // one spacer word after each block
    arena = (value *)calloc(n + 1, sizeof(value));
    value *p = arena;
    kwel_fl_init_merge();
    for (word_count_t w : wholes) {
      *(header *)p = make_header(w - 1, 0, COLOUR_WHITE);
      kwel_fl_merge_block((char *)(p + 1));
      p += w;
      *(header *)p = make_header(0, 0, COLOUR_BLACK); // a live spacer
      p += 1;
    }
  }
  static char *nth(int i)
  {
    char *bp = fl_next(kwel_fl_head());
    while (i-- > 0 && bp != nullptr) bp = fl_next(bp);
    return bp;
  }
  static word_count_t size_of(char *bp) { return header_size(block_header(bp)); }
};

TEST_F(GcFreeList, ExactFitUnlinksTheBlock)
{
  make({11});
  char *b = nth(0);
  char *hp = kwel_fl_allocate(10);
  EXPECT_EQ(hp, b - 4);
  EXPECT_EQ(nth(0), nullptr);
  EXPECT_EQ(kwel_fl_cur_size, 0u);
}

TEST_F(GcFreeList, OneWordSmallerLeavesAFragment)
{
  make({11});
  char *b = nth(0);
  char *hp = kwel_fl_allocate(9);
  EXPECT_EQ(hp, b);                         // right-aligned: after the old header
  EXPECT_EQ(*(header *)(b - 4), (header)0); // the fragment
  EXPECT_EQ(nth(0), nullptr);
  EXPECT_EQ(kwel_fl_cur_size, 0u);
}

TEST_F(GcFreeList, SmallerRequestSplitsFromTheEnd)
{
  make({11});
  char *b = nth(0);
  char *hp = kwel_fl_allocate(8);
  EXPECT_EQ(nth(0), b);
  EXPECT_EQ(size_of(b), 1u);
  EXPECT_EQ(block_colour(b), (unsigned)COLOUR_FREE);
  EXPECT_EQ(hp, b + 4);
  EXPECT_EQ(kwel_fl_cur_size, 2u);
}

TEST_F(GcFreeList, NextFitResumesAndWrapsOnce)
{
  make({5, 9, 5, 9});
  char *b0 = nth(0), *b1 = nth(1), *b2 = nth(2), *b3 = nth(3);
  // Block 0 (size 4) is one word too big for 3: unlinked, a fragment left.
  EXPECT_EQ(kwel_fl_allocate(3), b0);
  EXPECT_EQ(nth(0), b1);
  // Block 1 (size 8) is split from its end.
  EXPECT_EQ(kwel_fl_allocate(6), b1 + 4);
  EXPECT_EQ(size_of(b1), 1u);
  // Too big for blocks 1 and 2: block 3; the search now starts after block 2.
  EXPECT_EQ(kwel_fl_allocate(6), b3 + 4);
  EXPECT_EQ(kwel_fl_allocate(1), b3 - 4); // exact fit, found first from there
  // Nothing after block 2 any more: the search wraps and finds block 2.
  EXPECT_EQ(kwel_fl_allocate(3), b2 - 4 + 4);
  // No fit anywhere: null after a full wrap-around.
  EXPECT_EQ(kwel_fl_allocate(100), nullptr);
  EXPECT_EQ(kwel_fl_cur_size, 2u);
}

TEST_F(GcFreeList, AddBlockAfterFailureAppendsOrInserts)
{
  make({5, 5});
  EXPECT_EQ(kwel_fl_allocate(50), nullptr);
  value *chunk = (value *)calloc(20, sizeof(value));
  *(header *)chunk = make_header(19, 0, COLOUR_FREE);
  char *bp = (char *)(chunk + 1);
  uintptr_t before = kwel_fl_cur_size;
  kwel_fl_add_block(bp);
  EXPECT_EQ(kwel_fl_cur_size, before + 20);
  // Sorted by address wherever the allocator placed it.
  char *prev = nullptr;
  int n = 0;
  for (char *b = fl_next(kwel_fl_head()); b != nullptr; b = fl_next(b), n++) {
    if (prev != nullptr) {
      EXPECT_LT(prev, b);
    }
    prev = b;
  }
  EXPECT_EQ(n, 3);
  EXPECT_NE(kwel_fl_allocate(15), nullptr);
  kwel_fl_reset();
  free(chunk);
}

TEST_F(GcFreeList, AddBlockBelowSweepPointerBecomesTheMergePoint)
{
  // One buffer: free block b0, a live spacer, room for a chunk's block,
  // another spacer, and free block b2 at the end.
  arena = (value *)calloc(64, sizeof(value));
  value *p = arena;
  *(header *)p = make_header(4, 0, COLOUR_WHITE);
  *(header *)(p + 5) = make_header(0, 0, COLOUR_BLACK);
  *(header *)(p + 30) = make_header(0, 0, COLOUR_BLACK);
  *(header *)(p + 31) = make_header(4, 0, COLOUR_WHITE);
  kwel_fl_init_merge();
  kwel_fl_merge_block((char *)(p + 1));
  kwel_fl_merge_block((char *)(p + 32));
  char *b0 = (char *)(p + 1);
  EXPECT_EQ(kwel_fl_allocate(50), nullptr);
  // Inserted between b0 (the merge point) and b2, below the sweep pointer.
  *(header *)(p + 10) = make_header(10, 0, COLOUR_FREE);
  char *bp = (char *)(p + 11);
  kwel_fl_merge = b0;
  kwel_gc_sweep_hp = bp + 100;
  kwel_fl_add_block(bp);
  EXPECT_EQ(kwel_fl_merge, bp);
  EXPECT_EQ(nth(1), bp);
  // Above the sweep pointer the merge point stays.
  kwel_fl_merge = b0;
  EXPECT_EQ(kwel_fl_allocate(50), nullptr);
  *(header *)(p + 22) = make_header(6, 0, COLOUR_FREE);
  kwel_gc_sweep_hp = (char *)(p + 5);
  kwel_fl_add_block((char *)(p + 23));
  EXPECT_EQ(kwel_fl_merge, b0);
  EXPECT_EQ(nth(2), (char *)(p + 23));
}

// Sweeping: dead blocks handed to kwel_fl_merge_block in address order.
TEST_F(GcFreeList, AdjacentDeadBlocksMergeIntoOne)
{
  arena = (value *)calloc(32, sizeof(value));
  value *p = arena;
  *(header *)p = make_header(3, 0, COLOUR_WHITE);
  *(header *)(p + 4) = make_header(5, 0, COLOUR_WHITE);
  *(header *)(p + 10) = make_header(2, 0, COLOUR_WHITE);
  kwel_fl_init_merge();
  char *next = kwel_fl_merge_block((char *)(p + 1));
  EXPECT_EQ(next, (char *)(p + 4));
  next = kwel_fl_merge_block((char *)(p + 5));
  EXPECT_EQ(next, (char *)(p + 10));
  next = kwel_fl_merge_block((char *)(p + 11));
  EXPECT_EQ(next, (char *)(p + 13));
  ASSERT_EQ(nth(0), (char *)(p + 1));
  EXPECT_EQ(nth(1), nullptr);
  EXPECT_EQ(size_of(nth(0)), 3u + 5 + 2 + 2);
  EXPECT_EQ(kwel_fl_cur_size, 13u);
}

TEST_F(GcFreeList, FragmentIsAbsorbedByTheNextDeadBlock)
{
  arena = (value *)calloc(16, sizeof(value));
  value *p = arena;
  *(header *)p = make_header(0, 0, COLOUR_WHITE);
  *(header *)(p + 1) = make_header(5, 0, COLOUR_WHITE);
  kwel_fl_init_merge();
  kwel_fl_merge_block((char *)(p + 1));
  EXPECT_EQ(nth(0), nullptr);
  EXPECT_EQ(kwel_fl_cur_size, 0u);
  kwel_fl_merge_block((char *)(p + 2));
  ASSERT_EQ(nth(0), (char *)(p + 1));
  EXPECT_EQ(size_of(nth(0)), 6u);
  EXPECT_EQ(kwel_fl_cur_size, 7u);
}

TEST_F(GcFreeList, MergingStopsAtTheSizeLimit)
{
  // Two neighbours whose sum would exceed the largest block stay apart.
  word_count_t big = 4194303, small = 10;
  arena = (value *)calloc(big + 1 + small + 1 + 1, sizeof(value));
  value *p = arena;
  *(header *)p = make_header(big, 0, COLOUR_WHITE);
  *(header *)(p + big + 1) = make_header(small, 0, COLOUR_WHITE);
  kwel_fl_init_merge();
  kwel_fl_merge_block((char *)(p + 1));
  kwel_fl_merge_block((char *)(p + big + 2));
  ASSERT_NE(nth(1), nullptr);
  EXPECT_EQ(size_of(nth(0)), big);
  EXPECT_EQ(size_of(nth(1)), small);
  EXPECT_EQ(kwel_fl_cur_size, big + 1 + small + 1);
  // At the backward bound minus one they merge: 4194301 + 0 + 1.
  kwel_fl_reset();
  *(header *)p = make_header(4194300, 0, COLOUR_WHITE);
  *(header *)(p + 4194301) = make_header(1, 0, COLOUR_WHITE);
  kwel_fl_init_merge();
  kwel_fl_merge_block((char *)(p + 1));
  kwel_fl_merge_block((char *)(p + 4194302));
  EXPECT_EQ(nth(1), nullptr);
  EXPECT_EQ(size_of(nth(0)), 4194302u);
}

TEST_F(GcFreeList, MakeFreeBlocksCutsAtTheLargestBlock)
{
  word_count_t words = 4194304 + 100;
  arena = (value *)calloc(words, sizeof(value));
  kwel_fl_init_merge();
  kwel_make_free_blocks(arena, words, 1);
  ASSERT_NE(nth(1), nullptr);
  EXPECT_EQ(size_of(nth(0)), 4194303u);
  EXPECT_EQ(size_of(nth(1)), 99u);
  EXPECT_EQ(nth(2), nullptr);
  EXPECT_EQ(kwel_fl_cur_size, words);
}

// The sweeper's run of dead blocks (kwel_fl_sweep_dead) against the
// block-by-block merge it stands for: the same layouts are swept both ways
// in the same arena, and the arena, the free list, its size and the merge
// point must come out the same. Letters: D dead (white), F free, L live
// (black), Z a fragment (one white header), C a dead custom block (the run
// stops in front of it, as its finaliser runs first); numbers are whole
// sizes in words.
class GcSweepRun : public ::testing::Test {
 protected:
  struct blk {
    char kind;
    word_count_t whole;
  };
  value *arena = nullptr;
  word_count_t words = 0;
  void SetUp() override { kwel_fl_reset(); }
  void TearDown() override
  {
    kwel_fl_reset();
    free(arena);
  }
  // Lays the blocks out from the arena's start, the free ones linked.
  void lay(const std::vector<blk> &layout)
  {
    kwel_fl_reset();
    memset(arena, 0, words * sizeof(value));
    value *p = arena;
    for (const blk &b : layout) {
      tag_t tag = b.kind == 'C' ? TAG_CUSTOM : 0;
      unsigned colour = b.kind == 'L' ? COLOUR_BLACK : COLOUR_WHITE;
      *(header *)p = make_header(b.whole - 1, tag, colour);
      if (b.kind == 'F') kwel_fl_merge_block((char *)(p + 1));
      p += b.whole;
    }
    kwel_fl_init_merge();
  }
  struct result {
    std::vector<value> memory;
    std::vector<char *> list;
    uintptr_t size;
    char *merge;
    char *end;
  };
  result snapshot(char *end)
  {
    result r;
    r.memory.assign(arena, arena + words);
    for (char *bp = fl_next(kwel_fl_head()); bp != nullptr; bp = fl_next(bp)) r.list.push_back(bp);
    r.size = kwel_fl_cur_size;
    r.merge = kwel_fl_merge;
    r.end = end;
    return r;
  }
  // Sweeps from the arena's start up to stop; dead blocks one at a time
  // (by_block) or in runs. Returns where the sweep ended.
  char *sweep(char *stop, bool by_block)
  {
    char *hp = (char *)arena;
    while (hp < stop) {
      header hd = *(header *)hp;
      unsigned colour = header_colour(hd);
      if (colour == COLOUR_BLACK || colour == COLOUR_GRAY) {
        *(header *)hp = header_with_colour(hd, COLOUR_WHITE);
        hp += header_whole_size(hd) * sizeof(value);
      } else if (colour == COLOUR_FREE) {
        kwel_fl_merge = (char *)value_of_hp(hp);
        hp += header_whole_size(hd) * sizeof(value);
      } else if (by_block) {
        hp = kwel_fl_merge_block((char *)value_of_hp(hp));
      } else {
        uintptr_t skipped = 0;
        char *next = hp + header_whole_size(hd) * sizeof(value);
        char *after = kwel_fl_sweep_dead(hp, stop, &skipped);
        // A run ends at stop, at a block that is not plainly dead, or
        // right after a merge that absorbed a free block.
        EXPECT_TRUE(after >= stop || skipped != 0 || after == next ||
                    header_colour(*(header *)after) != COLOUR_WHITE ||
                    header_tag(*(header *)after) == TAG_CUSTOM);
        hp = after;
      }
    }
    return hp;
  }
  void check(const std::vector<blk> &layout, word_count_t stop_words)
  {
    words = 0;
    for (const blk &b : layout) words += b.whole;
    free(arena);
    arena = (value *)calloc(words + 1, sizeof(value));
    char *stop = (char *)(arena + (stop_words < words ? stop_words : words));
    lay(layout);
    result want = snapshot(sweep(stop, true));
    lay(layout);
    result got = snapshot(sweep(stop, false));
    EXPECT_TRUE(got.memory == want.memory);
    EXPECT_EQ(got.list, want.list);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.merge, want.merge);
    EXPECT_EQ(got.end, want.end);
  }
};

TEST_F(GcSweepRun, RunsOfDeadBlocksEndAsTheBlockByBlockMerge)
{
  const word_count_t all = ~(word_count_t)0;
  struct {
    const char *name;
    std::vector<blk> layout;
    word_count_t stop;
  } cases[] = {
      {"dead run", {{'D', 3}, {'D', 3}, {'D', 5}, {'L', 3}}, all},
      {"dead after live", {{'L', 3}, {'D', 3}, {'D', 2}, {'L', 4}, {'D', 3}}, all},
      {"free then dead", {{'F', 4}, {'D', 3}, {'D', 3}, {'L', 2}}, all},
      {"dead then free (forward merge)", {{'D', 3}, {'D', 3}, {'F', 6}, {'D', 2}, {'L', 2}}, all},
      {"free after a gap", {{'L', 2}, {'D', 3}, {'L', 2}, {'F', 5}, {'D', 3}}, all},
      {"fragment then dead", {{'L', 2}, {'Z', 1}, {'D', 3}, {'D', 3}, {'L', 2}}, all},
      {"dead, fragment, dead", {{'D', 3}, {'Z', 1}, {'D', 3}, {'Z', 1}, {'L', 2}}, all},
      {"custom in a run", {{'D', 3}, {'C', 3}, {'D', 3}, {'L', 2}}, all},
      {"stop inside a run", {{'D', 3}, {'D', 3}, {'D', 3}, {'D', 3}, {'L', 2}}, 7},
      {"stop at a block start", {{'D', 3}, {'D', 3}, {'D', 3}, {'L', 2}}, 6},
      {"everything dead", {{'D', 2}, {'D', 7}, {'D', 1}, {'D', 4}}, all},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    check(c.layout, c.stop);
  }
}

TEST_F(GcSweepRun, RunsStopGrowingAtTheSizeLimit)
{
  // The merge point grows over the first 8-word block to exactly the
  // largest size a backward merge makes; the second stays apart.
  word_count_t big = MAX_BLOCK_WORDS - 8;
  check({{'D', big}, {'D', 8}, {'D', 8}, {'L', 2}}, ~(word_count_t)0);
}

} // namespace
