// Parser engine: grammars of tests/grammars turned into modules by kwelyacc,
// loaded by the driver of engine_driver and run on token sentences through
// kwel_parse_engine. Trees print as (rule children...), tokens by name.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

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

std::string data_path(const std::string &rel)
{
  const char *d = getenv("KWEL_TEST_DATA");
  return std::string(d ? d : "tests") + "/" + rel;
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs kwelyacc on tests/grammars/NAME.y into a scratch folder and returns
// the module text ("" on failure, with a test failure recorded).
std::string generate(const std::string &name)
{
  const char *bin = getenv("KWEL_BIN");
  std::string yacc = std::string(bin ? bin : ".") + "/kwelyacc";
  char dir[] = "/tmp/engine_test_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  std::string prefix = std::string(dir) + "/" + name;
  std::string cmd = "'" + yacc + "' -b '" + prefix + "' '" + data_path("grammars/" + name + ".y") +
                    "' 2>'" + prefix + ".err'";
  int rc = system(cmd.c_str());
  std::string text = read_file(prefix + ".ml");
  std::string err = read_file(prefix + ".err");
  std::string cleanup = "rm -rf '" + std::string(dir) + "'";
  if (system(cleanup.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  if (rc != 0 || text.empty()) {
    ADD_FAILURE() << "kwelyacc failed on " << name << ".y (status " << rc << "): " << err;
    return "";
  }
  return text;
}

struct grammar_fixture {
  engine_grammar g;
  bool ok = false;
  explicit grammar_fixture(const std::string &name)
  {
    std::string text = generate(name), err;
    if (text.empty()) return;
    ok = engine_load_grammar(text, &g, &err);
    if (!ok) ADD_FAILURE() << name << ".ml does not load: " << err;
  }
  ~grammar_fixture() { engine_unload_grammar(&g); }
};

struct tree_case {
  const char *sentence;
  const char *tree; // expected tree, or nullptr when rejected
  std::vector<int> errors;
};

void check_cases(const engine_grammar &g, const std::vector<tree_case> &cases,
                 engine_options opts = engine_options())
{
  for (const tree_case &c : cases) {
    engine_result r = engine_parse_line(g, c.sentence, opts);
    if (c.tree != nullptr) {
      EXPECT_TRUE(r.accepted) << c.sentence << ": " << r.failure;
      EXPECT_EQ(r.tree, c.tree) << c.sentence;
    } else {
      EXPECT_FALSE(r.accepted) << c.sentence;
    }
    EXPECT_EQ(r.errors, c.errors) << c.sentence;
  }
}

} // namespace

// A module written by hand (main: NUM EOF), independent of the generator.
TEST(EngineParser, HandWrittenModule)
{
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar_file(data_path("grammars/handmade.ml"), &g, &err)) << err;
  EXPECT_EQ(g.nstates, 6);
  EXPECT_EQ(g.nrules, 3);
  check_cases(g, {
                     {"NUM(7) EOF", "(1 NUM(7) EOF)", {}},
                     {"EOF", nullptr, {0}},
                     {"NUM(7) NUM(8)", nullptr, {1}},
                 });
  engine_unload_grammar(&g);
}

TEST(EngineParser, PrecedenceAndAssociativity)
{
  grammar_fixture f("expr");
  ASSERT_TRUE(f.ok);
  // Rules: 1 main, 2 +, 3 -, 4 *, 5 /, 6 ^, 7 unary -, 8 ( ), 9 NUM, 10 IDENT, 11 REAL.
  std::vector<tree_case> cases = {
      {"NUM(1) PLUS NUM(2) TIMES NUM(3) EOF",
       "(1 (2 (9 NUM(1)) PLUS (4 (9 NUM(2)) TIMES (9 NUM(3)))) EOF)",
       {}},
      {"NUM(1) TIMES NUM(2) PLUS NUM(3) EOF",
       "(1 (2 (4 (9 NUM(1)) TIMES (9 NUM(2))) PLUS (9 NUM(3))) EOF)",
       {}},
      {"NUM(1) MINUS NUM(2) MINUS NUM(3) EOF",
       "(1 (3 (3 (9 NUM(1)) MINUS (9 NUM(2))) MINUS (9 NUM(3))) EOF)",
       {}},
      {"NUM(2) POW NUM(3) POW NUM(4) EOF",
       "(1 (6 (9 NUM(2)) POW (6 (9 NUM(3)) POW (9 NUM(4)))) EOF)",
       {}},
      {"MINUS NUM(1) TIMES NUM(2) EOF", "(1 (4 (7 MINUS (9 NUM(1))) TIMES (9 NUM(2))) EOF)", {}},
      // UMINUS is declared last: it binds tighter than POW.
      {"MINUS NUM(1) POW NUM(2) EOF", "(1 (6 (7 MINUS (9 NUM(1))) POW (9 NUM(2))) EOF)", {}},
      {"LPAREN NUM(1) PLUS NUM(2) RPAREN TIMES IDENT(abc) DIV REAL(2.5) EOF",
       "(1 (5 (4 (8 LPAREN (2 (9 NUM(1)) PLUS (9 NUM(2))) RPAREN) TIMES (10 IDENT(abc))) DIV "
       "(11 REAL(2.5))) EOF)",
       {}},
      {"NUM(1) PLUS EOF", nullptr, {2}},
      {"RPAREN", nullptr, {0}},
  };
  check_cases(f.g, cases);
  // Again with a collection before every engine call: token arguments and
  // trees are young blocks stored into old stacks.
  engine_options o;
  o.stress = true;
  gc_test_set_check(1);
  check_cases(f.g, cases, o);
  gc_test_set_check(0);
}

TEST(EngineParser, ErrorRecovery)
{
  grammar_fixture f("recover");
  ASSERT_TRUE(f.ok);
  // Rules: 1 prog, 2 empty stmts, 3 stmts stmt, 4 expr SEMI, 5 error SEMI, 6 +, 7 NUM.
  check_cases(
      f.g, {
               {"NUM(1) SEMI NUM(2) PLUS NUM(3) SEMI EOF",
                "(1 (3 (3 (2) (4 (7 NUM(1)) SEMI)) (4 (6 (7 NUM(2)) PLUS (7 NUM(3))) SEMI)) EOF)",
                {}},
               // The bad statement becomes "error SEMI"; parsing goes on after it.
               {"NUM(1) SEMI PLUS SEMI NUM(2) SEMI EOF",
                "(1 (3 (3 (3 (2) (4 (7 NUM(1)) SEMI)) (5 error SEMI)) (4 (7 NUM(2)) SEMI)) EOF)",
                {2}},
               // Tokens after the error are discarded up to one that can be shifted,
               // without calling the error function again.
               {"PLUS PLUS NUM(1) SEMI EOF", "(1 (3 (2) (5 error SEMI)) EOF)", {0}},
               // States are popped to uncover the one that shifts "error".
               {"NUM(1) PLUS NUM(2) NUM(3) SEMI NUM(4) SEMI EOF",
                "(1 (3 (3 (2) (5 error SEMI)) (4 (7 NUM(4)) SEMI)) EOF)",
                {3}},
               // Two errors far apart are both reported.
               {"PLUS SEMI NUM(1) SEMI NUM(2) NUM(3) SEMI EOF",
                "(1 (3 (3 (3 (2) (5 error SEMI)) (4 (7 NUM(1)) SEMI)) (5 error SEMI)) EOF)",
                {0, 5}},
               // A second error within three shifted tokens is not reported: after
               // "error SEMI" only one token was shifted.
               {"PLUS SEMI NUM(1) NUM(2) SEMI EOF",
                "(1 (3 (3 (2) (5 error SEMI)) (5 error SEMI)) EOF)",
                {0}},
               // End of input right after a recovery ends the parse.
               {"NUM(1) PLUS EOF", nullptr, {2}},
               {"PLUS", nullptr, {0}},
           });
  // The end of input is never discarded: the parse ends at once instead of
  // asking for a token past it.
  engine_result r = engine_parse_line(f.g, "NUM(1) PLUS EOF NUM(2) SEMI EOF", engine_options());
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.failure, "syntax error at token 3 (EOF)");
  EXPECT_EQ(r.tokens_read, 3);
}

// With "error" numbered 300 the engine, which shifts only token 256, never
// finds a state to recover in.
TEST(EngineParser, ErrorTokenWithAnotherNumberNeverRecovers)
{
  grammar_fixture f("noerror");
  ASSERT_TRUE(f.ok);
  check_cases(f.g, {
                       {"NUM(1) SEMI EOF", "(1 (3 (2) (4 (7 NUM(1)) SEMI)) EOF)", {}},
                       {"NUM(1) SEMI PLUS SEMI EOF", nullptr, {2}},
                   });
}

TEST(EngineParser, SeveralEntryPoints)
{
  grammar_fixture f("multi");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.g.entries.size(), 3u);
  EXPECT_EQ(f.g.entries[0].name, "list");
  EXPECT_EQ(f.g.entries[1].name, "item");
  EXPECT_EQ(f.g.entries[2].name, "pair");
  engine_options o;
  o.entry = engine_find_entry(f.g, "list");
  check_cases(f.g,
              {{"LBRACK NUM(1) COMMA LBRACK RBRACK RBRACK EOF",
                "(1 LBRACK (4 (3 (5 NUM(1))) COMMA (6 LBRACK (2) RBRACK)) RBRACK EOF)",
                {}},
               {"NUM(1) COMMA NUM(2)", nullptr, {0}}},
              o);
  o.entry = engine_find_entry(f.g, "pair");
  check_cases(f.g,
              {{"NUM(1) COMMA NUM(2)", "(7 (5 NUM(1)) COMMA (5 NUM(2)))", {}},
               {"LBRACK RBRACK EOF", nullptr, {2}}},
              o);
  o.entry = engine_find_entry(f.g, "item");
  check_cases(f.g, {{"LBRACK NUM(1) RBRACK", "(6 LBRACK (3 (5 NUM(1))) RBRACK)", {}}}, o);
  // The last reductions are default ones: no token is asked for after
  // the closing bracket.
  engine_result r = engine_parse_line(f.g, "LBRACK NUM(1) RBRACK", o);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.tokens_read, 3);
}

// A module whose lines end in CR LF (what kwelyacc writes on Windows, where
// its outputs are text files) loads as the LF one does.
TEST(EngineParser, ModuleWithCrLfLineEnds)
{
  std::string text = generate("multi");
  ASSERT_FALSE(text.empty());
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  engine_grammar lf_g, crlf_g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar(text, &lf_g, &err)) << err;
  ASSERT_TRUE(engine_load_grammar(crlf, &crlf_g, &err)) << err;
  EXPECT_EQ(crlf_g.nstates, lf_g.nstates);
  EXPECT_EQ(crlf_g.tablesize, lf_g.tablesize);
  ASSERT_EQ(crlf_g.tokens.size(), lf_g.tokens.size());
  for (size_t i = 0; i < lf_g.tokens.size(); i++) {
    EXPECT_EQ(crlf_g.tokens[i].name, lf_g.tokens[i].name);
    EXPECT_EQ(crlf_g.tokens[i].arg_type, lf_g.tokens[i].arg_type);
    EXPECT_EQ(crlf_g.tokens[i].number, lf_g.tokens[i].number);
  }
  ASSERT_EQ(crlf_g.entries.size(), 3u);
  EXPECT_EQ(crlf_g.entries[2].name, "pair");
  engine_options o;
  o.entry = engine_find_entry(crlf_g, "pair");
  check_cases(crlf_g, {{"NUM(1) COMMA NUM(2)", "(7 (5 NUM(1)) COMMA (5 NUM(2)))", {}}}, o);
  // A CR that ends no line is not a line end: the module no longer reads.
  std::string cr_only;
  for (char c : text) cr_only += c == '\n' ? '\r' : c;
  engine_grammar bad;
  EXPECT_FALSE(engine_load_grammar(cr_only, &bad, &err));
  engine_unload_grammar(&bad);
  engine_unload_grammar(&crlf_g);
  engine_unload_grammar(&lf_g);
}

TEST(EngineParser, EmptyRulesTakeTheEndOfTheSymbolBelow)
{
  grammar_fixture f("lists");
  ASSERT_TRUE(f.ok);
  engine_options o;
  o.positions = true;
  // Rules: 1-3 main, 4 NUM rlist, 5 empty rlist, 6 llist NUM, 7 empty llist, 8 opt.
  check_cases(f.g,
              {
                  {"R NUM(1) NUM(2) EOF",
                   "(1 R@0-1 (4 NUM(1)@1-2 (4 NUM(2)@2-3 (5)@3-3)@2-3)@1-3 EOF@3-4)@0-4",
                   {}},
                  {"L NUM(1) NUM(2) EOF",
                   "(2 L@0-1 (6 (6 (7)@1-1 NUM(1)@1-2)@1-2 NUM(2)@2-3)@1-3 EOF@3-4)@0-4",
                   {}},
                  {"OPT NUM(5) EOF", "(3 OPT@0-1 (8)@1-1 NUM(5)@1-2 (8)@2-2 EOF@2-3)@0-3", {}},
              },
              o);
  // With three slots, the empty rule after OPT is the one that overflows
  // the stacks: they grow for the reduction, and its value lands in the
  // new slot.
  o.stack_size = 3;
  engine_result r = engine_parse_line(f.g, "OPT NUM(5) EOF", o);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.tree, "(3 OPT@0-1 (8)@1-1 NUM(5)@1-2 (8)@2-2 EOF@2-3)@0-3");
  EXPECT_EQ(r.grow_for_reduce, 1);
  EXPECT_EQ(r.grow_requests, 2);
}

// A long right-recursive list needs a stack as deep as the input; starting
// from one slot the stacks grow many times, under collections too.
TEST(EngineParser, StacksGrowOnShiftAndReduce)
{
  grammar_fixture f("lists");
  ASSERT_TRUE(f.ok);
  auto right_list = [](int n, std::string *sentence, std::string *tree) {
    *sentence = "R";
    *tree = "(1 R";
    for (int i = 0; i < n; i++) {
      *sentence += " NUM(" + std::to_string(i) + ")";
      *tree += " (4 NUM(" + std::to_string(i) + ")";
    }
    *sentence += " EOF";
    *tree += " (5)" + std::string(n, ')') + " EOF)";
  };
  const int n = 3000;
  std::string sentence, expected;
  right_list(n, &sentence, &expected);
  for (int size : {1, 2, 100, 5000}) {
    engine_options o;
    o.stack_size = size;
    engine_result r = engine_parse_line(f.g, sentence, o);
    ASSERT_TRUE(r.accepted) << r.failure;
    EXPECT_EQ(r.tree, expected);
    if (size < n) {
      EXPECT_GT(r.grow_requests, 0) << size;
    } else {
      EXPECT_EQ(r.grow_requests, 0) << size;
    }
  }
  // Under stress: the smallest minor heap, a collection before every
  // engine call, and the heap checked after every collection.
  right_list(200, &sentence, &expected);
  engine_options o;
  o.stack_size = 1;
  o.stress = true;
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  gc_test_set_check(1);
  engine_result r = engine_parse_line(f.g, sentence, o);
  gc_test_set_check(0);
  gc_test_init(GC_TEST_MINOR_DEFAULT);
  ASSERT_TRUE(r.accepted) << r.failure;
  EXPECT_EQ(r.tree, expected);
  EXPECT_GT(r.grow_requests, 5);

  // A left-recursive list keeps the stack shallow.
  o = engine_options();
  o.stack_size = 8;
  std::string left = "L";
  for (int i = 0; i < n; i++) left += " NUM(1)";
  r = engine_parse_line(f.g, left + " EOF", o);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.grow_requests, 0);
}

// The engine runs the usual steps on a fast path and hands everything else
// (tracing, a marking collector, errors, stack growth) to its general code.
// With tracing on every step takes the general code: each sentence must
// give the same result both ways, in grammars with precedence, recovery and
// deep stacks, from stacks of one slot (growth at every shift and reduce)
// and of plenty.
TEST(EngineParser, FastPathAgreesWithTracedSteps)
{
  struct grammar_sentences {
    const char *grammar;
    std::vector<std::string> sentences;
  };
  std::string deep = "R", left = "L";
  for (int i = 0; i < 60; i++) deep += " NUM(" + std::to_string(i) + ")", left += " NUM(1)";
  std::vector<grammar_sentences> cases = {
      {"expr",
       {"NUM(1) PLUS NUM(2) TIMES NUM(3) EOF", "MINUS NUM(1) POW NUM(2) EOF",
        "LPAREN NUM(1) PLUS NUM(2) RPAREN TIMES IDENT(abc) DIV REAL(2.5) EOF", "NUM(1) PLUS EOF",
        "RPAREN", "NUM(1) NUM(2) EOF"}},
      {"recover",
       {"NUM(1) SEMI NUM(2) PLUS NUM(3) SEMI EOF", "NUM(1) SEMI PLUS SEMI NUM(2) SEMI EOF",
        "PLUS PLUS NUM(1) SEMI EOF", "NUM(1) PLUS NUM(2) NUM(3) SEMI NUM(4) SEMI EOF",
        "PLUS SEMI NUM(1) NUM(2) SEMI EOF", "NUM(1) PLUS EOF", "NUM(1) PLUS EOF NUM(2) SEMI EOF",
        "PLUS"}},
      {"lists", {deep + " EOF", left + " EOF", "R NUM(1) L EOF"}},
  };
  for (const grammar_sentences &c : cases) {
    grammar_fixture f(c.grammar);
    ASSERT_TRUE(f.ok);
    // And random token strings (mostly errors), whose lookups fall in and
    // out of the rows' ranges everywhere in the packed table.
    std::vector<std::string> sentences = c.sentences;
    std::mt19937 rng(12);
    for (int i = 0; i < 40; i++) {
      std::string s;
      for (int n = 1 + rng() % 12; n > 0; n--) {
        const engine_token_kind &k = f.g.tokens[rng() % f.g.tokens.size()];
        s += (s.empty() ? "" : " ") + k.name + (k.has_arg ? "(1)" : "");
      }
      sentences.push_back(s);
    }
    for (int size : {1, 100})
      for (bool tree : {true, false}) {
        engine_options o;
        o.stack_size = size;
        o.positions = true;
        o.build_tree = tree; // else the actions' values are integers
        for (const std::string &s : sentences) {
          engine_result fast = engine_parse_line(f.g, s, o);
          testing::internal::CaptureStderr();
          kwel_parser_trace = 1;
          engine_result traced = engine_parse_line(f.g, s, o);
          kwel_parser_trace = 0;
          testing::internal::GetCapturedStderr();
          std::string what = std::string(c.grammar) + ", stack " + std::to_string(size) +
                             (tree ? ", trees: " : ", units: ") + s;
          EXPECT_EQ(fast.accepted, traced.accepted) << what;
          EXPECT_EQ(fast.tree, traced.tree) << what;
          EXPECT_EQ(fast.errors, traced.errors) << what;
          EXPECT_EQ(fast.failed_at, traced.failed_at) << what;
          EXPECT_EQ(fast.failure, traced.failure) << what;
          EXPECT_EQ(fast.tokens_read, traced.tokens_read) << what;
          EXPECT_EQ(fast.grow_requests, traced.grow_requests) << what;
          EXPECT_EQ(fast.grow_for_reduce, traced.grow_for_reduce) << what;
          EXPECT_EQ(fast.actions, traced.actions) << what;
        }
      }
  }
}

// Call for call, the fast path leaves the environment as the general code
// does: two environments driven in lockstep by the same answers, one
// through the fast path and one traced (the general code), give the same
// request and the same fields and stacks after every call. Token arguments
// and action values alternate between integers and young blocks (the
// out-of-line stores); errors hand the fast path's calls over to the
// general code after the token's value is stored.
TEST(EngineParser, FastPathLeavesTheSameEnvironmentAtEveryCall)
{
  for (const char *name : {"expr", "recover", "lists"}) {
    grammar_fixture f(name);
    ASSERT_TRUE(f.ok);
    std::mt19937 rng(7);
    for (int round = 0; round < 30; round++) {
      for (intptr_t size : {2, 100}) {
        value envs[2] = {0, 0}, arg = 0;
        kwel_register_global_root(&envs[0]);
        kwel_register_global_root(&envs[1]);
        kwel_register_global_root(&arg);
        for (value &e : envs) {
          e = kwel_alloc(PARSER_ENV_FIELDS, 0);
          for (int i = 0; i < PARSER_ENV_FIELDS; i++)
            kwel_modify(&block_field(e, i), value_of_int(0));
          for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
            value a = kwel_alloc(size, 0);
            for (intptr_t i = 0; i < size; i++) block_field(a, i) = value_of_int(0);
            kwel_modify(&block_field(e, s), a);
          }
          block_field(e, PARSER_ENV_STACK_SIZE) = value_of_int(size);
          block_field(e, PARSER_ENV_CURRENT_TOKEN) = value_of_int(f.g.entries[0].number);
        }
        int cmd = PARSER_CMD_BEGIN_PARSE, ntokens = 0;
        arg = VALUE_UNIT;
        std::string what = std::string(name) + " round " + std::to_string(round) + " stack " +
                           std::to_string(size);
        testing::internal::CaptureStderr();
        for (int step = 0; step < 400; step++) {
          int req[2];
          for (int k = 0; k < 2; k++) {
            kwel_parser_trace = k;
            req[k] = int_of_value(kwel_parse_engine(f.g.tables, envs[k], value_of_int(cmd), arg));
            kwel_parser_trace = 0;
          }
          ASSERT_EQ(req[0], req[1]) << what << " step " << step;
          for (int i = PARSER_ENV_STACK_SIZE; i < PARSER_ENV_FIELDS; i++)
            ASSERT_EQ(block_field(envs[0], i), block_field(envs[1], i))
                << what << " step " << step << " field " << i;
          for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++)
            for (intptr_t i = 0; i < int_of_value(block_field(envs[0], PARSER_ENV_STACK_SIZE)); i++)
              ASSERT_EQ(block_field(block_field(envs[0], s), i),
                        block_field(block_field(envs[1], s), i))
                  << what << " step " << step << " stack " << s << " slot " << i;
          if (req[0] == PARSER_REQ_RAISE_PARSE_ERROR) break;
          // The answer, the same for both; allocations only happen here.
          arg = VALUE_UNIT;
          if (req[0] == PARSER_REQ_NEED_TOKEN) {
            const engine_token_kind &t = f.g.tokens[rng() % f.g.tokens.size()];
            bool eof = ++ntokens > 12;
            if (eof || !t.has_arg) {
              arg = value_of_int(eof ? 0 : t.index);
            } else {
              value v = rng() % 2 ? kwel_copy_string("tok") : value_of_int(5);
              kwel_register_global_root(&v);
              arg = kwel_alloc_small(1, t.index);
              kwel_modify(&block_field(arg, 0), v);
              kwel_remove_global_root(&v);
            }
            for (value e : envs) {
              block_field(e, PARSER_ENV_TOKEN_START) = value_of_int(2 * ntokens);
              block_field(e, PARSER_ENV_TOKEN_END) = value_of_int(2 * ntokens + 1);
            }
            cmd = PARSER_CMD_TOKEN_SUPPLIED;
          } else if (req[0] == PARSER_REQ_RUN_ACTION) {
            arg = rng() % 2 ? kwel_copy_string("act") : value_of_int(step);
            cmd = PARSER_CMD_ACTION_DONE;
          } else if (req[0] == PARSER_REQ_CALL_ERROR_FUNCTION) {
            cmd = PARSER_CMD_ERROR_REPORTED;
          } else {
            ASSERT_TRUE(req[0] == PARSER_REQ_GROW_STACKS_FOR_SHIFT ||
                        req[0] == PARSER_REQ_GROW_STACKS_FOR_REDUCE)
                << what;
            for (value &e : envs) {
              intptr_t old = int_of_value(block_field(e, PARSER_ENV_STACK_SIZE));
              for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
                value a = kwel_alloc(2 * old, 0);
                for (intptr_t i = 0; i < 2 * old; i++) block_field(a, i) = value_of_int(0);
                for (intptr_t i = 0; i < old; i++)
                  kwel_modify(&block_field(a, i), block_field(block_field(e, s), i));
                kwel_modify(&block_field(e, s), a);
              }
              block_field(e, PARSER_ENV_STACK_SIZE) = value_of_int(2 * old);
            }
            cmd = req[0] == PARSER_REQ_GROW_STACKS_FOR_SHIFT ? PARSER_CMD_STACKS_GROWN_AFTER_SHIFT
                                                             : PARSER_CMD_STACKS_GROWN_AFTER_REDUCE;
          }
        }
        testing::internal::GetCapturedStderr();
        kwel_remove_global_root(&arg);
        kwel_remove_global_root(&envs[1]);
        kwel_remove_global_root(&envs[0]);
      }
    }
  }
}

TEST(EngineParser, TraceLines)
{
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar_file(data_path("grammars/handmade.ml"), &g, &err)) << err;
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  engine_result r = engine_parse_line(g, "NUM(42) EOF", engine_options());
  std::string trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(trace,
            "State 0: shift to state 1\n"
            "State 1: read token NUM(42)\n"
            "State 1: shift to state 3\n"
            "State 3: read token EOF\n"
            "State 3: shift to state 5\n"
            "State 5: reduce by rule 1\n"
            "State 4: reduce by rule 2\n");

  // Names strings that end before the token's name.
  for (int f : {PARSER_TBL_NAMES_CONST, PARSER_TBL_NAMES_BLOCK}) {
    value empty = kwel_alloc_string(0);
    kwel_modify(&block_field(g.tables, f), empty);
  }
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  r = engine_parse_line(g, "NUM(42) EOF", engine_options());
  trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_TRUE(r.accepted);
  EXPECT_NE(trace.find("State 1: read token <unknown token>(42)\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("State 3: read token <unknown token>\n"), std::string::npos) << trace;
  engine_unload_grammar(&g);
}

TEST(EngineParser, TraceOfArgumentsAndRecovery)
{
  grammar_fixture e("expr");
  ASSERT_TRUE(e.ok);
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  engine_parse_line(e.g, "IDENT(abc) PLUS REAL(0.5) PLUS NUM(-3) EOF", engine_options());
  std::string trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_NE(trace.find(": read token IDENT(abc)\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(": read token REAL(0.5)\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(": read token NUM(-3)\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(": read token PLUS\n"), std::string::npos) << trace;

  grammar_fixture f("recover");
  ASSERT_TRUE(f.ok);
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  engine_result r = engine_parse_line(f.g, "NUM(1) PLUS PLUS NUM(2) SEMI EOF", engine_options());
  trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_TRUE(r.accepted);
  // The state after "NUM PLUS" cannot shift error: it is discarded, and
  // "NUM" below it too, down to the state that can.
  size_t at = trace.find("read token PLUS\n", trace.find("read token PLUS\n") + 1);
  ASSERT_NE(at, std::string::npos) << trace;
  std::string tail = trace.substr(at);
  EXPECT_NE(tail.find("Discarding state "), std::string::npos) << tail;
  EXPECT_NE(tail.find("Recovering in state "), std::string::npos) << tail;
  EXPECT_NE(tail.find("Discarding last token read\n"), std::string::npos) << tail;
  // The shift of "error" names the state that detected the error, not the
  // uncovered one.
  int detected = -1, recovering = -1, from = -1, to = -1;
  ASSERT_EQ(
      sscanf(trace.c_str() + trace.rfind("\n", at) + 1, "State %d: read token PLUS", &detected), 1);
  size_t rec = tail.find("Recovering in state ");
  ASSERT_EQ(sscanf(tail.c_str() + rec, "Recovering in state %d\nState %d: shift to state %d",
                   &recovering, &from, &to),
            3)
      << tail;
  EXPECT_EQ(from, detected);
  EXPECT_NE(from, recovering);

  // No state can shift error: the stack empties.
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  grammar_fixture n("noerror");
  ASSERT_TRUE(n.ok);
  engine_parse_line(n.g, "PLUS", engine_options());
  trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_NE(trace.find("No more states to discard\n"), std::string::npos) << trace;
}

// Driving the engine by hand: the registers are saved in the environment at
// every return, and an unknown command ends the parse.
TEST(EngineParser, RegistersAndCommands)
{
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar_file(data_path("grammars/handmade.ml"), &g, &err)) << err;
  value env = kwel_alloc(PARSER_ENV_FIELDS, 0);
  kwel_register_global_root(&env);
  for (int i = 0; i < PARSER_ENV_FIELDS; i++) kwel_modify(&block_field(env, i), value_of_int(0));
  for (int s = 0; s < 4; s++) {
    value a = kwel_alloc(8, 0);
    for (int i = 0; i < 8; i++) block_field(a, i) = value_of_int(0);
    kwel_modify(&block_field(env, s), a);
  }
  block_field(env, PARSER_ENV_STACK_SIZE) = value_of_int(8);
  block_field(env, PARSER_ENV_CURRENT_TOKEN) = value_of_int(1);
  auto call = [&](int cmd, value arg) {
    return int_of_value(kwel_parse_engine(g.tables, env, value_of_int(cmd), arg));
  };
  auto reg = [&](int f) { return int_of_value(block_field(env, f)); };
  EXPECT_EQ(call(PARSER_CMD_BEGIN_PARSE, VALUE_UNIT), PARSER_REQ_NEED_TOKEN);
  EXPECT_EQ(reg(PARSER_ENV_STACK_TOP), 1);
  EXPECT_EQ(reg(PARSER_ENV_CURRENT_STATE), 1);
  EXPECT_EQ(reg(PARSER_ENV_ERROR_COUNTDOWN), 0);
  EXPECT_EQ(reg(PARSER_ENV_CURRENT_TOKEN), -1);
  // EOF (constructor 0) is wrong here: the error function is asked for.
  EXPECT_EQ(call(PARSER_CMD_TOKEN_SUPPLIED, value_of_int(0)), PARSER_REQ_CALL_ERROR_FUNCTION);
  EXPECT_EQ(reg(PARSER_ENV_CURRENT_TOKEN), 0);
  EXPECT_EQ(call(PARSER_CMD_ERROR_REPORTED, VALUE_UNIT), PARSER_REQ_RAISE_PARSE_ERROR);

  // Again, with a correct sentence; the action's value and positions land
  // on the stack.
  block_field(env, PARSER_ENV_STACK_TOP) = value_of_int(0);
  block_field(env, PARSER_ENV_CURRENT_TOKEN) = value_of_int(1);
  EXPECT_EQ(call(PARSER_CMD_BEGIN_PARSE, VALUE_UNIT), PARSER_REQ_NEED_TOKEN);
  value num = kwel_alloc_small(1, 0);
  block_field(num, 0) = value_of_int(42);
  block_field(env, PARSER_ENV_TOKEN_START) = value_of_int(10);
  block_field(env, PARSER_ENV_TOKEN_END) = value_of_int(11);
  EXPECT_EQ(call(PARSER_CMD_TOKEN_SUPPLIED, num), PARSER_REQ_NEED_TOKEN);
  EXPECT_EQ(block_field(env, PARSER_ENV_TOKEN_VALUE), value_of_int(42));
  block_field(env, PARSER_ENV_TOKEN_START) = value_of_int(11);
  block_field(env, PARSER_ENV_TOKEN_END) = value_of_int(12);
  EXPECT_EQ(call(PARSER_CMD_TOKEN_SUPPLIED, value_of_int(0)), PARSER_REQ_RUN_ACTION);
  EXPECT_EQ(block_field(env, PARSER_ENV_TOKEN_VALUE), VALUE_UNIT);
  EXPECT_EQ(reg(PARSER_ENV_REDUCE_RULE), 1);
  EXPECT_EQ(reg(PARSER_ENV_RULE_LENGTH), 2);
  EXPECT_EQ(reg(PARSER_ENV_ACTION_SP), 3);
  EXPECT_EQ(reg(PARSER_ENV_STACK_TOP), 2);
  EXPECT_EQ(reg(PARSER_ENV_CURRENT_STATE), 4);
  EXPECT_EQ(call(PARSER_CMD_ACTION_DONE, value_of_int(99)), PARSER_REQ_RUN_ACTION);
  EXPECT_EQ(reg(PARSER_ENV_REDUCE_RULE), 2);
  value vs = block_field(env, PARSER_ENV_VALUE_STACK);
  EXPECT_EQ(block_field(vs, 2), value_of_int(99));
  EXPECT_EQ(block_field(block_field(env, PARSER_ENV_START_POS_STACK), 2), value_of_int(10));
  EXPECT_EQ(block_field(block_field(env, PARSER_ENV_END_POS_STACK), 2), value_of_int(12));

  // begin_parse takes only stack_top from the environment: registers left
  // by an earlier parse (here errflag 3, which would make an error at the
  // end of input fatal at once) do not leak into the new one.
  block_field(env, PARSER_ENV_STACK_TOP) = value_of_int(4);
  block_field(env, PARSER_ENV_CURRENT_STATE) = value_of_int(5);
  block_field(env, PARSER_ENV_ERROR_COUNTDOWN) = value_of_int(3);
  block_field(env, PARSER_ENV_CURRENT_TOKEN) = value_of_int(1);
  EXPECT_EQ(call(PARSER_CMD_BEGIN_PARSE, VALUE_UNIT), PARSER_REQ_NEED_TOKEN);
  EXPECT_EQ(reg(PARSER_ENV_STACK_TOP), 5);
  EXPECT_EQ(reg(PARSER_ENV_ERROR_COUNTDOWN), 0);
  EXPECT_EQ(block_field(block_field(env, PARSER_ENV_STATE_STACK), 5), value_of_int(1));
  EXPECT_EQ(call(PARSER_CMD_TOKEN_SUPPLIED, value_of_int(0)), PARSER_REQ_CALL_ERROR_FUNCTION);

  // A token argument that is neither an integer, a string nor a float is
  // traced as "_".
  block_field(env, PARSER_ENV_STACK_TOP) = value_of_int(0);
  block_field(env, PARSER_ENV_CURRENT_TOKEN) = value_of_int(1);
  EXPECT_EQ(call(PARSER_CMD_BEGIN_PARSE, VALUE_UNIT), PARSER_REQ_NEED_TOKEN);
  value odd = kwel_alloc_small(1, 0);
  block_field(odd, 0) = block_field(g.tables, PARSER_TBL_TRANSL_CONST); // an array
  kwel_parser_trace = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(PARSER_CMD_TOKEN_SUPPLIED, odd), PARSER_REQ_NEED_TOKEN);
  std::string trace = testing::internal::GetCapturedStderr();
  kwel_parser_trace = 0;
  EXPECT_EQ(trace, "State 1: read token NUM(_)\nState 1: shift to state 3\n");

  for (int bad : {6, 7, -1, 1000})
    EXPECT_EQ(call(bad, VALUE_UNIT), PARSER_REQ_RAISE_PARSE_ERROR) << bad;
  kwel_remove_global_root(&env);
  engine_unload_grammar(&g);
}

// Modules that are not well-formed are refused with a message, and tables
// whose rule lengths do not fit the automaton end the parse instead of
// reading below the stacks.
TEST(EngineParser, MalformedModules)
{
  std::string good = read_file(data_path("grammars/handmade.ml"));
  ASSERT_FALSE(good.empty());
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string t = good;
    size_t p = t.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) t.replace(p, from.size(), to);
    return t;
  };
  struct {
    std::string text;
    const char *message;
  } cases[] = {
      {"", "no token type"},
      {replaced("let yytable =", "let yytable_ ="), "no definition of yytable"},
      {replaced("let yytablesize = 4", "let yytablesize = 5"), "yytablesize + 1"},
      {replaced("\\001\\000\\003\\000\\005\\000", "\\001\\000\\003\\000\\077\\000"),
       "missing state"},
      {replaced("\\002\\000\\001\\000\"", "\\002\\000\\009\\000\""), "missing rule"},
      {replaced("\\001\\000\\000\\000\"", "\\001\\000\\000\""), "odd number"},
      {replaced("\\004\\000\"", "\\004\\0"), "bad escape"},
      {replaced("  EOF\\000", "  END\\000"), "yynames_const"},
      {replaced("  257 (* NUM *);\n", ""), "yytransl_block"},
      {replaced("yyparse yytables 1", "yyparse yytables 0"), "bad entry"},
      {good.substr(0, good.size() / 2), "no tables record"},
  };
  for (auto &c : cases) {
    engine_grammar g;
    std::string err;
    EXPECT_FALSE(engine_load_grammar(c.text, &g, &err)) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.message << ": " << err;
  }
  // Rule 1 claims five symbols while only three are on the stack.
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar(
      replaced("let yylen = \"\\002\\000\\\n\\002\\000", "let yylen = \"\\002\\000\\\n\\005\\000"),
      &g, &err))
      << err;
  engine_result r = engine_parse_line(g, "NUM(1) EOF", engine_options());
  EXPECT_FALSE(r.accepted);
  engine_unload_grammar(&g);

  // State 1 reduces the empty rule 1 by default and goes back to itself:
  // the driver stops instead of reducing forever.
  std::string looping =
      replaced("let yylen = \"\\002\\000\\\n\\002\\000", "let yylen = \"\\002\\000\\\n\\000\\000");
  looping.replace(looping.find("let yydefred = \"\\000\\000\\\n\\000\\000"),
                  strlen("let yydefred = \"\\000\\000\\\n\\000\\000"),
                  "let yydefred = \"\\000\\000\\\n\\001\\000");
  looping.replace(looping.find("\\004\\000\"\n\nlet yysindex"), 8, "\\001\\000");
  ASSERT_TRUE(engine_load_grammar(looping, &g, &err)) << err;
  {
    // A hundred thousand reductions on a growing stack: under forced
    // collections, each checked, the time would be quadratic.
    gc_test_no_forced_gc guard;
    r = engine_parse_line(g, "NUM(1) EOF", engine_options());
  }
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.failure, "the tables reduce without end");
  engine_unload_grammar(&g);
}

// Text copied from the grammar before and after the generated parts is not
// taken for them.
TEST(EngineParser, CopiedTextIsNotTakenForTables)
{
  grammar_fixture f("copied");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.g.entries.size(), 1u);
  EXPECT_EQ(f.g.entries[0].number, 1);
  check_cases(f.g, {{"A EOF", "(1 A EOF)", {}}});
}

TEST(EngineParser, MalformedSentences)
{
  grammar_fixture f("expr");
  ASSERT_TRUE(f.ok);
  struct {
    const char *sentence, *message;
  } cases[] = {
      {"FOO", "unknown token FOO"},
      {"NUM(x)", "not an int"},
      {"NUM(99999999999)", "not an int"},
      {"REAL(1.5x)", "not a float"},
      {"PLUS(1)", "takes no argument"},
      {"IDENT(abc", "unclosed"},
      {"NUM (1) EOF", "argument without a token name"},
  };
  for (auto &c : cases) {
    engine_result r = engine_parse_line(f.g, c.sentence, engine_options());
    EXPECT_FALSE(r.accepted);
    EXPECT_NE(r.failure.find(c.message), std::string::npos) << c.sentence << ": " << r.failure;
  }
  // A sentence that stops early.
  engine_result r = engine_parse_line(f.g, "NUM(1) PLUS", engine_options());
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.failed_at, 2);
  // An argument may hold parentheses and blanks.
  r = engine_parse_line(f.g, "IDENT(f (x)) EOF", engine_options());
  EXPECT_TRUE(r.accepted) << r.failure;
  EXPECT_EQ(r.tree, "(1 (10 IDENT(f (x))) EOF)");
}

// The kwelparse tool on a generated module: output lines, the trace on
// standard error, and exit statuses.
TEST(EngineParser, KwelparseTool)
{
  const char *bin = getenv("KWEL_BIN");
  std::string dir = std::string(bin ? bin : ".");
  char work[] = "/tmp/engine_tool_XXXXXX";
  ASSERT_NE(mkdtemp(work), nullptr);
  std::string w = work;
  ASSERT_EQ(system(("'" + dir + "/kwelyacc' -v -b '" + w + "/multi' '" +
                    data_path("grammars/multi.y") + "'")
                       .c_str()),
            0);
  {
    std::ofstream in(w + "/sentences");
    in << "# comment\n\nNUM(1) COMMA NUM(2)\n  \nCOMMA\nNUM(1) COMMA\nBAD\n"
          "NUM COMMA NUM(0)\nNUM(1) COMMA NUM(2) NUM(3) COMMA\n";
  }
  auto run = [&](const std::string &args, std::string *out, std::string *err) {
    std::string cmd = "'" + dir + "/kwelparse' " + args + " >'" + w + "/out' 2>'" + w + "/err'";
    int rc = system(cmd.c_str());
    *out = read_file(w + "/out");
    *err = read_file(w + "/err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  std::string out, err;
  EXPECT_EQ(run("'" + w + "/multi.ml' --entry pair '" + w + "/sentences'", &out, &err), 1);
  EXPECT_EQ(out,
            "3: (7 (5 NUM(1)) COMMA (5 NUM(2)))\n"
            "5: syntax error at token 1 (COMMA)\n"
            "5: rejected\n"
            "6: the sentence ends where the parser needs another token\n"
            "6: rejected\n"
            "7: unknown token BAD\n"
            // A typed token written without argument prints as written.
            "8: (7 (5 NUM) COMMA (5 NUM(0)))\n"
            // The entry's reduction needs no lookahead: what follows is left.
            "9: (7 (5 NUM(1)) COMMA (5 NUM(2)))\n"
            "9: the parse ended before the end of the sentence: 2 tokens left: NUM(3) COMMA\n"
            "9: rejected\n");
  EXPECT_EQ(err, "");

  {
    std::ofstream in(w + "/one");
    in << "LBRACK NUM(3) RBRACK EOF\n";
  }
  EXPECT_EQ(run("'" + w + "/multi.ml' --trace --positions < '" + w + "/one'", &out, &err), 0);
  EXPECT_EQ(out, "1: (1 LBRACK@0-1 (3 (5 NUM(3)@1-2)@1-2)@1-2 RBRACK@2-3 EOF@3-4)@0-4\n");
  EXPECT_NE(err.find("State 0: shift to state 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("read token NUM(3)\n"), std::string::npos) << err;

  // Nonterminal names from the report beside the module.
  EXPECT_EQ(run("'" + w + "/multi.ml' --names --entry pair < '" + w + "/sentences'", &out, &err),
            1);
  EXPECT_EQ(out.substr(0, out.find('\n')), "3: (pair:7 (item:5 NUM(1)) COMMA (item:5 NUM(2)))");
  ASSERT_EQ(system(("'" + dir + "/kwelyacc' -v -b '" + w + "/other' '" +
                    data_path("grammars/recover.y") + "'")
                       .c_str()),
            0);
  ASSERT_EQ(system(("cp '" + w + "/other.output' '" + w + "/multi.output'").c_str()), 0);
  EXPECT_EQ(run("'" + w + "/multi.ml' --names < /dev/null", &out, &err), 2);
  EXPECT_NE(err.find("rules"), std::string::npos) << err;

  EXPECT_EQ(run("'" + w + "/multi.ml' --entry nothing < /dev/null", &out, &err), 2);
  EXPECT_NE(err.find("no entry point nothing"), std::string::npos) << err;
  EXPECT_EQ(run("'" + w + "/missing.ml' < /dev/null", &out, &err), 2);
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
  EXPECT_EQ(run("'" + w + "/sentences' < /dev/null", &out, &err), 2); // not a module
  EXPECT_EQ(run("", &out, &err), 2);
  EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  // Asked-for help goes to standard output; usage errors say what is wrong.
  EXPECT_EQ(run("--help", &out, &err), 0);
  EXPECT_EQ(out.find("usage: kwelparse"), 0u) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(run("'" + w + "/multi.ml' --entry", &out, &err), 2);
  EXPECT_EQ(err.find("kwelparse: option --entry needs a NAME\n"), 0u) << err;
  EXPECT_EQ(run("'" + w + "/multi.ml' '" + w + "/one' extra", &out, &err), 2);
  EXPECT_EQ(err.find("kwelparse: unexpected argument extra\n"), 0u) << err;
  EXPECT_EQ(run("'" + w + "/multi.ml' --bogus", &out, &err), 2);
  EXPECT_EQ(err.find("kwelparse: unknown option --bogus\n"), 0u) << err;
  // "-" reads standard input; unreadable files give the system's reason.
  EXPECT_EQ(run("'" + w + "/multi.ml' - < '" + w + "/one'", &out, &err), 0);
  EXPECT_EQ(out, "1: (1 LBRACK (3 (5 NUM(3))) RBRACK EOF)\n");
  EXPECT_EQ(run("'" + w + "' < /dev/null", &out, &err), 2);
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_EQ(run("'" + w + "/multi.ml' '" + w + "'", &out, &err), 2);
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  // A grammar file given instead of the module it generates.
  EXPECT_EQ(run("'" + data_path("grammars/multi.y") + "' < /dev/null", &out, &err), 2);
  EXPECT_NE(err.find("not a parser module written by kwelyacc"), std::string::npos) << err;
  EXPECT_EQ(system(("rm -rf '" + w + "'").c_str()), 0);
}

// Modules whose table bytes are changed at random either load and parse
// (accepting, or failing with a reason) or are refused; none may make the
// driver or the engine read outside the tables and stacks.
TEST(EngineParser, CorruptedTablesAreHandled)
{
  std::string good = generate("recover");
  ASSERT_FALSE(good.empty());
  std::vector<size_t> escapes; // positions of the \ddd escapes
  for (size_t p = good.find("let yytransl_const"); p + 3 < good.size(); p++)
    if (good[p] == '\\' && isdigit((unsigned char)good[p + 1])) escapes.push_back(p + 1);
  ASSERT_GT(escapes.size(), 100u);
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  static const char *bytes[] = {"000", "001", "002", "003", "005",
                                "008", "127", "128", "254", "255"};
  int loaded = 0;
  // Some changed tables reduce until the driver's limit of a hundred
  // thousand steps: the torture build forces a collection (and a heap
  // check) at every 64th allocation here, not at each.
  uintptr_t saved_every = gc_test_set_torture_every(64);
  for (int round = 0; round < 300; round++) {
    std::string text = good;
    for (int k = 1 + next(3); k > 0; k--)
      text.replace(escapes[next(escapes.size())], 3, bytes[next(10)]);
    engine_grammar g;
    std::string err;
    if (!engine_load_grammar(text, &g, &err)) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    loaded++;
    for (const char *s :
         {"NUM(1) SEMI EOF", "PLUS SEMI NUM(1) PLUS NUM(2) SEMI EOF", "SEMI SEMI"}) {
      engine_result r = engine_parse_line(g, s, engine_options());
      EXPECT_TRUE(r.accepted || !r.failure.empty()) << s;
    }
    engine_unload_grammar(&g);
  }
  gc_test_set_torture_every(saved_every);
  EXPECT_GT(loaded, 50); // most changes leave a module that loads
}
