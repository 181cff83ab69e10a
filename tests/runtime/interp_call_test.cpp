// Calls and returns, partial and over-application, tail calls, closures,
// recursive closure groups, primitive calls and method lookup.
#include <gtest/gtest.h>

#include <string>

#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "roots.h"
#include "value.h"

namespace {

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
// in a function that returns one. After a load error the test therefore goes on with whatever v
// holds, and the err message is the first failure to read.
value run(const std::string &code)
{
  std::string err;
  value v = interp_run_text(code, &err);
  EXPECT_EQ(err, "");
  return v;
}

// f3(a, b, c) = 100a + 10b + c, and the functions that reach it.
const char *F3 = R"(
        RESUME_PARTIAL
f3:     CHECK_ARITY 2
        LOAD_STACK_0
        PUSH
        LOAD_INT 100
        INT_MUL
        PUSH
        LOAD_STACK_2
        PUSH
        LOAD_INT 10
        INT_MUL
        INT_ADD
        PUSH
        LOAD_STACK_3
        INT_ADD
        RETURN 3
)";

// The parameter is the minor heap size, so each program here runs once with the default and once
// with the smallest. The heap check is switched on for the smallest only.
class CallTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override
  {
    interp_test_init(GetParam());
    interp_set_heap_check(GetParam() == GC_TEST_MINOR_SMALLEST);
  }
  // The check is a global setting, and TailCallTest and MethodTest do not set it themselves, so it
  // must not outlast a test of this class.
  void TearDown() override { interp_set_heap_check(0); }
};

TEST_P(CallTest, FullApplicationWithEveryCallForm)
{
  // Arguments are pushed last to first, which leaves argument 1 on top of the stack and the
  // closure in the accumulator. In f3 each PUSH shifts the slots: with 100 pushed, LOAD_STACK_2
  // reads b = 2, and with 120 pushed, LOAD_STACK_3 reads c = 3, giving 123.
  std::string args = "LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 f3\n";
  EXPECT_EQ(run(args + "CALL_3\nHALT\n" + F3), value_of_int(123));
  // CALL needs its return frame below the arguments, so PUSH_RETURN_FRAME comes before them.
  // CALL_3 above takes just the arguments and makes the frame itself.
  EXPECT_EQ(run("PUSH_RETURN_FRAME after\n" + args + "CALL 3\nafter: HALT\n" + F3),
            value_of_int(123));
}

TEST_P(CallTest, PartialApplicationAndResume)
{
  // One argument does not satisfy CHECK_ARITY 2, so the call returns a closure of what it has so
  // far. No root covers p, so its fields are all read before the next run, which may allocate.
  value p = run("LOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 f3\nCALL_1\nHALT\n" + std::string(F3));
  ASSERT_TRUE(is_block(p));
  EXPECT_EQ(block_tag(p), (unsigned)TAG_CLOSURE);
  ASSERT_EQ(block_size(p), 3u);
  // The argument received sits in field 2, and field 1 keeps the closure of f3 that is to be
  // resumed.
  EXPECT_EQ(block_field(p, 2), value_of_int(1));
  EXPECT_EQ(block_tag(block_field(p, 1)), (unsigned)TAG_CLOSURE);
  // Two more arguments complete it; one at a time too.
  EXPECT_EQ(run("LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 f3\n"
                "CALL_1\nCALL_2\nHALT\n" +
                std::string(F3)),
            value_of_int(123));
  // Arguments 2 and 3 wait on the stack below the first call. Each CALL_1 takes one more and
  // applies the closure left in the accumulator by the previous call.
  EXPECT_EQ(run("LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 f3\n"
                "CALL_1\nCALL_1\nCALL_1\nHALT\n" +
                std::string(F3)),
            value_of_int(123));
  // A partial application of two arguments, kept and applied twice.
  EXPECT_EQ(run("LOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 f3\nCALL_2\nPUSH\n"
                "LOAD_INT 7\nPUSH\nLOAD_STACK_1\nCALL_1\nPUSH\n"
                "LOAD_INT 8\nPUSH\nLOAD_STACK_2\nCALL_1\nINT_ADD\nHALT\n" +
                std::string(F3)),
            value_of_int(127 + 128));
}

TEST_P(CallTest, OverApplicationThroughReturn)
{
  // g takes one argument but is called with three. Its RETURN 1 drops a = 1 and, with two
  // arguments left over, enters the closure of h it has just made instead of going back to the
  // caller. h finds a in its environment and 2 and 3 on the stack: 100 + 20 + 3.
  const char *prog = R"(
        LOAD_INT 3
        PUSH
        LOAD_INT 2
        PUSH
        LOAD_INT 1
        PUSH
        MAKE_CLOSURE 0 g
        CALL_3
        HALT
g:      LOAD_STACK_0
        MAKE_CLOSURE 1 h
        RETURN 1
        RESUME_PARTIAL
h:      CHECK_ARITY 1
        LOAD_ENV_1
        PUSH
        LOAD_INT 100
        INT_MUL
        PUSH
        LOAD_STACK_1
        PUSH
        LOAD_INT 10
        INT_MUL
        INT_ADD
        PUSH
        LOAD_STACK_2
        INT_ADD
        RETURN 2
)";
  EXPECT_EQ(run(prog), value_of_int(123));
}

// The frame built by CALL_2, seen by a primitive called from the callee.
static value frame_seen[6];
static value peek_stack(value acc)
{
  // The word at index 0 lies above the callee's arguments, so the copy starts at index 1 and
  // frame_seen[0] is the first argument, 10.
  for (int i = 0; i < 6; i++) frame_seen[i] = kwel_extern_sp[i + 1];
  return acc;
}

TEST_P(CallTest, Call2FrameLayout)
{
  // Registered before the load, since the program text refers to the primitive by name.
  interp_register_test_prim("test_peek_stack", (void *)peek_stack);
  // Loaded and run in two steps, not through run, because the return address is checked against
  // the load address of the code plus the label offset.
  interp_loaded l = interp_load(R"(
        LOAD_INT 20
        PUSH
        LOAD_INT 10
        PUSH
        MAKE_CLOSURE 0 f
        CALL_2
after:  HALT
        RESUME_PARTIAL
f:      CHECK_ARITY 1
        CALL_PRIM_1 test_peek_stack
        LOAD_INT 5
        RETURN 2
)");
  ASSERT_EQ(l.error, "");
  EXPECT_EQ(interp_run(), value_of_int(5));
  EXPECT_EQ(frame_seen[0], value_of_int(10));
  EXPECT_EQ(frame_seen[1], value_of_int(20));
  // The return address is the instruction after CALL_2. It lies directly under the two arguments,
  // with the saved environment and the extra count below it.
  EXPECT_EQ(frame_seen[2], (value)(l.code + l.label("after")));
  EXPECT_EQ(frame_seen[3], atom(0));         // the caller's env at entry
  EXPECT_EQ(frame_seen[4], value_of_int(0)); // its extra count, tagged
}

// t(a, b) with one local tail-calls f2(b, a) = 10b + a.
class TailCallTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { interp_test_init(GC_TEST_MINOR_DEFAULT); }
};

// The operand 5 is the two new arguments plus the three words they replace: the local 77 and the
// two arguments of t. With a = 1 and b = 2, t pushes a, then b, so f2 receives (2, 1) and returns
// 10 * 2 + 1 = 21. A wrong size would leave RETURN 2 looking for its frame at the wrong place.
TEST_P(TailCallTest, MovesArgumentsOverTheFrame)
{
  std::string prog = std::string(R"(
        .global 10 = closure f2
        LOAD_INT 2
        PUSH
        LOAD_INT 1
        PUSH
        LOAD_INT 9
        PUSH              ; a word of the caller that must survive
        DROP 1
        MAKE_CLOSURE 0 t
        CALL_2
        HALT
        RESUME_PARTIAL
t:      CHECK_ARITY 1
        LOAD_INT 77
        PUSH
        LOAD_STACK_1
        PUSH
        LOAD_STACK_3
        PUSH
        LOAD_GLOBAL 10
        )") + GetParam() +
                     R"(
        RESUME_PARTIAL
f2:     CHECK_ARITY 1
        LOAD_STACK_0
        PUSH
        LOAD_INT 10
        INT_MUL
        PUSH
        LOAD_STACK_2
        INT_ADD
        RETURN 2
)";
  EXPECT_EQ(run(prog), value_of_int(21));
}

// The same tail call in two encodings: the number of arguments as part of the instruction, and as
// an operand.
INSTANTIATE_TEST_SUITE_P(Forms, TailCallTest, ::testing::Values("TAIL_CALL_2 5", "TAIL_CALL 2, 5"));

// The closures lie two fields apart, at 0, 2 and 4, so LOAD_SIBLING_2 reaches the next function
// and LOAD_SIBLING -4 goes from c1 back to c3. Each tail call's size is the new arguments plus the
// caller's own: 2 + 3, 1 + 2 and 3 + 1. A round adds 1 + 10 + 100 to the counter, and c3 returns
// it when n reaches 0, after 30000 rounds.
TEST_P(CallTest, TailCallsOfEveryArity)
{
  // c3(n, x, y) -> c2(n, 0) -> c1(n) -> c3(n - 1, 0, 0) ..., all tail calls;
  // each adds to a counter. The stack must not grow.
  const char *prog = R"(
        .global 10 = (0)
        MAKE_REC_CLOSURES 0 [c3, c2, c1]
        DROP 3
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_INT 30000
        PUSH
        LOAD_STACK_3
        CALL_3
        HALT
        RESUME_PARTIAL
c3:     CHECK_ARITY 2
        LOAD_STACK_0
        JUMP_IF_NE 0 more
        LOAD_GLOBAL_FIELD 10, 0
        RETURN 3
more:   LOAD_GLOBAL 10
        REF_ADD_CONST 1
        LOAD_INT 0
        PUSH
        LOAD_STACK_1
        PUSH
        LOAD_SIBLING_2
        TAIL_CALL 2, 5
        RESUME_PARTIAL
c2:     CHECK_ARITY 1
        LOAD_GLOBAL 10
        REF_ADD_CONST 10
        LOAD_STACK_0
        PUSH
        LOAD_SIBLING_2
        TAIL_CALL_1 3
c1:     LOAD_GLOBAL 10
        REF_ADD_CONST 100
        LOAD_INT 0
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_STACK_2
        INT_ADD_CONST -1
        PUSH
        LOAD_SIBLING -4
        TAIL_CALL_3 4
)";
  // Taken before the run, because the check below is that 90000 tail calls leave the stack area at
  // the size it had.
  uintptr_t size_before = (uintptr_t)(kwel_stack_high - kwel_stack_low);
  EXPECT_EQ(run(prog), value_of_int(30000 * 111));
  EXPECT_EQ((uintptr_t)(kwel_stack_high - kwel_stack_low), size_before);
}

TEST_P(CallTest, RecursiveClosureGroupLayout)
{
  // Two functions and one captured value make four fields: the code of a, an infix header, the
  // code of b, and 42. The accumulator holds the first function's closure, which is the block
  // itself.
  value blk = run("LOAD_INT 42\nMAKE_REC_CLOSURES 1 [a, b]\nHALT\na: HALT\nb: HALT\n");
  ASSERT_EQ(block_tag(blk), (unsigned)TAG_CLOSURE);
  ASSERT_EQ(block_size(blk), 4u);
  header infix = (header)block_field(blk, 1);
  EXPECT_EQ(header_tag(infix), (unsigned)TAG_INFIX);
  // The size in an infix header is the distance in fields from the start of the block to that
  // function's code, here field 2. It is not the size of an object.
  EXPECT_EQ(header_size(infix), 2u);
  EXPECT_EQ(block_field(blk, 3), value_of_int(42));
  // sp[0] is the last function's closure (field 2), sp[1] the first's.
  value pair =
      run("LOAD_INT 42\nMAKE_REC_CLOSURES 1 [a, b]\nLOAD_STACK_1\nNEW_BLOCK_2 0\nHALT\n"
          "a: HALT\nb: HALT\n");
  // NEW_BLOCK_2 puts the accumulator, the closure of a, in field 0 and the popped top of stack,
  // the closure of b, in field 1. They are two words apart inside one block.
  EXPECT_EQ(block_field(pair, 1), block_field(pair, 0) + 2 * (value)sizeof(value));
  // LOAD_SIBLING_M2 in function 1 yields function 0's closure.
  value same =
      run("LOAD_INT 42\nMAKE_REC_CLOSURES 1 [a, b]\nLOAD_INT 0\nPUSH\nLOAD_STACK_1\n"
          "CALL_1\nPUSH\nLOAD_STACK_2\nCMP_EQ\nHALT\n"
          "a: HALT\nb: LOAD_SIBLING_M2\nRETURN 1\n");
  // b is called with a dummy 0 and returns its sibling. That is pushed, so LOAD_STACK_2 then reads
  // the closure of a left by MAKE_REC_CLOSURES, and CMP_EQ compares the two pointers.
  EXPECT_EQ(same, VALUE_TRUE);
  // Three functions, no captured values: 5 fields.
  value three = run("MAKE_REC_CLOSURES 0 [a, b, c]\nHALT\na: HALT\nb: HALT\nc: HALT\n");
  // Three code fields and two infix headers between them. The header in field 3 belongs to the
  // function at field 4, hence its size of 4.
  EXPECT_EQ(block_size(three), 5u);
  EXPECT_EQ(header_size((header)block_field(three, 3)), 4u);
}

TEST_P(CallTest, MutualRecursionThroughSiblings)
{
  // The captured 1000 is field 3 of the block, but each function counts from its own closure: even
  // reads it as LOAD_ENV 3, and odd, whose closure starts at field 2, as LOAD_ENV_1. The calls run
  // even(7), odd(6), down to odd(0), which adds 2 and gives 1002; ending in even would give 1001.
  const char *prog = R"(
        LOAD_INT 1000
        MAKE_REC_CLOSURES 1 [even, odd]
        LOAD_INT 7
        PUSH
        LOAD_STACK_2
        CALL_1
        HALT
even:   LOAD_STACK_0
        JUMP_IF_NE 0 even_r
        LOAD_ENV 3
        INT_ADD_CONST 1
        RETURN 1
even_r: LOAD_STACK_0
        INT_ADD_CONST -1
        PUSH
        LOAD_SIBLING_2
        TAIL_CALL_1 2
odd:    LOAD_STACK_0
        JUMP_IF_NE 0 odd_r
        LOAD_ENV_1
        INT_ADD_CONST 2
        RETURN 1
odd_r:  LOAD_STACK_0
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_M2
        TAIL_CALL_1 2
)";
  EXPECT_EQ(run(prog), value_of_int(1002));
}

TEST_P(CallTest, ClosureEnvironment)
{
  // MAKE_CLOSURE 5 takes the accumulator as the first captured value and pops the other four, so
  // the environment reads 1 to 5 in order. The sum 15 times the fifth value is 75, and the
  // comparison of the closure with itself adds true, which counts as 1.
  const char *prog = R"(
        LOAD_INT 5
        PUSH
        LOAD_INT 4
        PUSH
        LOAD_INT 3
        PUSH
        LOAD_INT 2
        PUSH
        LOAD_INT 1
        MAKE_CLOSURE 5 f
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_STACK_1
        CALL_1
        HALT
f:      LOAD_ENV_1
        PUSH_LOAD_ENV_2
        INT_ADD
        PUSH_LOAD_ENV_3
        INT_ADD
        PUSH_LOAD_ENV_4
        INT_ADD
        PUSH_LOAD_ENV 5
        INT_ADD
        PUSH
        LOAD_ENV 5
        INT_MUL
        PUSH
        LOAD_SIBLING_0
        PUSH_LOAD_SIBLING_0
        CMP_EQ
        INT_ADD
        RETURN 1
)";
  EXPECT_EQ(run(prog), value_of_int(15 * 5 + 1));
}

// Deep non-tail recursion grows the stack; frames stay valid after moves.
TEST_P(CallTest, DeepRecursionGrowsStack)
{
  const char *prog = R"(
        LOAD_INT 100000
        PUSH
        MAKE_CLOSURE 0 sum
        CALL_1
        HALT
sum:    LOAD_STACK_0
        JUMP_IF_NE 0 rec
        RETURN 1
rec:    LOAD_STACK_0
        INT_ADD_CONST -1
        PUSH
        LOAD_SIBLING_0
        CALL_1
        PUSH
        LOAD_STACK_1
        INT_ADD
        RETURN 1
)";
  // The full sum, 5000050000, does not fit in 31 bits. The mask leaves 705082704, whose bit 30 is
  // clear, so it is also the right value when read as a signed 31-bit integer.
  EXPECT_EQ(run(prog), value_of_int((intptr_t)((100000LL * 100001LL / 2) & 0x7FFFFFFF)));
  // Without this check the test could pass on a stack large enough from the start, and the moving
  // of live frames would go untested.
  EXPECT_GT((uintptr_t)(kwel_stack_high - kwel_stack_low), (uintptr_t)STACK_INITIAL_WORDS);
}

// Calls of two or three arguments run the callee's CHECK_ARITY at once
// when it asks for exactly those; every other count still goes through
// its test: fewer arguments make a partial application, more are applied
// to the result. Tail calls add their arguments to those left over.
TEST_P(CallTest, CallsIntoCheckArityOfEveryCount)
{
  // f2(a, b) = 10a + b; k2(a, b) = the closure of c -> 100a + 10b + c;
  // o(a) with b left over: f3 (a, b) as a tail call, c from the frame.
  const char *funcs = R"(
        RESUME_PARTIAL
f2:     CHECK_ARITY 1
        LOAD_STACK_0
        PUSH
        LOAD_INT 10
        INT_MUL
        PUSH
        LOAD_STACK_2
        INT_ADD
        RETURN 2
        RESUME_PARTIAL
k2:     CHECK_ARITY 1
        LOAD_STACK_1
        PUSH
        LOAD_STACK_1
        MAKE_CLOSURE 2 h
        RETURN 2
h:      LOAD_ENV_1
        PUSH
        LOAD_INT 100
        INT_MUL
        PUSH
        LOAD_ENV_2
        PUSH
        LOAD_INT 10
        INT_MUL
        INT_ADD
        PUSH
        LOAD_STACK_1
        INT_ADD
        RETURN 1
o2:     LOAD_INT 5
        PUSH
        LOAD_STACK_1
        PUSH
        MAKE_CLOSURE 0 f3
        TAIL_CALL_2 3
o1:     LOAD_STACK_0
        PUSH
        MAKE_CLOSURE 0 f3
        TAIL_CALL_1 2
o3:     LOAD_INT 7
        PUSH
        LOAD_INT 4
        PUSH
        LOAD_STACK_2
        PUSH
        MAKE_CLOSURE 0 k2
        TAIL_CALL_3 4
)";
  // Both strings leave argument 1 on top. A case that calls with fewer arguments than were pushed
  // leaves the rest on the stack for its next call.
  const std::string push3 = "LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\n";
  const std::string push2 = "LOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\n";
  // The results show which argument went where. In o2 the tail call passes (1, 5) and the 2 left
  // over from the caller completes f3: 152. In o3 k2 takes (1, 4) and returns a closure, which is
  // applied to the 7: 147.
  struct call_case {
    std::string code;
    intptr_t result;
  } cases[] = {
      {push2 + "MAKE_CLOSURE 0 f2\nCALL_2\nHALT\n", 12},            // exact
      {push3 + "MAKE_CLOSURE 0 f3\nCALL_3\nHALT\n", 123},           // exact
      {push3 + "MAKE_CLOSURE 0 f3\nCALL_2\nCALL_1\nHALT\n", 123},   // fewer
      {push2 + "MAKE_CLOSURE 0 f2\nCALL_1\nCALL_1\nHALT\n", 12},    // one at a time
      {push3 + "MAKE_CLOSURE 0 k2\nCALL_3\nHALT\n", 123},           // more
      {push2 + "MAKE_CLOSURE 0 o2\nCALL_2\nHALT\n", 152},           // tail: exact
      {push3 + "MAKE_CLOSURE 0 o1\nCALL_1\nCALL_2\nHALT\n", 123},   // tail: fewer
      {push2 + "MAKE_CLOSURE 0 o2\nCALL_1\nCALL_1\nHALT\n", 152},   // tail of 2: fewer
      {"LOAD_INT 1\nPUSH\nMAKE_CLOSURE 0 o3\nCALL_1\nHALT\n", 147}, // tail of 3: more
  };
  // The functions are appended after the HALT of the case, so that execution starts with the
  // calling code and never falls into them.
  for (const call_case &c : cases)
    EXPECT_EQ(run(c.code + funcs + F3), value_of_int(c.result)) << c.code;
}

// A closure calling itself with three arguments (self_calls_of_three), deep
// enough to grow the stack.
TEST_P(CallTest, SelfCallsOfThreeArgumentsGrowTheStack)
{
  std::string prog = R"(
        LOAD_INT 7
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_INT 30000
        PUSH
        MAKE_CLOSURE 0 count
        CALL_3
        HALT
)" + self_calls_of_three("");
  EXPECT_EQ(run(prog), value_of_int(30007));
  EXPECT_GT((uintptr_t)(kwel_stack_high - kwel_stack_low), (uintptr_t)STACK_INITIAL_WORDS);
}

// ---- Primitive calls ----

static value p1(value a) { return value_of_int(int_of_value(a) + 1); }
// Each argument becomes one decimal digit of the result, so a swapped or lost argument shows up:
// p2(1, 2) is 12, and the other way round it would be 21.
static value p2(value a, value b) { return value_of_int(int_of_value(a) * 10 + int_of_value(b)); }
static value p3(value a, value b, value c)
{
  return value_of_int(int_of_value(a) * 100 + int_of_value(b) * 10 + int_of_value(c));
}
static value p4(value a, value b, value c, value d)
{
  return value_of_int(int_of_value(p3(a, b, c)) * 10 + int_of_value(d));
}
static value p5(value a, value b, value c, value d, value e)
{
  return value_of_int(int_of_value(p4(a, b, c, d)) * 10 + int_of_value(e));
}
// Receives its arguments as an array, with args[0] the first argument. It builds the same digits
// as the fixed forms, so five arguments must give the same 12345 as p5.
static value pn(value *args, int n)
{
  intptr_t r = 0;
  for (int i = 0; i < n; i++) r = r * 10 + int_of_value(args[i]);
  return value_of_int(r);
}
// Allocates enough to run several minor collections.
static value palloc(value a)
{
  // Must hold a valid value before it becomes a root, because the first allocation in the loop may
  // already run a collection that looks at it.
  value keep = 0;
  ROOTS_PUSH(a, keep);
  for (int i = 0; i < 20000; i++) {
    // Each pass drops the previous block, so the loop allocates 20000 blocks of three words,
    // header included, and only the last survives. a is rooted too, since it is stored again after
    // each allocation that may have moved it.
    keep = kwel_alloc_small(2, 0);
    block_field(keep, 0) = a;
    block_field(keep, 1) = VALUE_UNIT;
  }
  // No allocation follows, so keep can be returned without a root.
  ROOTS_POP();
  return keep;
}

TEST_P(CallTest, PrimitivesOfEveryArity)
{
  interp_register_test_prim("test_p1", (void *)p1);
  interp_register_test_prim("test_p2", (void *)p2);
  interp_register_test_prim("test_p3", (void *)p3);
  interp_register_test_prim("test_p4", (void *)p4);
  interp_register_test_prim("test_p5", (void *)p5);
  interp_register_test_prim("test_pn", (void *)pn);
  // The sentinel 99 lies deepest, arguments 5 down to 2 above it, and argument 1 is in the
  // accumulator. A call that pops one word too many or too few makes the final LOAD_STACK_1 read
  // something other than 99.
  std::string push5 =
      "LOAD_INT 99\nPUSH\nLOAD_INT 5\nPUSH\nLOAD_INT 4\nPUSH\nLOAD_INT 3\nPUSH\n"
      "LOAD_INT 2\nPUSH\nLOAD_INT 1\n";
  // After the call the stacked arguments are gone: the sentinel is on top
  // once the unused ones are dropped.
  struct {
    std::string call;
    // The number of pushed arguments the call does not consume, which still lie between its result
    // and the sentinel. CALL_PRIM_2 takes the accumulator and one stacked word, leaving 3 of the
    // 4.
    int drop;
    intptr_t expected;
  } cases[] = {{"CALL_PRIM_1 test_p1", 4, 2},     {"CALL_PRIM_2 test_p2", 3, 12},
               {"CALL_PRIM_3 test_p3", 2, 123},   {"CALL_PRIM_4 test_p4", 1, 1234},
               {"CALL_PRIM_5 test_p5", 0, 12345}, {"CALL_PRIM_N 5, test_pn", 0, 12345},
               {"CALL_PRIM_N 2, test_pn", 3, 12}};
  for (auto &c : cases) {
    std::string prog = push5 + c.call + "\nPUSH\n";
    // Writes the result over the deepest unused argument and drops the words above it. With drop 4
    // the stack r, 2, 3, 4, 5, 99 becomes r, 2, 3, 4, r, 99 and then r, 99. With drop 0 the result
    // is already next to the sentinel.
    if (c.drop > 0)
      prog += "LOAD_STACK_0\nSTORE_STACK " + std::to_string(c.drop) + "\nDROP " +
              std::to_string(c.drop) + "\n";
    prog += "LOAD_STACK_1\nPUSH\nLOAD_INT 1000000\nINT_MUL\nPUSH\nLOAD_STACK_1\nINT_ADD\nHALT\n";
    // result = sentinel * 1000000 + primitive result
    EXPECT_EQ(run(prog), value_of_int(99 * 1000000 + c.expected)) << c.call;
  }
}

// A primitive that collects: env (the closure) is reloaded after the call.
TEST_P(CallTest, PrimitiveThatCollectsKeepsEnv)
{
  interp_register_test_prim("test_palloc", (void *)palloc);
  // f boxes its first captured value, 2, and test_palloc returns a block holding that box, so two
  // LOAD_FIELD_0 get back to 2. LOAD_ENV_2 then reads 3 through the closure after the collections,
  // and LOAD_STACK_1 reads the argument 7 from the frame.
  const char *prog = R"(
        LOAD_INT 3
        PUSH
        LOAD_INT 2
        MAKE_CLOSURE 2 f
        PUSH
        LOAD_INT 7
        PUSH
        LOAD_STACK_1
        CALL_1
        HALT
f:      LOAD_ENV_1
        NEW_BLOCK_1 0
        CALL_PRIM_1 test_palloc
        LOAD_FIELD_0
        LOAD_FIELD_0
        PUSH
        LOAD_ENV_2
        INT_ADD
        PUSH
        LOAD_STACK_1
        INT_ADD
        RETURN 1
)";
  EXPECT_EQ(run(prog), value_of_int(2 + 3 + 7));
}

INSTANTIATE_TEST_SUITE_P(MinorHeaps, CallTest,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

// ---- Methods ----

const char *METHODS = R"(
        .global 10 = $meths = (3, 255, closure m1, 10, closure m2, 20, closure m3, 30)
        .global 11 = block 248 ($meths, 1)
        .global 12 = closure m1
        .global 13 = closure m2
        .global 14 = closure m3
m1:     HALT
m2:     HALT
m3:     HALT
)";

// Closures written twice in the global data are distinct blocks: methods
// are compared by their code.
value code_of(value clos) { return block_field(clos, 0); }

class MethodTest : public ::testing::Test {
 protected:
  void SetUp() override { interp_test_init(GC_TEST_MINOR_DEFAULT); }
};

TEST_F(MethodTest, PublicMethodCacheIsFilledAndUsed)
{
  // In the method table the count comes first and the closures start at field 2, each followed by
  // its tag. Tag 20 is thus in field 5, with the closure of m2 in field 4.
  interp_loaded l = interp_load(std::string(METHODS) +
                                "start: LOAD_GLOBAL 11\nlpm: LOAD_PUBLIC_METHOD 20, 0\nHALT\n");
  ASSERT_EQ(l.error, "");
  // The cache word is the second operand, two words after the opcode. The instruction rewrites it
  // in the loaded code, so the test can read and change it there.
  code_t cache = l.code + l.label("lpm") + 2;
  EXPECT_EQ(*cache, 0);
  EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(13)));
  EXPECT_EQ(*cache, 8); // (index 5 - 3) * 4
  // A hit does not search: with the method count cleared, a search would
  // find the first method.
  value meths = interp_global(10);
  block_field(meths, 0) = value_of_int(0);
  EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(13)));
  // The count has to be back before the next step, which forces a real search.
  block_field(meths, 0) = value_of_int(3);
  // A cache word for the wrong slot costs a search, never a wrong result.
  *cache = 16;
  // 16 stands for field 7, as (7 - 3) * 4, where the tag is 30 and not 20. The lookup must notice
  // the mismatch, search, and put 8 back.
  EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(13)));
  EXPECT_EQ(*cache, 8);
}

TEST_F(MethodTest, SearchFindsEveryTagAndTheGreatestNotAbove)
{
  struct {
    int tag;
    // The global that holds a closure of the expected method: 12 for m1, 13 for m2, 14 for m3. Tag
    // 25 is absent and lands on 20, the greatest not above it; 5 is below them all and lands on
    // the first.
    int global;
  } cases[] = {{10, 12}, {20, 13}, {30, 14}, {25, 13}, {5, 12}, {99, 14}};
  for (auto &c : cases) {
    // Loading the program afresh for each tag starts it with a cache word of 0, so no case can
    // profit from what an earlier one stored.
    std::string prog = std::string(METHODS) + "start: LOAD_GLOBAL 11\nLOAD_PUBLIC_METHOD " +
                       std::to_string(c.tag) + ", 0\nHALT\n";
    ASSERT_EQ(interp_load(prog).error, "");
    EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(c.global))) << c.tag;
    // The dynamic form takes the tag from the accumulator and the object from the stack, and has
    // no cache operand. It must agree with the cached form, for absent tags too.
    prog = std::string(METHODS) + "start: LOAD_GLOBAL 11\nPUSH\nLOAD_INT " + std::to_string(c.tag) +
           "\nLOAD_DYNAMIC_METHOD\nHALT\n";
    ASSERT_EQ(interp_load(prog).error, "");
    EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(c.global))) << c.tag;
  }
}

TEST_F(MethodTest, LoadMethodByIndexKeepsObject)
{
  // LOAD_METHOD takes a field index of the method table, not a tag: 4 is m2 and 6 is m3. The
  // object must stay on the stack, so after the method is pushed, LOAD_STACK_1 finds it again and
  // its field 1 reads 1.
  ASSERT_EQ(interp_load(std::string(METHODS) +
                        "start: LOAD_GLOBAL 11\nPUSH\nLOAD_INT 4\nLOAD_METHOD\nPUSH\n"
                        "LOAD_STACK_1\nLOAD_FIELD_1\nHALT\n")
                .error,
            "");
  EXPECT_EQ(interp_run_at("start"), value_of_int(1));
  ASSERT_EQ(interp_load(std::string(METHODS) +
                        "start: LOAD_GLOBAL 11\nPUSH\nLOAD_INT 6\nLOAD_METHOD\nHALT\n")
                .error,
            "");
  EXPECT_EQ(code_of(interp_run_at("start")), code_of(interp_global(14)));
}

} // namespace
