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

// A store into a field of the environment or its stacks, which may be in
// the major heap: kwel_modify, whose work is only a plain store when the
// collector is not marking and the new value is not a young block.
static inline bool young_block(value v)
{
  return is_block(v) && is_young(v);
}

static inline void store(bool marking, value *fp, value v)
{
  if (__builtin_expect(!marking && !young_block(v), 1))
    *fp = v;
  else
    kwel_modify(fp, v);
}

#define STORE(fp, v) store(marking, (fp), (v))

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

#define TRACE(...)                                               \
  do {                                                           \
    if (__builtin_expect(trace, 0)) fprintf(stderr, __VA_ARGS__); \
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

// Lookup of key in the packed row with base b: true with the entry in
// *entry when the row holds the key.
static inline bool row_lookup(value tables, intptr_t b, intptr_t key, intptr_t *entry)
{
  intptr_t i = b + key;
  if (b == 0 || i < 0 || i > int_of_value(TBL(TABLESIZE)) || short_at(TBL(CHECK), i) != key)
    return false;
  *entry = short_at(TBL(TABLE), i);
  return true;
}

// Stack slot i of one of the four stacks (the caller replaces the stacks
// only between calls).
#define STACK(f, i) (((value *) ENV(f))[i])

extern "C" value kwel_parse_engine(value tables, value env, value cmd, value arg)
{
  intptr_t sp, state, errflag;
  intptr_t n, m, target;
  // The engine never allocates, so the collector's phase cannot change
  // during a call.
  const bool marking = kwel_gc_phase == PHASE_MARK;
  const int trace = kwel_parser_trace;

  // Dispatch: the two commands of every step first, then the others.
  if (cmd == value_of_int(PARSER_CMD_TOKEN_SUPPLIED)) {
    RESTORE();
    if (is_block(arg)) {
      ENV(CURRENT_TOKEN) = block_field(TBL(TRANSL_BLOCK), block_tag(arg));
      STORE(&ENV(TOKEN_VALUE), block_field(arg, 0));
    } else {
      ENV(CURRENT_TOKEN) = block_field(TBL(TRANSL_CONST), int_of_value(arg));
      STORE(&ENV(TOKEN_VALUE), VALUE_UNIT);
    }
    if (__builtin_expect(trace, 0)) print_token(tables, state, arg);
    goto testshift;
  }
  if (cmd == value_of_int(PARSER_CMD_ACTION_DONE)) {
    RESTORE();
    goto result;
  }
  switch (int_of_value(cmd)) {
  case PARSER_CMD_BEGIN_PARSE:
    sp = int_of_value(ENV(STACK_TOP));
    state = 0;
    errflag = 0;
    goto loop;

  case PARSER_CMD_STACKS_GROWN_AFTER_SHIFT:
    RESTORE();
    goto push;

  case PARSER_CMD_STACKS_GROWN_AFTER_REDUCE:
    RESTORE();
    goto action;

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
    if (row_lookup(tables, short_at(TBL(SINDEX), state), tok, &target)) goto shift;
    if (row_lookup(tables, short_at(TBL(RINDEX), state), tok, &n)) goto reduce;
    if (errflag > 0) goto recover;
    SAVE();
    return value_of_int(PARSER_REQ_CALL_ERROR_FUNCTION);
  }

recover:
  if (errflag <= 2) {
    // Uncover the nearest state that can shift the error token.
    for (;;) {
      intptr_t s = int_of_value(STACK(STATE_STACK, sp));
      if (row_lookup(tables, short_at(TBL(SINDEX), s), PARSER_ERRCODE, &target)) {
        TRACE("Recovering in state %ld\n", (long) s);
        errflag = 3;
        goto shift_recover;
      }
      TRACE("Discarding state %ld\n", (long) s);
      if (sp <= int_of_value(ENV(STACK_BASE))) {
        TRACE("No more states to discard\n");
        return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
      }
      sp--;
    }
  } else {
    // An error right after a recovery: drop the lookahead, unless it is the
    // end of input.
    if (int_of_value(ENV(CURRENT_TOKEN)) == 0) return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
    TRACE("Discarding last token read\n");
    ENV(CURRENT_TOKEN) = value_of_int(-1);
    goto loop;
  }

shift:
  ENV(CURRENT_TOKEN) = value_of_int(-1);
  if (errflag > 0) errflag--;
shift_recover:
  // After a recovery, state is still the one that detected the error.
  TRACE("State %ld: shift to state %ld\n", (long) state, (long) target);
  state = target;
  sp++;
  if (__builtin_expect(sp >= int_of_value(ENV(STACK_SIZE)), 0)) {
    SAVE();
    return value_of_int(PARSER_REQ_GROW_STACKS_FOR_SHIFT);
  }
push: {
    STACK(STATE_STACK, sp) = value_of_int(state);
    value v = ENV(TOKEN_VALUE), start = ENV(TOKEN_START), end = ENV(TOKEN_END);
    if (__builtin_expect(!marking && !young_block(v) && !young_block(start) && !young_block(end), 1)) {
      STACK(VALUE_STACK, sp) = v;
      STACK(START_POS_STACK, sp) = start;
      STACK(END_POS_STACK, sp) = end;
    } else {
      kwel_modify(&STACK(VALUE_STACK, sp), v);
      kwel_modify(&STACK(START_POS_STACK, sp), start);
      kwel_modify(&STACK(END_POS_STACK, sp), end);
    }
    goto loop;
  }

reduce: {
    TRACE("State %ld: reduce by rule %ld\n", (long) state, (long) n);
    m = short_at(TBL(LEN), n);
    // A rule longer than the stack (only inconsistent tables do this)
    // would read below the stacks.
    if ((uintptr_t) m > (uintptr_t) sp) return value_of_int(PARSER_REQ_RAISE_PARSE_ERROR);
    ENV(ACTION_SP) = value_of_int(sp);
    ENV(REDUCE_RULE) = value_of_int(n);
    ENV(RULE_LENGTH) = value_of_int(m);
    sp = sp - m + 1;
    intptr_t column = short_at(TBL(LHS), n);
    intptr_t uncovered = int_of_value(STACK(STATE_STACK, sp - 1));
    if (!row_lookup(tables, short_at(TBL(GINDEX), column), uncovered, &state))
      state = short_at(TBL(DGOTO), column);
    if (__builtin_expect(sp >= int_of_value(ENV(STACK_SIZE)), 0)) {
      SAVE();
      return value_of_int(PARSER_REQ_GROW_STACKS_FOR_REDUCE);
    }
  }
action:
  SAVE();
  return value_of_int(PARSER_REQ_RUN_ACTION);

result: {
    // Install the action's value; the rule's symbol ends where its last
    // right-hand-side symbol ended, and an empty rule also starts there.
    intptr_t asp = int_of_value(ENV(ACTION_SP));
    STACK(STATE_STACK, sp) = value_of_int(state);
    STORE(&STACK(VALUE_STACK, sp), arg);
    value endpos = STACK(END_POS_STACK, asp);
    STORE(&STACK(END_POS_STACK, sp), endpos);
    if (sp > asp) STORE(&STACK(START_POS_STACK, sp), endpos);
    goto loop;
  }
}
