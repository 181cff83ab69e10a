// Finalisation functions and weak arrays, with finalisers written as
// closures of a small assembled program that record their argument.
#include <gtest/gtest.h>

#include <vector>

#include "fail.h"
#include "gc.h"
#include "gc_support.h"
#include "interp_support.h"

namespace {

std::vector<intptr_t> calls; // field 0 of each finalised value, in call order
std::vector<value> call_args;

value record_final(value v)
{
  call_args.push_back(v);
  value blk = block_tag(v) == TAG_INFIX ? v - (value)infix_offset_of_hd(block_header(v)) : v;
  calls.push_back(int_of_value(block_field(blk, block_tag(v) == TAG_INFIX ? 3 : 0)));
  return VALUE_UNIT;
}

value record_and_allocate(value v)
{
  record_final(v);
  calls.back() = -calls.back();                          // told apart from the plain finaliser
  for (int i = 0; i < 5000; i++) kwel_alloc_small(3, 0); // collects
  return VALUE_UNIT;
}

const char *PROGRAM = R"(
        .global 10 = closure fin
        .global 11 = closure fin_alloc
        HALT
        RESUME_PARTIAL
fin:    LOAD_STACK_0
        CALL_PRIM_1 test_record_final
        RETURN 1
fin_alloc:
        LOAD_STACK_0
        CALL_PRIM_1 test_record_and_allocate
        RETURN 1
)";

// Runs f with a handler: returns the raised bucket, or 0.
value raised_by(void (*f)(void))
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *roots = kwel_local_roots;
  value *sp = kwel_extern_sp;
  kwel_external_raise = &ctx;
  if (_setjmp(ctx.buf) == 0) {
    f();
    kwel_external_raise = saved;
    return 0;
  }
  kwel_external_raise = saved;
  kwel_local_roots = roots;
  kwel_extern_sp = sp;
  return kwel_exn_bucket;
}

// True when bucket is Invalid_argument with the given message.
bool invalid_argument(value bucket, const char *msg)
{
  return bucket != 0 && block_field(bucket, 0) == interp_exn_identity(EXN_INVALID_ARGUMENT) &&
         strcmp(string_bytes(block_field(bucket, 1)), msg) == 0;
}

class GcFinal : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    interp_register_test_prim("test_record_final", (void *)record_final);
    interp_register_test_prim("test_record_and_allocate", (void *)record_and_allocate);
    ASSERT_EQ(interp_load(PROGRAM).error, "");
    gc_test_set_check(1);
    calls.clear();
    call_args.clear();
  }
  void TearDown() override
  {
    gc_test_set_check(0);
    gc_test_full_major();
    kwel_final_do_calls();
  }
  static value tagged(intptr_t n)
  {
    value v = kwel_alloc(2, 0);
    block_field(v, 0) = value_of_int(n);
    return v;
  }
  static void collect_all() { kwel_gc_full_major(VALUE_UNIT); }
};

TEST_F(GcFinal, CalledOnceAfterTheValueDies)
{
  value v = 0;
  ROOTS_PUSH(v);
  v = tagged(7);
  kwel_final_register(interp_global(10), v);
  collect_all();
  EXPECT_TRUE(calls.empty());
  uintptr_t fin, recent, pending;
  kwel_final_counts(&fin, &recent, &pending);
  EXPECT_EQ(fin, 1u);
  EXPECT_EQ(recent, 0u);
  v = VALUE_UNIT;
  collect_all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 7);
  collect_all();
  EXPECT_EQ(calls.size(), 1u);
  kwel_final_counts(&fin, &recent, &pending);
  EXPECT_EQ(fin + recent + pending, 0u);
  ROOTS_POP();
}

TEST_F(GcFinal, TwoFinalisersOnOneValueLaterRegisteredFirst)
{
  value v = tagged(3);
  kwel_final_register(interp_global(10), v);
  kwel_final_register(interp_global(11), v);
  collect_all();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], -3); // the later one
  EXPECT_EQ(calls[1], 3);
  EXPECT_EQ(call_args[0], call_args[1]);
}

TEST_F(GcFinal, InfixPointerIsPassedBack)
{
  static char code[16];
  value c = kwel_alloc_small(4, TAG_CLOSURE);
  block_field(c, 0) = (value)&code[0];
  block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
  block_field(c, 2) = (value)&code[8];
  block_field(c, 3) = value_of_int(42);
  kwel_final_register(interp_global(10), c + 8);
  collect_all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 42);
  EXPECT_EQ(block_tag(call_args[0]), (unsigned)TAG_INFIX);
}

TEST_F(GcFinal, FinaliserThatAllocatesRunsNoNestedCall)
{
  value a = 0, b = 0;
  ROOTS_PUSH(a, b);
  a = tagged(1);
  b = tagged(2);
  kwel_final_register(interp_global(11), a);
  kwel_final_register(interp_global(11), b);
  ROOTS_POP();
  collect_all();
  // Both ran, one after the other: the collections inside the first call
  // did not start the second.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], -2);
  EXPECT_EQ(calls[1], -1);
}

TEST_F(GcFinal, WeakElementLostInTheCycleTheFinaliserIsScheduled)
{
  value w = 0, v = 0, opt = 0;
  ROOTS_PUSH(w, v, opt);
  w = kwel_weak_create(value_of_int(1));
  v = tagged(9);
  opt = kwel_alloc_small(1, 0);
  block_field(opt, 0) = v;
  kwel_weak_set(w, value_of_int(0), opt);
  kwel_final_register(interp_global(10), v);
  v = opt = 0; // only the weak array and the finaliser hold them now
  kwel_empty_minor_heap();
  kwel_finish_major_cycle(); // finishes any cycle in progress
  calls.clear();
  kwel_finish_major_cycle();
  // The element is gone although the finaliser kept the value alive.
  EXPECT_EQ(kwel_weak_check(w, value_of_int(0)), VALUE_UNIT);
  uintptr_t fin, recent, pending;
  kwel_final_counts(&fin, &recent, &pending);
  EXPECT_EQ(pending, 1u);
  kwel_final_do_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 9);
  ROOTS_POP();
}

TEST_F(GcFinal, RegisteringANonBlockIsAnInvalidArgument)
{
  EXPECT_TRUE(invalid_argument(
      raised_by([] { kwel_final_register(interp_global(10), value_of_int(3)); }), "Gc.finalise"));
  EXPECT_TRUE(invalid_argument(raised_by([] { kwel_final_register(interp_global(10), atom(0)); }),
                               "Gc.finalise"));
}

TEST_F(GcFinal, WeakArrayOperations)
{
  value w = 0, opt = 0;
  ROOTS_PUSH(w, opt);
  w = kwel_weak_create(value_of_int(0));
  EXPECT_EQ(block_size(w), 1u);
  EXPECT_EQ(kwel_weak_list_head, w);
  w = kwel_weak_create(value_of_int(3));
  EXPECT_EQ(kwel_weak_check(w, value_of_int(2)), VALUE_UNIT);
  EXPECT_EQ(kwel_weak_get(w, value_of_int(2)), VALUE_UNIT);
  opt = kwel_alloc_small(1, 0);
  block_field(opt, 0) = value_of_int(5);
  kwel_weak_set(w, value_of_int(1), opt);
  EXPECT_EQ(kwel_weak_check(w, value_of_int(1)), VALUE_TRUE);
  value got = kwel_weak_get(w, value_of_int(1));
  EXPECT_EQ(block_field(got, 0), value_of_int(5));
  kwel_weak_set(w, value_of_int(1), VALUE_UNIT);
  EXPECT_EQ(kwel_weak_check(w, value_of_int(1)), VALUE_UNIT);
  // A young element in the (major) weak array survives a minor collection
  // while it is reachable, and its copy is a copy.
  opt = tagged(11);
  value cell = kwel_alloc_small(1, 0);
  block_field(cell, 0) = opt;
  opt = cell;
  kwel_weak_set(w, value_of_int(2), opt);
  kwel_minor_collection();
  value copy = kwel_weak_get_copy(w, value_of_int(2));
  ASSERT_TRUE(is_block(copy));
  EXPECT_NE(block_field(copy, 0), block_field(opt, 0));
  EXPECT_EQ(block_field(block_field(copy, 0), 0), value_of_int(11));
  opt = VALUE_UNIT;
  collect_all();
  EXPECT_EQ(kwel_weak_check(w, value_of_int(2)), VALUE_UNIT);
  ROOTS_POP();
}

// An element that is an infix pointer is copied as its whole closure, and
// the copy is returned at the same entry point.
TEST_F(GcFinal, WeakCopyOfAnInfixPointerCopiesTheClosure)
{
  static char code[16];
  value w = 0, c = 0, opt = 0, copy = 0;
  ROOTS_PUSH(w, c, opt, copy);
  gc_test_no_forced_gc guard; // the closure must be young in the first round
  w = kwel_weak_create(value_of_int(1));
  c = kwel_alloc_small(4, TAG_CLOSURE);
  block_field(c, 0) = (value)&code[0];
  block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
  block_field(c, 2) = (value)&code[8];
  block_field(c, 3) = value_of_int(42);
  opt = kwel_alloc_small(1, 0);
  block_field(opt, 0) = c + 8;
  kwel_weak_set(w, value_of_int(0), opt);
  for (int young = 1; young >= 0; young--) {
    ASSERT_EQ(is_young(c), young == 1);
    copy = kwel_weak_get_copy(w, value_of_int(0));
    ASSERT_TRUE(is_block(copy));
    value x = block_field(copy, 0);
    ASSERT_EQ(block_tag(x), (unsigned)TAG_INFIX);
    value base = x - (value)infix_offset_of_hd(block_header(x));
    EXPECT_NE(base, c);
    EXPECT_EQ(block_tag(base), (unsigned)TAG_CLOSURE);
    EXPECT_EQ(block_size(base), 4u);
    EXPECT_EQ(block_field(base, 0), (value)&code[0]);
    EXPECT_EQ(block_field(base, 3), value_of_int(42));
    kwel_minor_collection(); // the copy must survive a collection intact
    x = block_field(copy, 0);
    base = x - (value)infix_offset_of_hd(block_header(x));
    EXPECT_EQ(block_field(base, 3), value_of_int(42));
  }
  ROOTS_POP();
}

TEST_F(GcFinal, NoMemoryForAToDoRecordIsFatal)
{
  // The value must die in the cycle finished last: a forced collection
  // would start a cycle earlier, in which its promotion makes it black.
  gc_test_no_forced_gc guard;
  EXPECT_EXIT(
      {
        kwel_finish_major_cycle();
        kwel_final_register(interp_global(10), tagged(5));
        kwel_minor_collection(); // the value is now finalisable, and unreachable
        gc_test_fail_alloc_at(1, 1);
        kwel_finish_major_cycle();
        exit(0);
      },
      ::testing::ExitedWithCode(2), "^out of memory$");
}

TEST_F(GcFinal, WeakIndexAndLengthErrors)
{
  static value w;
  kwel_register_global_root(&w);
  w = kwel_weak_create(value_of_int(2));
  EXPECT_TRUE(
      invalid_argument(raised_by([] { kwel_weak_create(value_of_int(-1)); }), "Weak.create"));
  EXPECT_TRUE(
      invalid_argument(raised_by([] { kwel_weak_create(value_of_int(4194303)); }), "Weak.create"));
  EXPECT_TRUE(invalid_argument(raised_by([] { kwel_weak_set(w, value_of_int(2), VALUE_UNIT); }),
                               "Weak.set"));
  EXPECT_TRUE(invalid_argument(raised_by([] { kwel_weak_get(w, value_of_int(-1)); }), "Weak.get"));
  EXPECT_TRUE(
      invalid_argument(raised_by([] { kwel_weak_get_copy(w, value_of_int(2)); }), "Weak.get"));
  EXPECT_TRUE(invalid_argument(raised_by([] { kwel_weak_check(w, value_of_int(9)); }), "Weak.get"));
  kwel_remove_global_root(&w);
}

} // namespace
