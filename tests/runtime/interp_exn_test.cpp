// Handlers and raises: from bytecode, from primitives, through callbacks,
// division by zero, stack overflow, events at POP_HANDLER, and the
// predefined exceptions.
#include <gtest/gtest.h>
#include <signal.h>

#include "test_host.h"

#include <string>

#include "backtrace.h"
#include "callback.h"
#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "roots.h"
#include "signals.h"
#include "value.h"

namespace {

// An exception that escapes the program does not set err: it comes back as a marked exception
// result, so a test that can meet one has to look for the mark itself. EXPECT is used because the
// ASSERT macros need a function returning void.
value run(const std::string &code)
{
  std::string err;
  value v = interp_run_text(code, &err);
  EXPECT_EQ(err, "");
  return v;
}

// These primitives have no return statement because the raise leaves them for good. CALL_PRIM_1
// hands them acc as the argument, which they ignore.
value prim_not_found(value) { kwel_raise_not_found(); }
value prim_failwith(value) { kwel_failwith("x"); }
value prim_bound(value) { kwel_array_bound_error(); }
value prim_oom(value) { kwel_raise_out_of_memory(); }
value prim_sys_error(value) { kwel_raise_sys_error(kwel_copy_string("no file")); }
value prim_eof(value) { kwel_raise_end_of_file(); }
value prim_zero(value) { kwel_raise_zero_divide(); }
value prim_overflow(value) { kwel_raise_stack_overflow(); }
value prim_blocked(value) { kwel_raise_sys_blocked_io(); }
value prim_invalid(value) { kwel_invalid_argument("bad"); }
// Applies a closure through a callback (a nested activation).
value prim_apply(value f, value x) { return kwel_callback(f, x); }
// Unlike prim_apply, this ends the exception's flight here: the marked result is turned into an
// ordinary block that bytecode can inspect. With a raiser applied to 7 the program receives (99,
// exception), and with a normal return it receives r unchanged.
value prim_apply_exn(value f, value x)
{
  value r = kwel_callback_exn(f, x);
  // An escaping exception is handed back tagged 99 in a block.
  if (Is_exception_result(r)) {
    value e = Extract_exception(r);
    // b needs a valid value before it is registered, since the allocation below can start a
    // collection that scans the registered roots.
    value b = 0;
    // e is registered because the allocation may move the exception block; without this, field 1
    // could be filled with a stale address.
    ROOTS_PUSH(e, b);
    b = kwel_alloc_small(2, 0);
    // Both fields are filled before anything else can allocate, so the collector does not meet a
    // half-built block.
    block_field(b, 0) = value_of_int(99);
    block_field(b, 1) = e;
    ROOTS_POP();
    return b;
  }
  return r;
}

void register_prims()
{
  interp_register_test_prim("test_not_found", (void *)prim_not_found);
  interp_register_test_prim("test_failwith", (void *)prim_failwith);
  interp_register_test_prim("test_bound", (void *)prim_bound);
  interp_register_test_prim("test_oom", (void *)prim_oom);
  interp_register_test_prim("test_sys_error", (void *)prim_sys_error);
  interp_register_test_prim("test_eof", (void *)prim_eof);
  interp_register_test_prim("test_zero", (void *)prim_zero);
  interp_register_test_prim("test_overflow", (void *)prim_overflow);
  interp_register_test_prim("test_blocked", (void *)prim_blocked);
  interp_register_test_prim("test_invalid", (void *)prim_invalid);
  interp_register_test_prim("test_apply", (void *)prim_apply);
  interp_register_test_prim("test_apply_exn", (void *)prim_apply_exn);
}

// The parameter is the minor heap size given to interp_test_init. Each test runs once per size, so
// the same raise is tried with few collections and with many.
class ExnTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override
  {
    interp_test_init(GetParam());
    // The heap check is switched on for the smallest minor heap alone, where collections are
    // frequent enough to make it worthwhile.
    interp_set_heap_check(GetParam() == GC_TEST_MINOR_SMALLEST);
    register_prims();
  }
  // The check is a global setting, so it is turned off again for tests that run later in the same
  // process.
  void TearDown() override { interp_set_heap_check(0); }
};

// The handler sees the exception in acc and the stack as it was at
// PUSH_HANDLER; the result pairs the exception with that stack word.
std::string caught_with(const std::string &raise)
{
  // The words 1 and 2 pushed after PUSH_HANDLER must be gone when h starts. There PUSH leaves
  // (exception, 11) on the stack, LOAD_STACK_1 fetches 11, and the block becomes (exception, 11).
  // If the stack were not cut back, field 1 would be 2. The LOAD_INT 0 after the raise is reached
  // only if nothing was raised, and its integer result fails the is_block checks.
  return "LOAD_INT 11\nPUSH\nPUSH_HANDLER h\nLOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\n" + raise +
         "\nLOAD_INT 0\nHALT\n"
         "h: PUSH\nLOAD_STACK_1\nPUSH\nLOAD_STACK_1\nNEW_BLOCK_2 0\nHALT\n";
}

TEST_P(ExnTest, ThrowFromBytecode)
{
  // Global 6 supplies the identity of Not_found, and NEW_BLOCK_1 0 wraps it as a one-field
  // exception block, the same shape that the primitives raise.
  value r = run(caught_with("LOAD_GLOBAL 6\nNEW_BLOCK_1 0\nTHROW"));
  ASSERT_TRUE(is_block(r));
  EXPECT_EQ(block_field(block_field(r, 0), 0), interp_exn_identity(EXN_NOT_FOUND));
  EXPECT_EQ(block_field(r, 1), value_of_int(11));
}

TEST_P(ExnTest, RaisesFromPrimitives)
{
  struct {
    const char *prim;
    int slot;
    // An exception without an argument has one field, its identity; one with an argument has it in
    // field 1, which makes two.
    int fields;
    const char *arg;
  } cases[] = {{"test_not_found", EXN_NOT_FOUND, 1, nullptr},
               {"test_failwith", EXN_FAILURE, 2, "x"},
               {"test_bound", EXN_INVALID_ARGUMENT, 2, "index out of bounds"},
               {"test_invalid", EXN_INVALID_ARGUMENT, 2, "bad"},
               {"test_sys_error", EXN_SYS_ERROR, 2, "no file"},
               {"test_eof", EXN_END_OF_FILE, 1, nullptr},
               {"test_zero", EXN_ZERO_DIVIDE, 1, nullptr},
               {"test_overflow", EXN_STACK_OVERFLOW, 1, nullptr},
               {"test_blocked", EXN_SYS_BLOCKED_IO, 1, nullptr}};
  for (auto &c : cases) {
    value r = run(caught_with(std::string("CALL_PRIM_1 ") + c.prim));
    ASSERT_TRUE(is_block(r)) << c.prim;
    value exn = block_field(r, 0);
    EXPECT_EQ(block_field(r, 1), value_of_int(11)) << c.prim;
    EXPECT_EQ(block_tag(exn), 0u) << c.prim;
    // This stops the test on a wrong size, because field 1 is read below for the cases that carry
    // an argument.
    ASSERT_EQ(block_size(exn), (word_count_t)c.fields) << c.prim;
    EXPECT_EQ(block_field(exn, 0), interp_exn_identity(c.slot)) << c.prim;
    if (c.arg != nullptr) {
      value s = block_field(exn, 1);
      EXPECT_EQ(block_tag(s), (unsigned)TAG_STRING);
      // The string is built from its stored length, so a wrong length fails the comparison even
      // when the leading characters agree.
      EXPECT_EQ(std::string(string_bytes(s), kwel_string_length(s)), c.arg) << c.prim;
    }
  }
}

TEST_P(ExnTest, OutOfMemoryUsesPreallocatedBucket)
{
  value r = run(caught_with("CALL_PRIM_1 test_oom"));
  value exn = block_field(r, 0);
  // The exception block lies in neither heap, so raising it needs no allocation at the moment when
  // memory has run out.
  EXPECT_FALSE(is_in_heap(exn));
  EXPECT_FALSE(is_young(exn));
  EXPECT_EQ(block_header(exn), (header)1024);
  EXPECT_EQ(block_field(exn, 0), interp_exn_identity(EXN_OUT_OF_MEMORY));
}

TEST_P(ExnTest, DivisionByZero)
{
  for (const char *op : {"INT_DIV", "INT_MOD"}) {
    // The divisor 0 is pushed and the dividend 7 stays in acc, giving 7 / 0 and 7 mod 0. Here the
    // instruction itself raises, with three words above the handler to be dropped: 1, 2 and the
    // divisor.
    value r = run(caught_with(std::string("LOAD_INT 0\nPUSH\nLOAD_INT 7\n") + op));
    ASSERT_TRUE(is_block(r)) << op;
    EXPECT_EQ(block_field(block_field(r, 0), 0), interp_exn_identity(EXN_ZERO_DIVIDE)) << op;
    EXPECT_EQ(block_field(r, 1), value_of_int(11)) << op;
  }
}

TEST_P(ExnTest, UncaughtGivesExceptionResultAndRestoresSp)
{
  value *sp_before = kwel_extern_sp;
  value *trap_before = kwel_trapsp;
  // Two words are still on the stack when the primitive raises. No handler exists to cut them off,
  // so the return from the interpreter has to restore both saved pointers.
  value r = run("LOAD_INT 1\nPUSH\nPUSH\nCALL_PRIM_1 test_not_found\nHALT\n");
  // The mark of an exception result is binary 10 in the low two bits; Extract_exception has to
  // remove it before the block is read.
  EXPECT_EQ(r & 3, 2);
  EXPECT_EQ(block_field(Extract_exception(r), 0), interp_exn_identity(EXN_NOT_FOUND));
  EXPECT_EQ(kwel_extern_sp, sp_before);
  EXPECT_EQ(kwel_trapsp, trap_before);
  r = run("LOAD_GLOBAL 6\nNEW_BLOCK_1 0\nTHROW\n");
  EXPECT_TRUE(Is_exception_result(r));
  EXPECT_EQ(kwel_extern_sp, sp_before);
}

// A raise in a callee unwinds to the caller's handler, which gets its env
// and extra count back.
TEST_P(ExnTest, RaiseAcrossCallsRestoresEnv)
{
  // outer captures 40 and installs h, then calls inner with 5, which throws (Not_found, 5). Back
  // in h, LOAD_FIELD_1 gives 5 and LOAD_ENV_1 gives 40, so the sum is 45. If env still belonged to
  // inner, LOAD_ENV_1 would read the wrong closure, and RETURN 1 relies on outer's frame being
  // back in place.
  const char *prog = R"(
        LOAD_INT 40
        MAKE_CLOSURE 1 outer
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_STACK_1
        CALL_1
        HALT
outer:  PUSH_HANDLER h
        LOAD_INT 5
        PUSH
        MAKE_CLOSURE 0 inner
        CALL_1
        POP_HANDLER
        LOAD_INT 0
        RETURN 1
h:      LOAD_FIELD_1
        PUSH
        LOAD_ENV_1
        INT_ADD
        RETURN 1
inner:  LOAD_STACK_0
        PUSH
        LOAD_GLOBAL 6
        NEW_BLOCK_2 0
        THROW
)";
  EXPECT_EQ(run(prog), value_of_int(45));
}

TEST_P(ExnTest, NestedHandlersAndReraise)
{
  // The first raise goes to inner, which counts itself in global 10 and throws the exception of
  // global 5. A handler is removed before its code runs, so this second raise reaches outer. The
  // result is 1 for the matching identity plus 10 times the count: 1 + 10 * 1 = 11.
  const char *prog = R"(
        .global 10 = (0)
        PUSH_HANDLER outer
        PUSH_HANDLER inner
        LOAD_GLOBAL 6
        NEW_BLOCK_1 0
        THROW
inner:  LOAD_GLOBAL 10
        REF_ADD_CONST 1
        LOAD_GLOBAL 5
        NEW_BLOCK_1 0
        THROW
outer:  LOAD_FIELD_0
        PUSH
        LOAD_GLOBAL 5
        CMP_EQ
        PUSH
        LOAD_GLOBAL_FIELD 10, 0
        PUSH
        LOAD_INT 10
        INT_MUL
        INT_ADD
        HALT
)";
  EXPECT_EQ(run(prog), value_of_int(11));
  // A handler popped normally is not used by a later raise.
  const char *prog2 = R"(
        PUSH_HANDLER outer
        PUSH_HANDLER inner
        POP_HANDLER
        LOAD_GLOBAL 6
        NEW_BLOCK_1 0
        THROW
inner:  LOAD_INT 1
        HALT
outer:  LOAD_INT 2
        HALT
)";
  EXPECT_EQ(run(prog2), value_of_int(2));
}

// Raises inside callbacks: a nested activation's own handler catches what
// is raised inside it; without one the callback returns the exception (the
// _exn form) or raises it again in the caller (the plain form).
TEST_P(ExnTest, RaisesNestedInCallbacks)
{
  // The four entry points share closures. In guarded, LOAD_STACK_4 reaches the argument past the
  // four words that PUSH_HANDLER has put on the stack. In start_deep the exception crosses two
  // nested callbacks, the one to twice and the one to raiser, before h adds 1000 to its argument
  // 7.
  const char *prog = R"(
        .global 10 = closure raiser
        .global 11 = closure guarded
        .global 12 = closure twice
start_exn:
        LOAD_INT 7
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_2 test_apply_exn
        HALT
start_plain:
        PUSH_HANDLER h
        LOAD_INT 7
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_2 test_apply
        POP_HANDLER
        LOAD_INT 0
        HALT
h:      LOAD_FIELD_1
        INT_ADD_CONST 1000
        HALT
start_guarded:
        PUSH_HANDLER h
        LOAD_INT 7
        PUSH
        LOAD_GLOBAL 11
        CALL_PRIM_2 test_apply
        POP_HANDLER
        HALT
start_deep:
        PUSH_HANDLER h
        LOAD_INT 7
        PUSH
        LOAD_GLOBAL 12
        CALL_PRIM_2 test_apply
        POP_HANDLER
        HALT
raiser: LOAD_STACK_0
        CALL_PRIM_1 test_not_found_arg
guarded:
        PUSH_HANDLER gh
        LOAD_STACK_4
        CALL_PRIM_1 test_not_found_arg
gh:     LOAD_FIELD_1
        INT_ADD_CONST 2000
        RETURN 1
twice:  LOAD_STACK_0
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_2 test_apply
        RETURN 1
)";
  // The unary plus turns the captureless lambda into a plain function pointer, which can then be
  // cast to void pointer.
  interp_register_test_prim(
      "test_not_found_arg", (void *)+[](value v) -> value {
        kwel_raise_with_arg(interp_exn_identity(EXN_NOT_FOUND), v);
      });
  ASSERT_EQ(interp_load(prog).error, "");
  value *sp_before = kwel_extern_sp;
  value r = interp_run_at("start_exn");
  ASSERT_TRUE(is_block(r));
  EXPECT_EQ(block_field(r, 0), value_of_int(99));
  EXPECT_EQ(block_field(block_field(r, 1), 1), value_of_int(7));
  EXPECT_EQ(interp_run_at("start_plain"), value_of_int(1007));
  EXPECT_EQ(interp_run_at("start_guarded"), value_of_int(2007));
  EXPECT_EQ(interp_run_at("start_deep"), value_of_int(1007));
  EXPECT_EQ(kwel_extern_sp, sp_before);
  // The trap pointer equals the high end of the stack when no handler is left installed.
  EXPECT_EQ(kwel_trapsp, kwel_stack_high);
}

// ---- Events ----

static value hook_raise_seen = 0;
static void raising_hook(void) { kwel_raise_not_found(); }
// The primitive merely leaves the event pending and returns its argument, so acc is unchanged and
// the hook waits for the interpreter's next check point.
value prim_pend_hook(value v)
{
  kwel_async_action_hook = raising_hook;
  kwel_something_to_do = 1;
  return v;
}
static int hook_runs = 0;
static void counting_hook(void) { hook_runs++; }
value prim_pend_count(value v)
{
  kwel_async_action_hook = counting_hook;
  kwel_something_to_do = 1;
  return v;
}
// The signal is marked as pending directly, without sending one to the process, so the moment at
// which it is noticed is fixed by the program.
value prim_record_usr1(value v)
{
  kwel_record_signal(TEST_SIGNAL);
  return v;
}

TEST_P(ExnTest, PendingEventAtPopHandlerIsCaughtByThatHandler)
{
  (void)hook_raise_seen;
  interp_register_test_prim("test_pend_hook", (void *)prim_pend_hook);
  // The hook raises while POP_HANDLER is still working, with h in force, so h compares the
  // identity with global 6 and yields true. Had the handler been removed first, the exception
  // would have escaped the program.
  value r =
      run("PUSH_HANDLER h\nLOAD_INT 3\nCALL_PRIM_1 test_pend_hook\nPOP_HANDLER\n"
          "LOAD_INT 0\nHALT\nh: LOAD_FIELD_0\nPUSH\nLOAD_GLOBAL 6\nCMP_EQ\nHALT\n");
  EXPECT_EQ(r, VALUE_TRUE);
  // The pending flag is cleared even though the hook left by raising.
  EXPECT_EQ(kwel_something_to_do, 0);
}

TEST_P(ExnTest, PendingSignalHandlerRunsAtPopHandler)
{
  interp_register_test_prim("test_record_usr1", (void *)prim_record_usr1);
  // Install a language handler for the test signal that raises, then record
  // the signal; the handler runs at POP_HANDLER and its exception is caught
  // by the handler being removed.
  const char *prog = R"(
        .global 10 = closure sig
        .prim kwel_install_signal_handler
        LOAD_GLOBAL 10
        NEW_BLOCK_1 0
        PUSH
        LOAD_INT )" TEST_LANG_SIGNAL_TEXT R"(
        CALL_PRIM_2 kwel_install_signal_handler
        PUSH_HANDLER h
        LOAD_INT 0
        CALL_PRIM_1 test_record_usr1
        POP_HANDLER
        LOAD_INT 0
        HALT
h:      LOAD_FIELD_1
        HALT
sig:    LOAD_STACK_0
        PUSH
        LOAD_GLOBAL 6
        NEW_BLOCK_2 0
        THROW
)";
  // The installed closure receives the language's signal number, not the system's, and throws it
  // as the argument of Not_found. h returns field 1, which shows that this number travelled
  // through.
  EXPECT_EQ(run(prog), value_of_int(TEST_LANG_SIGNAL));
  // Put the default action back.
  EXPECT_EQ(run("LOAD_INT 0\nPUSH\nLOAD_INT " TEST_LANG_SIGNAL_TEXT
                "\nCALL_PRIM_2 kwel_install_signal_handler\n"
                "LOAD_FIELD_0\nPUSH\nLOAD_GLOBAL 10\nCMP_EQ\nHALT\n.global 10 = 0\n") != 0,
            true);
}

TEST_P(ExnTest, PollAndCallCheckPointProcessEvents)
{
  interp_register_test_prim("test_pend_count", (void *)prim_pend_count);
  // The counter is a static variable shared by the runs for both heap sizes, so it starts afresh
  // here.
  hook_runs = 0;
  // POLL keeps every register.
  EXPECT_EQ(run("LOAD_INT 5\nPUSH\nLOAD_INT 6\nCALL_PRIM_1 test_pend_count\nPOLL\nPUSH\n"
                "LOAD_STACK_1\nINT_ADD\nHALT\n"),
            value_of_int(11));
  EXPECT_EQ(hook_runs, 1);
  // No poll point: the event waits.
  EXPECT_EQ(run("LOAD_INT 6\nCALL_PRIM_1 test_pend_count\nHALT\n"), value_of_int(6));
  // The flag stays set after this run ends, and the next program, which marks nothing itself,
  // finds the event still waiting.
  EXPECT_EQ(hook_runs, 1);
  // The check point after a call processes it.
  EXPECT_EQ(run("LOAD_INT 6\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nHALT\nf: LOAD_STACK_0\nRETURN 1\n"),
            value_of_int(6));
  EXPECT_EQ(hook_runs, 2);
  // The flag is cleared so that no event is left over for the next test.
  kwel_something_to_do = 0;
}

// With backtraces on, a raise records the raising instruction and the
// return addresses between it and the handler.
TEST_P(ExnTest, RaiseIsRecordedForTheBacktrace)
{
  interp_loaded l = interp_load(R"(
        PUSH_HANDLER h
        LOAD_INT 0
        PUSH
        MAKE_CLOSURE 0 f
        CALL_1
back:   POP_HANDLER
        HALT
h:      HALT
f:      LOAD_GLOBAL 6
        NEW_BLOCK_1 0
raise:  THROW
)");
  ASSERT_EQ(l.error, "");
  int saved = kwel_backtrace_active;
  kwel_backtrace_active = 1;
  // The handler h halts at once with the exception in acc, which makes the program's result
  // comparable with the last recorded exception.
  value exn = interp_run();
  // The setting is restored before the assertions, since a failing ASSERT leaves the test at once.
  kwel_backtrace_active = saved;
  EXPECT_EQ(kwel_backtrace_last_exn, exn);
  ASSERT_EQ(kwel_backtrace_pos, 2);
  EXPECT_EQ(kwel_backtrace_buffer[0], (void *)(l.code + l.label("raise")));
  // The second entry is the return address of CALL_1, the instruction labelled back, as f was
  // entered from there.
  EXPECT_EQ(kwel_backtrace_buffer[1], (void *)(l.code + l.label("back")));
}

// A raise in the second instruction of a fused pair (INT_ADD then INT_MOD
// by zero) is caught as the lone instruction's raise is, and is recorded at
// the same place relative to that instruction.
TEST_P(ExnTest, RaiseInFusedPairIsTheSecondInstructionsRaise)
{
  int saved = kwel_backtrace_active;
  kwel_backtrace_active = 1;
  long recorded[2]; // the recorded word, relative to the INT_MOD word
  // Both forms compute 4 + 3 = 7 and then 7 mod 0. The JUMP in the second form keeps INT_ADD and
  // INT_MOD apart, so its INT_MOD runs alone and serves as the reference.
  const char *const forms[] = {"INT_ADD\nmod: INT_MOD", "INT_ADD\nJUMP mod\nmod: INT_MOD"};
  for (int i = 0; i < 2; i++) {
    interp_loaded l = interp_load(
        caught_with("LOAD_INT 0\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 4\n" + std::string(forms[i])));
    ASSERT_EQ(l.error, "");
    // A raise of the same exception value would add to the last record.
    kwel_backtrace_last_exn = VALUE_UNIT;
    kwel_backtrace_pos = 0;
    value r = interp_run();
    ASSERT_TRUE(is_block(r)) << forms[i];
    EXPECT_EQ(block_field(block_field(r, 0), 0), interp_exn_identity(EXN_ZERO_DIVIDE)) << forms[i];
    EXPECT_EQ(block_field(r, 1), value_of_int(11)) << forms[i];
    ASSERT_GE(kwel_backtrace_pos, 1) << forms[i];
    // The two programs differ in length, so the recorded address is turned into a word distance
    // from the mod label before the two are compared.
    recorded[i] = (long)((code_t)kwel_backtrace_buffer[0] - l.code) - l.label("mod");
  }
  kwel_backtrace_active = saved;
  EXPECT_EQ(recorded[0], recorded[1]);
  // A negative distance would mean that the raise was recorded at INT_ADD or earlier.
  EXPECT_GE(recorded[0], 0);
}

INSTANTIATE_TEST_SUITE_P(MinorHeaps, ExnTest,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

// ---- Fatal paths, each in a fresh process ----

TEST(ExnDeathTest, OutOfMemoryBeforeInitIsFatal)
{
  // The threadsafe style starts the test program anew for the child, so no earlier test has
  // initialised the runtime there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors require this message to be the whole error output.
  EXPECT_EXIT(kwel_raise_out_of_memory(), ::testing::ExitedWithCode(2),
              "^Fatal error: out of memory while raising Out_of_memory\n$");
}

TEST(ExnDeathTest, RaiseWithoutActivationIsReported)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program is loaded but not started, so the raise finds no interpreter activation to return
  // to. The statement runs in the child process, and the parent checks its exit code and message.
  EXPECT_EXIT(
      {
        interp_test_init(GC_TEST_MINOR_DEFAULT);
        ASSERT_EQ(interp_load("HALT\n").error, "");
        kwel_raise_not_found();
      },
      ::testing::ExitedWithCode(2), "Fatal error: exception Not_found");
}

} // namespace
