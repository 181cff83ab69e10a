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

// The automaton blocked: back to the end of the longest match seen.
static value backtrack(value lexbuf)
{
  BUF(CURR_POS) = BUF(LAST_POS);
  if (BUF(LAST_ACTION) == value_of_int(-1)) kwel_failwith("lexing: empty token");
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

extern "C" value kwel_lex_engine(value tables, value start_state, value lexbuf)
{
  intptr_t state = start_scan(lexbuf, start_state);
  for (;;) {
    intptr_t base = short_at(TBL(BASE), state);
    if (base < 0) return value_of_int(-base - 1);
    intptr_t backtrk = short_at(TBL(BACKTRK), state);
    if (backtrk >= 0) {
      BUF(LAST_POS) = BUF(CURR_POS);
      BUF(LAST_ACTION) = value_of_int(backtrk);
    }
    intptr_t c = next_char(lexbuf);
    if (c < 0) return value_of_int(-state - 1);
    if (short_at(TBL(CHECK), base + c) == state)
      state = short_at(TBL(TRANS), base + c);
    else
      state = short_at(TBL(DEFAULT), state);
    if (state < 0) return backtrack(lexbuf);
    // The automaton consumed the end of input: a later scan must ask for a
    // refill again.
    if (c == LEX_EOF_CHAR) BUF(EOF_REACHED) = VALUE_FALSE;
  }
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
