// lexing.cpp: the lexer engines, which run the deterministic automaton of a
// generated lexical analyser over the lexer buffer, longest match first.
//
// Both engines scan from the buffer's current position, remember the last
// accepting state seen (its action and the position after it), and when the
// automaton blocks go back to that position and return the action. When the
// buffer runs out before the end of input they return -1-state, and a call
// with that start state resumes the scan where it stopped, keeping the token
// start. The character 256 stands for the end of input.
//
// The memory engine also runs small programs of (destination, source) byte
// pairs on the buffer's memory array, recording positions that bind parts of
// the match. Everything the engines store is an integer, so plain stores do.

#include "engines.h"
#include "fail.h"

#define TBL(f) block_field(tables, LEX_TBL_##f)
#define BUF(f) block_field(lexbuf, LEXBUF_##f)

// Element i of a 16-bit table (little-endian host).
static inline intptr_t short_at(value tbl, intptr_t i) { return ((const int16_t *)tbl)[i]; }

// Runs the memory code at byte offset pc of code: memory[d] = memory[s] for
// each pair (d, s) up to the destination 255; a source of 255 stores
// special instead.
static void run_code(value code, intptr_t pc, value mem, value special)
{
  const unsigned char *p = string_ubytes(code) + pc;
  for (;;) {
    unsigned dst = *p++;
    if (dst == 0xff) return;
    unsigned src = *p++;
    block_field(mem, dst) = (src == 0xff) ? special : block_field(mem, src);
  }
}

// Out of line, so that the engines' own code needs no address of the
// library's globals.
static __attribute__((noinline, cold, noreturn)) void empty_token()
{
  kwel_failwith("lexing: empty token");
}

// The automaton blocked: back to the end of the longest match seen.
static value backtrack(value lexbuf)
{
  BUF(CURR_POS) = BUF(LAST_POS);
  if (BUF(LAST_ACTION) == value_of_int(-1)) empty_token();
  return BUF(LAST_ACTION);
}

// The state a scan starts in: a new token starts at the current position
// with no match seen yet; a start state -1-state resumes a scan that ran
// out of buffer.
static intptr_t start_scan(value lexbuf, value start_state)
{
  intptr_t state = int_of_value(start_state);
  if (state >= 0) {
    BUF(START_POS) = BUF(LAST_POS) = BUF(CURR_POS);
    BUF(LAST_ACTION) = value_of_int(-1);
    return state;
  }
  return -state - 1;
}

// The next character, or -1 when the buffer is exhausted before the end of
// input (the caller must refill).
static inline intptr_t next_char(value lexbuf)
{
  intptr_t pos = int_of_value(BUF(CURR_POS));
  if (pos < int_of_value(BUF(BUFFER_LEN))) {
    BUF(CURR_POS) = value_of_int(pos + 1);
    return string_ubytes(BUF(BUFFER))[pos];
  }
  if (BUF(EOF_REACHED) == VALUE_FALSE) return -1;
  return LEX_EOF_CHAR;
}

// The plain engine keeps the scan in locals (the position, the state and the
// remembered match) and writes the record's fields back when it returns:
// nothing can observe them in between, since the loop calls nothing and
// allocates nothing. The remembered action is kept in memory: an accepting
// step only stores it, and the host's few registers stay with the scan. The
// end of the buffer's bytes leaves the loop, so the common step tests
// nothing about the end of input.
//
// A step is two dependent loads (the state's base, then its cell), so the
// loop keeps them as short as the host allows: states and bases are read
// zero-extended (a negative number is one with bit 15 set, and the only
// signed use of one is the action of a final state), and the cell's address
// starts from transition + c, which does not wait for the base.
extern "C" value kwel_lex_engine(value tables, value start_state, value lexbuf)
{
  const uint16_t *base_row = (const uint16_t *)TBL(BASE);
  const int16_t *backtrack_action = (const int16_t *)TBL(BACKTRK);
  const uint16_t *default_state = (const uint16_t *)TBL(DEFAULT);
  const uint16_t *transition = (const uint16_t *)TBL(TRANS);
  const int16_t *transition_check = (const int16_t *)TBL(CHECK);
  const unsigned char *bytes = string_ubytes(BUF(BUFFER));
  const unsigned char *p = bytes + int_of_value(BUF(CURR_POS));
  const unsigned char *end = bytes + int_of_value(BUF(BUFFER_LEN));
  intptr_t state = int_of_value(start_state);
  const unsigned char *last_p;
  volatile intptr_t last_action; // in memory (above)
  if (state >= 0) {
    BUF(START_POS) = BUF(CURR_POS);
    last_p = p;
    last_action = -1;
  } else {
    state = -state - 1;
    last_p = bytes + int_of_value(BUF(LAST_POS));
    last_action = int_of_value(BUF(LAST_ACTION));
  }
  // The check cell of a move lies at this distance (in bytes) from its
  // transition cell.
  uintptr_t check_delta = (uintptr_t)transition_check - (uintptr_t)transition;
  // value_of_int(p - bytes) is 2 * p - tag_bias.
  uintptr_t tag_bias = 2 * (uintptr_t)bytes - 1;
  intptr_t result;
  uintptr_t base = base_row[state];
  if (base & 0x8000) goto final;
  for (;;) {
    intptr_t backtrk = backtrack_action[state];
    if (backtrk >= 0) {
      last_p = p;
      last_action = backtrk;
    }
    if (__builtin_expect(p != end, 1)) {
      uintptr_t c = *p++;
      const uint16_t *trans_c = transition + c;
      // Keeps transition + c apart, so that the cell's load waits only
      // for the base.
      __asm__("" : "+r"(trans_c));
      const int16_t *check_c = (const int16_t *)((uintptr_t)trans_c + check_delta);
      if (__builtin_expect(check_c[base] == state, 1))
        state = trans_c[base];
      else {
        // (The barrier keeps the compiler from working out this address
        // in every step.)
        __asm__("" : "+r"(state));
        state = default_state[state];
      }
    } else {
      // Out of bytes: a refill request, or a move on the end-of-input
      // character, which consumes nothing.
      if (BUF(EOF_REACHED) == VALUE_FALSE) {
        result = -state - 1;
        goto done;
      }
      uintptr_t i = base + LEX_EOF_CHAR;
      if (transition_check[i] == state)
        state = transition[i];
      else {
        __asm__("" : "+r"(state));
        state = default_state[state];
      }
      if (state & 0x8000) goto blocked;
      // The automaton consumed the end of input: a later scan must ask
      // for a refill again.
      BUF(EOF_REACHED) = VALUE_FALSE;
    }
    if (state & 0x8000) goto blocked;
    base = base_row[state];
    if (base & 0x8000) goto final;
  }
final:
  result = 0xffff - base; // -1 - base as a signed 16-bit number
done:
  BUF(CURR_POS) = 2 * (uintptr_t)p - tag_bias;
  BUF(LAST_POS) = 2 * (uintptr_t)last_p - tag_bias;
  BUF(LAST_ACTION) = value_of_int(last_action);
  return value_of_int(result);

blocked:
  // Back to the end of the longest match seen.
  BUF(CURR_POS) = BUF(LAST_POS) = 2 * (uintptr_t)last_p - tag_bias;
  intptr_t a = last_action;
  BUF(LAST_ACTION) = value_of_int(a);
  if (a < 0) empty_token();
  return value_of_int(a);
}

extern "C" value kwel_new_lex_engine(value tables, value start_state, value lexbuf)
{
  intptr_t state = start_scan(lexbuf, start_state);
  for (;;) {
    intptr_t base = short_at(TBL(BASE), state);
    if (base < 0) {
      intptr_t pc = short_at(TBL(BASE_CODE), state);
      run_code(TBL(CODE), pc, BUF(MEM), value_of_int(-1));
      return value_of_int(-base - 1);
    }
    intptr_t backtrk = short_at(TBL(BACKTRK), state);
    if (backtrk >= 0) {
      intptr_t pc = short_at(TBL(BACKTRK_CODE), state);
      run_code(TBL(CODE), pc, BUF(MEM), value_of_int(-1));
      BUF(LAST_POS) = BUF(CURR_POS);
      BUF(LAST_ACTION) = value_of_int(backtrk);
    }
    intptr_t c = next_char(lexbuf);
    if (c < 0) return value_of_int(-state - 1);
    intptr_t pstate = state;
    if (short_at(TBL(CHECK), base + c) == state)
      state = short_at(TBL(TRANS), base + c);
    else
      state = short_at(TBL(DEFAULT), state);
    if (state < 0) return backtrack(lexbuf);
    // Transition code records positions reached by this move.
    intptr_t base_code = short_at(TBL(BASE_CODE), pstate);
    intptr_t pc;
    if (short_at(TBL(CHECK_CODE), base_code + c) == pstate)
      pc = short_at(TBL(TRANS_CODE), base_code + c);
    else
      pc = short_at(TBL(DEFAULT_CODE), pstate);
    if (pc > 0) run_code(TBL(CODE), pc, BUF(MEM), BUF(CURR_POS));
    if (c == LEX_EOF_CHAR) BUF(EOF_REACHED) = VALUE_FALSE;
  }
}
