// Start from memory: code, global data and section table handed over by the
// caller, primitives numbered by the built-in table, no executable file.
// kwel_startup_code initialises the whole runtime, so this executable holds
// one test.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kwelasm.h"
#include "startup.h"
#include "sys.h"
#include "memory.h"
#include "value.h"

extern "C" value kwel_global_data;

TEST(EmbeddedStart, RunsCodeInPlaceWithBuiltinPrimitiveNumbers)
{
  // 180 is kwel_get_section_table, 225 kwel_sys_get_argv in the built-in table.
  const char *text =
      "        .globals 12\n"
      "        LOAD_INT 0\n"
      "        CALL_PRIM_1 180\n"
      "        STORE_GLOBAL 10\n"
      "        LOAD_INT 0\n"
      "        CALL_PRIM_1 225\n"
      "        STORE_GLOBAL 11\n"
      "        LOAD_INT 0\n"
      "        HALT\n";
  kwelasm::Program prog = kwelasm::assemble(text, "embedded.kwasm");
  ASSERT_TRUE(prog.ok()) << prog.error_text();

  // The section table the reflection primitive returns: ("CODE", 36).
  std::vector<kwelasm::Node> nodes(3);
  nodes[0].kind = kwelasm::NodeKind::Block;
  nodes[0].fields = {1, 2};
  nodes[1].kind = kwelasm::NodeKind::String;
  nodes[1].bytes = "CODE";
  nodes[2].kind = kwelasm::NodeKind::Int;
  nodes[2].ival = 36;
  std::vector<uint8_t> table = kwelasm::marshal(nodes, 0, std::vector<uint8_t>(16, 0));
  ASSERT_FALSE(table.empty());

  static std::vector<int32_t> code;
  code = prog.code;
  static std::vector<char> data, sections;
  data.assign(prog.data.begin(), prog.data.end());
  sections.assign(table.begin(), table.end());
  static char arg0[] = "embedded", arg1[] = "x";
  static char *argv[] = {arg0, arg1, nullptr};

  kwel_startup_code(code.data(), code.size() * 4, data.data(), data.size(), sections.data(),
                    sections.size(), argv);

  ASSERT_TRUE(is_block(kwel_global_data));
  ASSERT_EQ(block_size(kwel_global_data), 12u);
  value st = block_field(kwel_global_data, 10);
  ASSERT_TRUE(is_block(st));
  EXPECT_STREQ(string_bytes(block_field(st, 0)), "CODE");
  EXPECT_EQ(int_of_value(block_field(st, 1)), 36);
  value av = block_field(kwel_global_data, 11);
  EXPECT_STREQ(string_bytes(block_field(av, 0)), "") << "no executable name";
  value args = block_field(av, 1);
  ASSERT_EQ(block_size(args), 2u);
  EXPECT_STREQ(string_bytes(block_field(args, 0)), "embedded");
  EXPECT_STREQ(string_bytes(block_field(args, 1)), "x");

  // The atoms: entry t is the header of an empty block of tag t, which is
  // the number t; atom(t) is the address one word past the entry.
  EXPECT_EQ(kwel_atom_table[0], 0u);
  EXPECT_EQ(kwel_atom_table[5], 5u);
  EXPECT_EQ(kwel_atom_table[255], 255u);
  EXPECT_EQ(atom(0), (value)((char *)kwel_atom_table + sizeof(header)));
  EXPECT_EQ(block_size(atom(7)), 0u);
  EXPECT_EQ(block_tag(atom(7)), 7u);
}
