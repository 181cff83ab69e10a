// Custom blocks: where they are allocated, the registry of kinds, the
// "_final" kinds, and finalisation by the major sweep.
#include <gtest/gtest.h>

#include <string.h>

#include "custom.h"
#include "gc_support.h"
#include "memory.h"
#include "roots.h"

namespace {

// Shared by the whole test process and not reset by SetUp, so a test that checks it has to zero it
// first.
int finalised = 0;
void count_final(value v) { finalised++; }
void other_final(value v) {}

// The two kinds differ in behaviour only by the finalize slot, and that alone decides the heap: a
// 4-byte payload is young with plain_ops but major with final_ops.
struct custom_operations plain_ops = {"test_plain", nullptr, nullptr, nullptr, nullptr, nullptr};
struct custom_operations final_ops = {"test_final", count_final, nullptr,
                                      nullptr,      nullptr,     nullptr};

class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override { gc_test_init(GC_TEST_MINOR_DEFAULT); }
};

TEST_F(CustomTest, SizeAndHeapOfTheBlock)
{
  // wosize is one word plus the payload rounded up to 4-byte words: 5 bytes give 1 + 2 = 3. At
  // 1020 bytes the block is 1 + 255 = 256 words and still young; one byte more makes 257, which
  // goes to the major heap.
  struct Case {
    unsigned long payload;
    word_count_t wosize;
    bool young;
  } cases[] = {{0, 1, true}, {1, 2, true},      {4, 2, true},
               {5, 3, true}, {1020, 256, true}, {1021, 257, false}};
  for (const Case &c : cases) {
    value v = kwel_alloc_custom(&plain_ops, c.payload, 0, 1);
    EXPECT_EQ(block_tag(v), (tag_t)TAG_CUSTOM) << c.payload;
    EXPECT_EQ(block_size(v), c.wosize) << c.payload;
    EXPECT_EQ(is_young(v), c.young) << c.payload;
    EXPECT_EQ(custom_ops_of(v), &plain_ops);
  }
}

TEST_F(CustomTest, FinalisedKindsGoToTheMajorHeapAndCountTheirResources)
{
  kwel_extra_heap_resources = 0.0;
  // Adds 1/1000 to the counter, which accumulates across allocations and is therefore zeroed
  // first.
  value v = kwel_alloc_custom(&final_ops, 4, 1, 1000);
  EXPECT_FALSE(is_young(v));
  EXPECT_TRUE(is_in_heap(v));
  EXPECT_EQ(block_size(v), 2u);
  EXPECT_DOUBLE_EQ(kwel_extra_heap_resources, 0.001);
}

TEST_F(CustomTest, TheSweepRunsTheFinaliserOfDeadBlocksOnly)
{
  gc_test_full_major(); // blocks of earlier tests
  // Reset after the collection, since that sweep may itself run count_final.
  finalised = 0;
  value kept = kwel_alloc_custom(&final_ops, 4, 0, 1);
  // The root is the address of a local, so it must be removed before the test returns.
  kwel_register_global_root(&kept);
  for (int i = 0; i < 10; i++) kwel_alloc_custom(&final_ops, 4, 0, 1);
  gc_test_full_major();
  EXPECT_EQ(finalised, 10);
  EXPECT_EQ(custom_ops_of(kept), &final_ops);
  // Unrooted, the block dies in the next collection: 10 + 1 = 11.
  kwel_remove_global_root(&kept);
  gc_test_full_major();
  EXPECT_EQ(finalised, 11);
}

TEST_F(CustomTest, RegistryFindsTheKindRegisteredLast)
{
  // Static because the registry hands back these very addresses. The names are equal, so only the
  // pointer tells which was found.
  static struct custom_operations a = {"test_dup", nullptr, nullptr, nullptr, nullptr, nullptr};
  static struct custom_operations b = {"test_dup", nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(kwel_find_custom_operations("test_dup"), nullptr);
  kwel_register_custom_operations(&a);
  EXPECT_EQ(kwel_find_custom_operations("test_dup"), &a);
  kwel_register_custom_operations(&b);
  EXPECT_EQ(kwel_find_custom_operations("test_dup"), &b);
  // A prefix of a registered name must not match.
  EXPECT_EQ(kwel_find_custom_operations("test_du"), nullptr);
  EXPECT_EQ(kwel_find_custom_operations("_final"), nullptr)
      << "finalisation kinds are not registered";
}

TEST_F(CustomTest, FinalisationKindsAreMadeOncePerFunction)
{
  struct custom_operations *a = kwel_final_custom_operations(count_final);
  struct custom_operations *b = kwel_final_custom_operations(other_final);
  // Both kinds share one identifier, so reuse depends on the function pointer.
  EXPECT_EQ(kwel_final_custom_operations(count_final), a);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a->identifier, "_final");
  EXPECT_STREQ(b->identifier, "_final");
  EXPECT_EQ(a->finalize, count_final);
  EXPECT_EQ(a->serialize, nullptr);
  EXPECT_EQ(a->compare, nullptr);
}

} // namespace
