// Asynchronous events: host signals and urged collector work only set
// flags; the interpreter runs kwel_process_event at its polling points,
// and blocking sections let a signal run its handler at once while the
// program waits in a system call.
#include <signal.h>

#include "callback.h"
#include "fail.h"
#include "host.h"
#include "memory.h"
#include "profile.h"
#include "roots.h"
#include "signals.h"
#include "sys.h"
#include "local_names.h"

extern "C" {
// One flag per signal, not a count: a signal that arrives several times before it is processed
// runs its handler once.
volatile int kwel_pending_signals[KWEL_NSIG];
volatile int kwel_signals_are_pending = 0;
volatile int kwel_something_to_do = 0;
int kwel_force_major_slice = 0;
void (*kwel_async_action_hook)(void) = nullptr;
}

// 1 while the program is inside a blocking section, where handle_signal may run a language handler
// at once; 0 elsewhere, where it may only record the signal.
static volatile int kwel_async_signal_mode = 0;
// Handler closures by host number: a block of KWEL_NSIG fields, created at
// the first installation and registered as a global root.
static value kwel_signal_handlers = 0;

static void default_enter_blocking_section(void) { kwel_async_signal_mode = 1; }
static void default_leave_blocking_section(void) { kwel_async_signal_mode = 0; }
static int default_try_leave_blocking_section(void)
{
  // Reads and clears the mode in one step, so that of two competing callers only one gets 1 and
  // runs its handler directly.
  return __atomic_exchange_n(&kwel_async_signal_mode, 0, __ATOMIC_SEQ_CST);
}

extern "C" {
void (*kwel_enter_blocking_section_hook)(void) = default_enter_blocking_section;
void (*kwel_leave_blocking_section_hook)(void) = default_leave_blocking_section;
int (*kwel_try_leave_blocking_section_hook)(void) = default_try_leave_blocking_section;
}

extern "C" void kwel_record_signal(int signal_number)
{
  if (signal_number < 0 || signal_number >= KWEL_NSIG) return;
  // The entry is set before the summary flags. In the opposite order, kwel_process_pending_signals
  // could clear the flag, scan, and miss an entry written just afterwards.
  kwel_pending_signals[signal_number] = 1;
  kwel_signals_are_pending = 1;
  kwel_something_to_do = 1;
}

extern "C" void kwel_process_pending_signals(void)
{
  if (!kwel_signals_are_pending) return;
  // Cleared before the scan, so a signal recorded during it sets the flag again and gets another
  // pass.
  kwel_signals_are_pending = 0;
  for (int i = 0; i < KWEL_NSIG; i++) {
    if (kwel_pending_signals[i]) {
      // Cleared before the handler runs: the same signal arriving meanwhile is recorded anew, and
      // a handler that raises is not run again for this one.
      kwel_pending_signals[i] = 0;
      kwel_execute_signal(i, 0);
    }
  }
}

extern "C" void kwel_execute_signal(int signal_number, int in_signal_handler)
{
  (void)in_signal_handler;
  // A signal recorded without an installed language handler has nothing to
  // run.
  if (kwel_signal_handlers == 0) return;
  value handler = block_field(kwel_signal_handlers, signal_number);
  // Numbers without a closure hold VALUE_UNIT, which is not a block.
  if (!is_block(handler)) return;
  // The closure receives the language number, not the host's: SIGINT, at index 5 of posix_signals,
  // is passed as -6.
  value res =
      kwel_callback_exn(handler, value_of_int(kwel_rev_convert_signal_number(signal_number)));
  if (Is_exception_result(res)) kwel_raise(Extract_exception(res));
}

extern "C" void kwel_urge_major_slice(void)
{
  kwel_force_major_slice = 1;
  kwel_something_to_do = 1;
}

extern "C" void kwel_process_event(void)
{
  if (kwel_profile_ticks != 0) kwel_profile_sample();
  if (kwel_force_major_slice) kwel_minor_collection();
  kwel_process_pending_signals();
  void (*hook)(void) = kwel_async_action_hook;
  if (hook != nullptr) {
    kwel_async_action_hook = nullptr;
    hook();
  }
}

extern "C" void kwel_enter_blocking_section(void)
{
  // A signal that arrives after the pending ones are processed but before the mode is set is only
  // recorded. Without the second test the system call could wait with that handler still not run,
  // so the section is left and the round repeated.
  for (;;) {
    kwel_process_pending_signals();
    kwel_enter_blocking_section_hook();
    if (!kwel_signals_are_pending) return;
    kwel_leave_blocking_section_hook();
  }
}

extern "C" void kwel_leave_blocking_section(void)
{
  // Leaving comes first, so that handlers run with the mode at 0 and signals arriving during them
  // are recorded.
  kwel_leave_blocking_section_hook();
  kwel_process_pending_signals();
}

// Language signal numbers -1 .. -21, in order.
#ifdef _WIN32
// The run-time library knows abrt, fpe, ill, int, segv and term; the others
// are unavailable (-1).
static const int posix_signals[] = {SIGABRT, -1, SIGFPE,  -1,      SIGILL, SIGINT, -1,
                                    -1,      -1, SIGSEGV, SIGTERM, -1,     -1,     -1,
                                    -1,      -1, -1,      -1,      -1,     -1,     -1};
#else
static const int posix_signals[] = {SIGABRT, SIGALRM,   SIGFPE,  SIGHUP,  SIGILL,  SIGINT,
                                    SIGKILL, SIGPIPE,   SIGQUIT, SIGSEGV, SIGTERM, SIGUSR1,
                                    SIGUSR2, SIGCHLD,   SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN,
                                    SIGTTOU, SIGVTALRM, SIGPROF};
#endif
#define NUM_LANGUAGE_SIGNALS ((int)(sizeof posix_signals / sizeof posix_signals[0]))

extern "C" int kwel_convert_signal_number(int signo)
{
  // -1 maps to index 0 and -21 to index 20. Other numbers are taken as host numbers and returned
  // unchanged.
  if (signo < 0 && signo >= -NUM_LANGUAGE_SIGNALS) return posix_signals[-signo - 1];
  return signo;
}

extern "C" int kwel_rev_convert_signal_number(int signo)
{
  for (int i = 0; i < NUM_LANGUAGE_SIGNALS; i++)
    if (signo == posix_signals[i]) return -i - 1;
  return signo;
}

static void handle_signal(int signal_number)
{
  // Installs itself again first, since a host may reset a signal to its default action on
  // delivery.
  kwel_win32_signal(signal_number, handle_signal);
  if (signal_number < 0 || signal_number >= KWEL_NSIG) return;
  // Success means the program was in a blocking section. The mode is now 0, so a second signal
  // during the handler is recorded, and the section is entered again afterwards.
  if (kwel_try_leave_blocking_section_hook()) {
    kwel_execute_signal(signal_number, 1);
    kwel_enter_blocking_section_hook();
  } else {
    kwel_record_signal(signal_number);
  }
}

extern "C" int kwel_set_signal_action(int signo, int action)
{
  // While the profiler's timer owns its signal, the program's action is
  // kept aside: the timer's signals are not the program's.
  if (signo == kwel_profile_signal) return kwel_profile_signal_action(action);
  kwel_sighandler act = action == 0   ? (kwel_sighandler) nullptr
                        : action == 1 ? KWEL_SIG_IGNORE
                                      : handle_signal;
  kwel_sighandler old = kwel_win32_signal(signo, act);
  if (old == KWEL_SIG_ERROR) return -1;
  if (old == handle_signal) return 2;
  if (old == KWEL_SIG_IGNORE) return 1;
  return 0;
}

extern "C" value kwel_install_signal_handler(value signal_number, value action)
{
  value res = VALUE_UNIT;
  // The allocations below may move both values. signal_number needs no protection, being an
  // integer read before any of them.
  ROOTS_PUSH(action, res);
  int sig = kwel_convert_signal_number(int_of_value(signal_number));
  if (sig < 0 || sig >= KWEL_NSIG) kwel_invalid_argument("Sys.signal: unavailable signal");
  int act = action == value_of_int(0) ? 0 : action == value_of_int(1) ? 1 : 2;
  int oldact = kwel_set_signal_action(sig, act);
  switch (oldact) {
  case 0:
    res = value_of_int(0);
    break;
  case 1:
    res = value_of_int(1);
    break;
  case 2:
    // The previous handler is returned in a one-field block, the same shape as a handler passed in
    // action. Its closure must be read here, before the new one overwrites the table entry.
    res = kwel_alloc_small(1, 0);
    block_field(res, 0) =
        kwel_signal_handlers != 0 ? block_field(kwel_signal_handlers, sig) : VALUE_UNIT;
    break;
  default:
    kwel_sys_error(NO_ARG);
  }
  if (is_block(action)) {
    if (kwel_signal_handlers == 0) {
      value tbl = kwel_alloc(KWEL_NSIG, 0);
      // Every field needs a valid value before the collector can see the table, and
      // kwel_execute_signal relies on VALUE_UNIT to mean no handler.
      for (int i = 0; i < KWEL_NSIG; i++) block_field(tbl, i) = VALUE_UNIT;
      kwel_signal_handlers = tbl;
      kwel_register_global_root(&kwel_signal_handlers);
    }
    // The table may be in the major heap while the closure is still young, so the store goes
    // through kwel_modify to let a minor collection find it.
    kwel_modify(&block_field(kwel_signal_handlers, sig), block_field(action, 0));
  }
  // Runs signals recorded since the host action changed, now that the closure is stored. Handlers
  // may allocate, so res stays protected until they finish.
  kwel_process_pending_signals();
  ROOTS_POP();
  return res;
}

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_something_to_do)
}
