/* callback.h: running closures of the bytecode program from native code,
   and values published by the program under names. Valid C. */
#ifndef KWEL_CALLBACK_H
#define KWEL_CALLBACK_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Apply closure to narg arguments in a nested interpreter activation. The
   _exn forms return an exception result (the exception OR 2) when the
   closure raises; the plain forms raise it again in the caller. */
value kwel_callbackN_exn(value closure, int narg, value args[]);
value kwel_callback_exn(value closure, value arg1);
value kwel_callback2_exn(value closure, value arg1, value arg2);
value kwel_callback3_exn(value closure, value arg1, value arg2, value arg3);
value kwel_callbackN(value closure, int narg, value args[]);
value kwel_callback(value closure, value arg1);
value kwel_callback2(value closure, value arg1, value arg2);
value kwel_callback3(value closure, value arg1, value arg2, value arg3);

/* Primitive: publishes v under the string name (replacing an earlier one). */
value kwel_register_named_value(value name, value v);
/* The address of the slot holding the value named name, or null. The
   address stays valid and always holds the current value. */
value *kwel_named_value(const char *name);

#ifdef __cplusplus
}
#endif

#endif
