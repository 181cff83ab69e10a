/* fail.h: raising exceptions of the language from native code, and the
   predefined exceptions. Every raising function transfers control to the
   innermost interpreter activation and never returns. Valid C. */
#ifndef KWEL_FAIL_H
#define KWEL_FAIL_H

#include <setjmp.h>
#include "value.h"

#ifdef _WIN32
/* msvcrt's pair: setjmp (its _setjmp3) saves the callee-saved registers,
   the stack and the exception registration; longjmp restores them. */
#undef _setjmp
#define _setjmp(buf) setjmp(buf)
#define _longjmp(buf, v) longjmp(buf, v)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of kwel_global_data that hold the identities of the predefined
   exceptions. Slot 7 is not used by the runtime. */
#define EXN_OUT_OF_MEMORY 0
#define EXN_SYS_ERROR 1
#define EXN_FAILURE 2
#define EXN_INVALID_ARGUMENT 3
#define EXN_END_OF_FILE 4
#define EXN_ZERO_DIVIDE 5
#define EXN_NOT_FOUND 6
#define EXN_STACK_OVERFLOW 8
#define EXN_SYS_BLOCKED_IO 9

/* The machine context of one interpreter activation; a raise from native
   code jumps to the innermost one. */
struct kwel_jump_context {
  jmp_buf buf;
};

/* An escaping exception is returned by the interpreter and the _exn
   callbacks as the exception value with bit 1 set. */
#define Make_exception_result(v) ((value)((v) | 2))
#define Is_exception_result(r) ((((value)(r)) & 3) == 2)
#define Extract_exception(r) ((value)((r) & ~(value)3))

/* The program's global data (a block read from the DATA section); its
   first slots hold the identities of the predefined exceptions. */
extern value kwel_global_data;

/* The exception being raised, read by the interpreter after the jump. */
extern value kwel_exn_bucket;
/* The innermost activation's context; null when no activation runs. */
extern struct kwel_jump_context *kwel_external_raise;
/* Set by a threads library to release a channel lock on a raise. */

/* Fill the preallocated out-of-memory bucket from the global data and
   register it as a root; called once after the global data is read. */
void kwel_init_exceptions(void);

void kwel_raise(value bucket) __attribute__((noreturn));
void kwel_raise_constant(value identity) __attribute__((noreturn));
void kwel_raise_with_arg(value identity, value arg) __attribute__((noreturn));
void kwel_raise_with_string(value identity, const char *msg) __attribute__((noreturn));
void kwel_failwith(const char *msg) __attribute__((noreturn));
void kwel_invalid_argument(const char *msg) __attribute__((noreturn));
void kwel_array_bound_error(void) __attribute__((noreturn));
void kwel_raise_sys_error(value msg) __attribute__((noreturn));
void kwel_raise_out_of_memory(void) __attribute__((noreturn));
void kwel_raise_stack_overflow(void) __attribute__((noreturn));
void kwel_raise_end_of_file(void) __attribute__((noreturn));
void kwel_raise_zero_divide(void) __attribute__((noreturn));
void kwel_raise_not_found(void) __attribute__((noreturn));
void kwel_raise_sys_blocked_io(void) __attribute__((noreturn));

/* Runs fn(arg). Should it raise, cleanup(cleanup_arg) runs first and the
   exception then goes on to the enclosing handler, as if not caught. For
   native code that holds outside memory or marks across a call that may
   raise (a custom operation, an allocation, a wait on a channel). */
void kwel_run_with_cleanup(void (*fn)(void *), void *arg, void (*cleanup)(void *),
                           void *cleanup_arg);

#ifdef __cplusplus
}
#endif

#endif
