// Raising exceptions of the language from native code: building the
// exception bucket and jumping to the innermost interpreter activation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "backtrace.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "roots.h"
#include "value.h"
#include "local_names.h"

extern "C" {

value kwel_global_data = 0;
value kwel_exn_bucket = 0;
struct kwel_jump_context *kwel_external_raise = nullptr;
}

// The preallocated out-of-memory bucket: a header and one field, outside
// the heap, so that raising it allocates nothing.
static struct {
  header hd;
  value identity;
} out_of_memory_bucket = {make_header(1, 0, COLOUR_WHITE), 0};

extern "C" void kwel_init_exceptions(void)
{
  out_of_memory_bucket.identity = block_field(kwel_global_data, EXN_OUT_OF_MEMORY);
  kwel_register_global_root(&out_of_memory_bucket.identity);
}

extern "C" void kwel_raise(value v)
{
  if (kwel_channel_mutex_unlock_exn != nullptr) kwel_channel_mutex_unlock_exn();
  kwel_exn_bucket = v;
  if (kwel_external_raise == nullptr) kwel_fatal_uncaught_exception(v);
  _longjmp(kwel_external_raise->buf, 1);
}

extern "C" void kwel_run_with_cleanup(void (*fn)(void *), void *arg, void (*cleanup)(void *),
                                      void *cleanup_arg)
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *saved_roots = kwel_local_roots;
  if (_setjmp(ctx.buf) == 0) {
    kwel_external_raise = &ctx;
    fn(arg);
    kwel_external_raise = saved;
    return;
  }
  kwel_external_raise = saved;
  kwel_local_roots = saved_roots;
  cleanup(cleanup_arg);
  // The bucket is already set and the unlock hook has run: go straight on.
  if (saved == nullptr) kwel_fatal_uncaught_exception(kwel_exn_bucket);
  _longjmp(saved->buf, 1);
}

extern "C" void kwel_raise_constant(value identity)
{
  value bucket = 0;
  ROOTS_PUSH(identity, bucket);
  bucket = kwel_alloc_small(1, 0);
  block_field(bucket, 0) = identity;
  ROOTS_POP();
  kwel_raise(bucket);
}

extern "C" void kwel_raise_with_arg(value identity, value arg)
{
  value bucket = 0;
  ROOTS_PUSH(identity, arg, bucket);
  bucket = kwel_alloc_small(2, 0);
  block_field(bucket, 0) = identity;
  block_field(bucket, 1) = arg;
  ROOTS_POP();
  kwel_raise(bucket);
}

extern "C" void kwel_raise_with_string(value identity, const char *msg)
{
  value str = 0;
  ROOTS_PUSH(identity, str);
  str = kwel_copy_string(msg);
  ROOTS_POP();
  kwel_raise_with_arg(identity, str);
}

// The global data must exist before an identity can be read from it; a
// raise during start-up, before the DATA section is read, is fatal and
// quotes what was being raised.
static value predefined(int slot, const char *what)
{
  if (kwel_global_data == 0 || !is_block(kwel_global_data) ||
      block_size(kwel_global_data) <= (word_count_t)slot) {
    fprintf(stderr, "Fatal error: exception %s raised before the global data exists\n", what);
    exit(2);
  }
  return block_field(kwel_global_data, slot);
}

extern "C" void kwel_failwith(const char *msg)
{
  kwel_raise_with_string(predefined(EXN_FAILURE, msg), msg);
}

extern "C" void kwel_invalid_argument(const char *msg)
{
  kwel_raise_with_string(predefined(EXN_INVALID_ARGUMENT, msg), msg);
}

extern "C" void kwel_array_bound_error(void) { kwel_invalid_argument("index out of bounds"); }

extern "C" void kwel_raise_sys_error(value msg)
{
  kwel_raise_with_arg(predefined(EXN_SYS_ERROR, "Sys_error"), msg);
}

extern "C" void kwel_raise_out_of_memory(void)
{
  if (out_of_memory_bucket.identity == 0)
    kwel_fatal_error("Fatal error: out of memory while raising Out_of_memory\n");
  kwel_raise((value)&out_of_memory_bucket.identity);
}

extern "C" void kwel_raise_stack_overflow(void)
{
  kwel_raise_constant(predefined(EXN_STACK_OVERFLOW, "Stack_overflow"));
}

extern "C" void kwel_raise_end_of_file(void)
{
  kwel_raise_constant(predefined(EXN_END_OF_FILE, "End_of_file"));
}

extern "C" void kwel_raise_zero_divide(void)
{
  kwel_raise_constant(predefined(EXN_ZERO_DIVIDE, "Division_by_zero"));
}

extern "C" void kwel_raise_not_found(void)
{
  kwel_raise_constant(predefined(EXN_NOT_FOUND, "Not_found"));
}

extern "C" void kwel_raise_sys_blocked_io(void)
{
  kwel_raise_constant(predefined(EXN_SYS_BLOCKED_IO, "Sys_blocked_io"));
}

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_global_data)
}
