// finalise.cpp: the collector's hooks for finalisation functions. No
// finaliser can be registered yet, so the tables stay empty and every hook
// has nothing to scan or run.
#include "gc.h"

extern "C" {

void kwel_final_do_strong_roots(scanning_action f) {}
void kwel_final_do_weak_roots(scanning_action f) {}
void kwel_final_do_young_roots(scanning_action f) {}
void kwel_final_empty_young(void) {}
void kwel_final_update(void) {}
void kwel_final_do_calls(void) {}

}  // extern "C"
