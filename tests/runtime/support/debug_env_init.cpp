// debug_env_init.cpp: every runtime test reads the debug settings of the
// environment (KWEL_TORTURE_EVERY, KWEL_HEAP_CHECK, ...) before its first
// test, as kwelrun does before its first allocation.
#include "gc.h"

static int debug_env_read = (kwel_read_debug_env(), 1);
