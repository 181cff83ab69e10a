// raise_catch.h: calling primitives that may raise, from GoogleTest.
//
// raise_catch_init() initialises the heap and installs a global data block
// whose predefined exception slots hold their names as strings, so that a
// caught bucket tells which exception was raised. catching(f) runs f as an
// interpreter activation would: a raise lands back here.
#ifndef RAISE_CATCH_H
#define RAISE_CATCH_H

#include <setjmp.h>

#include <string>

#include "fail.h"
#include "gc_support.h"
#include "memory.h"
#include "roots.h"

struct caught {
  bool raised = false;
  std::string exn; // name of the predefined exception
  std::string msg; // its string argument, if any
};

static inline void raise_catch_init()
{
  static bool done = false;
  gc_test_init(GC_TEST_MINOR_DEFAULT);
  if (done) return;
  done = true;
  static const char *names[] = {"Out_of_memory", "Sys_error",  "Failure",   "Invalid_argument",
                                "End_of_file",   "Division_by_zero", "Not_found", "Match_failure",
                                "Stack_overflow", "Sys_blocked_io"};
  kwel_register_global_root(&kwel_global_data);
  kwel_global_data = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(kwel_global_data, i), VALUE_UNIT);
  for (int i = 0; i < 10; i++) {
    value s = kwel_copy_string(names[i]);
    kwel_modify(&block_field(kwel_global_data, i), s);
  }
  kwel_init_exceptions();
}

static inline caught catching_thunk(void (*fn)(void *), void *arg)
{
  caught out;
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *saved_roots = kwel_local_roots;
  if (_setjmp(ctx.buf) == 0) {
    kwel_external_raise = &ctx;
    fn(arg);
    kwel_external_raise = saved;
    return out;
  }
  kwel_external_raise = saved;
  kwel_local_roots = saved_roots;
  value b = kwel_exn_bucket;
  out.raised = true;
  value id = block_field(b, 0);
  if (is_block(id) && block_tag(id) == TAG_STRING) out.exn = string_bytes(id);
  if (block_size(b) >= 2 && is_block(block_field(b, 1)) && block_tag(block_field(b, 1)) == TAG_STRING)
    out.msg = string_bytes(block_field(b, 1));
  return out;
}

template <typename F>
caught catching(F f)
{
  return catching_thunk([](void *p) { (*(F *)p)(); }, &f);
}

#endif
