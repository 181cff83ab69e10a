// Placeholders until their owners provide the real functions.
#include <stdio.h>
#include <stdlib.h>

extern "C" __attribute__((weak)) void kwel_urge_major_slice(void)
{
  fprintf(stderr, "Fatal error: kwel_urge_major_slice not available\n");
  exit(2);
}
