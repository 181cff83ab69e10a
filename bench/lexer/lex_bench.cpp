// lex_bench: throughput of the runtime's two lexer engines on one input,
// driven from C through their exported functions the way a generated
// lexer's driver calls them: one engine call per token, from start state 0,
// over a lexer buffer of 64 KB refilled from the input (held in memory)
// whenever the engine asks.
//
//   lex_bench TABLES INPUT [repeats]
//
// TABLES is lexgen.py's binary output. For each engine and repeat, prints
// "ENGINE SECONDS CYCLES TOKENS HASH": CYCLES is -1 without a counter, HASH
// folds the sequence of (action, token length) so that scanners that find
// different tokens print different hashes.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../engines/cycles.h"
#include "engines.h"
#include "gc_ctrl.h"
#include "memory.h"
#include "roots.h"

static value tables = 0, lexbuf = 0;
static int eof_action = -1;

static double now()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void die(const char *what)
{
  fprintf(stderr, "lex_bench: %s\n", what);
  exit(1);
}

static char *read_file(const char *path, long *len)
{
  FILE *f = fopen(path, "rb");
  if (!f) die("cannot open a file");
  fseek(f, 0, SEEK_END);
  *len = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *p = (char *)malloc(*len + 2);
  if (!p || fread(p, 1, *len, f) != (size_t)*len) die("cannot read a file");
  fclose(f);
  return p;
}

// A heap string holding n 16-bit numbers.
static value short_table(const int16_t *v, uint32_t n)
{
  value s = kwel_alloc_string(2 * n);
  memcpy((void *)s, v, 2 * n);
  return s;
}

static value constant_table(uint32_t n, int16_t x)
{
  int16_t *v = (int16_t *)malloc(2 * n);
  for (uint32_t i = 0; i < n; i++) v[i] = x;
  value s = short_table(v, n);
  free(v);
  return s;
}

// Builds the tables record from lexgen.py's file: the five tables of the
// plain engine, and for the memory engine code tables that run nothing.
static void load_tables(const char *path)
{
  long len;
  char *p = read_file(path, &len), *end = p + len;
  if (len < 4 || memcmp(p, "KLXT", 4) != 0) die("not a tables file");
  char *q = p + 4;
  tables = kwel_alloc(LEX_TBL_FIELDS, 0);
  for (int f = 0; f < LEX_TBL_FIELDS; f++) block_field(tables, f) = value_of_int(0);
  uint32_t nstates = 0;
  for (int f = LEX_TBL_BASE; f <= LEX_TBL_CHECK; f++) {
    uint32_t n;
    if (end - q < 4) die("truncated tables file");
    memcpy(&n, q, 4);
    q += 4;
    if ((uint32_t)(end - q) / 2 < n) die("truncated tables file");
    if (f == LEX_TBL_BASE) nstates = n;
    value s = short_table((const int16_t *)q, n);
    kwel_modify(&block_field(tables, f), s);
    q += 2 * n;
  }
  eof_action = atoi(q) - 1;
  free(p);
  value s = constant_table(nstates, 0);
  kwel_modify(&block_field(tables, LEX_TBL_BASE_CODE), s);
  s = constant_table(nstates, 0);
  kwel_modify(&block_field(tables, LEX_TBL_BACKTRK_CODE), s);
  s = constant_table(nstates, 0);
  kwel_modify(&block_field(tables, LEX_TBL_DEFAULT_CODE), s);
  s = constant_table(LEX_EOF_CHAR + 1, 0);
  kwel_modify(&block_field(tables, LEX_TBL_TRANS_CODE), s);
  s = constant_table(LEX_EOF_CHAR + 1, -1);
  kwel_modify(&block_field(tables, LEX_TBL_CHECK_CODE), s);
  s = kwel_alloc_string(1);
  string_ubytes(s)[0] = 0xff;
  kwel_modify(&block_field(tables, LEX_TBL_CODE), s);
}

// The input stays outside the heap; the lexer buffer holds a window of it
// that refill() moves on, as the language library's refill does.
static unsigned char *input;
static long input_len, fed;
static const intptr_t BUFFER_BYTES = 65536;

static void load_input(const char *path)
{
  input = (unsigned char *)read_file(path, &input_len);
  lexbuf = kwel_alloc(LEXBUF_FIELDS, 0);
  for (int f = 0; f < LEXBUF_FIELDS; f++) block_field(lexbuf, f) = value_of_int(0);
  value s = kwel_alloc_string(BUFFER_BYTES);
  kwel_modify(&block_field(lexbuf, LEXBUF_BUFFER), s);
  value mem = kwel_alloc(1, 0);
  block_field(mem, 0) = value_of_int(0);
  kwel_modify(&block_field(lexbuf, LEXBUF_MEM), mem);
}

#define BUF(f) block_field(lexbuf, LEXBUF_##f)
#define SHIFT(f, d) (BUF(f) = value_of_int(int_of_value(BUF(f)) - (d)))

// The engine asked for more: keeps the current token's bytes, moves them to
// the front with the positions that point into them, and appends input.
static void refill()
{
  intptr_t start = int_of_value(BUF(START_POS)), len = int_of_value(BUF(BUFFER_LEN));
  unsigned char *b = string_ubytes(BUF(BUFFER));
  memmove(b, b + start, len - start);
  SHIFT(START_POS, start);
  SHIFT(CURR_POS, start);
  SHIFT(LAST_POS, start);
  len -= start;
  intptr_t n = BUFFER_BYTES - len;
  if (n > input_len - fed) n = input_len - fed;
  if (n == 0 && fed < input_len) die("a token longer than the buffer");
  memcpy(b + len, input + fed, n);
  fed += n;
  BUF(BUFFER_LEN) = value_of_int(len + n);
  if (fed == input_len) BUF(EOF_REACHED) = VALUE_TRUE;
}

typedef value (*engine_fn)(value, value, value);

// One scan of the whole input; the engine is called through a pointer, as a
// driver in another library would.
static __attribute__((noinline)) uint32_t scan(engine_fn engine, long *tokens)
{
  fed = 0;
  BUF(BUFFER_LEN) = BUF(START_POS) = BUF(CURR_POS) = BUF(LAST_POS) = value_of_int(0);
  BUF(EOF_REACHED) = VALUE_FALSE;
  uint32_t hash = 0;
  long n = 0;
  value start = value_of_int(0);
  for (;;) {
    intptr_t a = int_of_value(engine(tables, start, lexbuf));
    if (a < 0) {
      refill();
      start = value_of_int(a);
      continue;
    }
    start = value_of_int(0);
    if (a == eof_action) break;
    intptr_t len = int_of_value(BUF(CURR_POS)) - int_of_value(BUF(START_POS));
    hash = hash * 1000003u + (uint32_t)(a * 4099 + len);
    n++;
  }
  *tokens = n;
  return hash;
}

int main(int argc, char **argv)
{
  if (argc < 3) die("usage: lex_bench TABLES INPUT [repeats]");
  int repeats = argc > 3 ? atoi(argv[3]) : 3;
  for (int t = 0; t < 256; t++) kwel_atom_table[t] = make_header(0, t, COLOUR_WHITE);
  kwel_init_gc(32768, 61440, 61440, 80, 500);
  kwel_register_global_root(&tables);
  kwel_register_global_root(&lexbuf);
  load_tables(argv[1]);
  load_input(argv[2]);
  bench_cycles_open();
  static const struct {
    const char *name;
    engine_fn fn;
  } engines[] = {{"engine", kwel_lex_engine}, {"memory_engine", kwel_new_lex_engine}};
  for (int r = 0; r < repeats; r++)
    for (auto &e : engines) {
      long tokens;
      long long c0 = bench_cycles();
      double t0 = now();
      uint32_t hash = scan(e.fn, &tokens);
      double t1 = now();
      long long c1 = bench_cycles();
      printf("%s %.6f %lld %ld %08x\n", e.name, t1 - t0, c0 < 0 ? -1 : c1 - c0, tokens, hash);
    }
  return 0;
}
