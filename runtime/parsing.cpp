// parsing.cpp: the parser engine, a resumable LALR(1) automaton over the
// packed tables of a generated parser module.
//
// The engine runs until it needs something only its caller can do (a token,
// bigger stacks, a semantic action, the error function), stores its three
// registers (sp, state, errflag) in fields 13-15 of the caller's environment
// record and returns a request code; the caller answers with the matching
// command. It owns no state: several parses may run at once on different
// environments. It never allocates and never raises, so stores into the
// environment only need the write barrier.
//
// Table lookup: a row with base b holds key k when b != 0,
// 0 <= b + k <= tablesize and check[b + k] == k; the entry is table[b + k].
// Shift rows (sindex) and reduce rows (rindex) are keyed by token number,
// goto columns (gindex) by the uncovered state.

#include <stdio.h>
#include <stdint.h>

#include "engines.h"
#include "gc_ctrl.h"
#include "memory.h"

#define ENV(f) block_field(env, PARSER_ENV_##f)
#define TBL(f) block_field(tables, PARSER_TBL_##f)

// Element i of a 16-bit table (little-endian host).
static inline intptr_t short_at(value tbl, intptr_t i)
{
  return ((const int16_t *) tbl)[i];
}

// A store into a field of the environment's stacks, which may be in the
// major heap. It does what kwel_modify does; the common case (a field of a
// young block, or a value that is not a young block while the collector is
// not marking) needs nothing but the store, and skips the call.
struct barrier {
  uintptr_t young_start, young_end; // the minor heap's bounds
  bool marking;                     // the major collector is marking
};

static inline bool young_in(const barrier &b, uintptr_t p)
{
  return p > b.young_start && p < b.young_end;
}

static inline void store(const barrier &b, value *fp, value v)
{
  if (young_in(b, (uintptr_t) fp) || (!b.marking && !(is_block(v) && young_in(b, (uintptr_t) v))))
    *fp = v;
  else
    kwel_modify(fp, v);
}

#define STORE(fp, v) store(wb, (fp), (v))

// Name number n in a string of NUL-terminated names; an empty name (the end
// of the string) before it gives "<unknown token>".
static const char *token_name(const char *names, intptr_t n)
{
  for (; n > 0; n--) {
    if (*names == 0) return "<unknown token>";
    while (*names != 0) names++;
    names++;
  }
  if (*names == 0) return "<unknown token>";
  return names;
}

// The trace line of a supplied token: its constructor's name and, for a
// token with an argument, the argument when it is printable.
static void print_token(value tables, intptr_t state, value tok)
{
  if (is_block(tok)) {
    const char *name = token_name(string_bytes(TBL(NAMES_BLOCK)), block_tag(tok));
    fprintf(stderr, "State %ld: read token %s(", (long) state, name);
    value v = block_field(tok, 0);
    if (!is_block(v))
      fprintf(stderr, "%ld", (long) int_of_value(v));
    else if (block_tag(v) == TAG_STRING)
      fwrite(string_bytes(v), 1, kwel_string_len_inline(v), stderr);
    else if (block_tag(v) == TAG_DOUBLE)
      fprintf(stderr, "%g", kwel_double_val(v));
    else
      fputs("_", stderr);
    fputs(")\n", stderr);
  } else {
    const char *name = token_name(string_bytes(TBL(NAMES_CONST)), int_of_value(tok));
    fprintf(stderr, "State %ld: read token %s\n", (long) state, name);
  }
  fflush(stderr);
}

#define TRACE(...)                          \
  do {                                      \
    if (trace) fprintf(stderr, __VA_ARGS__); \
  } while (0)

#define SAVE()                                          \
  do {                                                  \
    ENV(STACK_TOP) = value_of_int(sp);                  \
    ENV(CURRENT_STATE) = value_of_int(state);           \
    ENV(ERROR_COUNTDOWN) = value_of_int(errflag);       \
  } while (0)

#define RESTORE()                                       \
  do {                                                  \
    sp = int_of_value(ENV(STACK_TOP));                  \
    state = int_of_value(ENV(CURRENT_STATE));           \
    errflag = int_of_value(ENV(ERROR_COUNTDOWN));       \
  } while (0)

extern "C" value kwel_parse_engine(value tables, value env, value cmd, value arg)
{
  intptr_t sp, state, errflag;
  intptr_t n, n1, n2, m, state1;
  const intptr_t tablesize = int_of_value(TBL(TABLESIZE));
  const value table = TBL(TABLE), check = TBL(CHECK);
  // The engine never allocates: the heap's bounds and the collector's
  // phase cannot change during a call.
  const barrier wb = {(uintptr_t) kwel_young_start, (uintptr_t) kwel_young_end,
                      kwel_gc_phase == PHASE_MARK};
  const int trace = kwel_parser_trace;
  // The four stacks: the caller replaces them only between calls.
  value *const state_stack = (value *) ENV(STATE_STACK);
  value *const value_stack = (value *) ENV(VALUE_STACK);
  value *const start_stack = (value *) ENV(START_POS_STACK);
  value *const end_stack = (value *) ENV(END_POS_STACK);
  const intptr_t stack_size = int_of_value(ENV(STACK_SIZE));

  switch (int_of_value(cmd)) {
  case PARSER_CMD_BEGIN_PARSE:
    sp = int_of_value(ENV(STACK_TOP));
    state = 0;
    errflag = 0;
    goto loop;

  case PARSER_CMD_TOKEN_SUPPLIED:
    RESTORE();
    if (is_block(arg)) {
      ENV(CURRENT_TOKEN) = block_field(TBL(TRANSL_BLOCK), block_tag(arg));
      STORE(&ENV(TOKEN_VALUE), block_field(arg, 0));
    } else {
      ENV(CURRENT_TOKEN) = block_field(TBL(TRANSL_CONST), int_of_value(arg));
      STORE(&ENV(TOKEN_VALUE), VALUE_UNIT);
    }
    if (trace) print_token(tables, state, arg);
    goto testshift;

  case PARSER_CMD_STACKS_GROWN_AFTER_SHIFT:
    RESTORE();
    goto push;

  case PARSER_CMD_STACKS_GROWN_AFTER_REDUCE:
    RESTORE();
    goto action;

  case PARSER_CMD_ACTION_DONE:
    RESTORE();
    goto result;

  case PARSER_CMD_ERROR_REPORTED:
    RESTORE();
    goto recover;

  default:
    return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
  }

loop:
  n = short_at(TBL(DEFRED), state);
  if (n != 0) goto reduce;
  if (int_of_value(ENV(CURRENT_TOKEN)) >= 0) goto testshift;
  SAVE();
  return value_of_int(PARSER_REQ_NEED_TOKEN);

testshift: {
    intptr_t tok = int_of_value(ENV(CURRENT_TOKEN));
    n1 = short_at(TBL(SINDEX), state);
    n2 = n1 + tok;
    if (n1 != 0 && n2 >= 0 && n2 <= tablesize && short_at(check, n2) == tok) goto shift;
    n1 = short_at(TBL(RINDEX), state);
    n2 = n1 + tok;
    if (n1 != 0 && n2 >= 0 && n2 <= tablesize && short_at(check, n2) == tok) {
      n = short_at(table, n2);
      goto reduce;
    }
    if (errflag > 0) goto recover;
    SAVE();
    return value_of_int(PARSER_REQ_CALL_ERROR_FUNCTION);
  }

recover:
  if (errflag <= 2) {
    // Uncover the nearest state that can shift the error token.
    for (;;) {
      state1 = int_of_value(block_field(state_stack, sp));
      n1 = short_at(TBL(SINDEX), state1);
      n2 = n1 + PARSER_ERRCODE;
      if (n1 != 0 && n2 >= 0 && n2 <= tablesize && short_at(check, n2) == PARSER_ERRCODE) {
        TRACE("Recovering in state %ld\n", (long) state1);
        errflag = 3;
        goto shift_recover;
      }
      TRACE("Discarding state %ld\n", (long) state1);
      if (sp <= int_of_value(ENV(STACK_BASE))) {
        TRACE("No more states to discard\n");
        return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
      }
      sp--;
    }
  } else {
    // An error right after a recovery: drop the lookahead, unless it is the
    // end of input.
    if (int_of_value(ENV(CURRENT_TOKEN)) == 0)
      return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
    TRACE("Discarding last token read\n");
    ENV(CURRENT_TOKEN) = value_of_int(-1);
    goto loop;
  }

shift:
  ENV(CURRENT_TOKEN) = value_of_int(-1);
  if (errflag > 0) errflag--;
shift_recover:
  TRACE("State %ld: shift to state %ld\n", (long) state, (long) short_at(table, n2));
  state = short_at(table, n2);
  sp++;
  if (sp >= stack_size) {
    SAVE();
    return value_of_int(PARSER_REQ_GROW_STACKS_FOR_SHIFT);
  }
push:
  block_field(state_stack, sp) = value_of_int(state);
  STORE(&block_field(value_stack, sp), ENV(TOKEN_VALUE));
  STORE(&block_field(start_stack, sp), ENV(TOKEN_START));
  STORE(&block_field(end_stack, sp), ENV(TOKEN_END));
  goto loop;

reduce:
  TRACE("State %ld: reduce by rule %ld\n", (long) state, (long) n);
  m = short_at(TBL(LEN), n);
  // A rule longer than the stack (only inconsistent tables do this) would
  // read below the stacks.
  if ((uintptr_t) m > (uintptr_t) sp) return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
  ENV(ACTION_SP) = value_of_int(sp);
  ENV(REDUCE_RULE) = value_of_int(n);
  ENV(RULE_LENGTH) = value_of_int(m);
  sp = sp - m + 1;
  n1 = short_at(TBL(LHS), n);
  state1 = int_of_value(block_field(state_stack, sp - 1));
  n2 = short_at(TBL(GINDEX), n1);
  if (n2 != 0 && n2 + state1 >= 0 && n2 + state1 <= tablesize &&
      short_at(check, n2 + state1) == state1)
    state = short_at(table, n2 + state1);
  else
    state = short_at(TBL(DGOTO), n1);
  if (sp >= stack_size) {
    SAVE();
    return value_of_int(PARSER_REQ_GROW_STACKS_FOR_REDUCE);
  }
action:
  SAVE();
  return value_of_int(PARSER_REQ_RUN_ACTION);

result: {
    // Install the action's value; the rule's symbol ends where its last
    // right-hand-side symbol ended, and an empty rule also starts there.
    intptr_t asp = int_of_value(ENV(ACTION_SP));
    block_field(state_stack, sp) = value_of_int(state);
    STORE(&block_field(value_stack, sp), arg);
    value endpos = block_field(end_stack, asp);
    STORE(&block_field(end_stack, sp), endpos);
    if (sp > asp) STORE(&block_field(start_stack, sp), endpos);
    goto loop;
  }
}
