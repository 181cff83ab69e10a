// Assembler: the checks of the primitives a program names (unknown names,
// arities of built-in primitives) and the arity table they use.
#include <gtest/gtest.h>

#include <string>

#include "kwelasm.h"
#include "prims.h"

using kwelasm::assemble;
using kwelasm::Program;

namespace {

// Assembly and primitive checks as the kwelasm program runs them.
std::string checked_errors(const std::string &src)
{
  Program p = assemble(src, "t.kwasm");
  kwelasm::check_primitives(p, "t.kwasm");
  return p.error_text();
}

} // namespace

TEST(AsmPrims, Checks)
{
  struct Case {
    const char *src;
    const char *errors;
  } cases[] = {
      // Right arities, one per primitive-calling instruction.
      {"CALL_PRIM_1 kwel_ml_flush\nCALL_PRIM_2 kwel_compare\nCALL_PRIM_3 kwel_lex_engine\n"
       "CALL_PRIM_4 kwel_parse_engine\nCALL_PRIM_5 kwel_blit_string\nHALT",
       ""},
      {"CALL_PRIM_2 kwel_ml_flush",
       "t.kwasm:1: error: 'CALL_PRIM_2' passes 2 arguments to 'kwel_ml_flush', which takes 1\n"},
      {"CALL_PRIM_1 kwel_compare",
       "t.kwasm:1: error: 'CALL_PRIM_1' passes 1 argument to 'kwel_compare', which takes 2\n"},
      {"HALT\nCALL_PRIM_4 kwel_blit_string",
       "t.kwasm:2: error: 'CALL_PRIM_4' passes 4 arguments to 'kwel_blit_string', which takes 5\n"},
      {"CALL_PRIM_N 2, kwel_compare",
       "t.kwasm:1: error: 'CALL_PRIM_N' passes an array of arguments to 'kwel_compare', which "
       "takes 2 arguments one by one (use CALL_PRIM_2)\n"},
      // An unknown name is reported once, where it is first named.
      {"HALT\nCALL_PRIM_1 kwel_nope\nCALL_PRIM_2 kwel_nope",
       "t.kwasm:2: error: unknown primitive 'kwel_nope': it is not built into the runtime, and no "
       ".dll names a library that could define it\n"},
      {".prim kwel_ml_flush kwel_nope",
       "t.kwasm:1: error: unknown primitive 'kwel_nope': it is not built into the runtime, and no "
       ".dll names a library that could define it\n"},
      // Names are exact: the runtime compares them byte for byte.
      {"CALL_PRIM_1 KWEL_ML_FLUSH",
       "t.kwasm:1: error: unknown primitive 'KWEL_ML_FLUSH': it is not built into the runtime, "
       "and no .dll names a library that could define it\n"},
      // With a library named, other names may come from it; built-in ones
      // still win over the library's, so their arity is still checked.
      {".dll mylib\nCALL_PRIM_3 my_prim\nCALL_PRIM_N 7, my_prim_n\nHALT", ""},
      {".dll mylib\nCALL_PRIM_3 kwel_compare",
       "t.kwasm:2: error: 'CALL_PRIM_3' passes 3 arguments to 'kwel_compare', which takes 2\n"},
      // Raw numbers and constants in the primitive operand are not checked.
      {".prim kwel_compare\nCALL_PRIM_1 0\n.const P 0\nCALL_PRIM_3 P\nHALT", ""},
      // Merged with the other errors, in line order.
      {"CALL_PRIM_2 kwel_ml_flush\nJUMP nowhere\nCALL_PRIM_1 kwel_nope",
       "t.kwasm:1: error: 'CALL_PRIM_2' passes 2 arguments to 'kwel_ml_flush', which takes 1\n"
       "t.kwasm:2: error: undefined label 'nowhere'\n"
       "t.kwasm:3: error: unknown primitive 'kwel_nope': it is not built into the runtime, and no "
       ".dll names a library that could define it\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(checked_errors(c.src), c.errors) << "source: " << c.src;
}

TEST(AsmPrims, ArityTableCoversTheRuntimeTable)
{
  // The assembler's table and the runtime's name table come from the same
  // list: every built-in name has an arity the CALL_PRIM_k forms can pass.
  int count = 0;
  for (int i = 0; kwel_names_of_builtin_cprim[i] != nullptr; i++, count++) {
    int arity = kwelasm::builtin_primitive_arity(kwel_names_of_builtin_cprim[i]);
    EXPECT_TRUE(arity >= 1 && arity <= 5) << kwel_names_of_builtin_cprim[i] << " " << arity;
  }
  EXPECT_EQ(count, KWEL_BUILTIN_PRIM_COUNT);
  EXPECT_EQ(kwelasm::builtin_primitive_arity("kwel_ml_output"), 4);
  EXPECT_EQ(kwelasm::builtin_primitive_arity("kwel_output_value_to_buffer"), 5);
  EXPECT_EQ(kwelasm::builtin_primitive_arity("kwel_sys_get_config"), 1);
  EXPECT_EQ(kwelasm::builtin_primitive_arity("kwel_no_such_primitive"), -1);
  EXPECT_EQ(kwelasm::builtin_primitive_arity(""), -1);
}
