// The root set: the skip list of global roots, local-roots frames, the
// scanning order and the embedder's hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gc.h"
#include "gc_support.h"

namespace {

// Exercises the collector's root set from two sides: the list that holds registered addresses, and
// what a scan or a collection does with the words found there. Direct scans pass a recording
// action to kwel_do_roots, and the tests read the order from a shared vector that has to be
// cleared before each scan. Slots registered here are locals of the tests, so each test removes
// its own before returning; one test also asserts that the list starts out empty. The fixture sets
// the default minor heap size again afterwards because one test shrinks it.
class GcRoots : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    gc_test_set_check(1);
  }
  void TearDown() override
  {
    gc_test_set_check(0);
    gc_test_init(GC_TEST_MINOR_DEFAULT);
  }
};

std::vector<value *> visited;
// Keeps the slot's address rather than its value: many slots hold the same VALUE_UNIT, so only
// addresses tell them apart.
void record(value v, value *p) { visited.push_back(p); }

TEST_F(GcRoots, RegisteringTwiceAndRemovingOnceLeavesNoNode)
{
  value r = VALUE_UNIT;
  uintptr_t n = kwel_global_roots_count(nullptr);
  kwel_register_global_root(&r);
  kwel_register_global_root(&r);
  EXPECT_EQ(kwel_global_roots_count(nullptr), n + 1);
  kwel_remove_global_root(&r);
  EXPECT_EQ(kwel_global_roots_count(nullptr), n);
  value never = VALUE_UNIT;
  kwel_remove_global_root(&never);
  EXPECT_EQ(kwel_global_roots_count(nullptr), n);
}

// The exported sentinel's structure: every level is sorted by address and a
// sublist of the level below, levels above kwel_global_roots.level are
// empty and the top one is not. Returns the number of level-0 nodes.
size_t check_skip_list()
{
  struct global_root_list &l = kwel_global_roots;
  for (int lv = 0; lv <= KWEL_GLOBAL_ROOTS_MAX_LEVEL; lv++) {
    if (lv > l.level) {
      EXPECT_EQ(l.forward[lv], nullptr) << lv;
    }
    value *last = nullptr;
    // This cursor only moves forward, which is enough because both levels are sorted. A node
    // missing from the level below runs it to null, and the comparison fails.
    struct global_root *below = lv > 0 ? l.forward[lv - 1] : nullptr;
    for (struct global_root *g = l.forward[lv]; g != nullptr; g = g->forward[lv]) {
      EXPECT_LT(last, g->root) << lv;
      last = g->root;
      if (lv > 0) {
        while (below != nullptr && below != g) below = below->forward[lv - 1];
        EXPECT_EQ(below, g) << "level " << lv << " skips a node of level " << lv - 1;
      }
    }
  }
  // Level 0 is exempt because an empty list has level 0 and no first node.
  if (l.level > 0) {
    EXPECT_NE(l.forward[l.level], nullptr);
  }
  size_t n = 0;
  for (struct global_root *g = l.forward[0]; g != nullptr; g = g->forward[0]) n++;
  return n;
}

TEST_F(GcRoots, ThousandsRegisteredThenRemovedInAnotherOrder)
{
  const int n = 5000;
  std::vector<value> slots(n, VALUE_UNIT);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  uintptr_t base = kwel_global_roots_count(nullptr);
  ASSERT_EQ(base, 0u) << "no other global roots in this process";
  for (int i : order) kwel_register_global_root(&slots[i]);
  int level = 0;
  EXPECT_EQ(kwel_global_roots_count(&level), (uintptr_t)n);
  EXPECT_GT(level, 2);
  EXPECT_EQ(check_skip_list(), (size_t)n);
  EXPECT_EQ(kwel_global_roots.level, level);
  // Scanned in increasing address order.
  visited.clear();
  kwel_do_roots(record);
  std::vector<value *> globals;
  // The scan also reports roots outside the list, such as kwel_global_data, so only addresses
  // inside slots are kept.
  for (value *p : visited)
    if (p >= &slots[0] && p < &slots[0] + n) globals.push_back(p);
  ASSERT_EQ(globals.size(), (size_t)n);
  EXPECT_TRUE(std::is_sorted(globals.begin(), globals.end()));
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    kwel_remove_global_root(&slots[i]);
    // The second removal finds the address already gone and must change nothing.
    kwel_remove_global_root(&slots[i]);
  }
  EXPECT_EQ(kwel_global_roots_count(&level), 0u);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(check_skip_list(), 0u);
  EXPECT_EQ(kwel_global_roots.level, 0);
}

TEST_F(GcRoots, GlobalRootFollowsItsBlockThroughCollections)
{
  value r = 0;
  kwel_register_global_root(&r);
  // The list holds the address of r, so a block stored after registration is still found, and r is
  // updated when the block moves.
  r = kwel_alloc(3, 0);
  block_field(r, 1) = value_of_int(11);
  kwel_minor_collection();
  EXPECT_FALSE(is_young(r));
  gc_test_full_major();
  EXPECT_EQ(block_field(r, 1), value_of_int(11));
  EXPECT_NE(block_colour(r), (unsigned)COLOUR_FREE);
  kwel_remove_global_root(&r);
}

// A primitive that allocates twice, keeping the first block in a local.
value allocate_twice(value arg)
{
  // All three are set before the push because a collection may scan them before they are assigned.
  value first = 0, second = 0;
  ROOTS_PUSH(arg, first, second);
  first = kwel_alloc_small(2, 0);
  block_field(first, 0) = arg;
  block_field(first, 1) = value_of_int(1);
  // Fill the minor heap so the next allocation collects.
  gc_test_fill_minor_heap();
  // Read after the filling, so the one extra collection counted below belongs to the next
  // allocation.
  uintptr_t minors = kwel_stat_minor_collections;
  second = kwel_alloc_small(2, 0);
  EXPECT_EQ(kwel_stat_minor_collections, minors + 1);
  EXPECT_FALSE(is_young(first));
  block_field(second, 0) = first;
  block_field(second, 1) = arg;
  ROOTS_RETURN(second);
}

TEST_F(GcRoots, LocalRootsSeeTheNewAddressAfterACollection)
{
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  local_roots_frame *chain = kwel_local_roots;
  value arg = 0;
  ROOTS_PUSH(arg);
  arg = kwel_copy_string("argument");
  value res = allocate_twice(arg);
  EXPECT_EQ(kwel_local_roots, &kwel_roots_frame_);
  value first = block_field(res, 0);
  EXPECT_FALSE(is_young(first));
  EXPECT_EQ(block_field(first, 1), value_of_int(1));
  EXPECT_STREQ(string_bytes(block_field(first, 0)), "argument");
  // The callee's arg and this one are separate root slots; equality shows that both were updated
  // to the same copy.
  EXPECT_EQ(block_field(res, 1), arg);
  ROOTS_POP();
  EXPECT_EQ(kwel_local_roots, chain);
}

TEST_F(GcRoots, ScanOrderGlobalDataStackFramesGlobalsHook)
{
  static int hook_calls;
  value stack[3] = {VALUE_UNIT, VALUE_UNIT, VALUE_UNIT};
  value *saved_sp = kwel_extern_sp, *saved_high = kwel_stack_high;
  // The scanned stack becomes these three words, with the high end exclusive. The saved bounds
  // must come back before the array goes out of scope.
  kwel_extern_sp = stack;
  kwel_stack_high = stack + 3;
  value a = VALUE_UNIT, b = VALUE_UNIT, g = VALUE_UNIT;
  kwel_register_global_root(&g);
  hook_calls = 0;
  kwel_scan_roots_hook = [](scanning_action f) {
    hook_calls++;
    static value extra = VALUE_UNIT;
    f(extra, &extra);
  };
  visited.clear();
  {
    ROOTS_PUSH(a, b);
    kwel_do_roots(record);
    ROOTS_POP();
  }
  // One global data word, three stack words, two frame locals, one global root and one hook slot:
  // 8 visits.
  ASSERT_EQ(visited.size(), 1u + 3 + 2 + 1 + 1);
  EXPECT_EQ(visited[0], &kwel_global_data);
  EXPECT_EQ(visited[1], &stack[0]);
  EXPECT_EQ(visited[3], &stack[2]);
  EXPECT_EQ(visited[4], &a);
  EXPECT_EQ(visited[5], &b);
  EXPECT_EQ(visited[6], &g);
  EXPECT_EQ(hook_calls, 1);
  // Once per minor collection, and once when a major cycle starts (the
  // heap check, which scans the roots too, is held back here and runs once
  // at the end).
  gc_test_set_check(0);
  int held = gc_test_hold_checks(1);
  kwel_alloc_small(1, 0);
  hook_calls = 0;
  kwel_empty_minor_heap();
  EXPECT_EQ(hook_calls, 1);
  // Completes any cycle already under way, so the next call has to start a new one and its single
  // root scan can be counted.
  kwel_finish_major_cycle();
  hook_calls = 0;
  kwel_finish_major_cycle();
  EXPECT_EQ(hook_calls, 1);
  gc_test_hold_checks(held);
  EXPECT_EQ(gc_test_check_heap(), 0);
  kwel_scan_roots_hook = nullptr;
  kwel_remove_global_root(&g);
  kwel_extern_sp = saved_sp;
  kwel_stack_high = saved_high;
}

} // namespace
