// The interpreter stack: initial state, growth with relocation of trap
// frames, the limit and the stack-overflow exception.
#include <gtest/gtest.h>

#include <string>

#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "misc.h"
#include "value.h"

namespace {

value run(const std::string &code)
{
  std::string err;
  value v = interp_run_text(code, &err);
  EXPECT_EQ(err, "");
  return v;
}

uintptr_t stack_words() { return (uintptr_t)(kwel_stack_high - kwel_stack_low); }

// A fresh stack of 4096 words, replacing the old one.
void fresh_stack()
{
  kwel_stat_free(kwel_stack_low);
  kwel_init_stack(1048576);
}

// Each test starts from a fresh stack of 4096 words.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    ASSERT_EQ(kwel_callback_depth, 0);
    fresh_stack();
  }
  void TearDown() override { kwel_change_max_stack_size(1048576); }
};

TEST_F(StackTest, InitialState)
{
  uintptr_t saved = kwel_verb_gc;
  kwel_verb_gc = VERB_GC_TABLES;
  testing::internal::CaptureStderr();
  fresh_stack();
  std::string out = testing::internal::GetCapturedStderr();
  kwel_verb_gc = saved;
  EXPECT_EQ(out, "Initial stack limit: 4096k bytes\n");
  EXPECT_EQ(stack_words(), 4096u);
  EXPECT_EQ(kwel_trapsp, kwel_stack_high);
  EXPECT_EQ(kwel_extern_sp, kwel_stack_high);
  EXPECT_EQ(kwel_stack_threshold, kwel_stack_low + 256);
  EXPECT_EQ(kwel_trap_barrier, kwel_stack_high + 1);
}

// depth(n): a handler per level around a recursive call; the bottom raises
// and every handler counts and re-raises. Growth must relocate the links.
const char *NESTED = R"(
        .global 10 = (0)
        PUSH_HANDLER top
        LOAD_INT N
        PUSH
        MAKE_CLOSURE 0 depth
        CALL_1
        POP_HANDLER
        LOAD_INT -1
        HALT
top:    LOAD_GLOBAL_FIELD 10, 0
        HALT
depth:  LOAD_STACK_0
        JUMP_IF_NE 0 deeper
        LOAD_GLOBAL 6
        NEW_BLOCK_1 0
        THROW
deeper: PUSH_HANDLER h
        LOAD_STACK_4
        INT_ADD_CONST -1
        PUSH
        LOAD_SIBLING_0
        CALL_1
        POP_HANDLER
        RETURN 1
h:      PUSH
        LOAD_GLOBAL 10
        REF_ADD_CONST 1
        LOAD_STACK_0
        THROW
)";

std::string nested(int n)
{
  std::string s = NESTED;
  // Built by appending: "literal" + std::string trips a false -Wrestrict of GCC 12.
  s.replace(s.find("LOAD_INT N"), 10, std::string("LOAD_INT ").append(std::to_string(n)));
  return s;
}

TEST_F(StackTest, GrowthKeepsTrapFramesWorking)
{
  EXPECT_EQ(run(nested(20000)), value_of_int(20000));
  EXPECT_GT(stack_words(), 4096u * 16);
  EXPECT_EQ(kwel_trapsp, kwel_stack_high);
}

// A call that leaves sp one word below the threshold doubles the stack
// once; one word fewer pushed leaves it alone.
TEST_F(StackTest, GrowthStartsJustBelowThreshold)
{
  for (int below : {0, 1}) {
    fresh_stack();
    std::string pushes;
    // 3 words of return frame plus the argument follow the pushes.
    for (int i = 0; i < 4096 - 256 - 4 + below; i++) pushes += "PUSH\n";
    value v = run("LOAD_INT 1\n" + pushes +
                  "PUSH\nMAKE_CLOSURE 0 f\nCALL_1\nHALT\nf: LOAD_INT 9\nRETURN 1\n");
    EXPECT_EQ(v, value_of_int(9));
    EXPECT_EQ(stack_words(), below ? 8192u : 4096u) << below;
  }
}

std::string overflow_program()
{
  return "PUSH_HANDLER h\nLOAD_INT 0\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nHALT\n"
         "h: LOAD_FIELD_0\nPUSH\nLOAD_GLOBAL 8\nCMP_EQ\nHALT\n"
         "f: LOAD_STACK_0\nINT_ADD_CONST 1\nPUSH\nLOAD_SIBLING_0\nCALL_1\nRETURN 1\n";
}

TEST_F(StackTest, LimitAtInitialSizeOverflowsAtOnce)
{
  kwel_max_stack_size = 4096;
  EXPECT_EQ(run(overflow_program()), VALUE_TRUE);
  EXPECT_EQ(stack_words(), 4096u);
  EXPECT_EQ(kwel_trapsp, kwel_stack_high);
  EXPECT_EQ(kwel_extern_sp, kwel_stack_high);
}

TEST_F(StackTest, LimitCheckedBeforeDoubling)
{
  kwel_max_stack_size = 5000;
  EXPECT_EQ(run(overflow_program()), VALUE_TRUE);
  EXPECT_EQ(stack_words(), 8192u);
}

TEST_F(StackTest, ChangeLimitHasAFloor)
{
  uintptr_t saved = kwel_verb_gc;
  kwel_verb_gc = VERB_GC_TABLES;
  testing::internal::CaptureStderr();
  kwel_change_max_stack_size(0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kwel_max_stack_size, 256u); // nothing in use
  EXPECT_EQ(out, "Changing stack limit to 1k bytes\n");
  testing::internal::CaptureStderr();
  kwel_change_max_stack_size(256);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  kwel_verb_gc = saved;
}

TEST_F(StackTest, EnsureCapacityPrimitive)
{
  EXPECT_EQ(run("LOAD_INT 100000\nCALL_PRIM_1 kwel_ensure_stack_capacity\nHALT\n"), VALUE_UNIT);
  EXPECT_GE(stack_words(), 100000u);
  uintptr_t words = stack_words();
  EXPECT_EQ(run("LOAD_INT 10\nCALL_PRIM_1 kwel_ensure_stack_capacity\nHALT\n"), VALUE_UNIT);
  EXPECT_EQ(stack_words(), words);
}

} // namespace
