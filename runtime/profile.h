/* profile.h: the sampling profile of processor time (KWEL_PROFILE) and the
   profile of allocated words by allocation site (KWEL_ALLOC_PROFILE), both
   written as folded stacks at exit (docs/kwelrun.md). Off by default; the
   settings are read by kwel_read_debug_env (debug_env.cpp). Valid C. */
#ifndef KWEL_PROFILE_H
#define KWEL_PROFILE_H

#include <stdint.h>

#include "interp.h"
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Timer periods that have passed since the last sample; the host's timer
   adds to it (kwel_profile_add_ticks) and the sample at the next safe
   point takes it. */
extern volatile uintptr_t kwel_profile_ticks;
/* The host signal that the timer uses while profiling (SIGPROF on Linux),
   else -1: the program's own actions for it are kept aside then. */
extern int kwel_profile_signal;
/* 1 while allocations are counted by site. */
extern int kwel_alloc_profile_on;
/* The interpreter's pc at its last primitive call or allocation inside an
   instruction: the site of the allocations that follow. */
extern code_t kwel_site_pc;

/* Sets up the profiles that the settings ask for: time_path (or null),
   samples per second of processor time, alloc_path (or null). A file that
   cannot be opened is reported on standard error and that profile stays
   off. */
void kwel_profile_init(const char *time_path, long hz, const char *alloc_path);
/* Starts the timer; start-up calls it just before the program runs. */
void kwel_profile_start(void);
/* From the host's timer (a signal handler or a thread): n more periods. */
void kwel_profile_add_ticks(uintptr_t n);
/* At a safe point (kwel_process_event), with kwel_extern_sp at the
   interpreter's event frame: records the stack for the pending ticks. */
void kwel_profile_sample(void);
/* The signal action (0 default, 1 ignore, 2 handle) that the program gives
   kwel_profile_signal while the timer owns it; returns the previous one. */
int kwel_profile_signal_action(int action);

/* The allocation slow paths while words are counted by site: records the
   allocation of bytes (header included) that is about to be made in the
   minor heap, collecting first when it does not fit. in_instr: called by
   the interpreter inside an instruction (the collector save is on the
   stack), else from a primitive. */
void kwel_alloc_profile_minor(uintptr_t bytes, int in_instr);
/* kwel_alloc_shr: a major block of words (header included). */
void kwel_alloc_profile_major(uintptr_t words);

/* Host layer (host.cpp, host_win32.cpp): a timer of processor time that
   calls kwel_profile_add_ticks; 0 on success, -1 when it cannot start. */
int kwel_host_profile_timer_start(long hz);
void kwel_host_profile_timer_stop(void);

#ifdef __cplusplus
}
#endif

#endif
