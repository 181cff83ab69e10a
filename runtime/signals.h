/* signals.h: asynchronous events (host signals, urged collector work),
   their deferred execution at the interpreter's polling points, the signal
   primitive and blocking sections around system calls that may wait.
   Valid C. */
#ifndef KWEL_SIGNALS_H
#define KWEL_SIGNALS_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host signal numbers handled by the runtime: 0 .. KWEL_NSIG-1. */
#ifdef _WIN32
#define KWEL_NSIG 23
#else
#define KWEL_NSIG 65
#endif

extern volatile int kwel_pending_signals[KWEL_NSIG]; /* 1: happened, handler not run */
extern volatile int kwel_signals_are_pending;        /* some entry may be set */
extern volatile int kwel_something_to_do;            /* poll at the next safe point */
extern int kwel_force_major_slice;                   /* collect at the next poll */
extern void (*kwel_async_action_hook)(void);         /* run once at the next event */

extern void (*kwel_enter_blocking_section_hook)(void);
extern void (*kwel_leave_blocking_section_hook)(void);
extern int (*kwel_try_leave_blocking_section_hook)(void);

/* Records a host signal; safe in a signal handler or another thread. */
void kwel_record_signal(int signal_number);
/* Runs the handlers of the recorded signals, in increasing number. */
void kwel_process_pending_signals(void);
/* Runs the language handler of a host signal; re-raises its exception. */
void kwel_execute_signal(int signal_number, int in_signal_handler);
/* Asks for a minor collection and a major slice at the next poll. */
void kwel_urge_major_slice(void);
/* Called by the interpreter at a polling point when kwel_something_to_do
   is set. */
void kwel_process_event(void);

void kwel_enter_blocking_section(void);
void kwel_leave_blocking_section(void);

/* Language signal numbers (negative) to host numbers and back. */
int kwel_convert_signal_number(int signo);
int kwel_rev_convert_signal_number(int signo);
/* action: 0 default, 1 ignore, 2 handle. Returns -1 when the host refuses,
   else the previous state (2 handled by the runtime, 1 ignored, 0 other). */
int kwel_set_signal_action(int signo, int action);

/* Primitive: install a language signal action; returns the previous one. */
value kwel_install_signal_handler(value signal_number, value action);

#ifdef __cplusplus
}
#endif

#endif
