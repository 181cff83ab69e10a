// engine_bench: throughput of the runtime's parser engine on a long token
// sentence of stmt.y, driven the way a generated parser's driver does it:
// one engine call per token, per action and per stack growth. Actions
// return unit; tokens come from a prepared array.
//
//   engine_bench stmt.ml tokens.txt [repeats]
//
// Prints one line "parse T C" per parse (seconds and user-mode cycles, -1
// without a counter), then "engine: N tokens, median T s, R tokens/s".

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cycles.h"
#include "engine_driver.h"
#include "engines.h"
#include "memory.h"
#include "roots.h"

static value env = 0;
static value token_values = 0; // one token value per constructor

static double now()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static value new_stack(intptr_t size)
{
  value a = kwel_alloc(size, 0);
  for (intptr_t i = 0; i < size; i++) kwel_modify(&block_field(a, i), value_of_int(0));
  return a;
}

static void make_env(int entry, intptr_t size)
{
  env = kwel_alloc(PARSER_ENV_FIELDS, 0);
  for (int f = 0; f < PARSER_ENV_FIELDS; f++) kwel_modify(&block_field(env, f), value_of_int(0));
  for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
    value a = new_stack(size);
    kwel_modify(&block_field(env, s), a);
  }
  block_field(env, PARSER_ENV_STACK_SIZE) = value_of_int(size);
  block_field(env, PARSER_ENV_CURRENT_TOKEN) = value_of_int(entry);
}

static void grow()
{
  intptr_t old = int_of_value(block_field(env, PARSER_ENV_STACK_SIZE)), size = 2 * old;
  for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
    value a = new_stack(size);
    value from = block_field(env, s);
    for (intptr_t i = 0; i < old; i++) kwel_modify(&block_field(a, i), block_field(from, i));
    kwel_modify(&block_field(env, s), a);
  }
  block_field(env, PARSER_ENV_STACK_SIZE) = value_of_int(size);
}

// A stack growth: the allocations may move the environment and the token
// values, so the parse loop takes them again from here.
struct parse_locals {
  value tables, env, values;
  value cmd; // the command after the growth (req is then not live through the call)
};

static __attribute__((noinline)) void grow_stacks(const engine_grammar *g, parse_locals *l,
                                                  value cmd)
{
  grow();
  l->cmd = cmd;
  l->tables = g->tables;
  l->env = env;
  l->values = token_values;
}

typedef value (*engine_fn)(value, value, value, value);

// The parse loop. Each request has its own call of the engine with its
// command, as a driver written for speed would have; the engine is called
// through a pointer, as the interpreter calls its primitives. The loop
// keeps the tables, the environment and the token values in locals (taken
// again after a stack growth) and the next token by pointer, and touches no
// global: on a host whose position-independent code reserves a register for
// globals, that register stays free for the loop. A token's position is its
// number in the sentence, computed from the pointer (a lexer would hand it
// over). The host has only four registers that survive a call: nothing
// else the loop uses is live through the engine's calls but the tables, the
// environment, the engine and the token pointer, which keeps them there
// (the pointer is advanced after the call, the command after a stack
// growth is handed through grow_stacks; otherwise the pointer went through the stack
// on every token and the parse took 2-3 % longer).
__attribute__((noinline)) static bool drive(const engine_grammar *g, engine_fn engine,
                                            parse_locals l, const int *next, const int *last)
{
  __asm__("" : "+r"(engine)); // kept a pointer, not turned into a direct call
  const int *lhs = g->lhs.data();
  value tables = l.tables, e = l.env, values = l.values;
  const int *first = next;
  value req = engine(tables, e, value_of_int(PARSER_CMD_BEGIN_PARSE), VALUE_UNIT);
  for (;;) {
    if (req == value_of_int(PARSER_REQ_NEED_TOKEN)) {
      if (next == last) return false;
      value pos = value_of_int(next - first); // the token's number is its position
      block_field(e, PARSER_ENV_TOKEN_START) = pos;
      block_field(e, PARSER_ENV_TOKEN_END) = pos + 2;
      req = engine(tables, e, value_of_int(PARSER_CMD_TOKEN_SUPPLIED), block_field(values, *next));
      next++; // after the call, so that the pointer stays in its register through it
    } else if (req == value_of_int(PARSER_REQ_RUN_ACTION)) {
      intptr_t rule = int_of_value(block_field(e, PARSER_ENV_REDUCE_RULE));
      if (lhs[rule] == 0) return true; // the entry rule: accepted
      req = engine(tables, e, value_of_int(PARSER_CMD_ACTION_DONE), VALUE_UNIT);
    } else if (req == value_of_int(PARSER_REQ_GROW_STACKS_FOR_SHIFT) ||
               req == value_of_int(PARSER_REQ_GROW_STACKS_FOR_REDUCE)) {
      value cmd = req == value_of_int(PARSER_REQ_GROW_STACKS_FOR_SHIFT)
                      ? value_of_int(PARSER_CMD_STACKS_GROWN_AFTER_SHIFT)
                      : value_of_int(PARSER_CMD_STACKS_GROWN_AFTER_REDUCE);
      grow_stacks(g, &l, cmd);
      tables = l.tables;
      e = l.env;
      values = l.values;
      req = engine(tables, e, l.cmd, VALUE_UNIT);
    } else {
      return false; // a syntax error
    }
  }
}

// One parse of the whole sentence; returns false on a syntax error.
__attribute__((noinline)) static bool parse(const engine_grammar &g, const std::vector<int> &kinds)
{
  make_env(g.entries[0].number, 200);
  parse_locals l = {g.tables, env, token_values, VALUE_UNIT};
  return drive(&g, kwel_parse_engine, l, kinds.data(), kinds.data() + kinds.size());
}

int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: engine_bench stmt.ml tokens.txt [repeats]\n");
    return 2;
  }
  int repeats = argc > 3 ? atoi(argv[3]) : 5;
  if (repeats < 1) repeats = 1;
  engine_init_runtime();
  engine_grammar g;
  std::string err;
  if (!engine_load_grammar_file(argv[1], &g, &err)) {
    fprintf(stderr, "engine_bench: %s\n", err.c_str());
    return 2;
  }
  kwel_register_global_root(&env);
  kwel_register_global_root(&token_values);
  token_values = kwel_alloc(g.tokens.size(), 0);
  for (size_t k = 0; k < g.tokens.size(); k++) {
    value v = value_of_int(g.tokens[k].index);
    if (g.tokens[k].has_arg) {
      v = kwel_alloc_small(1, g.tokens[k].index);
      block_field(v, 0) = value_of_int(1);
    }
    kwel_modify(&block_field(token_values, k), v);
  }
  FILE *f = fopen(argv[2], "r");
  if (f == nullptr) {
    perror(argv[2]);
    return 2;
  }
  std::vector<int> kinds;
  char name[64];
  while (fscanf(f, "%63s", name) == 1) {
    int kind = -1;
    for (size_t k = 0; k < g.tokens.size(); k++)
      if (g.tokens[k].name == name) kind = (int)k;
    if (kind < 0) {
      fprintf(stderr, "engine_bench: unknown token %s\n", name);
      return 2;
    }
    kinds.push_back(kind);
  }
  fclose(f);
  bench_cycles_open();
  std::vector<double> times;
  for (int r = 0; r < repeats; r++) {
    long long c0 = bench_cycles();
    double t0 = now();
    bool ok = parse(g, kinds);
    double t = now() - t0;
    long long c = bench_cycles() - c0;
    if (!ok) {
      fprintf(stderr, "engine_bench: the sentence was rejected\n");
      return 1;
    }
    printf("parse %.6f %lld\n", t, c0 < 0 ? -1 : c);
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  printf("engine: %zu tokens, median %.4f s, %.0f tokens/s\n", kinds.size(), median,
         kinds.size() / median);
  return 0;
}
