// weak.cpp: weak arrays. kwel_weak_none marks an empty element: the address
// of a static word outside every heap.
#include "gc.h"

extern "C" {

static value weak_dummy = 0;
value kwel_weak_none = (value)&weak_dummy;

}  // extern "C"
