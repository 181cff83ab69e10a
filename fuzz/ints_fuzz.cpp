// Fuzz target of integer parsing and formatting. The first input byte picks
// the operation, the rest is the string: a parse of the tagged, 32-bit,
// native or 64-bit integer, or a format applied to a fixed 64-bit value. A
// rejected input must raise (caught here as an interpreter activation
// would); an accepted parse must survive formatting back in decimal and
// parsing again unchanged.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "custom.h"
#include "fail.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "ints.h"
#include "memory.h"
#include "roots.h"
#include "signals.h"
#include "value.h"

static value roots[3];

static void init_once(void)
{
  static int done = 0;
  if (done) return;
  done = 1;
  kwel_init_atom_table();
  kwel_init_gc(4096, 61440, 61440, 80, 500);
  for (value &r : roots) {
    r = VALUE_UNIT;
    kwel_register_global_root(&r);
  }
  kwel_register_global_root(&kwel_global_data);
  kwel_global_data = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(kwel_global_data, i), VALUE_UNIT);
  for (int i = 0; i < 10; i++) {
    char name[16];
    snprintf(name, sizeof name, "exn%d", i);
    value s = kwel_copy_string(name);
    kwel_modify(&block_field(kwel_global_data, i), s);
  }
  kwel_init_exceptions();
  kwel_init_custom_operations();
}

// Runs fn(); a raise comes back here. Returns 1 when it raised.
static int catching(value (*fn)(void), value *res)
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *saved_roots = kwel_local_roots;
  if (_setjmp(ctx.buf) == 0) {
    kwel_external_raise = &ctx;
    *res = fn();
    kwel_external_raise = saved;
    return 0;
  }
  kwel_external_raise = saved;
  kwel_local_roots = saved_roots;
  return 1;
}

static int op;

// roots[0]: the input string; roots[1]: the boxed argument of a format.
static value run_parse(void)
{
  switch (op) {
  case 0:
    return kwel_int_of_string(roots[0]);
  case 1:
    return kwel_int32_of_string(roots[0]);
  case 2:
    return kwel_nativeint_of_string(roots[0]);
  default:
    return kwel_int64_of_string(roots[0]);
  }
}

static value run_format(void)
{
  switch (op) {
  case 0:
    return kwel_format_int(roots[0], roots[1]);
  case 1:
    return kwel_int32_format(roots[0], roots[1]);
  case 2:
    return kwel_nativeint_format(roots[0], roots[1]);
  default:
    return kwel_int64_format(roots[0], roots[1]);
  }
}

static value box(int kind, int64_t x)
{
  switch (kind) {
  case 0:
    return value_of_int((intptr_t)x);
  case 1:
    return kwel_copy_int32((int32_t)x);
  case 2:
    return kwel_copy_nativeint((long)x);
  default:
    return kwel_copy_int64(x);
  }
}

static int64_t unbox(int kind, value v)
{
  switch (kind) {
  case 0:
    return int_of_value(v);
  case 1:
    return kwel_int32_val(v);
  case 2:
    return kwel_nativeint_val(v);
  default:
    return kwel_int64_val(v);
  }
}

static value str(const char *s) { return kwel_copy_string(s); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  init_once();
  if (size < 1 || size > 256) return 0;
  static unsigned long runs = 0;
  op = data[0] & 3;
  value s = kwel_alloc_string(size - 1);
  memcpy(string_bytes(s), data + 1, size - 1);
  roots[0] = s;
  value res = VALUE_UNIT;
  if ((data[0] & 4) == 0) {
    if (!catching(run_parse, &res)) {
      int64_t x = unbox(op, res);
      roots[1] = box(op, x);
      roots[0] = str("%d");
      value text = VALUE_UNIT;
      if (catching(run_format, &text)) abort();
      roots[0] = text;
      if (catching(run_parse, &res) || unbox(op, res) != x) {
        fprintf(stderr, "decimal text of a parsed integer does not parse back\n");
        abort();
      }
    }
  } else {
    int64_t x = (int64_t)(0x8000000000000001ULL * (uint64_t)(size * 2654435761u));
    roots[1] = box(op, x);
    if (!catching(run_format, &res) && block_tag(res) != TAG_STRING) abort();
  }
  for (value &r : roots) r = VALUE_UNIT;
  if (kwel_something_to_do) {
    kwel_something_to_do = 0;
    kwel_process_event();
  }
  if (++runs % 64 == 0) {
    kwel_minor_collection();
    if (kwel_heap_check() != 0) {
      fprintf(stderr, "heap check failed\n");
      abort();
    }
  }
  return 0;
}
