// Callbacks from native code into the interpreter, and named values.
#include <gtest/gtest.h>

#include <string>

#include "callback.h"
#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "roots.h"
#include "value.h"

namespace {

// The leading HALT is never passed: tests enter through the closures in globals 10 to 14. add2(a,
// b) and curried(a)(b) both compute 10a + b, the first in one step and the second through a
// closure that captures a. raiser throws a block of global 6 and its argument. In sum5 the index
// grows by one extra because the running sum is pushed before each load.
const char *FUNCS = R"(
        .global 10 = closure add2
        .global 11 = closure curried
        .global 12 = closure raiser
        .global 13 = closure add3
        .global 14 = closure sum5
        HALT
        RESUME_PARTIAL
add2:   CHECK_ARITY 1
        LOAD_STACK_0
        PUSH
        LOAD_INT 10
        INT_MUL
        PUSH
        LOAD_STACK_2
        INT_ADD
        RETURN 2
curried:
        LOAD_STACK_0
        MAKE_CLOSURE 1 inner
        RETURN 1
inner:  LOAD_ENV_1
        PUSH
        LOAD_INT 10
        INT_MUL
        PUSH
        LOAD_STACK_1
        INT_ADD
        RETURN 1
raiser: LOAD_STACK_0
        PUSH
        LOAD_GLOBAL 6
        NEW_BLOCK_2 0
        THROW
        RESUME_PARTIAL
add3:   CHECK_ARITY 2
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
        RESUME_PARTIAL
sum5:   CHECK_ARITY 4
        LOAD_STACK_0
        PUSH_LOAD_STACK_2
        INT_ADD
        PUSH_LOAD_STACK_3
        INT_ADD
        PUSH_LOAD_STACK_4
        INT_ADD
        PUSH_LOAD_STACK_5
        INT_ADD
        RETURN 5
)";

class CallbackTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override
  {
    interp_test_init(GetParam());
    interp_set_heap_check(GetParam() == GC_TEST_MINOR_SMALLEST);
    // Loading comes after the runtime is initialised and fills the globals the tests read. A
    // failed assertion in SetUp keeps the test body from running without them.
    ASSERT_EQ(interp_load(FUNCS).error, "");
  }
  void TearDown() override { interp_set_heap_check(0); }
};

TEST_P(CallbackTest, FixedAritiesReturnResultAndKeepSp)
{
  // A callback pushes its arguments and a frame on the interpreter stack, and all of it must be
  // gone on return. Comparing the pointer works because these shallow calls do not need to move
  // the stack.
  value *sp = kwel_extern_sp;
  EXPECT_EQ(kwel_callback2(interp_global(10), value_of_int(1), value_of_int(2)), value_of_int(12));
  EXPECT_EQ(kwel_extern_sp, sp);
  EXPECT_EQ(kwel_callback3(interp_global(13), value_of_int(1), value_of_int(2), value_of_int(3)),
            value_of_int(123));
  EXPECT_EQ(kwel_extern_sp, sp);
  value args[5] = {value_of_int(1), value_of_int(2), value_of_int(3), value_of_int(4),
                   value_of_int(5)};
  EXPECT_EQ(kwel_callbackN(interp_global(14), 5, args), value_of_int(15));
  EXPECT_EQ(kwel_extern_sp, sp);
}

TEST_P(CallbackTest, ExceptionResultKeepsSp)
{
  value *sp = kwel_extern_sp;
  value r = kwel_callback_exn(interp_global(12), value_of_int(5));
  // The _exn form returns the exception instead of raising it, marked by 2 in the low two bits.
  // The mark must be removed with Extract_exception before the block's fields can be read.
  EXPECT_EQ(r & 3, 2);
  value exn = Extract_exception(r);
  EXPECT_EQ(block_field(exn, 0), interp_exn_identity(EXN_NOT_FOUND));
  EXPECT_EQ(block_field(exn, 1), value_of_int(5));
  EXPECT_EQ(kwel_extern_sp, sp);
  // No native handler may stay registered once the callback has returned, or a later raise would
  // jump into a finished call.
  EXPECT_EQ(kwel_external_raise, nullptr);
  // And normal callbacks still work afterwards.
  EXPECT_EQ(kwel_callback2(interp_global(10), value_of_int(3), value_of_int(4)), value_of_int(34));
}

TEST_P(CallbackTest, SmallerArityAppliesResultToTheRest)
{
  // curried takes only the 1 and returns inner, which is then applied to the remaining 2: 10 * 1 +
  // 2 = 12.
  EXPECT_EQ(kwel_callback2(interp_global(11), value_of_int(1), value_of_int(2)), value_of_int(12));
  // A partial application returned to native code, applied later.
  value p = kwel_callback(interp_global(13), value_of_int(4));
  ASSERT_TRUE(is_block(p));
  // The partial application may be a young block, so the collection can move it. Registering p
  // lets the collector rewrite the variable before it is called with the last two arguments.
  ROOTS_PUSH(p);
  kwel_minor_collection();
  EXPECT_EQ(kwel_callback2(p, value_of_int(5), value_of_int(6)), value_of_int(456));
  ROOTS_POP();
}

TEST_P(CallbackTest, ManyCallbacksAcrossCollections)
{
  value f = interp_global(10);
  // f is a local copy of the global. The collector updates the global's slot by itself, but this
  // copy only while it is registered.
  ROOTS_PUSH(f);
  for (int i = 0; i < 2000; i++) {
    // The block is not used again; it fills the minor heap so that collections happen between and
    // during the callbacks.
    value blk = kwel_alloc_small(100, 0);
    for (int j = 0; j < 100; j++) block_field(blk, j) = VALUE_UNIT;
    ASSERT_EQ(kwel_callback2(f, value_of_int(i), value_of_int(1)), value_of_int(i * 10 + 1));
  }
  ROOTS_POP();
}

// A callback whose closure grows the stack: the bytecode that called the
// primitive finds its own stack words afterwards.
static value prim_apply(value f, value x) { return kwel_callback(f, x); }

// The 77 and the handler frame lie on the stack below the callback. When sum outgrows the stack,
// both move with it, and the interpreter has to reload its stack pointer before reading the 77.
// The handler returns -1, so an exception inside sum also shows as a wrong result.
TEST_P(CallbackTest, StackGrowthInsideCallback)
{
  interp_register_test_prim("test_apply", (void *)prim_apply);
  const char *prog = R"(
        .global 10 = closure sum
        PUSH_HANDLER h
        LOAD_INT 77
        PUSH
        LOAD_INT 60000
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_2 test_apply
        PUSH_LOAD_STACK_1
        INT_ADD
        DROP 1
        POP_HANDLER
        HALT
h:      LOAD_INT -1
        HALT
sum:    LOAD_STACK_0
        JUMP_IF_NE 0 rec
        RETURN 1
rec:    LOAD_STACK_0
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        CALL_1
        PUSH_LOAD_STACK_1
        INT_ADD
        RETURN 1
)";
  uintptr_t before = (uintptr_t)(kwel_stack_high - kwel_stack_low);
  std::string err;
  value r = interp_run_text(prog, &err);
  ASSERT_EQ(err, "");
  // 77 + sum(1..60000), wrapped to 31 bits as tagging does.
  long long total = 60000LL * 60001LL / 2 + 77;
  // The total 1800030077 fits 32 bits but not 31, so tagging turns it into 1800030077 - 2^31 =
  // -347453571. The bytecode additions wrap the same way.
  EXPECT_EQ(r, value_of_int((intptr_t)(uint32_t)total));
  EXPECT_GE((uintptr_t)(kwel_stack_high - kwel_stack_low), before);
  // POP_HANDLER must bring the handler pointer back to the base of the stack as it is now, not as
  // it was before growing.
  EXPECT_EQ(kwel_trapsp, kwel_stack_high);
}

INSTANTIATE_TEST_SUITE_P(MinorHeaps, CallbackTest,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

// ---- Named values ----

class NamedValueTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    ASSERT_EQ(interp_load("HALT\n").error, "");
  }
};

// Copying the name allocates and may move v, so both are registered and the string is made in a
// statement of its own. v is then read for the registration after any move.
value register_name(const char *name, value v)
{
  value s = 0;
  ROOTS_PUSH(v, s);
  s = kwel_copy_string(name);
  kwel_register_named_value(s, v);
  ROOTS_POP();
  return VALUE_UNIT;
}

// Native code may keep the slot pointer after one lookup. Registering the name again must change
// the contents of that slot, not add a second entry.
TEST_F(NamedValueTest, ReRegisteringReplacesInPlace)
{
  register_name("f", value_of_int(1));
  value *slot = kwel_named_value("f");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, value_of_int(1));
  register_name("f", value_of_int(2));
  EXPECT_EQ(kwel_named_value("f"), slot);
  EXPECT_EQ(*slot, value_of_int(2));
}

// The codes of the two one-letter names, 97 and 110, differ by 13, so they collide in a table of
// 13 buckets indexed by character code. The third name has bytes above 127, which a signed char
// holds as negative numbers.
TEST_F(NamedValueTest, SameBucketNamesAreBothFound)
{
  register_name("a", value_of_int(97));
  register_name("n", value_of_int(110));
  register_name("\xe9t\xe9", value_of_int(233));
  ASSERT_NE(kwel_named_value("a"), nullptr);
  ASSERT_NE(kwel_named_value("n"), nullptr);
  EXPECT_EQ(*kwel_named_value("a"), value_of_int(97));
  EXPECT_EQ(*kwel_named_value("n"), value_of_int(110));
  EXPECT_EQ(*kwel_named_value("\xe9t\xe9"), value_of_int(233));
  EXPECT_EQ(kwel_named_value("absent"), nullptr);
  EXPECT_EQ(kwel_named_value(""), nullptr);
}

TEST_F(NamedValueTest, SlotIsARootUpdatedByTheCollector)
{
  value b = kwel_alloc_small(2, 0);
  // Both fields are set before register_name, because copying the name allocates and a collection
  // there would scan the block.
  block_field(b, 0) = value_of_int(5);
  block_field(b, 1) = value_of_int(6);
  register_name("young", b);
  kwel_minor_collection();
  // From here the block is reached through the slot. The local b is not registered, so after the
  // collection it still holds the old address.
  value *slot = kwel_named_value("young");
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(is_young(*slot));
  EXPECT_EQ(block_field(*slot, 1), value_of_int(6));
}

// The primitive registers from bytecode; native code finds the closure and
// calls it back.
TEST_F(NamedValueTest, RegisteredFromBytecodeAndCalledBack)
{
  // The name goes in the accumulator as the first argument, so the closure is pushed before it as
  // the second.
  ASSERT_EQ(interp_load(".global 10 = \"Test.double\"\n"
                        ".global 11 = closure double\n"
                        "LOAD_GLOBAL 11\nPUSH\nLOAD_GLOBAL 10\n"
                        "CALL_PRIM_2 kwel_register_named_value\nHALT\n"
                        "double: LOAD_STACK_0\nPUSH\nINT_ADD\nRETURN 1\n")
                .error,
            "");
  EXPECT_EQ(interp_run(), VALUE_UNIT);
  value *f = kwel_named_value("Test.double");
  ASSERT_NE(f, nullptr);
  // The slot is read at the moment of the call, so a closure that has moved since registration is
  // still found. double adds its argument to itself: 21 + 21 = 42.
  EXPECT_EQ(kwel_callback(*f, value_of_int(21)), value_of_int(42));
}

} // namespace
