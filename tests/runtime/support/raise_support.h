// raise_support.h: calling runtime functions that may raise, from GoogleTest.
//
// raise_support_init() initialises the heap and, once per process, installs
// a global data block whose predefined exception slots hold their names as
// strings, so that a caught bucket tells which exception was raised.
// raise_catching(f) runs f as an interpreter activation would: a raise lands
// back in it and is described by the returned outcome.
#ifndef RAISE_SUPPORT_H
#define RAISE_SUPPORT_H

#include <setjmp.h>

#include <string>
#include <type_traits>

#include "fail.h"
#include "gc_support.h"
#include "memory.h"
#include "roots.h"
#include "value.h"

struct raise_outcome {
  bool raised = false;
  std::string exn;  // name of the predefined exception raised
  std::string msg;  // its string argument, if any
  value result = 0; // what f returned when nothing was raised (0 for void)
};

// Heap with the given minor size (in words) and the predefined exceptions.
inline void raise_support_init(uintptr_t minor_words = GC_TEST_MINOR_DEFAULT)
{
  static bool done = false;
  gc_test_init(minor_words);
  if (done) return;
  done = true;
  static const char *names[] = {
      "Out_of_memory",    "Sys_error", "Failure",       "Invalid_argument", "End_of_file",
      "Division_by_zero", "Not_found", "Match_failure", "Stack_overflow",   "Sys_blocked_io"};
  kwel_register_global_root(&kwel_global_data);
  kwel_global_data = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(kwel_global_data, i), VALUE_UNIT);
  for (int i = 0; i < 10; i++) {
    value s = kwel_copy_string(names[i]);
    kwel_modify(&block_field(kwel_global_data, i), s);
  }
  kwel_init_exceptions();
}

// The non-template part: runs fn(arg) under a jump context of its own.
inline raise_outcome raise_catching_thunk(void (*fn)(void *), void *arg)
{
  raise_outcome out;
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
  if (block_size(b) >= 2 && is_block(block_field(b, 1)) &&
      block_tag(block_field(b, 1)) == TAG_STRING)
    out.msg = string_bytes(block_field(b, 1));
  return out;
}

// Runs f(); when f returns a value, it is kept in the outcome's result.
template <typename F>
raise_outcome raise_catching(F f)
{
  struct call {
    F *f;
    value result;
  } c = {&f, 0};
  raise_outcome out = raise_catching_thunk(
      [](void *p) {
        call *k = (call *)p;
        if constexpr (std::is_void_v<decltype((*k->f)())>)
          (*k->f)();
        else
          k->result = (value)(*k->f)();
      },
      &c);
  if (!out.raised) out.result = c.result;
  return out;
}

#endif
