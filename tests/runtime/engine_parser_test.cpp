// Parser engine: generated tables driven through kwel_parse_engine by the
// test driver of engine_support, checked by the parse trees they build.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "engine_support.h"
#include "engines.h"

static std::string data_path(const std::string &rel)
{
  const char *d = getenv("KWEL_TEST_DATA");
  return std::string(d ? d : "tests") + "/" + rel;
}

// A module written by hand (main: NUM EOF), independent of the generator.
TEST(EngineParser, HandWrittenModule)
{
  engine_grammar g;
  std::string err;
  ASSERT_TRUE(engine_load_grammar_file(data_path("grammars/handmade.ml"), &g, &err)) << err;
  EXPECT_EQ(g.nstates, 6);
  EXPECT_EQ(g.nrules, 3);
  engine_options o;
  engine_result r = engine_parse_line(g, "NUM(7) EOF", o);
  EXPECT_TRUE(r.accepted) << r.failure;
  EXPECT_EQ(r.tree, "(1 NUM(7) EOF)");
  r = engine_parse_line(g, "EOF", o);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.errors, std::vector<int>{0});
  EXPECT_EQ(r.failed_at, 0);
  engine_unload_grammar(&g);
}
