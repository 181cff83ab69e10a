/* A shared library of primitives for the primitive-table tests. */
#include "kwel.h"

value interp_lib_add(value a, value b) { return value_of_int(int_of_value(a) + int_of_value(b)); }

value interp_lib_fail(value msg)
{
  kwel_failwith(string_bytes(msg));
  return VALUE_UNIT;
}

/* Same name as a built-in primitive: the built-in one must win. */
value kwel_md5_string(value s, value ofs, value len)
{
  (void)s;
  (void)ofs;
  (void)len;
  return value_of_int(-1);
}
