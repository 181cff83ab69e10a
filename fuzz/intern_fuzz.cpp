// Fuzz target of the marshal reader. Each input is read as a message from a
// memory block, from a heap string and from a reader-owned buffer; a
// rejected message must raise the failure exception (caught here as an
// interpreter activation would). An accepted one is written back and read
// again until writing gives the same bytes (only chains of forwarding
// blocks shorten on the way); the heap is checked regularly, so results
// that the collector would misread are found too.
//
// Every input gives back what it took from malloc: a chunk the heap gained
// while reading (a large result, or growth) is released again by a
// collection and compaction, so that the fuzzer's leak detection, which
// gives up on targets whose allocations outnumber their frees, stays on
// and finds any buffer the reader keeps.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "custom.h"
#include "fail.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "interp.h"
#include "intext.h"
#include "memory.h"
#include "roots.h"
#include "signals.h"
#include "value.h"

// A kind with a payload of variable length: a count byte, then the bytes.
static void fz_serialize(value v, unsigned long *w32, unsigned long *w64)
{
  unsigned char *p = (unsigned char *)custom_data_of(v);
  kwel_serialize_int_1(p[0]);
  kwel_serialize_block_1(p + 1, p[0]);
  *w32 = *w64 = 1u + p[0];
}

static unsigned long fz_deserialize(void *dst)
{
  unsigned char *p = (unsigned char *)dst;
  p[0] = (unsigned char)kwel_deserialize_uint_1();
  kwel_deserialize_block_1(p + 1, p[0]);
  if (p[0] == 0xFF) kwel_deserialize_error("fz: reserved length");
  return 1u + p[0];
}

static struct custom_operations fz_ops = {"_fz",   nullptr,      nullptr,
                                          nullptr, fz_serialize, fz_deserialize};

// A fake code area so that code pointers can be accepted.
static code_word_t fake_code[64];

static value roots[4];
static uintptr_t base_chunks;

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
  kwel_register_custom_operations(&fz_ops);
  kwel_start_code = fake_code;
  kwel_code_size = sizeof fake_code;
  for (int i = 0; i < 16; i++) kwel_code_md5[i] = (unsigned char)i;
  base_chunks = kwel_stat_heap_chunks;
}

typedef value (*reader)(void *);

// Runs fn(arg); a raise comes back here. Returns 1 when it raised.
static int catching(value (*fn)(void *), void *arg, value *res)
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *saved_roots = kwel_local_roots;
  if (_setjmp(ctx.buf) == 0) {
    kwel_external_raise = &ctx;
    *res = fn(arg);
    kwel_external_raise = saved;
    return 0;
  }
  kwel_external_raise = saved;
  kwel_local_roots = saved_roots;
  return 1;
}

struct input {
  const uint8_t *data;
  size_t size;
};

static value read_block(void *p)
{
  input *in = (input *)p;
  return kwel_input_value_from_block((const char *)in->data, (long)in->size);
}

static value read_string(void *p)
{
  (void)p;
  return kwel_input_val_from_string(roots[1], 0);
}

static value read_malloc(void *p)
{
  input *in = (input *)p;
  char *buf = (char *)kwel_stat_alloc(in->size + 4);
  memcpy(buf + 4, in->data, in->size);
  return kwel_input_value_from_malloc(buf, 4);
}

static value write_string(void *p)
{
  (void)p;
  value flags = roots[3];
  return kwel_output_value_to_string(roots[0], flags);
}

static uint32_t be32(const uint8_t *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  init_once();
  // Results beyond 1 MB only cost time; the reader's large path is
  // covered by the unit tests.
  if (size >= 16 && be32(data + 12) > (1u << 18)) return 0;
  static unsigned long runs = 0;
  input in = {data, size};
  value v = VALUE_UNIT;

  int raised_block = catching(read_block, &in, &v);
  roots[0] = raised_block ? VALUE_UNIT : v;

  // The same bytes from a heap string and from an owned buffer must be
  // accepted or rejected alike (the string and the buffer are bounded by
  // the input's size, as the block is).
  value s = kwel_alloc_string(size);
  memcpy(string_bytes(s), data, size);
  roots[1] = s;
  int raised_string = catching(read_string, nullptr, &v);
  if (raised_string != raised_block && size >= MARSHAL_HEADER_SIZE &&
      (uint64_t)be32(data + 4) + MARSHAL_HEADER_SIZE <= size) {
    fprintf(stderr, "string and block readers disagree\n");
    abort();
  }
  if (size >= MARSHAL_HEADER_SIZE && (uint64_t)be32(data + 4) + MARSHAL_HEADER_SIZE <= size) {
    int raised_malloc = catching(read_malloc, &in, &v);
    if (raised_malloc != raised_block) {
      fprintf(stderr, "malloc and block readers disagree\n");
      abort();
    }
  }
  roots[1] = VALUE_UNIT;

  if (!raised_block) {
    // Write the result back (code pointers allowed), then read and write
    // again until the bytes stop changing. Only a chain of forwarding
    // blocks may change them: the writer keeps a forward whose target is a
    // forward and short-circuits the last one, so each round drops links,
    // and each such block takes one object and two words in both word
    // sizes with it. Any other difference is a fault of the reader or the
    // writer.
    value cons = kwel_alloc_small(2, 0);
    block_field(cons, 0) = value_of_int(1);
    block_field(cons, 1) = VALUE_UNIT;
    roots[3] = cons;
    value m = VALUE_UNIT;
    uint8_t *prev = nullptr;
    size_t prev_len = 0;
    for (int round = 0; !catching(write_string, nullptr, &m); round++) {
      size_t n = kwel_string_len_inline(m);
      const uint8_t *cur = (const uint8_t *)string_bytes(m);
      if (prev != nullptr) {
        if (n == prev_len && memcmp(cur, prev, n) == 0) break;
        uint32_t dropped = be32(prev + 8) - be32(cur + 8);
        if (n < MARSHAL_HEADER_SIZE || be32(cur + 8) >= be32(prev + 8) ||
            be32(prev + 12) - be32(cur + 12) != 2 * dropped ||
            be32(prev + 16) - be32(cur + 16) != 2 * dropped || round > 1000) {
          fprintf(stderr, "writing a read message changed its bytes\n");
          abort();
        }
      }
      free(prev);
      prev = (uint8_t *)malloc(n);
      memcpy(prev, cur, n);
      prev_len = n;
      roots[2] = m;
      input again = {prev, prev_len};
      value back = VALUE_UNIT;
      if (catching(read_block, &again, &back)) {
        fprintf(stderr, "a written message was rejected\n");
        abort();
      }
      roots[0] = back;
    }
    free(prev);
  }
  for (value &r : roots) r = VALUE_UNIT;
  // The collector's urged work runs at the interpreter's polls; poll here.
  if (kwel_something_to_do) {
    kwel_something_to_do = 0;
    kwel_process_event();
  }
  if (kwel_stat_heap_chunks > base_chunks) kwel_gc_compaction(VALUE_UNIT);
  if (++runs % 16 == 0) {
    kwel_minor_collection();
    if (kwel_heap_check() != 0) {
      fprintf(stderr, "heap check failed\n");
      abort();
    }
  }
  return 0;
}
