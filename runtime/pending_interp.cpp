// Placeholders until their owners provide the real functions.
#include <stdio.h>
#include <stdlib.h>

#include "value.h"

extern "C" __attribute__((weak)) void kwel_fatal_uncaught_exception(value)
{
  fprintf(stderr, "Fatal error: kwel_fatal_uncaught_exception not available\n");
  exit(2);
}
