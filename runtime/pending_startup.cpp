// Placeholders until their owners provide the real functions.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "value.h"

// Supplies weak bodies for three functions, so the program links without their real versions; a
// strong definition replaces the weak one at link time. Calling a placeholder prints its name and
// exits with status 2.
struct channel;

extern "C" __attribute__((weak)) value kwel_copy_int64(int64_t)
{
  fprintf(stderr, "Fatal error: kwel_copy_int64 not available\n");
  exit(2);
}

extern "C" __attribute__((weak)) value kwel_input_val(struct channel *)
{
  fprintf(stderr, "Fatal error: kwel_input_val not available\n");
  exit(2);
}

extern "C" __attribute__((weak)) value kwel_input_value_from_block(const char *, long)
{
  fprintf(stderr, "Fatal error: kwel_input_value_from_block not available\n");
  exit(2);
}
