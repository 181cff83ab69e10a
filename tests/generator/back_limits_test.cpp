// The generator's three internal limits (states, nonterminal transitions,
// packed table size), each shown by generated grammars just under and just
// over it: under, the run succeeds with the exact count; over, it stops
// with the fatal message, status 2, and leaves no module behind.
//
// The state and goto counts come from two interleaved cycles of rules
// reading the token T:
//   a_1 : T^k1 a_2 ; ... ; a_m : T^km a_1    (period TA = k1 + ... + km)
//   b_1 : T^l1 b_2 ; ... ; b_n : T^ln b_1    (period TB = l1 + ... + ln)
//   s : a_1 | b_1 [ | c ]   with   c : D
// With TA and TB coprime, reading T^i (i >= 1) from the state after the
// entry token gives one state per pair (i mod TA, i mod TB): TA*TB states.
// Each rule's completed state is shared by all its gotos, so
//   states = TA*TB + m + n + 6 (+ 2 with c: "c : D ." and "s : c ."),
//   gotos  = m*TB + n*TA + 4 (+ 1 with c),
// and every goto column has a single target (no table cells), leaving one
// table cell per shift.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string yacc_path()
{
  const char *p = getenv("KWELYACC");
  return p ? p : "kwelyacc";
}

struct run_result {
  int status;
  std::string err;
  bool ml_exists;
  std::string ml;
  std::string report;
};

std::string slurp(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

run_result run(const std::string &grammar, bool report)
{
  char dir[] = "/tmp/kwel_limits_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream g(d + "/g.y");
    g << grammar;
  }
  std::string cmd = "cd " + d + " && '" + yacc_path() + "' " + (report ? "-v " : "") + "g.y 2>err";
  int rc = system(cmd.c_str());
  run_result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = slurp(d + "/err");
  r.ml_exists = access((d + "/g.ml").c_str(), F_OK) == 0;
  if (r.ml_exists) r.ml = slurp(d + "/g.ml");
  if (report) r.report = slurp(d + "/g.output");
  system(("rm -rf " + d).c_str());
  return r;
}

// Rule lengths: n rules summing to total, the longer ones first.
std::vector<int> lengths(int n, int total)
{
  std::vector<int> v(n, total / n);
  for (int i = 0; i < total % n; i++) v[i]++;
  return v;
}

void cycle(std::string *g, char name, const std::vector<int> &len)
{
  for (size_t i = 0; i < len.size(); i++) {
    std::string lhs(1, name), next(1, name);
    lhs += std::to_string(i + 1);
    next += std::to_string((i + 1) % len.size() + 1);
    *g += lhs;
    *g += " :";
    for (int k = 0; k < len[i]; k++) *g += " T";
    *g += " ";
    *g += next;
    *g += " { () } ;\n";
  }
}

std::string cycles(const std::vector<int> &a, const std::vector<int> &b, bool with_c)
{
  std::string g = "%token T D\n%start s\n%type <unit> s\n%%\n";
  g += with_c ? "s : a1 { () } | b1 { () } | c { () } ;\nc : D { () } ;\n"
              : "s : a1 { () } | b1 { () } ;\n";
  cycle(&g, 'a', a);
  cycle(&g, 'b', b);
  return g;
}

// Number of 16-bit values in a table of the module.
int table_length(const std::string &ml, const std::string &name)
{
  size_t p = ml.find("let " + name + " = \"");
  if (p == std::string::npos) return -1;
  size_t e = ml.find('"', ml.find('"', p) + 1);
  int bytes = 0;
  for (size_t i = p; i < e; i++)
    if (ml[i] == '\\' && ml[i + 1] != '\n') bytes++;
  return bytes / 2;
}

bool ends_with(const std::string &s, const std::string &tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void expect_fatal(const run_result &r, const char *text)
{
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(ends_with(r.err, std::string(": f - ") + text + "\n")) << r.err;
  EXPECT_FALSE(r.ml_exists);
}

TEST(Limits, States)
{
  // TA = 3 (one rule), TB = 10801 over 357 rules: 32403 + 1 + 357 + 6 = 32767.
  run_result under = run(cycles({3}, lengths(357, 10801), false), false);
  EXPECT_EQ(under.status, 0) << under.err;
  EXPECT_EQ(under.err, "");
  EXPECT_EQ(table_length(under.ml, "yydefred"), 32767);
  // One more rule in the second cycle: 32768 states.
  expect_fatal(run(cycles({3}, lengths(358, 10801), false), false), "too many states");
}

TEST(Limits, Gotos)
{
  // TA = 2 (two rules), TB = 9001 over 7380 rules, with c:
  // gotos = 2*9001 + 7380*2 + 5 = 32767; states = 18002 + 2 + 7380 + 8.
  run_result under = run(cycles({1, 1}, lengths(7380, 9001), true), true);
  EXPECT_EQ(under.status, 0) << under.err;
  EXPECT_EQ(under.err, "");
  EXPECT_EQ(table_length(under.ml, "yydefred"), 25392);
  int gotos = 0;
  for (size_t p = 0; (p = under.report.find("  goto ", p)) != std::string::npos; p++) gotos++;
  EXPECT_EQ(gotos, 32767);
  // Without c and with one more rule: 2*9001 + 7381*2 + 4 = 32768 gotos.
  expect_fatal(run(cycles({1, 1}, lengths(7381, 9001), false), false), "too many gotos");
}

// State 1 shifts A and B; with token numbers 257 and 257 + w its row spans
// cells 0 .. w, so the highest cell is w.
std::string wide_row(int w)
{
  return "%token A 257\n%token B " + std::to_string(257 + w) +
         "\n%start s\n%type <unit> s\n%%\ns : A { () } | B { () } ;\n";
}

TEST(Limits, TableSize)
{
  run_result under = run(wide_row(32499), false);
  EXPECT_EQ(under.status, 0) << under.err;
  EXPECT_NE(under.ml.find("\nlet yytablesize = 32499\n"), std::string::npos);
  EXPECT_EQ(table_length(under.ml, "yytable"), 32500);
  expect_fatal(run(wide_row(32500), false), "maximum table size exceeded");
}

// Item positions never reach the tables, so they set no limit of their
// own: two rules of 16500 distinct tokens each (over 33000 items) make 16504
// states (0, the entry token's, the final one, the one after s and one per
// prefix of the tokens), every row but one a single shift, well within the
// table. The rules cannot be told apart: the second is never reduced.
TEST(Limits, ItemsAreNotALimit)
{
  std::string names;
  for (int i = 0; i < 16500; i++) names += " T" + std::to_string(i);
  run_result r = run("%token" + names + "\n%start s\n%type <int> s\n%%\ns :" + names +
                         " { 1 }\n |" + names + " { 2 } ;\n",
                     false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "1 rule never reduced\n1 reduce/reduce conflict.\n");
  EXPECT_EQ(table_length(r.ml, "yydefred"), 16504);
  EXPECT_EQ(table_length(r.ml, "yylen"), 4);
}

} // namespace
