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
// Two bodies do this. run() is the whole engine: every command, tracing,
// the write barrier of a marking collector, error recovery. The exported
// kwel_parse_engine is the fast path of a parse's every step (a token
// supplied, an action's value returned) when nothing is traced, the
// collector is not marking and no error is being recovered from; it hands
// anything else to run(). Both take the same steps in the same order.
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
static inline intptr_t short_at(value tbl, intptr_t i) { return ((const int16_t *)tbl)[i]; }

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
    fprintf(stderr, "State %ld: read token %s(", (long)state, name);
    value v = block_field(tok, 0);
    if (!is_block(v))
      fprintf(stderr, "%ld", (long)int_of_value(v));
    else if (block_tag(v) == TAG_STRING)
      fwrite(string_bytes(v), 1, kwel_string_len_inline(v), stderr);
    else if (block_tag(v) == TAG_DOUBLE)
      fprintf(stderr, "%g", kwel_double_val(v));
    else
      fputs("_", stderr);
    fputs(")\n", stderr);
  } else {
    const char *name = token_name(string_bytes(TBL(NAMES_CONST)), int_of_value(tok));
    fprintf(stderr, "State %ld: read token %s\n", (long)state, name);
  }
  fflush(stderr);
}

// Stores into the environment and its stacks, which may be in the major
// heap. Integers need the write barrier only while the collector marks
// (it darkens the old value); a block also when it is young (the
// reference table). Anything else is a plain store.
static inline __attribute__((always_inline)) void store(bool marking, value *fp, value v)
{
  if (__builtin_expect(!marking && (is_long(v) || !is_young(v)), 1))
    *fp = v;
  else
    kwel_modify(fp, v);
}

// Lookup of key in the packed row with base b: true with the entry in
// *entry when the row holds the key. One unsigned comparison covers both
// ends of 0 <= b + key <= tablesize.
static inline __attribute__((always_inline)) bool row_lookup(value tables, intptr_t b, intptr_t key,
                                                             intptr_t *entry)
{
  uintptr_t i = (uintptr_t)(b + key);
  if (b == 0 || i > (uintptr_t)int_of_value(TBL(TABLESIZE)) || short_at(TBL(CHECK), i) != key)
    return false;
  *entry = short_at(TBL(TABLE), i);
  return true;
}

// Stack slot i of one of the four stacks (the caller replaces the stacks
// only between calls).
#define STACK(f, i) (((value *)ENV(f))[i])

#define TRACE(...)                           \
  do {                                       \
    if (trace) fprintf(stderr, __VA_ARGS__); \
  } while (0)

#define SAVE()                                    \
  do {                                            \
    ENV(STACK_TOP) = value_of_int(sp);            \
    ENV(CURRENT_STATE) = value_of_int(state);     \
    ENV(ERROR_COUNTDOWN) = value_of_int(errflag); \
  } while (0)

#define RESTORE()                                 \
  do {                                            \
    sp = int_of_value(ENV(STACK_TOP));            \
    state = int_of_value(ENV(CURRENT_STATE));     \
    errflag = int_of_value(ENV(ERROR_COUNTDOWN)); \
  } while (0)

#define REQUEST(r) value_of_int(PARSER_REQ_##r)

// The whole engine: every command, tracing, the write barrier of a marking
// collector, error recovery. With resume set it continues a call of the
// fast path below at TESTSHIFT, with that call's sp and state (its command
// was action_done and it has installed the action's value).
static __attribute__((noinline)) value run(value tables, value env, value cmd, value arg,
                                           bool resume, intptr_t sp, intptr_t state)
{
  intptr_t errflag;
  intptr_t n, target;
  const bool marking = kwel_gc_phase == PHASE_MARK;
  const int trace = kwel_parser_trace;

  if (resume) {
    errflag = int_of_value(ENV(ERROR_COUNTDOWN));
    goto testshift;
  }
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
      store(marking, &ENV(TOKEN_VALUE), block_field(arg, 0));
    } else {
      ENV(CURRENT_TOKEN) = block_field(TBL(TRANSL_CONST), int_of_value(arg));
      store(marking, &ENV(TOKEN_VALUE), VALUE_UNIT);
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
    return REQUEST(RAISE_PARSE_ERROR);
  }

loop:
  n = short_at(TBL(DEFRED), state);
  if (n != 0) goto reduce;
  if (int_of_value(ENV(CURRENT_TOKEN)) >= 0) goto testshift;
  SAVE();
  return REQUEST(NEED_TOKEN);

testshift : {
  intptr_t tok = int_of_value(ENV(CURRENT_TOKEN));
  if (row_lookup(tables, short_at(TBL(SINDEX), state), tok, &target)) goto shift;
  if (row_lookup(tables, short_at(TBL(RINDEX), state), tok, &n)) goto reduce;
  if (errflag > 0) goto recover;
  SAVE();
  return REQUEST(CALL_ERROR_FUNCTION);
}

recover:
  if (errflag <= 2) {
    // Uncover the nearest state that can shift the error token.
    for (;;) {
      intptr_t s = int_of_value(STACK(STATE_STACK, sp));
      if (row_lookup(tables, short_at(TBL(SINDEX), s), PARSER_ERRCODE, &target)) {
        TRACE("Recovering in state %ld\n", (long)s);
        errflag = 3;
        goto shift_recover;
      }
      TRACE("Discarding state %ld\n", (long)s);
      if (sp <= int_of_value(ENV(STACK_BASE))) {
        TRACE("No more states to discard\n");
        return REQUEST(RAISE_PARSE_ERROR);
      }
      sp--;
    }
  }
  // An error right after a recovery: drop the lookahead, unless it is the
  // end of input.
  if (int_of_value(ENV(CURRENT_TOKEN)) == 0) return REQUEST(RAISE_PARSE_ERROR);
  TRACE("Discarding last token read\n");
  ENV(CURRENT_TOKEN) = value_of_int(-1);
  goto loop;

shift:
  ENV(CURRENT_TOKEN) = value_of_int(-1);
  if (errflag > 0) errflag--;
shift_recover:
  // After a recovery, state is still the one that detected the error.
  TRACE("State %ld: shift to state %ld\n", (long)state, (long)target);
  state = target;
  sp++;
  if (sp >= int_of_value(ENV(STACK_SIZE))) {
    SAVE();
    return REQUEST(GROW_STACKS_FOR_SHIFT);
  }
push:
  STACK(STATE_STACK, sp) = value_of_int(state);
  store(marking, &STACK(VALUE_STACK, sp), ENV(TOKEN_VALUE));
  store(marking, &STACK(START_POS_STACK, sp), ENV(TOKEN_START));
  store(marking, &STACK(END_POS_STACK, sp), ENV(TOKEN_END));
  goto loop;

reduce : {
  TRACE("State %ld: reduce by rule %ld\n", (long)state, (long)n);
  intptr_t m = short_at(TBL(LEN), n);
  // A rule longer than the stack (only inconsistent tables do this)
  // would read below the stacks.
  if ((uintptr_t)m > (uintptr_t)sp) return REQUEST(RAISE_PARSE_ERROR);
  ENV(ACTION_SP) = value_of_int(sp);
  ENV(REDUCE_RULE) = value_of_int(n);
  ENV(RULE_LENGTH) = value_of_int(m);
  sp = sp - m + 1;
  intptr_t column = short_at(TBL(LHS), n);
  intptr_t uncovered = int_of_value(STACK(STATE_STACK, sp - 1));
  if (!row_lookup(tables, short_at(TBL(GINDEX), column), uncovered, &state))
    state = short_at(TBL(DGOTO), column);
  if (sp >= int_of_value(ENV(STACK_SIZE))) {
    SAVE();
    return REQUEST(GROW_STACKS_FOR_REDUCE);
  }
}
action:
  SAVE();
  return REQUEST(RUN_ACTION);

result : {
  // Install the action's value; the rule's symbol ends where its last
  // right-hand-side symbol ended, and an empty rule also starts there.
  intptr_t asp = int_of_value(ENV(ACTION_SP));
  STACK(STATE_STACK, sp) = value_of_int(state);
  store(marking, &STACK(VALUE_STACK, sp), arg);
  value endpos = STACK(END_POS_STACK, asp);
  store(marking, &STACK(END_POS_STACK, sp), endpos);
  if (sp > asp) store(marking, &STACK(START_POS_STACK, sp), endpos);
  goto loop;
}
}

// Out-of-line stores of the fast path below, for blocks (young ones need
// the reference table): the value of a supplied token, PUSH's three
// values, RESULT's value and positions.
static __attribute__((noinline)) void store_token_value(value env, value v)
{
  store(false, &ENV(TOKEN_VALUE), v);
}

static __attribute__((noinline)) void push_values(value env, intptr_t sp)
{
  store(false, &STACK(VALUE_STACK, sp), ENV(TOKEN_VALUE));
  store(false, &STACK(START_POS_STACK, sp), ENV(TOKEN_START));
  store(false, &STACK(END_POS_STACK, sp), ENV(TOKEN_END));
}

static __attribute__((noinline)) void result_values(value env, intptr_t sp, intptr_t asp, value v)
{
  store(false, &STACK(VALUE_STACK, sp), v);
  value endpos = STACK(END_POS_STACK, asp);
  store(false, &STACK(END_POS_STACK, sp), endpos);
  if (sp > asp) store(false, &STACK(START_POS_STACK, sp), endpos);
}

// The two flags of the fast path's entry test: the trace flag, and the
// collector's phase (a marking collector needs the write barrier on every
// store). On 32-bit ELF hosts position-independent code reaches them
// through the library-local names, relative to an address taken with a
// call to the next instruction (matched by the pop; no call to the
// compiler's pc thunk and no GOT load on every call of the engine).
#if defined(__ELF__)
extern "C" int kwel_gc_phase_local __attribute__((visibility("hidden")));
extern "C" int kwel_parser_trace_local __attribute__((visibility("hidden")));
#if defined(__i386__) && defined(__PIC__)
static inline __attribute__((always_inline)) bool slow_flags()
{
  int base, trace, phase;
  // Not volatile: it runs once per call of the engine, and the flags do not
  // change within a call, so the compiler may place it where it schedules
  // best (volatile placed it later and cost 2 % of a parse on the bench).
  __asm__(
      "call 1f\n1:\tpopl %0\n\t"
      "movl kwel_parser_trace_local-1b(%0), %1\n\t"
      "movl kwel_gc_phase_local-1b(%0), %2"
      : "=&r"(base), "=&r"(trace), "=r"(phase));
  return trace != 0 || phase == PHASE_MARK;
}
#else
static inline bool slow_flags()
{
  return kwel_parser_trace_local != 0 || kwel_gc_phase_local == PHASE_MARK;
}
#endif
#else
static inline bool slow_flags() { return kwel_parser_trace != 0 || kwel_gc_phase == PHASE_MARK; }
#endif

// row_lookup of the fast path: the index as the byte offset 2(b + key) of
// the 16-bit element, compared with the tagged table size (2t + 1) as it
// is stored: 0 <= b + key <= t exactly when that offset is below it.
static inline __attribute__((always_inline)) bool row_lookup_fast(value tables, intptr_t b,
                                                                  intptr_t key, intptr_t *entry)
{
  uintptr_t off = 2 * (uintptr_t)(b + key);
  if (b == 0 || off >= (uintptr_t)TBL(TABLESIZE) ||
      *(const int16_t *)((const char *)TBL(CHECK) + off) != key)
    return false;
  *entry = *(const int16_t *)((const char *)TBL(TABLE) + off);
  return true;
}

// The fast path keeps sp and state as the tagged integers the environment
// holds (2n + 1): a tagged index addresses a stack slot (4n bytes in) and a
// 16-bit table element (2n bytes in) without converting it.
#define TSLOT(f, t) (*(value *)((char *)ENV(f) + 2 * (t)-2))
#define TSHORT(tbl, t) ((intptr_t) * (const int16_t *)((const char *)(tbl) + (t)-1))
#define TAG(n) value_of_int(n)

// Some accesses go through a copy of env or tables the compiler cannot see
// through, so that it does not keep the address of a single field from an
// earlier access in a scarce register (or a spill slot) for the whole call.
static inline __attribute__((always_inline)) value opaque(value v)
{
  __asm__("" : "+r"(v));
  return v;
}
#define OENV(f) block_field(opaque(env), PARSER_ENV_##f)
#define OTBL(f) block_field(opaque(tables), PARSER_TBL_##f)

// The command's argument read again from where it was passed: a hand-over
// to run() late in the path then does not keep it in a register all along.
#define ARG_AGAIN() (*(volatile value *)&arg)

// The registers' final stores.
#define SAVE_FAST(tsp, tstate)      \
  do {                              \
    OENV(STACK_TOP) = (tsp);        \
    OENV(CURRENT_STATE) = (tstate); \
  } while (0)

// PUSH of the state target and the token's value and positions, then LOOP
// after a shift (no token is held). The registers are saved first (REDUCE
// saves them again) and DEFRED is read before the values, so that few
// locals live through the stores. Written out on both paths that shift, so
// that each runs straight through.
#define PUSH_THEN_LOOP()                                                                 \
  do {                                                                                   \
    SAVE_FAST(tsp, TAG(target));                                                         \
    TSLOT(STATE_STACK, tsp) = TAG(target);                                               \
    n = short_at(OTBL(DEFRED), target);                                                  \
    if (__builtin_expect(ENV(TOKEN_VALUE) & ENV(TOKEN_START) & ENV(TOKEN_END) & 1, 1)) { \
      TSLOT(VALUE_STACK, tsp) = ENV(TOKEN_VALUE);                                        \
      TSLOT(START_POS_STACK, tsp) = ENV(TOKEN_START);                                    \
      TSLOT(END_POS_STACK, tsp) = ENV(TOKEN_END);                                        \
    } else {                                                                             \
      push_values(env, int_of_value(tsp));                                               \
    }                                                                                    \
    if (n == 0) return REQUEST(NEED_TOKEN);                                              \
    goto reduce;                                                                         \
  } while (0)

// The fast path: the two commands of every step (token_supplied and
// action_done) while nothing is traced, the collector is not marking and
// no error is being recovered from. It does what run() does on these
// commands, step for step, and hands everything else to run(): before it
// has changed anything but the token's value (a token that neither shifts
// nor reduces, or needs bigger stacks; run() stores the same value again),
// or, after an action's value is installed, at TESTSHIFT with its own sp
// and state. Only sp and state stay in locals; the rest is read where it
// is used, so the path fits the host's few registers.
extern "C" value kwel_parse_engine(value tables, value env, value cmd, value arg)
{
  value tsp, tstate;
  intptr_t n, target;
  // The engine never allocates, so the collector's phase cannot change
  // during a call.
  if (__builtin_expect(slow_flags(), 0)) return run(tables, env, cmd, arg, false, 0, 0);

  if (cmd == value_of_int(PARSER_CMD_TOKEN_SUPPLIED)) {
    intptr_t tok;
    // The token's value is stored at once, so that it is not kept in a
    // register through the lookups (PUSH reads it back).
    if (is_block(arg)) {
      tok = int_of_value(block_field(TBL(TRANSL_BLOCK), block_tag(arg)));
      value tv = block_field(arg, 0);
      if (is_long(tv))
        ENV(TOKEN_VALUE) = tv;
      else
        store_token_value(env, tv);
    } else {
      tok = int_of_value(block_field(TBL(TRANSL_CONST), int_of_value(arg)));
      ENV(TOKEN_VALUE) = VALUE_UNIT;
    }
    tstate = ENV(CURRENT_STATE);
    if (!row_lookup_fast(tables, TSHORT(TBL(SINDEX), tstate), tok, &target)) {
      // TESTSHIFT's reduce: the token stays held.
      if (!row_lookup_fast(tables, TSHORT(TBL(RINDEX), tstate), tok, &n))
        return run(tables, env, cmd, ARG_AGAIN(), false, 0, 0);
      ENV(CURRENT_TOKEN) = value_of_int(tok);
      tsp = ENV(STACK_TOP);
      goto reduce;
    }
    tsp = ENV(STACK_TOP) + 2;
    if (ENV(ERROR_COUNTDOWN) != value_of_int(0) || (intptr_t)tsp >= (intptr_t)ENV(STACK_SIZE))
      return run(tables, env, cmd, ARG_AGAIN(), false, 0, 0);
    // SHIFT, with the token never held.
    ENV(CURRENT_TOKEN) = value_of_int(-1);
    PUSH_THEN_LOOP();
  }
  if (cmd != value_of_int(PARSER_CMD_ACTION_DONE)) return run(tables, env, cmd, arg, false, 0, 0);

  // RESULT.
  tsp = ENV(STACK_TOP);
  tstate = ENV(CURRENT_STATE);
  TSLOT(STATE_STACK, tsp) = tstate;
  {
    value tasp = ENV(ACTION_SP);
    value endpos = TSLOT(END_POS_STACK, tasp);
    if (__builtin_expect(arg & endpos & 1, 1)) {
      TSLOT(VALUE_STACK, tsp) = arg;
      TSLOT(END_POS_STACK, tsp) = endpos;
      if ((intptr_t)tsp > (intptr_t)tasp) TSLOT(START_POS_STACK, tsp) = endpos;
    } else {
      result_values(env, int_of_value(tsp), int_of_value(tasp), arg);
    }
  }
  // LOOP with a token that may be held.
  n = TSHORT(OTBL(DEFRED), tstate);
  if (n != 0) goto reduce;
  {
    intptr_t tok = int_of_value(ENV(CURRENT_TOKEN));
    // The registers were read from the environment and are unchanged:
    // saving them again would store the same values.
    if (tok < 0) return REQUEST(NEED_TOKEN);
    if (!row_lookup_fast(tables, TSHORT(TBL(SINDEX), tstate), tok, &target)) {
      if (row_lookup_fast(tables, TSHORT(TBL(RINDEX), tstate), tok, &n)) goto reduce;
      return run(tables, env, cmd, VALUE_UNIT, true, int_of_value(tsp), int_of_value(tstate));
    }
    if (ENV(ERROR_COUNTDOWN) != value_of_int(0) || (intptr_t)tsp + 2 >= (intptr_t)ENV(STACK_SIZE))
      return run(tables, env, cmd, VALUE_UNIT, true, int_of_value(tsp), int_of_value(tstate));
    OENV(CURRENT_TOKEN) = value_of_int(-1);
    tsp += 2;
    PUSH_THEN_LOOP();
  }

reduce : {
  // m > sp exactly when 2m >= 2sp + 1, the tagged sp.
  uintptr_t m2 = 2 * (uintptr_t)short_at(TBL(LEN), n);
  if (m2 >= (uintptr_t)tsp) return REQUEST(RAISE_PARSE_ERROR);
  ENV(ACTION_SP) = tsp;
  ENV(REDUCE_RULE) = value_of_int(n);
  ENV(RULE_LENGTH) = (value)(m2 + 1);
  tsp = tsp - m2 + 2;
  intptr_t column = short_at(TBL(LHS), n);
  intptr_t uncovered = int_of_value(TSLOT(STATE_STACK, tsp - 2));
  intptr_t st;
  if (!row_lookup_fast(tables, short_at(TBL(GINDEX), column), uncovered, &st))
    st = short_at(TBL(DGOTO), column);
  SAVE_FAST(tsp, TAG(st));
  if (__builtin_expect((intptr_t)tsp >= (intptr_t)ENV(STACK_SIZE), 0))
    return REQUEST(GROW_STACKS_FOR_REDUCE);
  return REQUEST(RUN_ACTION);
}
}
