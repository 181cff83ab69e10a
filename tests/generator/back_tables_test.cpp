// Reads the packed parse tables back out of generated modules and runs them
// the way the runtime's parser engine does (shift, reduce and goto lookups
// with default reductions and default gotos, and error recovery through the
// "error" token), checking that each grammar accepts its sentences, builds
// the parse trees its precedences ask for, and rejects the others.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string yacc_path()
{
  const char *p = getenv("KWELYACC");
  return p ? p : "kwelyacc";
}

struct tables {
  std::vector<int> lhs, len, defred, dgoto, sindex, rindex, gindex, table, check;
  int tablesize = -1;
  std::map<std::string, int> token; // constructor name -> token number
  std::string err;                  // the generator's standard error
};

// Decodes the string literal that follows "let NAME = \"" as 16-bit values.
bool read_short_table(const std::string &ml, const std::string &name, std::vector<int> *out)
{
  std::string key = "\nlet " + name + " = \"";
  size_t p = ml.find(key);
  if (p == std::string::npos) return false;
  p += key.size();
  std::vector<int> bytes;
  while (p < ml.size() && ml[p] != '"') {
    if (ml[p] != '\\') return false;
    if (ml[p + 1] == '\n') {
      p += 2;
      continue;
    }
    bytes.push_back(atoi(ml.substr(p + 1, 3).c_str()));
    p += 4;
  }
  if (bytes.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < bytes.size(); i += 2)
    out->push_back((short)(bytes[i] | (bytes[i + 1] << 8)));
  return true;
}

bool read_transl(const std::string &ml, const std::string &name, std::map<std::string, int> *tok)
{
  std::string key = "\nlet " + name + " = [|\n";
  size_t p = ml.find(key);
  if (p == std::string::npos) return false;
  std::istringstream in(ml.substr(p + key.size()));
  std::string l;
  while (std::getline(in, l)) {
    if (l.find("0|]") != std::string::npos) return true;
    int n;
    char nm[256];
    if (sscanf(l.c_str(), " %d (* %255s *);", &n, nm) != 2) return false;
    (*tok)[nm] = n;
  }
  return false;
}

// Runs the generator on grammar text in a scratch directory and reads the
// tables of the resulting module.
tables generate(const std::string &grammar, std::string *report = nullptr)
{
  char dir[] = "/tmp/kwel_tables_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream g(d + "/g.y");
    g << grammar;
  }
  std::string cmd =
      "cd " + d + " && '" + yacc_path() + "' " + (report ? "-v " : "") + "g.y 2>stderr";
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "kwelyacc failed on:\n" << grammar;
  std::ifstream f(d + "/g.ml");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string ml = "\n" + ss.str();
  if (report) {
    std::ifstream r(d + "/g.output");
    std::stringstream rs;
    rs << r.rdbuf();
    *report = rs.str();
  }
  std::ifstream e(d + "/stderr");
  std::stringstream es;
  es << e.rdbuf();
  system(("rm -rf " + d).c_str());
  tables t;
  t.err = es.str();
  EXPECT_TRUE(read_short_table(ml, "yylhs", &t.lhs));
  EXPECT_TRUE(read_short_table(ml, "yylen", &t.len));
  EXPECT_TRUE(read_short_table(ml, "yydefred", &t.defred));
  EXPECT_TRUE(read_short_table(ml, "yydgoto", &t.dgoto));
  EXPECT_TRUE(read_short_table(ml, "yysindex", &t.sindex));
  EXPECT_TRUE(read_short_table(ml, "yyrindex", &t.rindex));
  EXPECT_TRUE(read_short_table(ml, "yygindex", &t.gindex));
  EXPECT_TRUE(read_short_table(ml, "yytable", &t.table));
  EXPECT_TRUE(read_short_table(ml, "yycheck", &t.check));
  EXPECT_TRUE(read_transl(ml, "yytransl_const", &t.token));
  EXPECT_TRUE(read_transl(ml, "yytransl_block", &t.token));
  size_t p = ml.find("\nlet yytablesize = ");
  EXPECT_NE(p, std::string::npos);
  if (p != std::string::npos) t.tablesize = atoi(ml.c_str() + p + 19);
  EXPECT_EQ((int)t.table.size(), t.tablesize + 1);
  EXPECT_EQ((int)t.check.size(), t.tablesize + 1);
  EXPECT_EQ(t.sindex.size(), t.defred.size());
  EXPECT_EQ(t.rindex.size(), t.defred.size());
  EXPECT_EQ(t.gindex.size(), t.dgoto.size());
  EXPECT_EQ(t.len.size(), t.lhs.size());
  return t;
}

const int ERRCODE = 256;

// Looks key up in the row with base b; -1 when absent.
int lookup(const tables &t, int b, int k)
{
  if (b == 0) return -1;
  int i = b + k;
  if (i < 0 || i > t.tablesize) return -1;
  if (t.check[i] != k) return -1;
  return t.table[i];
}

struct outcome {
  bool accepted = false;
  int errors = 0;   // calls of the error function
  std::string tree; // the entry symbol's tree when accepted
};

// The engine's loop over a token sentence (names of constructors), with
// the end marker (token 0) supplied once the sentence is used up. Each
// reduction builds "(rule children...)"; tokens stand for themselves.
outcome parse(const tables &t, int entry, const std::string &sentence)
{
  std::vector<std::string> words;
  std::istringstream in(sentence);
  for (std::string w; in >> w;) words.push_back(w);
  size_t next = 0;
  outcome out;
  std::vector<int> states(1, 0);
  std::vector<std::string> values(1, "");
  int state = 0, errflag = 0;
  int current = entry;
  std::string current_value;
  int steps = 0;
  for (;;) {
    if (++steps > 100000) {
      ADD_FAILURE() << "parse does not terminate";
      return out;
    }
    // LOOP
    int n = t.defred[state];
    if (n == 0) {
      if (current < 0) {
        if (next < words.size()) {
          auto it = t.token.find(words[next]);
          if (it == t.token.end()) {
            ADD_FAILURE() << "unknown token " << words[next];
            return out;
          }
          current = it->second;
          current_value = words[next];
          next++;
        } else {
          current = 0;
          current_value = "$end";
        }
      }
      // TESTSHIFT
      int target = lookup(t, t.sindex[state], current);
      if (target >= 0) {
        current = -1;
        if (errflag > 0) errflag--;
        state = target;
        states.push_back(state);
        values.push_back(current_value);
        continue;
      }
      n = lookup(t, t.rindex[state], current);
      if (n < 0) {
        if (errflag == 0) out.errors++;
        // RECOVER
        if (errflag <= 2) {
          for (;;) {
            int s = states.back();
            int e = lookup(t, t.sindex[s], ERRCODE);
            if (e >= 0) {
              errflag = 3;
              state = e;
              states.push_back(state);
              values.push_back("error");
              break;
            }
            if (states.size() <= 1) return out;
            states.pop_back();
            values.pop_back();
          }
          continue;
        }
        if (current == 0) return out;
        current = -1;
        continue;
      }
    }
    // REDUCE by n
    int m = t.len[n];
    std::string v = "(" + std::to_string(n);
    for (int i = (int)values.size() - m; i < (int)values.size(); i++) v += " " + values[i];
    v += ")";
    if (t.lhs[n] == 0) {
      // The entry rule: its action delivers the entry symbol's value.
      out.accepted = true;
      out.tree = values.back();
      return out;
    }
    states.resize(states.size() - m);
    values.resize(values.size() - m);
    int c = t.lhs[n];
    int g = lookup(t, t.gindex[c], states.back());
    state = g >= 0 ? g : t.dgoto[c];
    states.push_back(state);
    values.push_back(v);
  }
}

struct sentence_case {
  int entry;
  const char *tokens;
  bool accepted;
  int errors;
  const char *tree; // null: not checked
};

void run_cases(const tables &t, const std::vector<sentence_case> &cases)
{
  for (const sentence_case &c : cases) {
    outcome o = parse(t, c.entry, c.tokens);
    EXPECT_EQ(o.accepted, c.accepted) << "sentence: " << c.tokens;
    EXPECT_EQ(o.errors, c.errors) << "sentence: " << c.tokens;
    if (c.tree && o.accepted) {
      EXPECT_EQ(o.tree, c.tree) << "sentence: " << c.tokens;
    }
  }
}

// Rules: 1 e:e+e 2 e:e-e 3 e:e*e 4 e:e^e 5 e:e=e 6 e:-e 7 e:(e) 8 e:N,
// 9 main: e EOF.
const char *precedence_grammar =
    "%token N PLUS MINUS TIMES POW EQ LP RP EOF\n"
    "%nonassoc EQ\n"
    "%left PLUS MINUS\n"
    "%left TIMES\n"
    "%right POW\n"
    "%right UMINUS\n"
    "%start main\n"
    "%type <int> main\n"
    "%%\n"
    "e : e PLUS e { 0 } | e MINUS e { 0 } | e TIMES e { 0 } | e POW e { 0 }\n"
    "  | e EQ e { 0 } | MINUS e %prec UMINUS { 0 } | LP e RP { 0 } | N { 0 } ;\n"
    "main : e EOF { 0 } ;\n";

TEST(Tables, PrecedenceAndAssociativity)
{
  tables t = generate(precedence_grammar);
  EXPECT_EQ(t.err, ""); // every conflict resolved by precedence
  run_cases(
      t, {
             {1, "N EOF", true, 0, "(9 (8 N) EOF)"},
             {1, "N PLUS N TIMES N EOF", true, 0, "(9 (1 (8 N) PLUS (3 (8 N) TIMES (8 N))) EOF)"},
             {1, "N TIMES N PLUS N EOF", true, 0, "(9 (1 (3 (8 N) TIMES (8 N)) PLUS (8 N)) EOF)"},
             {1, "N MINUS N MINUS N EOF", true, 0, "(9 (2 (2 (8 N) MINUS (8 N)) MINUS (8 N)) EOF)"},
             {1, "N POW N POW N EOF", true, 0, "(9 (4 (8 N) POW (4 (8 N) POW (8 N))) EOF)"},
             {1, "MINUS N POW N EOF", true, 0, "(9 (4 (6 MINUS (8 N)) POW (8 N)) EOF)"},
             {1, "MINUS N TIMES N EOF", true, 0, "(9 (3 (6 MINUS (8 N)) TIMES (8 N)) EOF)"},
             {1, "N EQ N PLUS N EOF", true, 0, "(9 (5 (8 N) EQ (1 (8 N) PLUS (8 N))) EOF)"},
             {1, "LP N PLUS N RP TIMES N EOF", true, 0,
              "(9 (3 (7 LP (1 (8 N) PLUS (8 N)) RP) TIMES (8 N)) EOF)"},
             // Non-associative: a second EQ is a syntax error.
             {1, "N EQ N EQ N EOF", false, 1, nullptr},
             {1, "N PLUS EOF", false, 1, nullptr},
             {1, "LP N EOF", false, 1, nullptr},
             {1, "N N EOF", false, 1, nullptr},
             {1, "EOF", false, 1, nullptr},
         });
}

// A non-associative operator alone: the state after e PLUS e has no other
// action than the reduction, yet PLUS must stay an error there, so the
// state must not reduce by default. Rules: 1 e: e PLUS e  2 e: N.
TEST(Tables, NonAssociativeOperatorStaysAnError)
{
  tables t = generate(
      "%token N PLUS\n%nonassoc PLUS\n%start e\n%type <int> e\n%%\n"
      "e : e PLUS e { 0 } | N { 0 } ;\n");
  run_cases(t, {
                   {1, "N", true, 0, "(2 N)"},
                   {1, "N PLUS N", true, 0, "(1 (2 N) PLUS (2 N))"},
                   {1, "N PLUS N PLUS N", false, 1, nullptr},
               });
}

// Kernels with the same first item but different lengths are different
// states: "t : X ." alone after P, and with "s : Q X . Y EOF" after Q.
// Merging them would let Y follow P X. Rules: 1 t: X  2 s: P t EOF
// 3 s: Q t EOF  4 s: Q X Y EOF.
TEST(Tables, KernelsSharingTheFirstItemStayApart)
{
  std::string report;
  tables t = generate(
      "%token P Q X Y EOF\n%start s\n%type <unit> s\n%%\n"
      "t : X { () } ;\n"
      "s : P t EOF { () } | Q t EOF { () } | Q X Y EOF { () } ;\n",
      &report);
  EXPECT_NE(report.find("state 6\n\tt : X .  (1)\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("state 8\n\tt : X .  (1)\n\ts : Q X . Y EOF  (4)\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("6 grammar rules, 14 states\n"), std::string::npos) << report;
  run_cases(t, {
                   {1, "P X EOF", true, 0, "(2 P (1 X) EOF)"},
                   {1, "Q X EOF", true, 0, "(3 Q (1 X) EOF)"},
                   {1, "Q X Y EOF", true, 0, "(4 Q X Y EOF)"},
                   {1, "P X Y EOF", false, 1, nullptr},
               });
}

// Completed rules with empty lookahead sets: c begins with no terminal, so
// nothing can follow a or d; in the state after B (the first state with
// completed rules) both stay without actions beside the shift on X and are
// never reduced. Rules: 1 s: a c  2 s: d c  3 s: B X  4 a: B  5 d: B
// 6 c: c X.
TEST(Tables, EmptyLookaheadSetsGiveNoActions)
{
  std::string report;
  tables t = generate(
      "%token B X\n%start s\n%type <unit> s\n%%\n"
      "s : a c { () } | d c { () } | B X { () } ;\n"
      "a : B { () } ;\nd : B { () } ;\nc : c X { () } ;\n",
      &report);
  EXPECT_EQ(t.err, "2 rules never reduced\n");
  EXPECT_NE(report.find("state 3\n\ts : B . X  (3)\n\ta : B .  (4)\n\td : B .  (5)\n\n"
                        "\tX  shift 7\n\t.  error\n\n\nstate 4\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(t.defred[3], 0);
  run_cases(t, {{1, "B X", true, 0, "(3 B X)"}, {1, "B", false, 1, nullptr}});
}

// Lookaheads that FOLLOW sets would get wrong: the classic assignment
// grammar (conflicting under FOLLOW sets, not under LALR(1) lookaheads), and
// two reductions of X told apart only by lookaheads read through nullable
// nonterminals. Rules: 1 main: s EOF  2 s: l EQ r  3 s: r  4 l: STAR r
// 5 l: ID  6 r: l.
TEST(Tables, LookaheadsBeyondFollowSets)
{
  tables t = generate(
      "%token EQ STAR ID EOF\n%start main\n%type <unit> main\n%%\n"
      "main : s EOF { () } ;\n"
      "s : l EQ r { () } | r { () } ;\n"
      "l : STAR r { () } | ID { () } ;\n"
      "r : l { () } ;\n");
  EXPECT_EQ(t.err, "");
  run_cases(t, {
                   {1, "ID EOF", true, 0, "(1 (3 (6 (5 ID))) EOF)"},
                   {1, "ID EQ ID EOF", true, 0, "(1 (2 (5 ID) EQ (6 (5 ID))) EOF)"},
                   {1, "STAR ID EQ STAR STAR ID EOF", true, 0,
                    "(1 (2 (4 STAR (6 (5 ID))) EQ (6 (4 STAR (6 (4 STAR (6 (5 ID))))))) EOF)"},
                   {1, "EQ ID EOF", false, 1, nullptr},
                   {1, "ID EQ ID EQ ID EOF", false, 1, nullptr},
                   {1, "STAR EOF", false, 1, nullptr},
               });
  // Rules: 1 main: a b c EOF  2 main: d W EOF  3 a: X  4 b: (empty)  5 b: Y
  // 6 c: (empty)  7 c: Z  8 d: X.
  tables u = generate(
      "%token X Y Z W EOF\n%start main\n%type <unit> main\n%%\n"
      "main : a b c EOF { () } | d W EOF { () } ;\n"
      "a : X { () } ;\n"
      "b : { () } | Y { () } ;\n"
      "c : { () } | Z { () } ;\n"
      "d : X { () } ;\n");
  EXPECT_EQ(u.err, "");
  run_cases(u, {
                   {1, "X EOF", true, 0, "(1 (3 X) (4) (6) EOF)"},
                   {1, "X Z EOF", true, 0, "(1 (3 X) (4) (7 Z) EOF)"},
                   {1, "X Y EOF", true, 0, "(1 (3 X) (5 Y) (6) EOF)"},
                   {1, "X Y Z EOF", true, 0, "(1 (3 X) (5 Y) (7 Z) EOF)"},
                   {1, "X W EOF", true, 0, "(2 (8 X) W EOF)"},
                   {1, "X W Z EOF", false, 1, nullptr},
                   {1, "X Z Y EOF", false, 1, nullptr},
               });
}

// Dangling else (shift wins) and a reduce/reduce conflict (earlier rule
// wins). Rules: 1 s: IF c THEN s  2 s: IF c THEN s ELSE s  3 s: X
// 4 s: a Y  5 s: b Y Z  6 a: W  7 b: W  8 c: C  9 main: s EOF.
const char *conflict_grammar =
    "%token IF THEN ELSE X Y Z W C EOF\n"
    "%start main\n"
    "%type <unit> main\n"
    "%%\n"
    "s : IF c THEN s { () } | IF c THEN s ELSE s { () } | X { () }\n"
    "  | a Y { () } | b Y Z { () } ;\n"
    "a : W { () } ;\n"
    "b : W { () } ;\n"
    "c : C { () } ;\n"
    "main : s EOF { () } ;\n";

TEST(Tables, ConflictsResolvedByDefault)
{
  tables t = generate(conflict_grammar);
  EXPECT_EQ(t.err, "1 rule never reduced\n1 shift/reduce conflict, 1 reduce/reduce conflict.\n");
  run_cases(
      t, {
             {1, "X EOF", true, 0, "(9 (3 X) EOF)"},
             {1, "IF C THEN IF C THEN X ELSE X EOF", true, 0,
              "(9 (1 IF (8 C) THEN (2 IF (8 C) THEN (3 X) ELSE (3 X))) EOF)"},
             {1, "IF C THEN X ELSE X EOF", true, 0, "(9 (2 IF (8 C) THEN (3 X) ELSE (3 X)) EOF)"},
             {1, "W Y EOF", true, 0, "(9 (4 (6 W) Y) EOF)"},
             // b : W is never reduced, so b Y Z is out of the language.
             {1, "W Y Z EOF", false, 1, nullptr},
             {1, "IF C THEN EOF", false, 1, nullptr},
             {1, "ELSE X EOF", false, 1, nullptr},
         });
}

// Error recovery: a statement in error is skipped up to its semicolon.
// Rules: 1 list: (empty)  2 list: list stmt  3 stmt: X SEMI
// 4 stmt: error SEMI  5 main: list EOF.
const char *error_grammar =
    "%token X Y SEMI EOF\n"
    "%start main\n"
    "%type <unit> main\n"
    "%%\n"
    "list : { () } | list stmt { () } ;\n"
    "stmt : X SEMI { () } | error SEMI { () } ;\n"
    "main : list EOF { () } ;\n";

TEST(Tables, ErrorProductions)
{
  tables t = generate(error_grammar);
  run_cases(t, {
                   {1, "EOF", true, 0, "(5 (1) EOF)"},
                   {1, "X SEMI X SEMI EOF", true, 0, "(5 (2 (2 (1) (3 X SEMI)) (3 X SEMI)) EOF)"},
                   {1, "X SEMI Y SEMI X SEMI EOF", true, 1,
                    "(5 (2 (2 (2 (1) (3 X SEMI)) (4 error SEMI)) (3 X SEMI)) EOF)"},
                   {1, "Y Y Y SEMI EOF", true, 1, "(5 (2 (1) (4 error SEMI)) EOF)"},
                   {1, "X Y SEMI EOF", true, 1, "(5 (2 (1) (4 error SEMI)) EOF)"},
                   // The input ends while recovering: the parse fails.
                   {1, "X SEMI Y EOF", false, 1, nullptr},
                   {1, "SEMI EOF", true, 1, "(5 (2 (1) (4 error SEMI)) EOF)"},
               });
}

// Empty and nullable rules. Rules: 1 opt: (empty)  2 opt: A  3 s: opt B opt
// 4 seq: (empty)  5 seq: seq A  6 main: s seq C  7 main: EOF... see below.
const char *nullable_grammar =
    "%token A B C D\n"
    "%start main\n"
    "%type <unit> main\n"
    "%%\n"
    "opt : { () } | A { () } ;\n"
    "s : opt B opt { () } ;\n"
    "seq : { () } | seq D { () } ;\n"
    "main : s seq C { () } | seq seq2 C { () } ;\n"
    "seq2 : { () } ;\n";

TEST(Tables, EmptyAndNullableRules)
{
  tables t = generate(nullable_grammar);
  run_cases(t, {
                   {1, "B C", true, 0, "(6 (3 (1) B (1)) (4) C)"},
                   {1, "A B C", true, 0, "(6 (3 (2 A) B (1)) (4) C)"},
                   {1, "B A C", true, 0, "(6 (3 (1) B (2 A)) (4) C)"},
                   {1, "A B A D D C", true, 0, "(6 (3 (2 A) B (2 A)) (5 (5 (4) D) D) C)"},
                   {1, "C", true, 0, "(7 (4) (8) C)"},
                   {1, "D D C", true, 0, "(7 (5 (5 (4) D) D) (8) C)"},
                   {1, "A A B C", false, 1, nullptr},
                   {1, "B B C", false, 1, nullptr},
                   {1, "D B C", false, 1, nullptr},
                   {1, "A B A", false, 1, nullptr},
               });
}

// Several entry points; each entry token selects its start symbol.
// Rules: 1 a: X  2 b: Y b  3 b: Y  4 c: a b  then the entry rules.
const char *entries_grammar =
    "%token X Y\n"
    "%start b a\n"
    "%start c\n"
    "%type <unit> a b c\n"
    "%%\n"
    "a : X { () } ;\n"
    "b : Y b { () } | Y { () } ;\n"
    "c : a b { () } ;\n";

TEST(Tables, SeveralEntryPoints)
{
  tables t = generate(entries_grammar);
  // %start order gives b entry 1, a entry 2, c entry 3.
  run_cases(t, {
                   {2, "X", true, 0, "(1 X)"},
                   {1, "Y", true, 0, "(3 Y)"},
                   {1, "Y Y Y", true, 0, "(2 Y (2 Y (3 Y)))"},
                   {3, "X Y Y", true, 0, "(4 (1 X) (2 Y (3 Y)))"},
                   {1, "X", false, 1, nullptr},
                   {2, "Y", false, 1, nullptr},
                   {3, "Y", false, 1, nullptr},
                   {3, "X", false, 1, nullptr},
               });
}

// A larger grammar: statements, expressions and lists, so that many rows
// of different widths share the packed table.
const char *larger_grammar =
    "%token <int> INT\n"
    "%token <string> ID\n"
    "%token LET IN IF THEN ELSE FUN ARROW LP RP LB RB SEMI COMMA EQ PLUS MINUS TIMES LT EOF\n"
    "%nonassoc IN ELSE ARROW\n"
    "%nonassoc LT EQ\n"
    "%left PLUS MINUS\n"
    "%left TIMES\n"
    "%start prog\n"
    "%type <unit> prog\n"
    "%%\n"
    "prog : exprs EOF { () } ;\n"
    "exprs : expr { () } | exprs SEMI expr { () } ;\n"
    "expr : LET ID EQ expr IN expr { () }\n"
    "  | IF expr THEN expr ELSE expr { () }\n"
    "  | FUN ID ARROW expr { () }\n"
    "  | expr PLUS expr { () } | expr MINUS expr { () } | expr TIMES expr { () }\n"
    "  | expr LT expr { () } | expr EQ expr { () }\n"
    "  | app { () } ;\n"
    "app : app atom { () } | atom { () } ;\n"
    "atom : INT { () } | ID { () } | LP expr RP { () } | LB items RB { () } ;\n"
    "items : { () } | expr { () } | items COMMA expr { () } ;\n";

TEST(Tables, LargerGrammar)
{
  tables t = generate(larger_grammar);
  const char *good[] = {
      "INT EOF",
      "ID ID INT EOF",
      "LET ID EQ INT IN ID PLUS INT TIMES INT EOF",
      "IF ID LT INT THEN FUN ID ARROW ID ELSE LB RB EOF",
      "LB INT COMMA INT COMMA LP ID RP RB SEMI INT EOF",
      "LET ID EQ FUN ID ARROW ID ID IN ID INT SEMI ID EQ INT EOF",
      "LB RB SEMI LB INT RB EOF",
  };
  const char *bad[] = {
      "EOF",
      "INT INT LT INT LT INT EOF",
      "LET ID IN INT EOF",
      "IF INT THEN INT EOF",
      "LB INT COMMA RB COMMA EOF",
      "INT SEMI EOF",
      "LP RP EOF",
      "FUN ARROW INT EOF",
  };
  for (const char *s : good) {
    outcome o = parse(t, 1, s);
    EXPECT_TRUE(o.accepted && o.errors == 0) << s;
  }
  for (const char *s : bad) {
    outcome o = parse(t, 1, s);
    EXPECT_FALSE(o.accepted) << s;
    EXPECT_EQ(o.errors, 1) << s;
  }
}

// The packed tables against the unpacked actions of the report: for every
// state, each terminal's shift and explicit reduction, the default
// reduction and each goto must read back from the tables exactly as the
// report lists them, and nothing else may read back.
void check_against_report(const tables &t, const std::string &report)
{
  std::vector<std::string> lines;
  {
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // Terminal names to token numbers; nonterminal names to goto columns,
  // from the rule listing ("   N  lhs :" lines) and yylhs.
  std::map<std::string, int> tok = t.token;
  tok["$end"] = 0;
  tok["error"] = 256;
  std::map<std::string, int> column;
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "\f"; i++) {
    int rule;
    char lhs[256];
    if (sscanf(lines[i].c_str(), "%d %255s :", &rule, lhs) == 2 && lhs[0] != '|' &&
        rule < (int)t.lhs.size())
      column[lhs] = t.lhs[rule];
  }
  ASSERT_LT(i, lines.size());
  int nstates = (int)t.defred.size();
  int state = -1, checked_states = 0;
  std::map<int, int> shifts, reduces;
  std::map<int, int> gotos; // column -> target
  int defrule = 0;
  auto finish = [&]() {
    if (state < 0) return;
    checked_states++;
    EXPECT_EQ(t.defred[state], defrule) << "state " << state;
    std::vector<int> keys;
    for (auto &kv : tok) keys.push_back(kv.second);
    for (int k = 1; k < 256; k++) keys.push_back(k); // entry tokens
    for (int k : keys) {
      auto sh = shifts.find(k);
      EXPECT_EQ(lookup(t, t.sindex[state], k), sh == shifts.end() ? -1 : sh->second)
          << "shift, state " << state << ", token " << k;
      auto re = reduces.find(k);
      EXPECT_EQ(lookup(t, t.rindex[state], k), re == reduces.end() ? -1 : re->second)
          << "reduce, state " << state << ", token " << k;
    }
    for (auto &kv : gotos) {
      int g = lookup(t, t.gindex[kv.first], state);
      EXPECT_EQ(g >= 0 ? g : t.dgoto[kv.first], kv.second)
          << "goto, state " << state << ", column " << kv.first;
    }
  };
  for (; i < lines.size(); i++) {
    const std::string &l = lines[i];
    int n;
    char sym[256], what[16];
    if (sscanf(l.c_str(), "state %d", &n) == 1 && l.compare(0, 6, "state ") == 0) {
      finish();
      state = n;
      shifts.clear();
      reduces.clear();
      gotos.clear();
      defrule = 0;
    } else if (state >= 0 && l.size() > 1 && l[0] == '\t' &&
               sscanf(l.c_str() + 1, "%255s %15s %d", sym, what, &n) == 3) {
      std::string s = sym, w = what;
      if (w == "goto") {
        ASSERT_TRUE(column.count(s)) << s;
        gotos[column[s]] = n;
      } else if (s == ".") {
        if (w == "reduce") defrule = n;
      } else {
        int k;
        if (tok.count(s)) {
          k = tok[s];
        } else {
          unsigned o;
          ASSERT_EQ(sscanf(sym, "'\\%o'", &o), 1) << s;
          k = (int)o;
        }
        if (w == "shift") shifts[k] = n;
        if (w == "reduce") reduces[k] = n;
      }
    } else if (l.find(" terminals, ") != std::string::npos) {
      break;
    }
  }
  finish();
  EXPECT_EQ(checked_states, nstates);
}

// A statement language with n statement kinds, each with three forms, over
// one expression grammar: many rows of many widths.
std::string statements(int n)
{
  std::string g = "%token ID NUM SEMI COMMA LP RP LB RB PLUS MINUS TIMES LT EOF";
  for (int i = 0; i < n; i++) g += " K" + std::to_string(i) + " E" + std::to_string(i);
  g += "\n%nonassoc LT\n%left PLUS MINUS\n%left TIMES\n%start prog\n%type <unit> prog\n%%\n";
  g += "prog : stmts EOF { () } ;\nstmts : { () } | stmts stmt { () } ;\n";
  g += "stmt : block { () } | error SEMI { () }";
  for (int i = 0; i < n; i++) g += " | s" + std::to_string(i) + " { () }";
  g += " ;\n";
  for (int i = 0; i < n; i++) {
    std::string k = "K" + std::to_string(i), s = "s" + std::to_string(i);
    g += s + " : " + k + " expr SEMI { () } | " + k + " ID LP args RP block { () } | " + k +
         " block E" + std::to_string(i) + " block { () } ;\n";
  }
  g += "block : LB stmts RB { () } ;\nargs : { () } | arglist { () } ;\n"
       "arglist : expr { () } | arglist COMMA expr { () } ;\n"
       "expr : expr PLUS expr { () } | expr MINUS expr { () } | expr TIMES expr { () }\n"
       "  | expr LT expr { () } | MINUS expr { () } | ID { () } | NUM { () }\n"
       "  | LP expr RP { () } | ID LP args RP { () } ;\n";
  return g;
}

TEST(Tables, PackedTablesMatchTheReport)
{
  std::vector<std::string> grammars = {precedence_grammar, conflict_grammar, error_grammar,
                                       nullable_grammar,   entries_grammar,  larger_grammar,
                                       statements(3),      statements(40)};
  for (const std::string &g : grammars) {
    std::string report;
    tables t = generate(g, &report);
    check_against_report(t, report);
  }
}

} // namespace
