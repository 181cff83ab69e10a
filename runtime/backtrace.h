/* backtrace.h: recording of exception backtraces and the report printed
   when an exception escapes the program. Valid C. */
#ifndef KWEL_BACKTRACE_H
#define KWEL_BACKTRACE_H

#include <stddef.h>

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACKTRACE_BUFFER_SIZE 1024

extern int kwel_backtrace_active;     /* 1 when raises are recorded */
extern int kwel_backtrace_pos;        /* entries recorded */
extern void **kwel_backtrace_buffer;  /* BACKTRACE_BUFFER_SIZE code addresses */
extern value kwel_backtrace_last_exn; /* exception being recorded */

/* Turns recording on and registers kwel_backtrace_last_exn as a root. */
void kwel_init_backtrace(void);
/* Records one raise of exn at pc (the word after the raising instruction, or
   null) with the stack from sp up to the current trap frame. */
void kwel_stash_backtrace(value exn, void *pc, value *sp);
/* Prints the recorded entries on standard error, using the DBUG section. */
void kwel_print_exception_backtrace(void);
/* Into buf: where the first debug event at a code offset in [lo, hi)
   lies; 0 when there is none or the executable has no DBUG section. */
int kwel_debug_location_between(intptr_t lo, intptr_t hi, char *buf, size_t size);
/* Into buf: "FILE:LINE" of the debug event at code offset pos (or one
   code word later, as the backtrace finds it); 0 when there is none. */
int kwel_debug_position(intptr_t pos, char *buf, size_t size);
/* "Name(arg, ...)" in a fresh malloc'd buffer, or null. */
char *kwel_format_exception(value exn);
/* Runs the exit functions, prints "Fatal error: exception ..." and the
   backtrace, and ends the process with status 2. */
void kwel_fatal_uncaught_exception(value exn) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
