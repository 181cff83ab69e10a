// Callbacks into the interpreter from native code, and named values.
//
// A callback lays the arguments, a return frame and the closure below
// kwel_extern_sp and runs a fixed code fragment in a nested activation:
//   LOAD_STACK narg+3; CALL narg; DROP 1; HALT
// The operand words are rewritten before every call.
#include <stddef.h>
#include <string.h>

#include "callback.h"
#include "fail.h"
#include "interp.h"
#include "memory.h"
#include "misc.h"
#include "profile.h"
#include "roots.h"

static code_word_t callback_code[] = {KWEL_I_LOAD_STACK, 3, KWEL_I_CALL, 0,
                                      KWEL_I_DROP,       1, KWEL_I_HALT};
static int callback_code_threaded = 0;

extern "C" value kwel_callbackN_exn(value closure, int narg, value args[])
{
  // A callback needs narg + 4 free words above the usual margin; growing
  // the stack moves no heap value.
  if ((uintptr_t)(kwel_extern_sp - kwel_stack_low) < (uintptr_t)narg + 4 + STACK_THRESHOLD_WORDS)
    kwel_realloc_stack((uintptr_t)narg + 4);
#ifdef KWEL_TORTURE
  else
    kwel_torture_move_stack();
#endif
  kwel_extern_sp -= narg + 4;
  for (int i = 0; i < narg; i++) kwel_extern_sp[i] = args[i];
  kwel_extern_sp[narg] = (value)(callback_code + 4); // return address
  kwel_extern_sp[narg + 1] = VALUE_UNIT;             // env
  kwel_extern_sp[narg + 2] = value_of_int(0);        // extra count
  kwel_extern_sp[narg + 3] = closure;
  if (!callback_code_threaded) {
    kwel_thread_code(callback_code, sizeof callback_code);
    callback_code_threaded = 1;
  }
  callback_code[1] = narg + 3;
  callback_code[3] = narg;
  // The allocations of the caller after the callback keep their site.
  code_t site = kwel_site_pc;
  value res = kwel_interprete(callback_code, sizeof callback_code);
  kwel_site_pc = site;
  if (Is_exception_result(res)) kwel_extern_sp += narg + 4;
  return res;
}

extern "C" value kwel_callback_exn(value closure, value arg1)
{
  value args[1] = {arg1};
  return kwel_callbackN_exn(closure, 1, args);
}

extern "C" value kwel_callback2_exn(value closure, value arg1, value arg2)
{
  value args[2] = {arg1, arg2};
  return kwel_callbackN_exn(closure, 2, args);
}

extern "C" value kwel_callback3_exn(value closure, value arg1, value arg2, value arg3)
{
  value args[3] = {arg1, arg2, arg3};
  return kwel_callbackN_exn(closure, 3, args);
}

static value reraise(value res)
{
  if (Is_exception_result(res)) kwel_raise(Extract_exception(res));
  return res;
}

extern "C" value kwel_callbackN(value closure, int narg, value args[])
{
  return reraise(kwel_callbackN_exn(closure, narg, args));
}

extern "C" value kwel_callback(value closure, value arg1)
{
  return reraise(kwel_callback_exn(closure, arg1));
}

extern "C" value kwel_callback2(value closure, value arg1, value arg2)
{
  return reraise(kwel_callback2_exn(closure, arg1, arg2));
}

extern "C" value kwel_callback3(value closure, value arg1, value arg2, value arg3)
{
  return reraise(kwel_callback3_exn(closure, arg1, arg2, arg3));
}

// ---- Named values ----

#define NAMED_VALUE_BUCKETS 13

struct named_value_entry {
  value slot; // a registered global root
  named_value_entry *next;
  char name[1]; // NUL-terminated, allocated inline
};

static named_value_entry *named_value_table[NAMED_VALUE_BUCKETS];

static unsigned hash_value_name(const char *name)
{
  uint32_t h = 0;
  for (; *name != 0; name++) h = h * 19 + (uint32_t)(int32_t)(signed char)*name;
  return h % NAMED_VALUE_BUCKETS;
}

extern "C" value kwel_register_named_value(value vname, value v)
{
  const char *name = string_bytes(vname);
  unsigned h = hash_value_name(name);
  for (named_value_entry *e = named_value_table[h]; e != nullptr; e = e->next) {
    if (strcmp(name, e->name) == 0) {
      e->slot = v;
      return VALUE_UNIT;
    }
  }
  size_t len = strlen(name);
  named_value_entry *e =
      (named_value_entry *)kwel_stat_alloc(offsetof(named_value_entry, name) + len + 1);
  memcpy(e->name, name, len + 1);
  e->slot = v;
  e->next = named_value_table[h];
  named_value_table[h] = e;
  kwel_register_global_root(&e->slot);
  return VALUE_UNIT;
}

extern "C" value *kwel_named_value(const char *name)
{
  for (named_value_entry *e = named_value_table[hash_value_name(name)]; e != nullptr; e = e->next)
    if (strcmp(name, e->name) == 0) return &e->slot;
  return nullptr;
}
