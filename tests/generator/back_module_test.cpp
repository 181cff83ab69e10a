// Line directives of the generated module: every directive naming the
// module must name the line that follows it, and every directive naming the
// grammar must name the grammar line whose text follows it, whatever mix of
// %ident lines, %{ %} blocks, multi-line actions, entry points and trailing
// text the grammar has.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "defs.h"

namespace {

std::string yacc_path()
{
  const char *p = getenv("KWELYACC");
  return p ? p : "kwelyacc";
}

std::vector<std::string> split_lines(const std::string &s)
{
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string generate(const std::string &grammar)
{
  char dir[] = "/tmp/kwel_module_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream g(d + "/g.y");
    g << grammar;
  }
  int rc = system(("cd " + d + " && '" + yacc_path() + "' g.y 2>/dev/null").c_str());
  EXPECT_EQ(rc, 0);
  std::ifstream f(d + "/g.ml");
  std::stringstream ss;
  ss << f.rdbuf();
  system(("rm -rf " + d).c_str());
  return ss.str();
}

// Checks both kinds of directive; returns how many were checked.
int check_directives(const std::string &grammar, const std::string &ml)
{
  std::vector<std::string> g = split_lines(grammar);
  std::vector<std::string> m = split_lines(ml);
  int checked = 0;
  for (size_t i = 0; i < m.size(); i++) {
    int n;
    char file[64];
    if (sscanf(m[i].c_str(), "# %d \"%63[^\"]\"", &n, file) != 2) continue;
    std::string f = file;
    if (f == "g.ml") {
      // The last directive may close the file; it names the next line.
      EXPECT_EQ(n, (int)i + 2) << "directive at module line " << i + 1;
      checked++;
    } else if (f == "g.y" && i + 1 < m.size()) {
      if (n < 1 || n > (int)g.size()) {
        ADD_FAILURE() << "directive names grammar line " << n;
        continue;
      }
      // The text after the directive comes from grammar line n: a copied
      // line itself, the rest of a "%%" or "%{" line, or an action body,
      // which starts with "(" in the column of the action's brace.
      const std::string &src = g[n - 1];
      const std::string &next = m[i + 1];
      size_t col = next.find_first_not_of(' ');
      bool from_line =
          next == src || (src.compare(0, 2, "%%") == 0 && next == src.substr(2)) ||
          (src.compare(0, 2, "%{") == 0 && src.find(next) == 2) ||
          (col != std::string::npos && next[col] == '(' && col < src.size() && src[col] == '{');
      EXPECT_TRUE(from_line) << "module line " << i + 2 << " \"" << next
                             << "\" is not from grammar line " << n << " \"" << src << "\"";
      checked++;
    }
  }
  return checked;
}

TEST(Module, DirectivesNameTheLinesTheyStandBefore)
{
  const char *grammars[] = {
      // %ident lines, two %{ %} blocks, a multi-line action, a trailer on the
      // line after %% without a final newline.
      "%ident \"first\"\n%ident \"second\"\n%{\nlet helper x =\n  x + 1\n%}\n"
      "%token <int> N\n%token PLUS\n%{ let k = 2 %}\n%left PLUS\n%start e\n%type <int> e\n%%\n"
      "e : e PLUS e {\n    helper $1\n    + $3 }\n  | N { $1 }\n  ;\n%%\nlet tail1 = 1\nlet tail2 "
      "= 2",
      // Several entry points and a trailer on the %% line itself.
      "%token A B\n%start x y\n%type <unit> x y\n%%\nx : A { () } ;\ny : B { ()\n } ;\n"
      "%% let same_line = 0\nlet after = 1\n",
      // No stored text, rules up to the end of the file.
      "%token A\n%start s\n%type <unit> s\n%%\ns : A { () }\n  | { () }\n",
  };
  for (const char *g : grammars) {
    std::string ml = generate(g);
    EXPECT_GE(check_directives(g, ml), 3) << g;
  }
}

TEST(Module, TokenConstructorsInTheSameOrderInBothFiles)
{
  char dir[] = "/tmp/kwel_module_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    std::ofstream g(d + "/g.y");
    g << "%token <int> INT\n%token PLUS\n%left TIMES\n%token <string> ID EOF\n"
         "%start main expr\n%type <int> main expr\n%%\n"
         "main : expr EOF { $1 }\n;\nexpr : INT { $1 } | expr PLUS expr { $1 } | expr TIMES expr { "
         "$1 }\n"
         "  | ID { 0 } ;\n";
  }
  ASSERT_EQ(system(("cd " + d + " && '" + yacc_path() + "' g.y 2>/dev/null").c_str()), 0);
  std::ifstream fml(d + "/g.ml"), fmli(d + "/g.mli");
  std::stringstream ml, mli;
  ml << fml.rdbuf();
  mli << fmli.rdbuf();
  system(("rm -rf " + d).c_str());
  const char *type_text =
      "type token =\n  | INT of (int)\n  | PLUS\n  | ID of (string)\n  | EOF of (string)\n\n";
  EXPECT_EQ(mli.str(), std::string(type_text) +
                           "val main :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int\n"
                           "val expr :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int\n");
  EXPECT_EQ(ml.str().compare(0, strlen(type_text), type_text), 0);
  // Constant constructors and constructors with an argument are numbered
  // separately in declaration order; TIMES (only %left) has none. EOF has
  // token number 0.
  EXPECT_NE(ml.str().find("let yytransl_const = [|\n  258 (* PLUS *);\n    0|]\n"),
            std::string::npos);
  EXPECT_NE(ml.str().find("let yytransl_block = [|\n  257 (* INT *);\n  260 (* ID *);\n"
                          "    0 (* EOF *);\n    0|]\n"),
            std::string::npos);
  EXPECT_NE(
      ml.str().find("let yynames_block = \"\\\n  INT\\000\\\n  ID\\000\\\n  EOF\\000\\\n  \"\n"),
      std::string::npos);
}

// The module writer counts exactly the newlines it writes, on each of its
// paths, formatted text longer than its stack buffer included.
TEST(ModuleWriter, CountsTheNewlinesItWrites)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  code_file = f;
  outline = 0;
  std::string long_name(300, 'x');
  module_putc('a');
  module_putc('\n');
  module_puts("b\n\nc");
  module_write("d\ne\n\n", 4);
  module_printf("%s\n%d\n", long_name.c_str(), 42);
  module_printf("%s", "");
  module_printf("[%s]", long_name.c_str());
  std::string want = "a\nb\n\ncd\ne\n" + long_name + "\n42\n[" + long_name + "]";
  EXPECT_EQ(outline, 7);
  rewind(f);
  std::string got;
  for (int c; (c = getc(f)) != EOF;) got += (char)c;
  EXPECT_EQ(got, want);
  fclose(f);
  code_file = 0;
  outline = 0;
}

} // namespace
