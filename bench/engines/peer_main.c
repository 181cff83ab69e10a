/* peer_main.c: the peer's generated parser (from stmt_peer.y) on the same
   token sentence as engine_bench; yylex hands out tokens from an array.

     peer_bench tokens.txt [repeats]

   Built from the parser that bison --locations writes, it also keeps the
   tokens' positions, as the engine always does. Built with PEER_PUSH from
   a push parser (api.push-pull push, api.pure full, locations), it hands
   the tokens over one call each, as the engine takes them; the grammar's
   actions may call peer_action, a function the compiler cannot inline,
   as the engine returns to its caller for every action.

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

#ifndef PEER_PUSH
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
#endif

static int errors;
#ifdef PEER_PUSH
void yyerror(YYLTYPE *loc, const char *msg)
{
  (void)loc;
  (void)msg;
  errors++;
}
#else
void yyerror(const char *msg)
{
  (void)msg;
  errors++;
}
#endif

__attribute__((noinline)) int peer_action(void)
{
  __asm__ volatile("");
  return 0;
}

#ifdef PEER_PUSH
/* The whole sentence, one push per token, then the end of input. */
static int push_all(void)
{
  yypstate *ps = yypstate_new();
  YYSTYPE lval;
  YYLTYPE lloc;
  int status;
  for (next = 0;; next++) {
    int tok = next < ntokens ? tokens[next] : 0;
    lval = 1;
    lloc.first_line = lloc.last_line = 1;
    lloc.first_column = (int)next;
    lloc.last_column = (int)next + 1;
    status = yypush_parse(ps, tok, &lval, &lloc);
    if (status != YYPUSH_MORE) break;
  }
  yypstate_delete(ps);
  return status;
}
#define PARSE() push_all()
#else
#define PARSE() yyparse()
#endif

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
    int rc = PARSE();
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
