// The check that stands between the search and the output: it accepts the
// derivations the search builds and refuses each kind of damage.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "kwelgram.h"

namespace {

// Loads the dangling-else grammar once for the whole test program.
void load_dangling_else()
{
  static bool loaded = false;
  if (loaded) return;
  char path[] = "/tmp/kwelgram_check_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fputs(
      "%token IF THEN ELSE E X\n%start stmt\n%type <unit> stmt\n%%\n"
      "stmt : IF E THEN stmt { () } | IF E THEN stmt ELSE stmt { () } | X { () } ;\n",
      f);
  fclose(f);
  load_grammar(path);
  build_model();
  remove(path);
  loaded = true;
}

struct found {
  conflict c;
  counterexample x;
};

found the_conflict()
{
  load_dangling_else();
  std::vector<conflict> list = find_conflicts(false);
  EXPECT_EQ(list.size(), 1u);
  found f{list[0], find_counterexample(list[0], 5.0)};
  EXPECT_EQ(f.x.kind, CEX_UNIFYING);
  return f;
}

TEST(KwelgramCheck, AcceptsTheSearchResult)
{
  found f = the_conflict();
  EXPECT_TRUE(check_unifying(f.x.second, f.x.first, f.c, f.c.rule2, 0));
  EXPECT_EQ(example_text(f.x.first), "IF E THEN IF E THEN stmt • ELSE stmt");
}

TEST(KwelgramCheck, RefusesDamagedDerivations)
{
  found f = the_conflict();
  // The shift tree has no reduction of rule 1 at the point.
  derivation d = f.x.first;
  EXPECT_FALSE(check_derivation(d, f.c, f.c.rule2, 0));
  // The reduce tree shifts ELSE too, but only after the reduction, with
  // another stack: as a pair with itself it is not one moment of the parse.
  derivation r1 = f.x.second, r2 = f.x.second;
  EXPECT_TRUE(check_derivation(r2, f.c, 0, 0));
  EXPECT_FALSE(check_unifying(r1, r2, f.c, f.c.rule2, 0));
  // Two trees of different sentences do not unify.
  derivation a = f.x.second, b = f.x.first;
  for (tree_node &n : b.nodes)
    if (n.rule < 0 && n.symbol != f.c.symbol && ISTOKEN(n.symbol)) n.symbol = f.c.symbol;
  EXPECT_FALSE(check_unifying(a, b, f.c, f.c.rule2, 0));
  // The point moved: the next leaf is no longer ELSE.
  for (int shift : {-1, 1}) {
    d = f.x.first;
    d.dot += shift;
    EXPECT_FALSE(check_derivation(d, f.c, 0, 0)) << shift;
  }
  // A leaf that the rule above it does not have.
  d = f.x.second;
  for (tree_node &n : d.nodes)
    if (n.rule < 0 && n.symbol == f.c.symbol) n.symbol = (short)(f.c.symbol == 1 ? 2 : 1);
  EXPECT_FALSE(check_derivation(d, f.c, f.c.rule2, 0));
  // A node reached twice is not a tree.
  d = f.x.first;
  d.nodes[0].kids.push_back(d.nodes[0].kids[0]);
  EXPECT_FALSE(check_derivation(d, f.c, 0, 0));
  // A rule applied to the wrong symbol.
  d = f.x.second;
  for (tree_node &n : d.nodes)
    if (n.rule == f.c.rule2) n.rule = (short)(f.c.rule2 + 1);
  EXPECT_FALSE(check_derivation(d, f.c, f.c.rule2, 0));
}

} // namespace
