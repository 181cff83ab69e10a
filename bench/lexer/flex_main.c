/* flex_main: the peer scanner on the same input, in memory, as lex_bench
   drives the engines: one yylex call per token. Linked with the scanner
   that flex makes of the token set lexgen.py writes out.

     flex_main INPUT EOF_ACTION [repeats]

   Prints "NAME SECONDS CYCLES TOKENS HASH" per repeat, as lex_bench does
   (NAME from the environment variable PEER_NAME, default "flex"). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../engines/cycles.h"

typedef struct yy_buffer_state *YY_BUFFER_STATE;
extern int yylex(void);
extern int yyleng;
extern YY_BUFFER_STATE yy_scan_buffer(char *base, size_t size);
extern void yy_delete_buffer(YY_BUFFER_STATE b);

static double now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: flex_main INPUT EOF_ACTION [repeats]\n");
    return 1;
  }
  int eof_action = atoi(argv[2]), repeats = argc > 3 ? atoi(argv[3]) : 3;
  const char *name = getenv("PEER_NAME") ? getenv("PEER_NAME") : "flex";
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long len = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *input = malloc(len + 2), *copy = malloc(len + 2);
  if (!input || !copy || fread(input, 1, len, f) != (size_t)len) return 1;
  fclose(f);
  bench_cycles_open();
  for (int r = 0; r < repeats; r++) {
    /* The scanner writes into its buffer: a fresh copy per scan. */
    memcpy(copy, input, len);
    copy[len] = copy[len + 1] = 0;
    YY_BUFFER_STATE b = yy_scan_buffer(copy, len + 2);
    uint32_t hash = 0;
    long n = 0;
    long long c0 = bench_cycles();
    double t0 = now();
    for (;;) {
      int a = yylex();
      if (a == eof_action) break;
      hash = hash * 1000003u + (uint32_t)(a * 4099 + yyleng);
      n++;
    }
    double t1 = now();
    long long c1 = bench_cycles();
    yy_delete_buffer(b);
    printf("%s %.6f %lld %ld %08x\n", name, t1 - t0, c0 < 0 ? -1 : c1 - c0, n, hash);
  }
  return 0;
}
