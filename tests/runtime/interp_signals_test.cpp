// Deferred signals: recording, processing order, the signal primitive and
// blocking sections.
#include <gtest/gtest.h>
#include <signal.h>

#include "test_host.h"

#include <string>

#include "callback.h"
#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "roots.h"
#include "signals.h"
#include "value.h"

namespace {

// The handler closure records each language signal number it receives in
// the list held by global 10, most recent first.
const char *PROG = R"(
        .global 10 = 0
        .global 11 = closure record
        .global 12 = closure raiser
        HALT
record: LOAD_GLOBAL 10
        PUSH_LOAD_STACK_1
        NEW_BLOCK_2 0
        STORE_GLOBAL 10
        RETURN 1
raiser: LOAD_STACK_0
        PUSH
        LOAD_GLOBAL 6
        NEW_BLOCK_2 0
        THROW
)";

// Wraps the closure in a one-field block, the shape kwel_install_signal_handler takes for a
// handler. The actions 0 and 1 are plain integers instead, so a block is told apart from them by
// is_block.
value action_of(value closure)
{
  value b = kwel_alloc_small(1, 0);
  block_field(b, 0) = closure;
  return b;
}

// Reads global 10 without changing it. The list is newest first and each number is put in front of
// the text, so the result is oldest first: the list (-11, (-6, 0)) gives "-11" and then "-6 -11".
// The walk ends at the first non-block, the initial 0, so an empty list gives "".
std::string recorded()
{
  std::string s;
  for (value l = interp_global(10); is_block(l); l = block_field(l, 1))
    s = std::to_string(int_of_value(block_field(l, 0))) + (s.empty() ? "" : " ") + s;
  return s;
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    // A load error is fatal in SetUp, so the test body is skipped rather than run with globals
    // that were not set.
    ASSERT_EQ(interp_load(PROG).error, "");
  }
  void TearDown() override
  {
    // Puts back action 0 for the signals these tests install. Actions outlive a test, and the
    // closures belong to a program that the next SetUp replaces.
    for (int sig : {-6, -11, TEST_LANG_SIGNAL})
      kwel_install_signal_handler(value_of_int(sig), value_of_int(0));
  }
};

TEST_F(SignalTest, InstallReturnsThePreviousAction)
{
  EXPECT_EQ(kwel_install_signal_handler(value_of_int(-6), action_of(interp_global(11))),
            value_of_int(0));
  // The block passed in the first call comes back as the previous action, and the call after this
  // one gives back the 1 stored here.
  value prev = kwel_install_signal_handler(value_of_int(-6), value_of_int(1));
  ASSERT_TRUE(is_block(prev));
  EXPECT_EQ(block_field(prev, 0), interp_global(11));
  EXPECT_EQ(kwel_install_signal_handler(value_of_int(-6), value_of_int(0)), value_of_int(1));
}

TEST_F(SignalTest, PendingSignalsRunOnceInNumberOrder)
{
  kwel_install_signal_handler(value_of_int(-11), action_of(interp_global(11))); // SIGTERM
  kwel_install_signal_handler(value_of_int(-6), action_of(interp_global(11)));  // SIGINT
  // kwel_record_signal takes the host's number, while the handlers above are installed under the
  // language's. SIGTERM is recorded first, yet SIGINT must run first, since 2 is below 15.
  kwel_record_signal(SIGTERM);
  kwel_record_signal(SIGINT);
  // A second SIGINT before processing is merged with the first: pending is a mark per signal, not
  // a count.
  kwel_record_signal(SIGINT);
  EXPECT_EQ(kwel_something_to_do, 1);
  // No interpreter runs here to take the request, so the flag is lowered by hand before the
  // signals are processed directly.
  kwel_something_to_do = 0;
  kwel_process_pending_signals();
  EXPECT_EQ(recorded(), "-6 -11");
  // The marks were cleared by the first pass, so this one calls no handler and the list stays as
  // it was.
  kwel_process_pending_signals();
  EXPECT_EQ(recorded(), "-6 -11");
}

TEST_F(SignalTest, RealSignalIsDeferredUntilPolled)
{
  // This load replaces the one from SetUp, so the handler must be installed after it to use the
  // closure of the program that runs.
  ASSERT_EQ(interp_load(std::string(PROG) + "start: POLL\nLOAD_INT 4\nHALT\n").error, "");
  kwel_install_signal_handler(value_of_int(TEST_LANG_SIGNAL), action_of(interp_global(11)));
  // raise returns after the host handler has run. The list is still empty then, which shows that
  // the host handler just records the signal and raises the flag.
  raise(TEST_SIGNAL);
  EXPECT_EQ(recorded(), "");
  EXPECT_EQ(kwel_something_to_do, 1);
  // The interpreter's poll runs it.
  EXPECT_EQ(interp_run_at("start"), value_of_int(4));
  EXPECT_EQ(recorded(), TEST_LANG_SIGNAL_TEXT);
}

// A primitive that makes a signal pending, as if it arrived during it.
static value pend_signal(value v)
{
  kwel_record_signal(TEST_SIGNAL);
  return v;
}

// A signal pending when a closure calls itself with three arguments is
// handled at the callee's entry, which runs CHECK_ARITY at once (a self
// call) or after the tail call's test; the callee then goes on with its
// arguments: count n a b = a + b after n steps of a + 1, the signal made
// pending at step k, before a self call (k = 2) or a tail call (k = 1).
TEST_F(SignalTest, PendingAtSelfCallEntryIsHandledThere)
{
  interp_register_test_prim("test_pend", (void *)pend_signal);
  for (int k : {2, 1}) {
    std::string code = std::string(PROG) + R"(
start:  LOAD_INT 7
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_INT 4
        PUSH
        MAKE_CLOSURE 0 count
        CALL_3
        HALT
)" +
                       self_calls_of_three("LOAD_STACK_0\nJUMP_IF_NE " + std::to_string(k) +
                                           " go\nCALL_PRIM_1 test_pend\ngo: ");
    ASSERT_EQ(interp_load(code).error, "");
    kwel_install_signal_handler(value_of_int(TEST_LANG_SIGNAL), action_of(interp_global(11)));
    EXPECT_EQ(interp_run_at("start"), value_of_int(11)) << k;
    EXPECT_EQ(recorded(), TEST_LANG_SIGNAL_TEXT) << k;
    EXPECT_EQ(kwel_something_to_do, 0) << k;
  }
}

TEST_F(SignalTest, UnavailableNumbers)
{
  // -22 lies one past the last language number, -21. It is the first argument, in the accumulator,
  // and the pushed 0 is the action. The handler at h returns field 1 of the exception, the
  // message. Without a raise the program would return 0, which fails the is_block check.
  ASSERT_EQ(interp_load(std::string(PROG) +
                        "start: PUSH_HANDLER h\nLOAD_INT 0\nPUSH\nLOAD_INT -22\n"
                        "CALL_PRIM_2 kwel_install_signal_handler\nPOP_HANDLER\nLOAD_INT 0\nHALT\n"
                        "h: LOAD_FIELD_1\nHALT\n")
                .error,
            "");
  value msg = interp_run_at("start");
  ASSERT_TRUE(is_block(msg));
  EXPECT_STREQ(string_bytes(msg), "Sys.signal: unavailable signal");
}

TEST_F(SignalTest, NumberConversions)
{
#ifdef _WIN32
  // The run-time library's numbers; the language's others are unavailable.
  struct {
    int lang, host;
  } table[] = {{-1, 22}, {-2, -1},  {-3, 8},   {-4, -1},  {-5, 4},  {-6, 2},
               {-7, -1}, {-10, 11}, {-11, 15}, {-12, -1}, {-21, -1}};
  for (auto &c : table) EXPECT_EQ(kwel_convert_signal_number(c.lang), c.host) << c.lang;
  // Host numbers that have a language number map back to it; one without, such as 5, is returned
  // unchanged.
  EXPECT_EQ(kwel_rev_convert_signal_number(22), -1);
  EXPECT_EQ(kwel_rev_convert_signal_number(5), 5);
  EXPECT_EQ(kwel_rev_convert_signal_number(2), -6);
  EXPECT_EQ(kwel_convert_signal_number(-22), -22);
#else
  EXPECT_EQ(kwel_convert_signal_number(-1), SIGABRT);
  EXPECT_EQ(kwel_convert_signal_number(-6), SIGINT);
  EXPECT_EQ(kwel_convert_signal_number(-11), SIGTERM);
  // Numbers outside -1 to -21 pass through unchanged, whether they are below the range or already
  // host numbers such as 5.
  EXPECT_EQ(kwel_convert_signal_number(-22), -22);
  EXPECT_EQ(kwel_convert_signal_number(5), 5);
  EXPECT_EQ(kwel_rev_convert_signal_number(SIGABRT), -1);
  EXPECT_EQ(kwel_rev_convert_signal_number(SIGPROF), -21);
  EXPECT_EQ(kwel_rev_convert_signal_number(SIGTRAP), SIGTRAP);
#endif
}

// A handler that raises while a blocking section is entered: the exception
// comes out before the section is entered.
static value prim_enter(value v)
{
  // Pending signals are handled during this call. If a handler raises, control leaves from here,
  // and neither the matching leave nor the return is reached.
  kwel_enter_blocking_section();
  kwel_leave_blocking_section();
  return v;
}

TEST_F(SignalTest, RaisingHandlerAtBlockingSectionEntry)
{
  // The primitive must be registered before the load, because the program text refers to it by
  // name.
  interp_register_test_prim("test_enter", (void *)prim_enter);
  ASSERT_EQ(interp_load(std::string(PROG) +
                        "start: PUSH_HANDLER h\nLOAD_INT 0\nCALL_PRIM_1 test_enter\nPOP_HANDLER\n"
                        "LOAD_INT 0\nHALT\nh: LOAD_FIELD_1\nHALT\n")
                .error,
            "");
  kwel_install_signal_handler(value_of_int(TEST_LANG_SIGNAL), action_of(interp_global(12)));
  kwel_record_signal(TEST_SIGNAL);
  // With the flag down, a poll in the interpreter has no reason to run the handler, so it is the
  // section entry that must notice the recorded signal.
  kwel_something_to_do = 0;
  // raiser throws a block of global 6 and the signal number, and h returns field 1, the number. A
  // normal return would give 0.
  EXPECT_EQ(interp_run_at("start"), value_of_int(TEST_LANG_SIGNAL));
  // Not left inside the section: a later signal is only recorded.
  kwel_install_signal_handler(value_of_int(TEST_LANG_SIGNAL), action_of(interp_global(11)));
  raise(TEST_SIGNAL);
  EXPECT_EQ(recorded(), "");
  kwel_process_pending_signals();
  EXPECT_EQ(recorded(), TEST_LANG_SIGNAL_TEXT);
  // raise set the flag again and the direct call to process the signals does not go through a
  // poll, so it is lowered here for the tests that follow.
  kwel_something_to_do = 0;
}

} // namespace
