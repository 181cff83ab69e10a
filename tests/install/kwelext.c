/* An extension library of primitives built against the installed package
   alone (kwel/kwel.h and the flags of gkwelrun.pc). */
#include <string.h>
#include <kwel/kwel.h>

/* ext_greeting (name): a new string "Hello, NAME!\n". The name is kept as a
   local root across the allocation. */
value ext_greeting(value name)
{
  static const char hello[] = "Hello, ";
  byte_count_t n = kwel_string_length(name);
  byte_count_t h = sizeof hello - 1;
  value s = 0;
  ROOTS_PUSH(name, s);
  s = kwel_alloc_string(h + n + 2);
  memcpy(string_bytes(s), hello, h);
  memcpy(string_bytes(s) + h, string_bytes(name), n);
  memcpy(string_bytes(s) + h + n, "!\n", 2);
  ROOTS_RETURN(s);
}

/* ext_sum (a, b): a + b on tagged integers. */
value ext_sum(value a, value b) { return value_of_int(int_of_value(a) + int_of_value(b)); }
