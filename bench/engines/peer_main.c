/* peer_main.c: the peer's generated parser (from stmt_peer.y) on the same
   token sentence as engine_bench; yylex hands out tokens from an array.

     peer_bench tokens.txt [repeats]

   Built from the parser that bison --locations writes, it also keeps the
   tokens' positions, as the engine always does.

   Prints one line "parse T C" per parse (seconds and user-mode cycles, -1
   without a counter), then "peer: N tokens, median T s, R tokens/s". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cycles.h"
#include "stmt_peer.tab.h"

static int *tokens;
static size_t ntokens, next;

int yylex(void)
{
  if (next >= ntokens) return 0;
  yylval = 1;
#ifdef YYLTYPE_IS_DECLARED
  /* Built with locations: token i spans columns i to i + 1, as the
     engine's positions do. */
  yylloc.first_line = yylloc.last_line = 1;
  yylloc.first_column = (int)next;
  yylloc.last_column = (int)next + 1;
#endif
  return tokens[next++];
}

static int errors;
void yyerror(const char *msg)
{
  (void)msg;
  errors++;
}

static const struct {
  const char *name;
  int code;
} names[] = {
    {"NUM", NUM},       {"IDENT", IDENT},   {"IF", IF},         {"ELSE", ELSE},
    {"WHILE", WHILE},   {"RETURN", RETURN}, {"LBRACE", LBRACE}, {"RBRACE", RBRACE},
    {"LPAREN", LPAREN}, {"RPAREN", RPAREN}, {"SEMI", SEMI},     {"COMMA", COMMA},
    {"ASSIGN", ASSIGN}, {"PLUS", PLUS},     {"MINUS", MINUS},   {"TIMES", TIMES},
    {"DIV", DIV},       {"LT", LT},         {"GT", GT},         {"EQ", EQ},
    {"AND", AND},       {"OR", OR},         {"NOT", NOT},       {"EOF", END},
};

static double now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: peer_bench tokens.txt [repeats]\n");
    return 2;
  }
  int repeats = argc > 2 ? atoi(argv[2]) : 5;
  if (repeats < 1) repeats = 1;
  FILE *f = fopen(argv[1], "r");
  if (f == NULL) {
    perror(argv[1]);
    return 2;
  }
  size_t cap = 1 << 20;
  tokens = malloc(cap * sizeof *tokens);
  char name[64];
  while (fscanf(f, "%63s", name) == 1) {
    int code = -1;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
      if (strcmp(names[i].name, name) == 0) code = names[i].code;
    if (code < 0) {
      fprintf(stderr, "peer_bench: unknown token %s\n", name);
      return 2;
    }
    if (ntokens == cap) tokens = realloc(tokens, (cap *= 2) * sizeof *tokens);
    tokens[ntokens++] = code;
  }
  fclose(f);
  bench_cycles_open();
  double *times = malloc((size_t)repeats * sizeof *times);
  for (int r = 0; r < repeats; r++) {
    next = 0;
    long long c0 = bench_cycles();
    double t0 = now();
    int rc = yyparse();
    double t = now() - t0;
    long long c = bench_cycles() - c0;
    if (rc != 0 || errors != 0) {
      fprintf(stderr, "peer_bench: the sentence was rejected\n");
      return 1;
    }
    printf("parse %.6f %lld\n", t, c0 < 0 ? -1 : c);
    /* insertion into the sorted prefix */
    int i = r;
    while (i > 0 && times[i - 1] > t) {
      times[i] = times[i - 1];
      i--;
    }
    times[i] = t;
  }
  double median = times[repeats / 2];
  printf("peer: %zu tokens, median %.4f s, %.0f tokens/s\n", ntokens, median, ntokens / median);
  return 0;
}
