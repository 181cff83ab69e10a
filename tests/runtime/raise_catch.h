// raise_catch.h: the names some tests use for the shared harness of
// support/raise_support.h (heap, predefined exceptions, catching raises).
#ifndef RAISE_CATCH_H
#define RAISE_CATCH_H

#include "raise_support.h"

typedef raise_outcome caught;

static inline void raise_catch_init() { raise_support_init(GC_TEST_MINOR_DEFAULT); }

template <typename F>
caught catching(F f)
{
  return raise_catching(f);
}

#endif
