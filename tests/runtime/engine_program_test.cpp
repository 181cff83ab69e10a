// The engines as primitives of bytecode programs: called by name through the
// primitive table, with their results in acc and their failure raised into
// the program's handler.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "engine_driver.h"
#include "engines.h"
#include "fail.h"
#include "interp_support.h"
#include "value.h"

namespace {

std::string data_path(const std::string &rel)
{
  const char *d = getenv("KWEL_TEST_DATA");
  return std::string(d ? d : "tests") + "/" + rel;
}

// A string literal of the assembly holding bytes.
std::string literal(const std::string &bytes)
{
  std::string s = "\"";
  char buf[8];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "\\x%02X", c);
    s += buf;
  }
  return s + "\"";
}

std::string shorts(const std::vector<int> &v)
{
  std::string b;
  for (int x : v) {
    b.push_back((char)(x & 0xff));
    b.push_back((char)((x >> 8) & 0xff));
  }
  return literal(b);
}

std::string string_value(value s)
{
  return literal(std::string(string_bytes(s), kwel_string_len_inline(s)));
}

// The automaton of "a" -> 0 and "ab" -> 1, rows placed at base 0 (state 0)
// and 1 (state 1), 258 cells so that the end-of-input column fits.
std::string lexer_tables()
{
  std::vector<int> base = {0, 1, -2}, backtrk = {-1, 0, -1}, deflt = {-1, -1, -1};
  std::vector<int> trans(258, 0), check(258, -1);
  trans['a'] = 1;
  check['a'] = 0;
  trans[1 + 'b'] = 2;
  check[1 + 'b'] = 1;
  std::vector<int> zeros3(3, 0), cells(258, 0), nocheck(258, -1);
  // Built by appending: "literal" + std::string trips a false -Wrestrict of GCC 12.
  return std::string("(").append(shorts(base)) + ", " + shorts(backtrk) + ", " + shorts(deflt) +
         ", " + shorts(trans) + ", " + shorts(check) + ", " + shorts(zeros3) + ", " +
         shorts(zeros3) + ", " + shorts(zeros3) + ", " + shorts(cells) + ", " + shorts(nocheck) +
         ", \"\\xFF\")";
}

// A lexer buffer over text, at end of input.
std::string lexbuf(const std::string &text)
{
  return "(0, \"" + text + "\", " + std::to_string(text.size()) +
         ", 0, 0, 0, 0, -1, 1, block 0 (), 0, 0)";
}

const char *lex_call = R"(
        PUSH_HANDLER caught
        LOAD_GLOBAL 11
        PUSH
        LOAD_INT 0
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_3 %s
        POP_HANDLER
        HALT
caught: LOAD_FIELD_1        ; the failure's message
        HALT
)";

value run(const std::string &text)
{
  std::string error;
  value v = interp_run_text(text, &error);
  EXPECT_EQ(error, "") << text;
  return v;
}

} // namespace

class EngineProgram : public testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(4096);
    engine_init_runtime();
  }
};

TEST_F(EngineProgram, LexerEnginesAsPrimitives)
{
  for (const char *prim : {"kwel_lex_engine", "kwel_new_lex_engine"}) {
    char code[512];
    snprintf(code, sizeof code, lex_call, prim);
    struct {
      const char *input;
      long action;
    } cases[] = {{"ab", 1}, {"ax", 0}, {"a", 0}};
    for (auto &c : cases) {
      value v =
          run(".global 10 = " + lexer_tables() + "\n.global 11 = " + lexbuf(c.input) + "\n" + code);
      EXPECT_EQ(v, value_of_int(c.action)) << prim << " " << c.input;
      // The engine moved the buffer's position in the program's data.
      value buf = block_field(kwel_global_data, 11);
      EXPECT_EQ(int_of_value(block_field(buf, LEXBUF_CURR_POS)), c.action == 1 ? 2 : 1);
    }
    // No match at all: the failure reaches the program's handler.
    value v = run(".global 10 = " + lexer_tables() + "\n.global 11 = " + lexbuf("x") + "\n" + code);
    ASSERT_TRUE(is_block(v) && block_tag(v) == TAG_STRING) << prim;
    EXPECT_EQ(std::string(string_bytes(v), kwel_string_len_inline(v)), "lexing: empty token");
  }
}

TEST_F(EngineProgram, ParserEngineAsPrimitive)
{
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar_file(data_path("grammars/handmade.ml"), &g, &err)) << err;
  std::string tables = "(0, (0, 0), (257, 0)";
  for (int f = PARSER_TBL_LHS; f <= PARSER_TBL_GINDEX; f++)
    tables += ", " + string_value(block_field(g.tables, f));
  tables += ", " + std::to_string(int_of_value(block_field(g.tables, PARSER_TBL_TABLESIZE)));
  tables += ", " + string_value(block_field(g.tables, PARSER_TBL_TABLE));
  tables += ", " + string_value(block_field(g.tables, PARSER_TBL_CHECK));
  tables += ", 0, \"EOF\\x00\", \"NUM\\x00\")";
  engine_unload_grammar(&g);
  // Entry token 1 waiting; stacks of 8.
  std::string env =
      "((0,0,0,0,0,0,0,0), (0,0,0,0,0,0,0,0), (0,0,0,0,0,0,0,0), (0,0,0,0,0,0,0,0), "
      "8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)";
  // begin_parse, then token_supplied with NUM(7): the parser asks for the
  // next token both times.
  value v =
      run(".global 10 = " + tables + "\n.global 11 = " + env + "\n.global 12 = block 0 (7)\n" + R"(
        LOAD_INT 0
        PUSH
        LOAD_INT 0          ; begin_parse
        PUSH
        LOAD_GLOBAL 11
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_4 kwel_parse_engine
        PUSH
        LOAD_GLOBAL 12
        PUSH
        LOAD_INT 1          ; token_supplied
        PUSH
        LOAD_GLOBAL 11
        PUSH
        LOAD_GLOBAL 10
        CALL_PRIM_4 kwel_parse_engine
        PUSH                ; sp: second result, first result
        LOAD_STACK_1
        INT_ADD             ; both need_token (0): 0
        HALT
)");
  EXPECT_EQ(v, value_of_int(PARSER_REQ_NEED_TOKEN));
  value e = block_field(kwel_global_data, 11);
  EXPECT_EQ(int_of_value(block_field(e, PARSER_ENV_STACK_TOP)), 2);
  EXPECT_EQ(int_of_value(block_field(e, PARSER_ENV_CURRENT_STATE)), 3);
  EXPECT_EQ(block_field(block_field(e, PARSER_ENV_VALUE_STACK), 2), value_of_int(7));
}
