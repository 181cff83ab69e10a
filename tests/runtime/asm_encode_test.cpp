// Assembler: code words, primitive numbering, global data bytes, executable
// layout and every error message, against hand-computed results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instructions.h"
#include "kwelasm.h"

using kwelasm::assemble;
using kwelasm::Node;
using kwelasm::NodeKind;
using kwelasm::Program;
using Bytes = std::vector<uint8_t>;

namespace {

// Reports assembly errors with EXPECT rather than ASSERT, because gtest's fatal assertions can't
// be used in a function that returns a value. A failed program is therefore still returned, and
// the caller goes on to check whatever it holds.
Program ok_program(const std::string &src)
{
  Program p = assemble(src, "t.kwasm");
  EXPECT_TRUE(p.ok()) << src << "\n" << p.error_text();
  return p;
}

// The DATA bytes after the 20-byte header.
Bytes data_body(const Program &p)
{
  // An output shorter than the header gives an empty body, so the caller's comparison fails
  // normally instead of forming an iterator past the end.
  if (p.data.size() < 20) return {};
  return Bytes(p.data.begin() + 20, p.data.end());
}

// Reads four bytes, most significant first: 00 00 01 00 gives 256. There is no bounds check, so
// the caller must know that at + 3 is inside b. The casts come before the shifts so that a top
// byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t be32(const Bytes &b, size_t at)
{
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Tests compare this text rather than the byte vectors, so a mismatch prints readably. The
// separator goes before every byte but the first: {0x0A, 0xFF} gives "0a ff", with no trailing
// space to allow for in expected strings.
std::string hex(const Bytes &b)
{
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

} // namespace

// An instruction becomes its number followed by one word per operand, in source order. Operands
// are signed 32-bit words, so 0xFFFFFFFF and -1 give the same word. In the JUMP_TABLE rows the
// word after 87 packs the case counts as tag cases * 65536 + integer cases, so one tag case alone
// is 65536. There x is word 3 and the first offset word is 2, hence the offset 1. A .word value
// such as 146 is emitted as it is, even though no instruction has that number.
TEST(AsmEncode, InstructionWords)
{
  struct Case {
    const char *src;
    std::vector<int32_t> words;
  } cases[] = {
      {"HALT", {143}},
      {"LOAD_INT 42\nLOAD_INT -1\nLOAD_INT 0xFFFFFFFF", {103, 42, 103, -1, 103, -1}},
      {"LOAD_INT 'a'\nLOAD_INT '\\n'", {103, 97, 103, 10}},
      {"LOAD_STACK_0\nPUSH\nPUSH_LOAD_STACK 3\nDROP 2", {0, 9, 18, 3, 19, 2}},
      {"NEW_BLOCK 3, 7\nNEW_BLOCK_2 255", {62, 3, 7, 64, 255}},
      {"TAIL_CALL 2 5\nTAIL_CALL_1 4\nRETURN 1", {36, 2, 5, 37, 4, 40, 1}},
      {"LOAD_GLOBAL_FIELD 10, 2\nSTORE_GLOBAL 11", {55, 10, 2, 57, 11}},
      {"LOAD_PUBLIC_METHOD 12345, 0", {141, 12345, 0}},
      {".const N = 7\nLOAD_INT N\nDROP N", {103, 7, 19, 7}},
      {".word 146, -1, 144", {146, -1, 144}},
      {"DEBUG_EVENT\nBREAKPOINT", {144, 145}},
      {"JUMP_TABLE [] [x]\nx: HALT", {87, 65536, 1, 143}}, // tag cases only
      {"JUMP_TABLE [0, -2]", {87, 2, 0, -2}},              // raw offsets
      {"JUMP 0", {84, 0}},
  };
  for (const Case &c : cases) {
    Program p = ok_program(c.src);
    EXPECT_EQ(p.code, c.words) << c.src;
  }
}

// An offset is the label's word index minus the index of the word that holds the offset, not that
// of the instruction. In MAKE_CLOSURE the label is the second operand, so its base is word 9 and
// not 7. The use of end before its definition also checks forward references.
TEST(AsmEncode, LabelOffsetsAreRelativeToTheOperandWord)
{
  Program p = ok_program(
      "start: JUMP end\n"            // 0: 84, 1: ofs -> 5 - 1 = 4
      "back:  JUMP_IF_LT 3 back\n"   // 2: 133, 3: 3, 4: ofs -> 2 - 4 = -2
      "end:   PUSH_HANDLER start\n"  // 5: 89, 6: ofs -> 0 - 6 = -6
      "       MAKE_CLOSURE 2 back\n" // 7: 43, 8: 2, 9: ofs -> 2 - 9 = -7
      "       .word end\n");         // 10: 5 - 10 = -5
  EXPECT_EQ(p.code, (std::vector<int32_t>{84, 4, 133, 3, -2, 89, -6, 43, 2, -7, -5}));
  EXPECT_EQ(p.label("start"), 0);
  EXPECT_EQ(p.label("end"), 5);
  // An unknown label is reported as -1, which can't be confused with a real position because word
  // indexes start at 0.
  EXPECT_EQ(p.label("nothing"), -1);
}

// The offsets of one list share a single base, unlike single operands, which count from their own
// word. With base 2, label c at word 9 gives 7, and d gives the same 7 because both labels name
// that word. Integer cases come before tag cases. With base 13, f, g and e give 16 - 13 = 3, 17 -
// 13 = 4 and 10 - 13 = -3.
TEST(AsmEncode, JumpTableAndRecClosuresCountFromTheFirstOffsetWord)
{
  Program p = ok_program(
      "JUMP_TABLE [a, b, c] [d, e]\n"      // 0: 87, 1: sizes, 2..6 offsets (base 2)
      "a: HALT\n"                          // 7
      "b: HALT\n"                          // 8
      "c: d: HALT\n"                       // 9
      "e: MAKE_REC_CLOSURES 1 [f, g, e]\n" // 10: 44, 11: 3, 12: 1, 13..15 (base 13)
      "f: HALT\n"                          // 16
      "g: JUMP_TABLE [g]\n");              // 17: 87, 18: 1, 19: offset (base 19) -> -2
  // The sizes word holds 2 tag cases in its upper half and 3 integer cases in its lower half. For
  // MAKE_REC_CLOSURES the number of functions, 3, is emitted before nvars, 1, although the source
  // gives nvars first and leaves the count to the list length.
  std::vector<int32_t> want = {87, 2 * 65536 + 3, 5,  6, 7, 7, 8, 143, 143, 143, 44, 3, 1, 3, 4,
                               -3, 143,           87, 1, -2};
  EXPECT_EQ(p.code, want);
}

// The .prim line reserves number 0 for kwel_b before any call. kwel_a then gets 1 at its first
// call and kwel_c gets 2, while later uses of a known name reuse its number. A numeric operand
// such as 17 is emitted unchanged and adds nothing to the table, so only three names remain.
TEST(AsmEncode, PrimitivesNumberedByFirstUseOrDeclaration)
{
  Program p = ok_program(
      ".prim kwel_b\n"
      "CALL_PRIM_1 kwel_a\n"
      "CALL_PRIM_2 kwel_b\n"
      "CALL_PRIM_N 4 kwel_c\n"
      "CALL_PRIM_3 kwel_a\n"
      "CALL_PRIM_5 17\n");
  EXPECT_EQ(p.prims, (std::vector<std::string>{"kwel_b", "kwel_a", "kwel_c"}));
  EXPECT_EQ(p.code, (std::vector<int32_t>{93, 1, 94, 0, 98, 4, 2, 95, 1, 97, 17}));
  EXPECT_EQ(p.prim_index("kwel_c"), 2);
}

TEST(AsmEncode, CommentsContinuationAndLabelsOnTheirOwnLine)
{
  Program p = ok_program(
      "# a comment line\n"
      "; another\n"
      "top:\n"
      "   ; nothing here\n"
      "   JUMP top   ; back\n"
      ".global 10 = (1,\n"
      "              2)\n");
  // The lone label top binds to the next emitted word, 0, and the operand is word 1, so the offset
  // is 0 - 1 = -1. Comment lines and blank lines emit nothing.
  EXPECT_EQ(p.code, (std::vector<int32_t>{84, -1}));
  // Without .globals the root block grows to the highest slot set: slot 10 needs fields 0 to 10,
  // which makes 11.
  ASSERT_EQ(p.nodes[p.root].fields.size(), 11u);
}

// The header holds five 4-byte big-endian fields: the magic number, the body length (3), the
// number of objects (1), and the size in words on 32-bit and then 64-bit platforms (3 each: one
// block header plus two fields). The body is A0 for a two-field block of tag 0, then 41 and 42 for
// the integers 1 and 2. With .globals 2 the block has exactly two slots.
TEST(AsmData, PairMatchesTheReferenceMessage)
{
  Program p = ok_program(".globals 2\n.global 0 = 1\n.global 1 = 2\nHALT");
  Bytes want = {0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 3, 0,    0,    0,   1,
                0,    0,    0,    3,    0, 0, 0, 3, 0xA0, 0x41, 0x42};
  EXPECT_EQ(hex(p.data), hex(want));
}

// The rows sit at the edges where the encoding changes. Integers 0 to 63 take one byte, 0x40 + n.
// Beyond that, codes 00, 01 and 02 carry a signed big-endian value of 1, 2 or 4 bytes, so 128
// needs two bytes. Doubles are little-endian. A block of tag below 16 with fewer than 8 fields
// takes one byte, 0x80 + tag + 16 * size: tag 5 with 3 fields gives B5. Other blocks use 08 and a
// 4-byte header, size * 1024 + tag, so tag 16 with one field gives 0x410.
TEST(AsmData, ValueEncodings)
{
  // Each value goes in slot 0 of a one-slot block (code 0x90, then the value).
  struct Case {
    const char *value;
    // In the rows with $s and $l, code 04 refers back to an object already written, counting from
    // the most recent, so 04 01 is the latest one. For $l that object is the enclosing block
    // itself, which must therefore be recorded before its fields are written.
    Bytes body;
  } cases[] = {
      {"0", {0x40}},
      {"-1", {0x00, 0xFF}},
      {"64", {0x00, 0x40}},
      {"128", {0x01, 0x00, 0x80}},
      {"32768", {0x02, 0x00, 0x00, 0x80, 0x00}},
      {"-1073741824", {0x02, 0xC0, 0x00, 0x00, 0x00}},
      {"\"\"", {0x20}},
      {"1.0", {0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"inf", {0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}},
      {"-inf", {0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF}},
      {"-2.5e-1", {0x0C, 0, 0, 0, 0, 0, 0, 0xD0, 0xBF}},
      {"float 2", {0x0C, 0, 0, 0, 0, 0, 0, 0x00, 0x40}},
      {"floats (1.0, -2)", {0x0E, 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"floats ()", {0x08, 0, 0, 0, 254}},
      {"block 3 ()", {0x83}},
      {"block 20 ()", {0x08, 0, 0, 0, 20}},
      {"block 5 (1, 2, 3)", {0xB5, 0x41, 0x42, 0x43}},
      {"block 16 (7)", {0x08, 0, 0, 0x04, 0x10, 0x47}},
      {"(0,0,0,0,0,0,0,0)",
       {0x08, 0, 0, 0x20, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}},
      {"($s = \"ab\", $s)", {0xA0, 0x22, 'a', 'b', 0x04, 0x01}},
      {"$l = (1, $l)", {0xA0, 0x41, 0x04, 0x01}},
      {"\"a\\x00\\n\"", {0x23, 'a', 0, '\n'}},
  };
  for (const Case &c : cases) {
    Program p = ok_program(std::string(".globals 1\n.global 0 = ") + c.value + "\nHALT");
    // 0x90 is the root block: 0x80 + 16 * 1 field + tag 0.
    Bytes want = {0x90};
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(hex(data_body(p)), hex(want)) << c.value;
  }
}

// The lengths straddle the changes of string code. Up to 31 the length is part of the code, 0x20 +
// 31 = 0x3F. From 32 it follows 09 in one byte, and 256 no longer fits in a byte, so it follows 0A
// in four.
TEST(AsmData, StringLengthCodesAndSizes)
{
  struct Case {
    size_t len;
    Bytes prefix;
    // Expected sizes in words: 2 for the one-slot root, 1 for the string's header, then len / word
    // size + 1 for its contents, rounded down. The extra word is there even when the length is a
    // multiple of the word size: 32 bytes take 32 / 4 + 1 = 9 words on 32-bit and 32 / 8 + 1 = 5
    // on 64-bit.
    uint32_t size_32, size_64;
  } cases[] = {
      {31, {0x3F}, 2 + 1 + 8, 2 + 1 + 4},
      {32, {0x09, 0x20}, 2 + 1 + 9, 2 + 1 + 5},
      {256, {0x0A, 0x00, 0x00, 0x01, 0x00}, 2 + 1 + 65, 2 + 1 + 33},
  };
  for (const Case &c : cases) {
    Program p = ok_program(".globals 1\n.global 0 = \"" + std::string(c.len, 'x') + "\"\nHALT");
    Bytes body = data_body(p);
    // Must be fatal: the next check slices the prefix out of the body and would run past the end
    // of a shorter one.
    ASSERT_GT(body.size(), c.prefix.size() + 1);
    EXPECT_EQ(hex(Bytes(body.begin() + 1, body.begin() + 1 + c.prefix.size())), hex(c.prefix))
        << c.len;
    EXPECT_EQ(body.size(), 1 + c.prefix.size() + c.len);
    EXPECT_EQ(be32(p.data, 4), body.size());
    // Two objects are recorded, the root block and the string.
    EXPECT_EQ(be32(p.data, 8), 2u);
    EXPECT_EQ(be32(p.data, 12), c.size_32) << c.len;
    EXPECT_EQ(be32(p.data, 16), c.size_64) << c.len;
  }
}

// A count of 256 doesn't fit the one-byte length that follows 0E, so code 07 with a four-byte
// big-endian count is expected. Each element still takes 8 bytes in the body.
TEST(AsmData, FloatArrayOf256UsesTheLongCode)
{
  std::string src = ".globals 1\n.global 0 = floats (";
  // Elements are separated by spaces alone, so the commas used in other tests are optional.
  for (int k = 0; k < 256; k++) src += "0.5 ";
  Program p = ok_program(src + ")\nHALT");
  Bytes body = data_body(p);
  ASSERT_EQ(body.size(), 1 + 5 + 256 * 8u);
  EXPECT_EQ(hex(Bytes(body.begin(), body.begin() + 6)), "90 07 00 00 01 00");
  // A double fills two words on a 32-bit platform and one on a 64-bit platform, hence 512 against
  // 256 for the same array. The 2 is the root block and the 1 is the array's header.
  EXPECT_EQ(be32(p.data, 12), 2u + 1 + 512);
  EXPECT_EQ(be32(p.data, 16), 2u + 1 + 256);
}

// Label f is word 2, after LOAD_INT and its operand, so the data holds the byte offset 8 while the
// node keeps the word offset 2. The digest is taken over the bytes of the whole code, so any
// change to the code changes the data as well.
TEST(AsmData, CodePointersCarryTheByteOffsetAndTheCodeDigest)
{
  Program p = ok_program(
      ".globals 2\n.global 0 = code f\n.global 1 = closure f (5)\n"
      "LOAD_INT 1\nf: HALT\n");
  Bytes digest = kwelasm::md5(kwelasm::code_bytes(p.code));
  Bytes want = {0xA0, 0x10, 0, 0, 0, 8};
  want.insert(want.end(), digest.begin(), digest.end());
  // The closure is a block of tag 247 with two fields: 2 * 1024 + 247 = 0x8F7. Its code pointer is
  // written out in full with its own digest, not as a reference back to the one in slot 0.
  Bytes clos = {0x08, 0x00, 0x00, 0x08, 0xF7, 0x10, 0, 0, 0, 8};
  want.insert(want.end(), clos.begin(), clos.end());
  want.insert(want.end(), digest.begin(), digest.end());
  want.push_back(0x45);
  EXPECT_EQ(hex(data_body(p)), hex(want));
  // The graph: root, code pointer, closure block.
  const Node &root = p.nodes[p.root];
  ASSERT_EQ(root.fields.size(), 2u);
  const Node &cp = p.nodes[root.fields[0]];
  EXPECT_EQ(cp.kind, NodeKind::CodePointer);
  EXPECT_EQ(cp.code_offset, 2u);
  const Node &cl = p.nodes[root.fields[1]];
  EXPECT_EQ(cl.kind, NodeKind::Block);
  EXPECT_EQ(cl.tag, 247);
  ASSERT_EQ(cl.fields.size(), 2u);
  EXPECT_EQ(p.nodes[cl.fields[0]].kind, NodeKind::CodePointer);
  EXPECT_EQ(p.nodes[cl.fields[1]].ival, 5);
}

// A group of two functions and one variable is a single block of four fields: the code of f, an
// infix header, the code of g, and 5. Its header is 4 * 1024 + 247 = 0x10F7. Function f is word 2
// and g is word 3, which gives the byte offsets 8 and 12.
TEST(AsmData, RecursiveClosureGroupAndInfixPointer)
{
  Program p = ok_program(
      ".globals 2\n.global 0 = $g = recclosures (f, g) (5)\n.global 1 = infix $g 2\n"
      "LOAD_INT 1\nf: HALT\ng: HALT\n");
  Bytes digest = kwelasm::md5(kwelasm::code_bytes(p.code));
  Bytes want = {0xA0, 0x08, 0x00, 0x00, 0x10, 0xF7, 0x10, 0, 0, 0, 8};
  want.insert(want.end(), digest.begin(), digest.end());
  // The infix header make_header (2, 249, white) = 2297 is an odd word: the integer 1148.
  Bytes mid = {0x01, 0x04, 0x7C, 0x10, 0, 0, 0, 12};
  want.insert(want.end(), mid.begin(), mid.end());
  want.insert(want.end(), digest.begin(), digest.end());
  // After the variable (45), code 11 writes the infix pointer as a byte offset into the group, 2
  // fields * 4 bytes = 8, followed by the group itself. The group is already written, so it
  // appears as the back reference 04 01.
  Bytes tail = {0x45, 0x11, 0, 0, 0, 8, 0x04, 0x01};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(hex(data_body(p)), hex(want));
  const Node &root = p.nodes[p.root];
  const Node &inf = p.nodes[root.fields[1]];
  EXPECT_EQ(inf.kind, NodeKind::Infix);
  EXPECT_EQ(inf.target, root.fields[0]);
  EXPECT_EQ(inf.ival, 2);
  // An integer n is represented by the word 2n + 1, so 1148 stands for 2297, the header word of an
  // infix at field 2. This ties the node's value to the header formula instead of to a copied
  // number.
  EXPECT_EQ(2 * p.nodes[p.nodes[root.fields[0]].fields[1]].ival + 1, (2 << 10) | 249);

  // An infix pointer must name a closure group and a field that starts one of its later functions,
  // so a plain block, a group of one function and a bare number are all refused. A group itself
  // needs at least one function, each given by a label.
  for (const char *bad :
       {".global 10 = infix $v 1\n.value $v = (1, 2)",
        ".global 10 = $v = recclosures (f)\n.global 11 = infix $v 1\nf: HALT",
        ".global 10 = infix 3 1", ".global 10 = recclosures ()", ".global 10 = recclosures (1)"})
    EXPECT_FALSE(assemble(bad, "t").ok()) << bad;
}

// Without .globals, slots 0 to 9 are filled with exception identities, each a one-field block
// holding a name, unless the source sets them, as it does for slot 6. Other unset slots hold the
// integer 0. Slot 12 is the highest one set, so the root has 13 fields. $a and $c are used before
// they are defined, which makes the assembler resolve names later.
TEST(AsmData, DefaultExceptionSlotsAndSharedGraph)
{
  Program p = ok_program(
      ".global 12 = ($a, $a, $c)\n"
      ".value $a = \"shared\"\n"
      ".value $c = block 2 (1, $c)\n"
      ".global 6 = (\"Mine\")\n"
      "HALT");
  const Node &root = p.nodes[p.root];
  ASSERT_EQ(root.kind, NodeKind::Block);
  ASSERT_EQ(root.fields.size(), 13u);
  for (int k = 0; k < 10; k++) {
    const Node &id = p.nodes[root.fields[k]];
    ASSERT_EQ(id.kind, NodeKind::Block) << k;
    EXPECT_EQ(id.tag, 0);
    ASSERT_EQ(id.fields.size(), 1u);
    const Node &name = p.nodes[id.fields[0]];
    EXPECT_EQ(name.kind, NodeKind::String);
    EXPECT_EQ(name.bytes, k == 6 ? "Mine" : kwelasm::STANDARD_EXCEPTIONS[k]);
  }
  EXPECT_EQ(p.nodes[root.fields[10]].kind, NodeKind::Int);
  EXPECT_EQ(p.nodes[root.fields[10]].ival, 0);
  const Node &t = p.nodes[root.fields[12]];
  ASSERT_EQ(t.fields.size(), 3u);
  EXPECT_EQ(t.fields[0], t.fields[1]); // shared: the same node
  const Node &c = p.nodes[t.fields[2]];
  EXPECT_EQ(c.tag, 2);
  EXPECT_EQ(c.fields[1], t.fields[2]); // cyclic
  // References by name must all be replaced by the index of the real node once the program is
  // assembled, so code that walks the graph needs no case for them.
  for (const Node &n : p.nodes) EXPECT_NE(n.kind, NodeKind::Ref);
  // Header: objects recorded = 10 identities + 10 names + root + 2 int-free blocks + string.
  EXPECT_EQ(be32(p.data, 8), 24u);
}

// The Ref in field 2 must lead to the string already written in field 1, so it comes out as 04 01
// and adds no object: only the root, the string and the double are counted.
TEST(AsmData, MarshalOfAHandBuiltGraph)
{
  // A Ref node stands for its target; a bad index is reported, not crashed on.
  std::vector<Node> nodes(4);
  nodes[0].kind = NodeKind::Block;
  nodes[0].fields = {1, 2, 3};
  nodes[1].kind = NodeKind::String;
  nodes[1].bytes = "x";
  nodes[2].kind = NodeKind::Ref;
  nodes[2].target = 1;
  nodes[3].kind = NodeKind::Double;
  nodes[3].dval = 1.0;
  Bytes digest(16, 0);
  Bytes m = kwelasm::marshal(nodes, 0, digest);
  EXPECT_EQ(hex(Bytes(m.begin() + 20, m.end())), "b0 21 78 04 01 0c 00 00 00 00 00 00 f0 3f");
  EXPECT_EQ(be32(m, 8), 3u);
  // Sizes for 32-bit: the root takes 1 + 3 words, the one-character string 1 + 1, and the double 1
  // + 2.
  EXPECT_EQ(be32(m, 12), 4u + 2 + 3);
  // There are only four nodes, so index 9 is out of range. The marshaller signals failure with an
  // empty result and puts the reason in err.
  nodes[2].target = 9;
  std::string err;
  EXPECT_TRUE(kwelasm::marshal(nodes, 0, digest, &err).empty());
  EXPECT_NE(err, "");
  // Following this reference would never reach a real node, so it has to be detected instead of
  // being chased forever.
  nodes[2].target = 2; // a Ref that stands for itself
  EXPECT_TRUE(kwelasm::marshal(nodes, 0, digest, &err).empty());
}

TEST(AsmData, DeepListDoesNotExhaustTheStack)
{
  // A list of 100000 cells built by hand: the encoder does not recurse on fields.
  const int n = 100000;
  std::vector<Node> nodes(n + 1);
  for (int k = 0; k < n; k++) {
    nodes[k].kind = NodeKind::Block;
    // The first field is always the shared integer node n. The second is the next cell, or the
    // integer again in the last cell, which ends the list.
    nodes[k].fields = {n, k + 1 < n ? k + 1 : n};
  }
  nodes[n].kind = NodeKind::Int;
  Bytes m = kwelasm::marshal(nodes, 0, Bytes(16, 0));
  // Each cell costs two bytes, its block code and its one-byte integer, and the final integer adds
  // one more after the 20-byte header. The integer node is written again at each use, since back
  // references are for recorded objects only.
  EXPECT_EQ(m.size(), 20u + 2 * n + 1);
}

// The file is read backwards from its end, where the positions are fixed: a 12-byte magic string,
// before it a 4-byte section count, and before that one 8-byte entry per section, with a
// 4-character name and a big-endian length. Sections carry no offsets, so each position is the sum
// of the lengths before it.
TEST(AsmExe, SectionLayoutAndTrailer)
{
  Program p = ok_program(
      ".dll libone.so \"libtwo.so\"\n.dlpt \"/opt/x\"\n"
      ".section DBUG \"ab\" 0 255\n"
      "CALL_PRIM_1 kwel_x\nHALT\n");
  Bytes f = kwelasm::write_executable(p);
  ASSERT_GE(f.size(), 16u);
  std::string magic(f.end() - 12, f.end());
  EXPECT_EQ(magic, "Kwel1999X008");
  uint32_t n = be32(f, f.size() - 16);
  // Fatal because the table position and the indexes into lens below depend on there being six
  // sections.
  ASSERT_EQ(n, 6u);
  size_t table = f.size() - 16 - 8 * n;
  std::vector<std::string> names;
  std::vector<uint32_t> lens;
  uint32_t total = 0;
  for (uint32_t k = 0; k < n; k++) {
    names.push_back(std::string(f.begin() + table + 8 * k, f.begin() + table + 8 * k + 4));
    lens.push_back(be32(f, table + 8 * k + 4));
    total += lens.back();
  }
  // Standard sections have a fixed order, whatever the source order: DLPT comes before DLLS
  // although .dll is written first. Sections made with .section follow them.
  EXPECT_EQ(names, (std::vector<std::string>{"CODE", "DLPT", "DLLS", "PRIM", "DATA", "DBUG"}));
  EXPECT_EQ(total, table); // no prefix: sections start at offset 0
  // Three words of 4 bytes: CALL_PRIM_1 (93, 0x5d), primitive number 0, and HALT (143, 0x8f). Code
  // words are little-endian, unlike the lengths in the table.
  EXPECT_EQ(lens[0], 12u);
  Bytes code(f.begin(), f.begin() + 12);
  EXPECT_EQ(hex(code), "5d 00 00 00 00 00 00 00 8f 00 00 00");
  size_t at = 12;
  // Each entry ends with a NUL byte. The explicit length 7 keeps that byte in the expected string,
  // which would otherwise stop before it.
  EXPECT_EQ(std::string(f.begin() + at, f.begin() + at + lens[1]), std::string("/opt/x\0", 7));
  at += lens[1];
  EXPECT_EQ(std::string(f.begin() + at, f.begin() + at + lens[2]),
            std::string("libone.so\0libtwo.so\0", 20));
  at += lens[2];
  EXPECT_EQ(std::string(f.begin() + at, f.begin() + at + lens[3]), std::string("kwel_x\0", 7));
  at += lens[3];
  EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + lens[4]), p.data);
  at += lens[4];
  EXPECT_EQ(hex(Bytes(f.begin() + at, f.begin() + at + lens[5])), "61 62 00 ff");
}

// The 19 bytes are "#!", the 16-character path and a newline. With no .dll, .dlpt or .section in
// the source, only three sections are written, but PRIM stays even when it is empty.
TEST(AsmExe, ShebangPrefixAndNoOptionalSections)
{
  Program p = ok_program(".shebang \"/usr/bin/kwelrun\"\nHALT\n");
  Bytes f = kwelasm::write_executable(p);
  std::string head(f.begin(), f.begin() + 19);
  EXPECT_EQ(head, "#!/usr/bin/kwelrun\n");
  EXPECT_EQ(be32(f, f.size() - 16), 3u); // CODE, PRIM, DATA
  size_t table = f.size() - 16 - 24;
  EXPECT_EQ(std::string(f.begin() + table, f.begin() + table + 4), "CODE");
  EXPECT_EQ(std::string(f.begin() + table + 8, f.begin() + table + 12), "PRIM");
  EXPECT_EQ(be32(f, table + 12), 0u); // no primitive: an empty PRIM section
  EXPECT_EQ(std::string(f.begin() + table + 16, f.begin() + table + 20), "DATA");
  // The prefix belongs to no section, so the three lengths plus 19 must lead exactly to the table.
  // A loader that works back from the table is not affected by it.
  EXPECT_EQ(be32(f, table + 4) + be32(f, table + 12) + be32(f, table + 20) + 19, table);
}

TEST(AsmExe, OmittedAndDuplicateSections)
{
  // Loader tests: a standard section left out, another CODE section added after.
  Program p = ok_program(".omit PRIM, DATA\n.section CODE 143 0 0 0\nHALT\n");
  Bytes f = kwelasm::write_executable(p);
  ASSERT_EQ(be32(f, f.size() - 16), 2u);
  size_t table = f.size() - 16 - 16;
  EXPECT_EQ(std::string(f.begin() + table, f.begin() + table + 4), "CODE");
  EXPECT_EQ(std::string(f.begin() + table + 8, f.begin() + table + 12), "CODE");
  // Two CODE sections of 4 bytes each, two table entries of 8 bytes, and 16 bytes for the count
  // and the magic string. Section names need not be unique in the table.
  EXPECT_EQ(f.size(), 4u + 4 + 16 + 16);
}

// Both .debug lines are merged into one DBUG section: a 4-byte count, then for each a byte offset
// into the code and a separately marshalled value with its own header. Label here is word 1, so
// its offset is 4, and byteofs here is the same number as an integer, 0x44. A list is a chain of
// two-field blocks ended by the integer 0, so list () is just the byte 40, with no objects and
// size 0.
TEST(AsmExe, DebugSectionUnits)
{
  Program p =
      ok_program(".debug here (byteofs here, list (1, 2))\n.debug 0 list ()\nHALT\nhere: HALT\n");
  ASSERT_EQ(p.extra_sections.size(), 1u);
  EXPECT_EQ(p.extra_sections[0].name, "DBUG");
  EXPECT_EQ(hex(p.extra_sections[0].bytes),
            "00 00 00 02 "
            "00 00 00 04 84 95 a6 be 00 00 00 07 00 00 00 03 00 00 00 09 00 00 00 09 a0 44 a0 41 "
            "a0 42 40 "
            "00 00 00 00 84 95 a6 be 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 40");
  for (const char *bad : {".debug", ".debug nowhere 1\nHALT", ".debug 0 (byteofs nowhere)",
                          ".debug 0 byteofs 3", ".debug 0 list 1"})
    EXPECT_FALSE(assemble(bad, "t").ok()) << bad;
}

// Lookups outside the table return nullptr or -1 instead of failing, and 146 is the first number
// past the end. Names are matched case-sensitively. An operand count of -1 marks an instruction of
// variable length such as JUMP_TABLE. Operand indexes start at 0, so index 1 is the second
// operand.
TEST(AsmInstructions, TableComesFromTheInstructionList)
{
  EXPECT_STREQ(kwelasm::instruction_name(0), "LOAD_STACK_0");
  EXPECT_STREQ(kwelasm::instruction_name(143), "HALT");
  EXPECT_STREQ(kwelasm::instruction_name(145), "BREAKPOINT");
  EXPECT_EQ(kwelasm::instruction_name(146), nullptr);
  EXPECT_EQ(kwelasm::instruction_name(-1), nullptr);
  EXPECT_EQ(kwelasm::instruction_number("JUMP_TABLE"), 87);
  EXPECT_EQ(kwelasm::instruction_number("halt"), -1);
  EXPECT_EQ(kwelasm::instruction_operands(87), -1);
  EXPECT_EQ(kwelasm::instruction_operands(141), 2);
  EXPECT_EQ(kwelasm::operand_kind(KWEL_I_CALL_PRIM_N, 1), kwelasm::OperandKind::Prim);
  EXPECT_EQ(kwelasm::operand_kind(KWEL_I_JUMP_IF_UGE, 1), kwelasm::OperandKind::Offset);
  EXPECT_EQ(kwelasm::operand_kind(KWEL_I_JUMP_IF_UGE, 0), kwelasm::OperandKind::Int);
}

// The last two inputs, of 62 and 80 bytes, don't fit in one 64-byte block together with the
// padding and the length, so they exercise processing of a second block.
TEST(AsmMd5, Rfc1321Suite)
{
  struct Case {
    const char *in;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) {
    std::string s = c.in;
    std::string got = hex(kwelasm::md5(Bytes(s.begin(), s.end())));
    // hex puts spaces between bytes, while the expected digests have none.
    got.erase(std::remove(got.begin(), got.end(), ' '), got.end());
    EXPECT_EQ(got, c.digest) << c.in;
  }
}

// The whole error text is compared, so a row also checks that one mistake causes no follow-up
// errors. A change of wording in the assembler must be made here too. The two last rows hold the
// same three mistakes in different orders: an undefined label can only be known once the whole
// source is read, yet it must still be listed in line order.
TEST(AsmErrors, EveryMessageWithFileAndLine)
{
  struct Case {
    const char *src;
    const char *errors; // all error lines, in order
  } cases[] = {
      {"FOO", "t.kwasm:1: error: unknown instruction 'FOO'\n"},
      {"\nhalt",
       "t.kwasm:2: error: unknown instruction 'halt' (instruction names are upper case)\n"},
      {"JUMP", "t.kwasm:1: error: 'JUMP' expects 1 operand, got 0\n"},
      {"HALT 1", "t.kwasm:1: error: 'HALT' expects 0 operands, got 1\n"},
      {"NEW_BLOCK 1", "t.kwasm:1: error: 'NEW_BLOCK' expects 2 operands, got 1\n"},
      {"JUMP nowhere", "t.kwasm:1: error: undefined label 'nowhere'\n"},
      {"a: HALT\n\na: HALT", "t.kwasm:3: error: duplicate label 'a' (first defined at line 1)\n"},
      {"LOAD_INT 12z", "t.kwasm:1: error: bad integer constant '12z'\n"},
      {"LOAD_INT 0x100000000", "t.kwasm:1: error: integer constant out of range '0x100000000'\n"},
      {"LOAD_INT 0xg", "t.kwasm:1: error: bad integer constant '0xg'\n"},
      {"LOAD_INT 12n", "t.kwasm:1: error: bad integer constant '12n'\n"},
      {".global 10 = -inx", "t.kwasm:1: error: bad integer constant '-inx'\n"},
      {"LOAD_INT 99999999999", "t.kwasm:1: error: integer constant out of range '99999999999'\n"},
      {".global 10 = 1.2.3", "t.kwasm:1: error: bad float constant '1.2.3'\n"},
      {"LOAD_INT 1.5", "t.kwasm:1: error: operand 1 of 'LOAD_INT' must be an integer, got '1.5'\n"},
      {"LOAD_INT x",
       "t.kwasm:1: error: operand 1 of 'LOAD_INT' must be an integer, got undefined constant "
       "'x'\n"},
      {"CALL_PRIM_1 \"p\"",
       "t.kwasm:1: error: operand 1 of 'CALL_PRIM_1' must be a primitive name or number, got a "
       "string\n"},
      {"JUMP 1.0",
       "t.kwasm:1: error: operand 1 of 'JUMP' must be a label or an offset, got '1.0'\n"},
      {"LOAD_ATOM 256", "t.kwasm:1: error: operand 1 of 'LOAD_ATOM' is a tag: 0..255\n"},
      {"NEW_BLOCK 2 -1", "t.kwasm:1: error: operand 2 of 'NEW_BLOCK' is a tag: 0..255\n"},
      {"LOAD_INT [1]", "t.kwasm:1: error: operand 1 of 'LOAD_INT' cannot be a list\n"},
      {"JUMP_TABLE a",
       "t.kwasm:1: error: 'JUMP_TABLE' expects [integer cases] and optionally [tag cases]\n"},
      {"JUMP_TABLE [a] [b] [c]",
       "t.kwasm:1: error: 'JUMP_TABLE' expects [integer cases] and optionally [tag cases]\n"},
      {"JUMP_TABLE [a, b\nHALT", "t.kwasm:1: error: missing ']'\n"},
      {"MAKE_REC_CLOSURES 2 1 f",
       "t.kwasm:1: error: 'MAKE_REC_CLOSURES' expects nvars and [labels of the functions]\n"},
      {"MAKE_REC_CLOSURES 0 []",
       "t.kwasm:1: error: 'MAKE_REC_CLOSURES' expects nvars and [labels of the functions]\n"},
      {"MAKE_REC_CLOSURES 0 [f, g]\nf: HALT", "t.kwasm:1: error: undefined label 'g'\n"},
      {".global 10 = \"abc", "t.kwasm:1: error: unterminated string\n"},
      {".global 10 = \"a\\qb\"", "t.kwasm:1: error: bad escape sequence in string\n"},
      {"LOAD_INT ''", "t.kwasm:1: error: bad character constant\n"},
      {".global 10 = $x", "t.kwasm:1: error: undefined value name '$x'\n"},
      {".value $x = 1\n.value $x = 2",
       "t.kwasm:2: error: duplicate value name '$x' (first defined at line 1)\n"},
      {".global 10 = $x = $x", "t.kwasm:1: error: value name '$x' stands only for itself\n"},
      {".global 10 = 1\n.global 10 = 2",
       "t.kwasm:2: error: global slot 10 set twice (first at line 1)\n"},
      {".global -1 = 0", "t.kwasm:1: error: global slot out of range: -1\n"},
      {".global 10 = 1073741824",
       "t.kwasm:1: error: integer value out of range (31 bits) '1073741824'\n"},
      {".global 10 = (1, 2", "t.kwasm:1: error: missing ')'\n"},
      {".global 10 = block 300 ()", "t.kwasm:1: error: 'block' needs a tag 0..255, got '300'\n"},
      {".global 10 = block 3 4", "t.kwasm:1: error: 'block 3' needs its fields in parentheses\n"},
      {".global 10 = floats (1, \"a\")", "t.kwasm:1: error: bad float constant a string\n"},
      {".global 10 = code", "t.kwasm:1: error: 'code' needs a label, got end of line\n"},
      {".global 10 = closure nowhere", "t.kwasm:1: error: undefined label 'nowhere'\n"},
      {".global 10 = )", "t.kwasm:1: error: expected a value, got ')'\n"},
      {".global 10 = 1 2", "t.kwasm:1: error: unexpected '2' after the value\n"},
      {".globals 3\n.global 12 = 1", "t.kwasm:2: error: global slot 12 is beyond '.globals 3'\n"},
      {".globals 0", "t.kwasm:1: error: '.globals' needs a number of slots 1..4194303\n"},
      {".value x = 1", "t.kwasm:1: error: '.value' expects $name = value\n"},
      {".frob", "t.kwasm:1: error: unknown directive '.frob'\n"},
      {".prim 3", "t.kwasm:1: error: '.prim' needs primitive names, got '3'\n"},
      {".prim", "t.kwasm:1: error: '.prim' needs primitive names\n"},
      {".dll 3", "t.kwasm:1: error: '.dll' needs names or strings, got '3'\n"},
      {".dll \"\"", "t.kwasm:1: error: '.dll' entry is empty\n"},
      {".dlpt \"a\\0b\"", "t.kwasm:1: error: '.dlpt' entry contains a NUL byte\n"},
      {".const 3 4", "t.kwasm:1: error: '.const' needs a name and an integer\n"},
      {".const A \"s\"", "t.kwasm:1: error: '.const A' needs an integer, got a string\n"},
      {".const A 1\n.const A 2", "t.kwasm:2: error: duplicate constant 'A'\n"},
      {".word", "t.kwasm:1: error: '.word' needs integers or labels\n"},
      {".section TOOLONG 1", "t.kwasm:1: error: '.section' needs a name of 1 to 4 characters\n"},
      {".section DBUG 256",
       "t.kwasm:1: error: '.section' contents are strings and bytes, got '256'\n"},
      {".shebang", "t.kwasm:1: error: '.shebang' needs a path\n"},
      {".omit", "t.kwasm:1: error: '.omit' needs section names: CODE, DLPT, DLLS, PRIM or DATA\n"},
      {".omit DBUG",
       "t.kwasm:1: error: '.omit' needs section names: CODE, DLPT, DLLS, PRIM or DATA\n"},
      {"42", "t.kwasm:1: error: expected an instruction, a label or a directive, got '42'\n"},
      {".global x = 1", "t.kwasm:1: error: '.global' needs a slot number, got 'x'\n"},
      {".global 10 = floats 1", "t.kwasm:1: error: 'floats' needs its elements in parentheses\n"},
      {".global 10 = list 1", "t.kwasm:1: error: 'list' needs its elements in parentheses\n"},
      {".global 10 = byteofs 1", "t.kwasm:1: error: 'byteofs' needs a label, got '1'\n"},
      {".global 10 = recclosures f",
       "t.kwasm:1: error: 'recclosures' needs the labels of its functions in parentheses\n"},
      {".global 10 = recclosures ()",
       "t.kwasm:1: error: 'recclosures' needs at least one function\n"},
      {".global 10 = recclosures (1)", "t.kwasm:1: error: 'recclosures' needs labels, got '1'\n"},
      {".global 10 = infix 3 1",
       "t.kwasm:1: error: 'infix' needs a $name of a closure group and a field number\n"},
      {".global 10 = infix $g 0\n.value $g = 1",
       "t.kwasm:1: error: 'infix' needs a field number 1 or more, got '0'\n"},
      {".global 10 = infix $g 1\n.value $g = (1, 2)",
       "t.kwasm:1: error: 'infix' needs a closure group (a block of tag 247)\n"},
      {".global 10 = infix $g 2\n.value $g = recclosures (f)\nf: HALT",
       "t.kwasm:1: error: 'infix' field 2 is outside the closure group\n"},
      {".debug \"x\" 1",
       "t.kwasm:1: error: '.debug' needs a code offset (a label or a byte offset) and a value\n"},
      {".debug nowhere 1", "t.kwasm:1: error: undefined label 'nowhere'\n"},
      {"LOAD_INT 1 @", "t.kwasm:1: error: unexpected character '@'\n"},
      {"$", "t.kwasm:1: error: '$' must be followed by a value name\n"},
      // Several mistakes are all reported, each at its own line, in line order.
      {"JUMP x\nFOO\nJUMP\n",
       "t.kwasm:1: error: undefined label 'x'\nt.kwasm:2: error: unknown instruction 'FOO'\n"
       "t.kwasm:3: error: 'JUMP' expects 1 operand, got 0\n"},
      {"FOO\nJUMP\nJUMP x\n",
       "t.kwasm:1: error: unknown instruction 'FOO'\nt.kwasm:2: error: 'JUMP' expects 1 operand, "
       "got 0\n"
       "t.kwasm:3: error: undefined label 'x'\n"},
  };
  for (const Case &c : cases) {
    // Calls assemble directly, since ok_program would count the expected errors as test failures.
    Program p = assemble(c.src, "t.kwasm");
    EXPECT_EQ(p.error_text(), c.errors) << "source: " << c.src;
  }
}

// The nesting limit lies somewhere from 900 to 1000 levels; the test doesn't pin the exact value.
// The case limit comes from the sizes word of JUMP_TABLE: integer cases have only its lower 16
// bits, so 65536 of them would spill over and read as one tag case.
TEST(AsmErrors, Limits)
{
  std::string deep = ".global 10 = " + std::string(1001, '(') + "1" + std::string(1001, ')');
  EXPECT_EQ(assemble(deep, "t").error_text(), "t:1: error: value nested too deeply\n");
  std::string ok = ".global 10 = " + std::string(900, '(') + "1" + std::string(900, ')');
  EXPECT_TRUE(assemble(ok, "t").ok());
  std::string table = "JUMP_TABLE [";
  for (int k = 0; k < 65536; k++) table += "x ";
  // Label x is defined so that the excess of cases is the only error in the text.
  EXPECT_EQ(assemble(table + "]\nx: HALT", "t").error_text(),
            "t:1: error: 'JUMP_TABLE' has too many cases\n");
}

TEST(AsmErrors, GarbageNeverCrashes)
{
  // Every byte value, unbalanced brackets and deep nesting give errors, not crashes.
  std::string all;
  // Starts at 1 and leaves the NUL byte to its own case below, which needs an explicit length of
  // 12 because a string built from the bare literal would end at that byte.
  for (int c = 1; c < 256; c++) all += char(c);
  EXPECT_FALSE(assemble(all, "g").ok());
  EXPECT_FALSE(assemble(std::string(100000, '('), "g").ok());
  // Here the brackets are inside a value, so the nesting limit has to stop the parser long before
  // 100000 levels.
  EXPECT_FALSE(assemble(".global 10 = " + std::string(100000, '('), "g").ok());
  EXPECT_FALSE(assemble("]]]] ))) [[[", "g").ok());
  EXPECT_FALSE(assemble(std::string("LOAD_INT \0 1", 12), "g").ok());
  Program missing = kwelasm::assemble_file("/nonexistent/dir/x.kwasm");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].line, 0);
}

TEST(AsmErrors, RandomTokenSoup)
{
  // Random programs from a vocabulary of valid and invalid pieces: assembly
  // either succeeds with a complete result or reports errors at real lines.
  const char *vocab[] = {"LOAD_INT",    "JUMP",     "JUMP_TABLE",  "MAKE_REC_CLOSURES",
                         "CALL_PRIM_N", "HALT",     "PUSH",        "NEW_BLOCK",
                         "a",           "b",        "a:",          "b:",
                         "1",           "-7",       "0x10",        "300",
                         "1.5",         "\"s\"",    "'c'",         "[",
                         "]",           "(",        ")",           ",",
                         "=",           "$x",       "$y",          ".global",
                         ".value",      ".globals", ".prim",       ".word",
                         ".const",      ".debug",   ".dll",        ".section",
                         "block",       "floats",   "closure",     "code",
                         "list",        "infix",    "recclosures", "byteofs",
                         "\n",          "\n",       "\n",          ";c",
                         "@",           "\"",       "\\"};
  const size_t nv = sizeof vocab / sizeof vocab[0];
  // A fixed seed gives the same 3000 programs on every run, so a failure can be reproduced.
  uint32_t seed = 99;
  // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The shift
  // drops the low 8 bits, which repeat with short periods in such a generator and would skew the %
  // operations below.
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  int oks = 0;
  for (int round = 0; round < 3000; round++) {
    std::string src;
    int len = 1 + int(next() % 40);
    for (int k = 0; k < len; k++) {
      src += vocab[next() % nv];
      src += ' ';
    }
    Program p = assemble(src, "r");
    // Text after the last newline is a line too, hence the 1: a source without any newline has one
    // line.
    int lines = 1 + int(std::count(src.begin(), src.end(), '\n'));
    if (p.ok()) {
      oks++;
      // Success must mean a complete result: at least a full data header, a root that is a block,
      // and an executable that can be written.
      ASSERT_GE(p.data.size(), 20u) << src;
      ASSERT_EQ(p.nodes[p.root].kind, NodeKind::Block) << src;
      ASSERT_FALSE(kwelasm::write_executable(p).empty());
    } else {
      for (const kwelasm::Error &e : p.errors)
        ASSERT_TRUE(e.line >= 1 && e.line <= lines) << src << "\n" << e.text();
    }
  }
  // Guards against a vacuous test: if every random program were rejected, the checks for
  // successful assembly would never run.
  EXPECT_GT(oks, 10); // the soup does produce valid programs too
}
