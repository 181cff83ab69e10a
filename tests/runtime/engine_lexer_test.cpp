// Lexer engines: hand-built automata run by kwel_lex_engine and
// kwel_new_lex_engine over lexer buffers built in the heap.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "gc_support.h"
#include "engines.h"
#include "memory.h"
#include "roots.h"

namespace {

// The heap of the test process, set up once by the collector's test
// support, then the engine driver's global data on top of it.
struct engine_environment : ::testing::Environment {
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    engine_init_runtime();
  }
};
const auto *const engine_env = ::testing::AddGlobalTestEnvironment(new engine_environment);

// One state of a hand-built automaton. Rows are packed without sharing:
// state s owns the cells s*257 .. s*257+256 of the transition tables.
struct lex_state {
  int final_action = -1;   // >= 0: a final state with this action
  int backtrack = -1;      // action remembered on entry, or -1
  int fallback = -1;       // next state for characters not listed
  std::map<int, int> next; // character (256: end of input) -> state
  // Memory engine only.
  int tag_code = 0;              // final state: offset of its tag code
  int backtrack_code = 0;        // offset of the code run when remembering
  std::map<int, int> trans_code; // character -> code offset
  int default_code = 0;          // code offset for characters not listed
};

value short_string(const std::vector<int> &v)
{
  value s = kwel_alloc_string(v.size() * 2);
  for (size_t i = 0; i < v.size(); i++) {
    string_ubytes(s)[2 * i] = v[i] & 0xff;
    string_ubytes(s)[2 * i + 1] = (v[i] >> 8) & 0xff;
  }
  return s;
}

value bytes_string(const std::vector<int> &v)
{
  value s = kwel_alloc_string(v.size());
  for (size_t i = 0; i < v.size(); i++) string_ubytes(s)[i] = (unsigned char)v[i];
  return s;
}

struct lexer_fixture : ::testing::Test {
  value tables = 0, lexbuf = 0;
  void SetUp() override
  {
    kwel_register_global_root(&tables);
    kwel_register_global_root(&lexbuf);
  }
  void TearDown() override
  {
    kwel_remove_global_root(&tables);
    kwel_remove_global_root(&lexbuf);
  }

  void build(const std::vector<lex_state> &states, const std::vector<int> &code = {255})
  {
    int n = (int)states.size();
    std::vector<int> base(n), backtrk(n), deflt(n), trans(n * 257 + 257, 0),
        check(n * 257 + 257, -1);
    std::vector<int> base_code(n), backtrk_code(n), default_code(n, 0);
    std::vector<int> trans_code(n * 257 + 257, 0), check_code(n * 257 + 257, -1);
    for (int s = 0; s < n; s++) {
      const lex_state &st = states[s];
      base[s] = st.final_action >= 0 ? -1 - st.final_action : s * 257;
      base_code[s] = st.final_action >= 0 ? st.tag_code : s * 257;
      backtrk[s] = st.backtrack;
      backtrk_code[s] = st.backtrack_code;
      default_code[s] = st.default_code;
      deflt[s] = st.fallback;
      for (auto [c, t] : st.next) {
        trans[s * 257 + c] = t;
        check[s * 257 + c] = s;
      }
      for (auto [c, off] : st.trans_code) {
        trans_code[s * 257 + c] = off;
        check_code[s * 257 + c] = s;
      }
    }
    tables = kwel_alloc(LEX_TBL_FIELDS, 0);
    const std::vector<int> *shorts[] = {&base,       &backtrk,   &deflt,        &trans,
                                        &check,      &base_code, &backtrk_code, &default_code,
                                        &trans_code, &check_code};
    for (int i = 0; i < 10; i++) {
      value v = short_string(*shorts[i]);
      kwel_modify(&block_field(tables, i), v);
    }
    value v = bytes_string(code);
    kwel_modify(&block_field(tables, LEX_TBL_CODE), v);
  }

  void set_buffer(const std::string &text, bool eof, int memory_size = 0)
  {
    lexbuf = kwel_alloc(LEXBUF_FIELDS, 0);
    for (int f = 0; f < LEXBUF_FIELDS; f++) kwel_modify(&block_field(lexbuf, f), value_of_int(0));
    value s = kwel_alloc_string(text.size());
    memcpy(string_bytes(s), text.data(), text.size());
    kwel_modify(&block_field(lexbuf, LEXBUF_BUFFER), s);
    block_field(lexbuf, LEXBUF_BUFFER_LEN) = value_of_int(text.size());
    block_field(lexbuf, LEXBUF_EOF_REACHED) = value_of_bool(eof);
    value mem = memory_size ? kwel_alloc(memory_size, 0) : atom(0);
    for (int i = 0; i < memory_size; i++) block_field(mem, i) = value_of_int(99);
    kwel_modify(&block_field(lexbuf, LEXBUF_MEM), mem);
  }

  // Appends to the buffer, keeping positions, as a refill would.
  void append(const std::string &more)
  {
    value old = block_field(lexbuf, LEXBUF_BUFFER);
    std::string text(string_bytes(old), kwel_string_len_inline(old));
    text += more;
    value s = kwel_alloc_string(text.size());
    memcpy(string_bytes(s), text.data(), text.size());
    kwel_modify(&block_field(lexbuf, LEXBUF_BUFFER), s);
    block_field(lexbuf, LEXBUF_BUFFER_LEN) = value_of_int(text.size());
  }

  long field(int f) { return int_of_value(block_field(lexbuf, f)); }
  long mem(int i) { return int_of_value(block_field(block_field(lexbuf, LEXBUF_MEM), i)); }

  long run(int start, bool memory_engine = false)
  {
    return int_of_value((memory_engine ? kwel_new_lex_engine : kwel_lex_engine)(
        tables, value_of_int(start), lexbuf));
  }
};

// "a" -> 0, "abc" -> 1, "b"+ -> 2, end of input -> 3.
std::vector<lex_state> words()
{
  std::vector<lex_state> s(6);
  s[0].next = {{'a', 1}, {'b', 4}, {256, 5}};
  s[1].backtrack = 0;
  s[1].next = {{'b', 2}};
  s[2].next = {{'c', 3}};
  s[3].final_action = 1;
  s[4].backtrack = 2;
  s[4].next = {{'b', 4}};
  s[5].final_action = 3;
  return s;
}

} // namespace

TEST_F(lexer_fixture, LongestMatchAndBacktracking)
{
  build(words());
  struct {
    const char *text;
    long action, end, remembered;
  } cases[] = {
      // A final state returns its action and leaves the remembered one.
      {"abc", 1, 3, 0},  // reaches the final state of the longer word
      {"abd", 0, 1, 0},  // "ab" then blocks: back to the end of "a"
      {"a", 0, 1, 0},    // end of input after an accepting state
      {"bbbx", 2, 3, 2}, // the loop stops at the first other character
  };
  for (auto &c : cases) {
    set_buffer(c.text, true);
    EXPECT_EQ(run(0), c.action) << c.text;
    EXPECT_EQ(field(LEXBUF_CURR_POS), c.end) << c.text;
    EXPECT_EQ(field(LEXBUF_START_POS), 0) << c.text;
    EXPECT_EQ(field(LEXBUF_LAST_ACTION), c.remembered) << c.text;
  }
}

TEST_F(lexer_fixture, SuccessiveTokensStartWhereTheLastEnded)
{
  build(words());
  set_buffer("abcbba", true);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(run(0), 2);
  EXPECT_EQ(field(LEXBUF_START_POS), 3);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 5);
  EXPECT_EQ(run(0), 0);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 6);
  // End of input: consumed by the transition on 256, which clears the flag.
  EXPECT_EQ(field(LEXBUF_EOF_REACHED), 1);
  EXPECT_EQ(run(0), 3);
  EXPECT_EQ(block_field(lexbuf, LEXBUF_EOF_REACHED), VALUE_FALSE);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 6);
  // A further call asks for a refill in the start state.
  EXPECT_EQ(run(0), -1);
}

TEST_F(lexer_fixture, RefillInTheMiddleOfAToken)
{
  build(words());
  set_buffer("ab", false);
  EXPECT_EQ(run(0), -1 - 2); // exhausted in state 2 (after "ab")
  EXPECT_EQ(field(LEXBUF_CURR_POS), 2);
  append("c");
  EXPECT_EQ(run(-1 - 2), 1); // resumes in state 2: "abc"
  EXPECT_EQ(field(LEXBUF_START_POS), 0);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 3);

  // Resuming keeps the remembered match too: "a", refill, then a blocking
  // character goes back to the end of "a".
  set_buffer("a", false);
  EXPECT_EQ(run(0), -1 - 1);
  append("x");
  EXPECT_EQ(run(-1 - 1), 0);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 1);

  // End of input marked after the refill request: "bb" then end.
  set_buffer("bb", false);
  EXPECT_EQ(run(0), -1 - 4);
  block_field(lexbuf, LEXBUF_EOF_REACHED) = VALUE_TRUE;
  EXPECT_EQ(run(-1 - 4), 2);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 2);
  EXPECT_EQ(block_field(lexbuf, LEXBUF_EOF_REACHED), VALUE_TRUE); // not consumed
}

TEST_F(lexer_fixture, EmptyTokenFails)
{
  build(words());
  for (bool memory_engine : {false, true}) {
    set_buffer("xa", true);
    block_field(lexbuf, LEXBUF_CURR_POS) = value_of_int(0);
    value result, exn;
    value (*f)(value, value, value) = memory_engine ? kwel_new_lex_engine : kwel_lex_engine;
    ASSERT_FALSE(engine_call_catching(f, tables, value_of_int(0), lexbuf, &result, &exn));
    EXPECT_EQ(engine_failure_message(exn), "lexing: empty token");
    EXPECT_EQ(field(LEXBUF_CURR_POS), 0); // back at the token start
  }
}

TEST_F(lexer_fixture, StateWithoutInputReturnsItsAction)
{
  // State 0 is final itself: the action comes without reading anything,
  // even from an empty buffer before end of input.
  std::vector<lex_state> s(1);
  s[0].final_action = 7;
  build(s);
  set_buffer("", false);
  EXPECT_EQ(run(0), 7);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 0);
}

// (a+) b, binding the run of a's: memory 0 = position after the first a,
// 1 = position after the last a, 2 = a copy of 1 taken on b, 3 = tag slot.
TEST_F(lexer_fixture, MemoryActionsBindSubMatches)
{
  // Memory code: offset 0 empty; A (1): m0 <- pos, m1 <- pos; B (6):
  // m1 <- pos; C (9): m2 <- m1; D (12): m3 <- -1; E (15): m3 <- m0.
  std::vector<int> code = {255, 0, 255, 1, 255, 255, 1, 255, 255,
                           2,   1, 255, 3, 255, 255, 3, 0,   255};
  std::vector<lex_state> s(3);
  s[0].next = {{'a', 1}};
  s[0].trans_code = {{'a', 1}};
  s[1].backtrack = 1;
  s[1].backtrack_code = 15;
  s[1].next = {{'a', 1}, {'b', 2}};
  s[1].trans_code = {{'a', 6}, {'b', 9}};
  s[2].final_action = 0;
  s[2].tag_code = 12;
  build(s, code);

  set_buffer("aab", true, 4);
  EXPECT_EQ(run(0, true), 0);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 3);
  EXPECT_EQ(mem(0), 1);
  EXPECT_EQ(mem(1), 2);
  EXPECT_EQ(mem(2), 2);
  EXPECT_EQ(mem(3), -1); // the final state's tag code

  // "aa" then end of input: the remembered match, with the backtrack code
  // having copied m0 into m3; m2 untouched.
  set_buffer("aa", true, 4);
  EXPECT_EQ(run(0, true), 1);
  EXPECT_EQ(field(LEXBUF_CURR_POS), 2);
  EXPECT_EQ(mem(0), 1);
  EXPECT_EQ(mem(1), 2);
  EXPECT_EQ(mem(2), 99);
  EXPECT_EQ(mem(3), 1);

  // Refill inside the match keeps the memory already written.
  set_buffer("a", false, 4);
  EXPECT_EQ(run(0, true), -1 - 1);
  append("ab");
  EXPECT_EQ(run(-1 - 1, true), 0);
  EXPECT_EQ(mem(0), 1);
  EXPECT_EQ(mem(1), 2);
  EXPECT_EQ(mem(2), 2);

  // The plain engine ignores the memory code.
  set_buffer("aab", true, 4);
  EXPECT_EQ(run(0, false), 0);
  EXPECT_EQ(mem(0), 99);
}

// Transition code from the default of a state's code row, and on the move
// that consumes the end of input (where the position does not advance).
TEST_F(lexer_fixture, DefaultCodeAndEndOfInputTransitions)
{
  // Code: 0 empty; A (1): m0 <- pos; B (4): m1 <- pos; C (7): m2 <- pos.
  std::vector<int> code = {255, 0, 255, 255, 1, 255, 255, 2, 255, 255};
  std::vector<lex_state> s(3);
  s[0].next = {{'x', 1}};
  s[0].trans_code = {{'x', 1}};
  s[0].fallback = 1;
  s[0].default_code = 4;
  s[1].backtrack = 0;
  s[1].next = {{256, 2}};
  s[1].trans_code = {{256, 7}};
  s[2].final_action = 1;
  build(s, code);
  struct {
    const char *text;
    long m0, m1;
  } cases[] = {{"x", 1, 99}, {"y", 99, 1}};
  for (auto &c : cases) {
    set_buffer(c.text, true, 3);
    EXPECT_EQ(run(0, true), 1) << c.text;
    EXPECT_EQ(field(LEXBUF_CURR_POS), 1) << c.text;
    EXPECT_EQ(mem(0), c.m0) << c.text;
    EXPECT_EQ(mem(1), c.m1) << c.text;
    EXPECT_EQ(mem(2), 1) << c.text;
    EXPECT_EQ(block_field(lexbuf, LEXBUF_EOF_REACHED), VALUE_FALSE) << c.text;
  }
  // The end of input arrives after a refill request.
  set_buffer("y", false, 3);
  EXPECT_EQ(run(0, true), -1 - 1);
  EXPECT_EQ(mem(1), 1);
  EXPECT_EQ(mem(2), 99);
  block_field(lexbuf, LEXBUF_EOF_REACHED) = VALUE_TRUE;
  EXPECT_EQ(run(-1 - 1, true), 1);
  EXPECT_EQ(mem(2), 1);
  EXPECT_EQ(field(LEXBUF_START_POS), 0);
}

// Default states, in a step and on the end of input, and 16-bit numbers at
// their limits: the largest action (base -32768), the largest base this
// packing gives (state 127's row ends past cell 32767), a negative cell
// other than -1. Both engines read the tables alike.
TEST_F(lexer_fixture, DefaultStatesAndLargeNumbers)
{
  std::vector<lex_state> s(128);
  s[0].next = {{'a', 1}, {0xf0, 127}};
  s[0].fallback = 2;
  s[1].final_action = 32767;
  s[2].backtrack = 300;
  s[2].next = {{'x', -2}};
  s[2].fallback = 3;
  s[3].final_action = 1000;
  s[127].backtrack = 5;
  s[127].next = {{0xf0, 127}};
  build(s);
  struct {
    const char *text;
    long action, end, remembered;
  } cases[] = {
      {"a", 32767, 1, -1},
      // Default to 2, then the cell -2 blocks.
      {"bx", 300, 1, 300},
      // Default to 2, then default to the final state 3.
      {"by", 1000, 2, 300},
      // The end of input takes 2's default.
      {"b", 1000, 1, 300},
      // State 127 loops, then blocks.
      {"\xf0\xf0q", 5, 2, 5},
  };
  for (bool memory_engine : {false, true})
    for (auto &c : cases) {
      set_buffer(c.text, true);
      EXPECT_EQ(run(0, memory_engine), c.action) << c.text << memory_engine;
      EXPECT_EQ(field(LEXBUF_CURR_POS), c.end) << c.text << memory_engine;
      EXPECT_EQ(field(LEXBUF_LAST_ACTION), c.remembered) << c.text << memory_engine;
      // Only the move on the end of input clears the flag.
      bool eof_left = std::string(c.text) != "b";
      EXPECT_EQ(block_field(lexbuf, LEXBUF_EOF_REACHED), value_of_bool(eof_left))
          << c.text << memory_engine;
    }
}
