// Instruction semantics, group by group, on small assembled programs.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "memory.h"
#include "value.h"

namespace {

// One program and the integer it must leave. InstrTest runs each of these once, so a new
// instruction check is usually just another Case in one of the lists below. Programs whose result
// is a block or a float are checked through BlockTest instead.
struct Case {
  const char *name;
  // Owned text, because most programs are built by helpers such as binop and branch that return
  // temporary strings.
  std::string code;
  intptr_t expected; // the integer left in acc
};

// googletest finds this operator when it prints a parameter, so a failing test shows the case name
// instead of a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

// Assembles and runs one program and returns what HALT leaves in acc. An error is reported with
// EXPECT, which does not stop the test, so the value still comes back after a failure. Callers
// therefore ASSERT its shape (is_long, is_block) before they look inside it.
value run(const std::string &code)
{
  std::string err;
  value v = interp_run_text(code, &err);
  EXPECT_EQ(err, "") << code;
  return v;
}

// a OP b with a in acc and b in sp[0].
std::string binop(const std::string &op, long a, long b)
{
  // b is loaded first because the PUSH has to move it to the stack before a takes its place in
  // acc. For binop("INT_SUB", 3, 10) the program computes 3 - 10 = -7, so acc is the left operand.
  return "LOAD_INT " + std::to_string(b) + "\nPUSH\nLOAD_INT " + std::to_string(a) + "\n" + op +
         "\nHALT\n";
}

// Result 1 when the branch is taken, 0 otherwise.
std::string branch(const std::string &jump, long acc)
{
  // The jump text may already carry its constant: "JUMP_IF_LT 5" becomes "JUMP_IF_LT 5 yes". The
  // constant is the left operand and acc the right one, so with acc = 7 the test is 5 < 7 and the
  // branch is taken. Both ways end in their own HALT, so the fall-through cannot run on into yes.
  return "LOAD_INT " + std::to_string(acc) + "\n" + jump +
         " yes\nLOAD_INT 0\nHALT\nyes: LOAD_INT 1\nHALT\n";
}

class InstrTest : public ::testing::TestWithParam<Case> {
 protected:
  // Set up again for each case, so that globals and stack contents of one program are not carried
  // into the next.
  void SetUp() override { interp_test_init(GC_TEST_MINOR_DEFAULT); }
};

TEST_P(InstrTest, LeavesExpectedInteger)
{
  const Case &c = GetParam();
  value v = run(c.code);
  // This must be an ASSERT: int_of_value on a block would turn a pointer into a meaningless
  // number.
  ASSERT_TRUE(is_long(v)) << c.code;
  EXPECT_EQ(int_of_value(v), c.expected) << c.code;
}

// The ends of the integer range, 2^30 - 1 and -2^30: one of the 32 bits of a word is not available
// to the integer. Results wrap modulo 2^31, which is what the "wraps" cases check.
const long MAX = 1073741823, MIN = -1073741824;

// Worked wraps: 65536 * 65536 is 2^32, a multiple of 2^31, so 0 is left; 32768 * 32768 is 2^30,
// one past MAX, so it becomes MIN; 3 << 30 loses its upper bit and leaves MIN as well. Division
// rounds toward zero and the remainder follows the dividend: -7 is 2 * -3 - 1. MIN / -1 has no
// positive counterpart and wraps to MIN with remainder 0, a division that can trap when done
// directly on machine words. INT_USHR shifts zeros into the 31-bit pattern, so -1 becomes MAX.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, InstrTest,
    ::testing::Values(
        Case{"add_wraps", binop("INT_ADD", MAX, 1), MIN},
        Case{"sub_wraps", binop("INT_SUB", MIN, 1), MAX}, Case{"sub", binop("INT_SUB", 3, 10), -7},
        Case{"neg", "LOAD_INT 5\nINT_NEG\nHALT\n", -5},
        Case{"neg_min", "LOAD_INT " + std::to_string(MIN) + "\nINT_NEG\nHALT\n", MIN},
        Case{"mul", binop("INT_MUL", 3, -4), -12},
        Case{"mul_wraps", binop("INT_MUL", 65536, 65536), 0},
        Case{"mul_wraps_sign", binop("INT_MUL", 32768, 32768), MIN},
        Case{"div_trunc", binop("INT_DIV", -7, 2), -3},
        Case{"div_neg_divisor", binop("INT_DIV", 7, -2), -3},
        Case{"mod_sign_of_dividend", binop("INT_MOD", -7, 2), -1},
        Case{"mod_pos", binop("INT_MOD", 7, -2), 1},
        Case{"div_min_by_minus1", binop("INT_DIV", MIN, -1), MIN},
        Case{"mod_min_by_minus1", binop("INT_MOD", MIN, -1), 0},
        Case{"and", binop("INT_AND", 12, 10), 8}, Case{"and_negative", binop("INT_AND", -1, 6), 6},
        Case{"or", binop("INT_OR", 12, 10), 14}, Case{"xor", binop("INT_XOR", 5, 3), 6},
        Case{"xor_negative", binop("INT_XOR", -1, 1), -2}, Case{"shl", binop("INT_SHL", 3, 2), 12},
        Case{"shl_to_min", binop("INT_SHL", 1, 30), MIN},
        Case{"shl_overflow_lost", binop("INT_SHL", 3, 30), MIN},
        Case{"ushr_minus1", binop("INT_USHR", -1, 1), MAX},
        Case{"ushr", binop("INT_USHR", 20, 2), 5}, Case{"shr_minus1", binop("INT_SHR", -1, 1), -1},
        Case{"shr_negative", binop("INT_SHR", -8, 1), -4},
        Case{"add_const", "LOAD_INT 3\nINT_ADD_CONST -5\nHALT\n", -2},
        Case{"add_const_wraps", "LOAD_INT " + std::to_string(MAX) + "\nINT_ADD_CONST 1\nHALT\n",
             MIN},
        Case{"is_int_int", "LOAD_INT 7\nIS_INT\nHALT\n", 1},
        Case{"is_int_block", "LOAD_ATOM_0\nIS_INT\nHALT\n", 0},
        Case{"not_false", "LOAD_INT 0\nNOT\nHALT\n", 1},
        Case{"not_true", "LOAD_INT 1\nNOT\nHALT\n", 0},
        Case{"int_consts",
             "LOAD_INT_3\nPUSH_LOAD_INT_2\nINT_ADD\nPUSH_LOAD_INT_1\nINT_ADD\n"
             "PUSH_LOAD_INT_0\nINT_ADD\nPUSH_LOAD_INT 100\nINT_ADD\nHALT\n",
             106},
        Case{"load_int_0", "LOAD_INT_0\nHALT\n", 0}));

// acc is the left operand: lt_signed tests -1 < 10. The unsigned forms see the same bits as a
// non-negative number, which makes -1 the largest value of all, so -1 is not below 10 under
// CMP_ULT and is at or above it under CMP_UGE. The equal pairs separate the strict comparisons
// from the others.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, InstrTest,
    ::testing::Values(
        Case{"eq_true", binop("CMP_EQ", 5, 5), 1}, Case{"eq_false", binop("CMP_EQ", 5, 6), 0},
        Case{"ne_true", binop("CMP_NE", 5, 6), 1}, Case{"ne_false", binop("CMP_NE", 5, 5), 0},
        Case{"lt_signed", binop("CMP_LT", -1, 10), 1}, Case{"lt_false", binop("CMP_LT", 10, 10), 0},
        Case{"le_equal", binop("CMP_LE", 10, 10), 1}, Case{"le_false", binop("CMP_LE", 11, 10), 0},
        Case{"gt", binop("CMP_GT", 11, 10), 1}, Case{"gt_signed", binop("CMP_GT", -11, 10), 0},
        Case{"ge_equal", binop("CMP_GE", -3, -3), 1}, Case{"ge_false", binop("CMP_GE", -4, -3), 0},
        Case{"ult_negative_is_huge", binop("CMP_ULT", -1, 10), 0},
        Case{"ult_true", binop("CMP_ULT", 3, 10), 1},
        Case{"uge_negative_is_huge", binop("CMP_UGE", -1, 10), 1},
        Case{"uge_false", binop("CMP_UGE", 3, 10), 0},
        Case{"uge_equal", binop("CMP_UGE", 10, 10), 1}));

// A comparison followed by a conditional jump runs as one compare-and-jump:
// the jump goes the same way and acc still holds the boolean. Result: the
// boolean, plus 10 when the jump is not taken.
TEST(CompareAndJump, SameAsSeparateInstructions)
{
  // This is a plain TEST without a fixture, so it has to initialise the interpreter itself.
  interp_test_init(GC_TEST_MINOR_DEFAULT);
  struct {
    const char *op;
    long a, b;
    bool want;
  } cases[] = {{"CMP_EQ", 5, 5, true},     {"CMP_NE", 5, 5, false},  {"CMP_LT", -1, 10, true},
               {"CMP_LE", 11, 10, false},  {"CMP_GT", 11, 10, true}, {"CMP_GE", -4, -3, false},
               {"CMP_ULT", -1, 10, false}, {"CMP_UGE", -1, 10, true}};
  for (auto &c : cases)
    for (const char *jump : {"JUMP_IF_FALSE", "JUMP_IF_TRUE"}) {
      // Character 8 is the first one after "JUMP_IF_", so it is T or F. The jump is taken when
      // that letter agrees with the comparison: JUMP_IF_FALSE with a false result gives false ==
      // false, hence taken.
      bool taken = (jump[8] == 'T') == c.want;
      std::string code = "LOAD_INT " + std::to_string(c.b) + "\nPUSH\nLOAD_INT " +
                         std::to_string(c.a) + "\n" + c.op + "\n" + jump +
                         " out\nINT_ADD_CONST 10\nout: HALT\n";
      // Both facts are in one number. For CMP_EQ on 5 and 5 with JUMP_IF_FALSE the boolean is 1
      // and the jump is not taken, giving 11; with JUMP_IF_TRUE it is taken and gives 1. Anything
      // that damaged acc on either way would change the sum.
      EXPECT_EQ(run(code), value_of_int((c.want ? 1 : 0) + (taken ? 0 : 10)))
          << c.op << " " << jump;
    }
  // A jump straight to the conditional jump after the pair has run.
  value v =
      run("LOAD_INT 0\nPUSH\nLOAD_INT 1\nPUSH\nLOAD_INT 2\nCMP_LT\n" // 2 < 1: false
          "j: JUMP_IF_FALSE f\nINT_ADD_CONST 100\nHALT\n"
          "f: PUSH\nLOAD_STACK_1\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_STACK 1\n"
          "DROP 1\nLOAD_INT 1\nJUMP j\n" // acc = true this time
          "done: HALT\n");
  // First pass: 2 < 1 is false, so j jumps to f. There slot 1 still holds the initial 0, so it is
  // set to 1, acc becomes true and control goes back to j, now without a comparison before it. The
  // jump is not taken and 1 + 100 is left. The marker in the stack ends the program at done with 1
  // if the second jump goes the wrong way, where it would otherwise loop for ever.
  EXPECT_EQ(v, value_of_int(101));
}

// The constant is the left operand here as well: JUMP_IF_GT 8 with acc 7 tests 8 > 7. Read as
// unsigned, a constant of -1 is larger than 5, and 5 is smaller than an acc of -1. JUMP_TABLE
// indexes its integer cases by acc; for a block the tag counts from the end of those cases, so
// with two integer cases tag 2 picks entry 2 + 2 = 4. In table_tag the target reads field 0, which
// works only if acc still holds the block after the jump.
INSTANTIATE_TEST_SUITE_P(
    Branches, InstrTest,
    ::testing::Values(
        Case{"jump_if_lt_taken", branch("JUMP_IF_LT 5", 7), 1},
        Case{"jump_if_lt_not", branch("JUMP_IF_LT 7", 7), 0},
        Case{"jump_if_le", branch("JUMP_IF_LE 7", 7), 1},
        Case{"jump_if_gt", branch("JUMP_IF_GT 8", 7), 1},
        Case{"jump_if_gt_signed", branch("JUMP_IF_GT -8", 7), 0},
        Case{"jump_if_ge", branch("JUMP_IF_GE 7", 7), 1},
        Case{"jump_if_ge_not", branch("JUMP_IF_GE 6", 7), 0},
        Case{"jump_if_eq", branch("JUMP_IF_EQ -2", -2), 1},
        Case{"jump_if_eq_not", branch("JUMP_IF_EQ 2", -2), 0},
        Case{"jump_if_ne", branch("JUMP_IF_NE 2", -2), 1},
        Case{"jump_if_ult_negative_acc", branch("JUMP_IF_ULT 5", -1), 1},
        Case{"jump_if_ult_negative_k", branch("JUMP_IF_ULT -1", 5), 0},
        Case{"jump_if_uge_negative_k", branch("JUMP_IF_UGE -1", 5), 1},
        Case{"jump_if_uge_not", branch("JUMP_IF_UGE 5", -1), 0},
        Case{"jump_if_true_int", branch("JUMP_IF_TRUE", 2), 1},
        Case{"jump_if_true_false", branch("JUMP_IF_TRUE", 0), 0},
        Case{"jump_if_false", branch("JUMP_IF_FALSE", 0), 1},
        Case{"jump_if_false_true", branch("JUMP_IF_FALSE", 1), 0},
        Case{"jump_back", "LOAD_INT 0\nJUMP fwd\nback: LOAD_INT 9\nHALT\nfwd: JUMP back\n", 9},
        Case{"acc_unchanged_by_cond_jump", "LOAD_INT 4\nJUMP_IF_EQ 4 l\nl: HALT\n", 4},
        // JUMP_TABLE: 3 integer cases, 2 tag cases.
        Case{"table_int",
             "LOAD_INT 2\nJUMP_TABLE [c0, c1, c2] [t0, t1]\n"
             "c0: LOAD_INT 10\nHALT\nc1: LOAD_INT 11\nHALT\nc2: LOAD_INT 12\nHALT\n"
             "t0: LOAD_INT 20\nHALT\nt1: LOAD_INT 21\nHALT\n",
             12},
        Case{"table_int_first",
             "LOAD_INT 0\nJUMP_TABLE [c0, c1, c2] [t0, t1]\n"
             "c0: LOAD_INT 10\nHALT\nc1: LOAD_INT 11\nHALT\nc2: LOAD_INT 12\nHALT\n"
             "t0: LOAD_INT 20\nHALT\nt1: LOAD_INT 21\nHALT\n",
             10},
        Case{"table_tag",
             ".global 10 = block 1 (5)\nLOAD_GLOBAL 10\nJUMP_TABLE [c0, c1, c2] [t0, t1]\n"
             "c0: LOAD_INT 10\nHALT\nc1: LOAD_INT 11\nHALT\nc2: LOAD_INT 12\nHALT\n"
             "t0: LOAD_INT 20\nHALT\nt1: LOAD_FIELD_0\nHALT\n",
             5},
        Case{"table_2_int_3_tags_tag2_uses_word_4",
             ".global 10 = block 2 (5)\nLOAD_GLOBAL 10\nJUMP_TABLE [c0, c1] [t0, t1, t2]\n"
             "c0: LOAD_INT 0\nHALT\nc1: LOAD_INT 1\nHALT\nt0: LOAD_INT 2\nHALT\n"
             "t1: LOAD_INT 3\nHALT\nt2: LOAD_INT 4\nHALT\n",
             4},
        Case{"table_atom_is_a_block",
             "LOAD_ATOM 1\nJUMP_TABLE [c0] [t0, t1]\nc0: LOAD_INT 0\nHALT\n"
             "t0: LOAD_INT 1\nHALT\nt1: LOAD_INT 2\nHALT\n",
             2}));

// Slot 0 is the top of the stack. The PUSH_LOAD_STACK forms push acc before they count slots, so
// slot 0 is the word just pushed and slot 1 the former top. In load_stack_n, slot 8 under nine
// pushes is 1; once that is pushed, slot 7 is 3. Stores leave unit in acc, which reads as the
// integer 0: store_global adds that 0 to the stored 5, so an acc that kept its old value would
// give 10.
INSTANTIATE_TEST_SUITE_P(
    StackAndGlobals, InstrTest,
    ::testing::Values(
        Case{"push_load_stack_1_reloads_old_top",
             "LOAD_INT 7\nPUSH\nLOAD_INT 8\nPUSH_LOAD_STACK_1\nHALT\n", 7},
        Case{"push_load_stack_0_keeps_acc", "LOAD_INT 8\nPUSH_LOAD_STACK_0\nHALT\n", 8},
        Case{"load_stack_n",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 4\nPUSH\n"
             "LOAD_INT 5\nPUSH\nLOAD_INT 6\nPUSH\nLOAD_INT 7\nPUSH\nLOAD_INT 8\nPUSH\n"
             "LOAD_INT 9\nPUSH\nLOAD_STACK 8\nPUSH\nLOAD_STACK_7\nINT_ADD\nHALT\n",
             1 + 3},
        Case{"push_load_stack_n",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 3\nPUSH_LOAD_STACK 2\nHALT\n", 1},
        // The operand form with 0: acc pushed and kept (8 + 8).
        Case{"push_load_stack_n_0",
             "LOAD_INT 1\nPUSH\nLOAD_INT 8\nPUSH_LOAD_STACK 0\nPUSH_LOAD_STACK_1\nINT_ADD\nHALT\n",
             16},
        Case{"store_stack",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 9\nSTORE_STACK 1\nLOAD_STACK_1\nHALT\n",
             9},
        Case{"store_stack_clears_acc", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nSTORE_STACK 0\nHALT\n", 0},
        Case{"drop",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 3\nPUSH\nDROP 2\nLOAD_STACK_0\nHALT\n",
             1},
        Case{"load_global", ".global 12 = 33\nLOAD_GLOBAL 12\nHALT\n", 33},
        Case{"push_load_global",
             ".global 12 = 33\nLOAD_INT 1\nPUSH_LOAD_GLOBAL 12\nINT_ADD\nHALT\n", 34},
        Case{"load_global_field", ".global 11 = (1, 2, 3)\nLOAD_GLOBAL_FIELD 11, 2\nHALT\n", 3},
        Case{"push_load_global_field",
             ".global 11 = (1, 2, 3)\nLOAD_INT 10\nPUSH_LOAD_GLOBAL_FIELD 11, 1\nINT_ADD\nHALT\n",
             12},
        Case{"store_global",
             ".global 11 = 0\nLOAD_INT 5\nSTORE_GLOBAL 11\nPUSH\nLOAD_GLOBAL 11\nINT_ADD\nHALT\n",
             5},
        Case{"ref_add_const",
             ".global 11 = (40)\nLOAD_GLOBAL 11\nREF_ADD_CONST 2\nLOAD_GLOBAL_FIELD 11, 0\nHALT\n",
             42},
        Case{"ref_add_const_clears_acc",
             ".global 11 = (40)\nLOAD_GLOBAL 11\nREF_ADD_CONST 2\nHALT\n", 0}));

// Operand order: the block is in acc; STORE_FIELD takes the value from the stack, and
// STORE_ARRAY_ITEM takes the index from the top and the value from below it. ARRAY_LENGTH of a
// float array counts floats, not words. A byte store keeps the low 8 bits, 300 - 256 = 44, and a
// byte load does not extend the sign, so 0xFF reads as 255. NEW_BLOCK puts acc in field 0 and the
// stack from the top in the others; new_block_fields weighs the fields by 100, 10 and 1, so a
// swapped pair changes 123.
INSTANTIATE_TEST_SUITE_P(
    FieldsArraysStrings, InstrTest,
    ::testing::Values(
        Case{"load_fields",
             ".global 11 = (1, 2, 3, 4, 5)\nLOAD_GLOBAL 11\nLOAD_FIELD 4\nPUSH\n"
             "LOAD_GLOBAL 11\nLOAD_FIELD_3\nPUSH\nLOAD_GLOBAL "
             "11\nLOAD_FIELD_2\nINT_MUL\nINT_MUL\nHALT\n",
             60},
        Case{"store_field",
             ".global 11 = (1, 2, 3, 4, 5)\nLOAD_INT 9\nPUSH\nLOAD_GLOBAL 11\nSTORE_FIELD 4\n"
             "LOAD_GLOBAL_FIELD 11, 4\nHALT\n",
             9},
        Case{"store_field_0_to_3",
             ".global 11 = (1, 2, 3, 4)\n"
             "LOAD_INT 10\nPUSH\nLOAD_GLOBAL 11\nSTORE_FIELD_0\n"
             "LOAD_INT 20\nPUSH\nLOAD_GLOBAL 11\nSTORE_FIELD_1\n"
             "LOAD_INT 30\nPUSH\nLOAD_GLOBAL 11\nSTORE_FIELD_2\n"
             "LOAD_INT 40\nPUSH\nLOAD_GLOBAL 11\nSTORE_FIELD_3\n"
             "LOAD_GLOBAL_FIELD 11, 0\nPUSH\nLOAD_GLOBAL_FIELD 11, 1\nINT_ADD\nPUSH\n"
             "LOAD_GLOBAL_FIELD 11, 2\nINT_ADD\nPUSH\nLOAD_GLOBAL_FIELD 11, 3\nINT_ADD\nHALT\n",
             100},
        Case{"array_length", ".global 11 = (1, 2, 3, 4)\nLOAD_GLOBAL 11\nARRAY_LENGTH\nHALT\n", 4},
        Case{"array_length_floats",
             ".global 11 = floats (1.0, 2.0, 3.0)\nLOAD_GLOBAL 11\nARRAY_LENGTH\nHALT\n", 3},
        Case{"array_length_atom", "LOAD_ATOM_0\nARRAY_LENGTH\nHALT\n", 0},
        Case{"load_array_item",
             ".global 11 = (5, 6, 7)\nLOAD_INT 2\nPUSH\nLOAD_GLOBAL 11\nLOAD_ARRAY_ITEM\nHALT\n",
             7},
        Case{"store_array_item",
             ".global 11 = (5, 6, 7)\nLOAD_INT 8\nPUSH\nLOAD_INT 1\nPUSH\nLOAD_GLOBAL 11\n"
             "STORE_ARRAY_ITEM\nLOAD_GLOBAL_FIELD 11, 1\nHALT\n",
             8},
        Case{"load_string_byte_unsigned",
             ".global 11 = \"a\\xFFc\"\nLOAD_INT 1\nPUSH\nLOAD_GLOBAL 11\nLOAD_STRING_BYTE\nHALT\n",
             255},
        Case{"store_string_byte_low_8_bits",
             ".global 11 = \"abc\"\nLOAD_INT 300\nPUSH\nLOAD_INT 0\nPUSH\nLOAD_GLOBAL 11\n"
             "STORE_STRING_BYTE\nLOAD_INT 0\nPUSH\nLOAD_GLOBAL 11\nLOAD_STRING_BYTE\nHALT\n",
             44},
        Case{"load_atom", "LOAD_ATOM 3\nARRAY_LENGTH\nHALT\n", 0},
        Case{"new_block_fields",
             "LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nNEW_BLOCK 3, 4\nPUSH\n"
             "LOAD_FIELD_2\nPUSH\nLOAD_STACK_1\nLOAD_FIELD_1\nPUSH\nLOAD_INT 10\nINT_MUL\nINT_ADD\n"
             "PUSH\nLOAD_STACK_1\nLOAD_FIELD_0\nPUSH\nLOAD_INT 100\nINT_MUL\nINT_ADD\nHALT\n",
             123}));

// Pairs that threading runs as one handler (PUSH_LOAD_INT k then an
// operation, STORE_STACK n then LOAD_STACK_m) give the results of the two
// instructions run apart, also when a jump lands on the second word.
std::string push_int(const std::string &op, long x, long k)
{
  // The push moves x to the stack and leaves k in acc, so the operation computes k OP x, with the
  // sides the other way round from the order of the parameters.
  return "LOAD_INT " + std::to_string(x) + "\nPUSH_LOAD_INT " + std::to_string(k) + "\n" + op +
         "\nHALT\n";
}

// f 3 + f 0, f x ending with LOAD_STACK_n, RETURN 4 (see the cases).
std::string stack_return(int n)
{
  // Inside f the stack is 9, 7, 5, x from the top, so LOAD_STACK_3 reads the argument. RETURN 4
  // drops the three locals together with x; a different count would leave the result of f 3 out of
  // place for the final INT_ADD. For n = 0 the calls give 9 and 50, together 59. The call with 0
  // arrives at mid by a jump, so RETURN has to work without the LOAD_STACK before it.
  return "LOAD_INT 3\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nPUSH\nLOAD_INT 0\nPUSH\nMAKE_CLOSURE 0 f\n"
         "CALL_1\nINT_ADD\nHALT\n"
         "f: LOAD_INT 5\nPUSH\nLOAD_INT 7\nPUSH\nLOAD_INT 9\nPUSH\nLOAD_STACK_3\n"
         "JUMP_IF_EQ 0 other\nLOAD_STACK_" +
         std::to_string(n) + "\nmid: RETURN 4\nother: LOAD_INT 50\nJUMP mid\n";
}

// The cases that jump to the second word are chosen so that running the first word too would show.
// With 5 on the stack and 3 in acc, CMP_LT gives 3 < 5, which is 1, but 100 < 3 would give 0. In
// store_load_other, 9 replaces the 1 in slot 1, slot 0 gives 2, and after a push slot 2 gives 9,
// so 9 - 2 = 7. In store_load_3 the 8 written to slot 2 is found in slot 3 after one more push and
// is added to 4. push_int_keeps_stack checks that exactly one word was popped.
INSTANTIATE_TEST_SUITE_P(
    FusedPairs, InstrTest,
    ::testing::Values(
        Case{"push_int_and", push_int("INT_AND", 12, 10), 8},
        Case{"push_int_and_negative", push_int("INT_AND", -1, 16777215), 16777215},
        Case{"push_int_or", push_int("INT_OR", 12, 10), 14},
        Case{"push_int_xor", push_int("INT_XOR", -1, 1), -2},
        Case{"push_int_eq", push_int("CMP_EQ", 4, 4), 1},
        Case{"push_int_ne", push_int("CMP_NE", 4, 4), 0},
        // the constant is the left operand: k < x
        Case{"push_int_lt", push_int("CMP_LT", 5, 3), 1},
        Case{"push_int_lt_false", push_int("CMP_LT", 3, 5), 0},
        Case{"push_int_le", push_int("CMP_LE", 3, 3), 1},
        Case{"push_int_gt", push_int("CMP_GT", -5, 3), 1},
        Case{"push_int_ge", push_int("CMP_GE", MAX, MIN), 0},
        Case{"push_int_keeps_stack",
             "LOAD_INT 7\nPUSH\nLOAD_INT 12\nPUSH_LOAD_INT 10\nINT_AND\nPUSH\nLOAD_STACK_1\n"
             "INT_SUB\nHALT\n",
             -1}, // 7 - (12 and 10)
        Case{"jump_to_second_of_push_int",
             "LOAD_INT 5\nPUSH\nLOAD_INT 3\nJUMP second\nPUSH_LOAD_INT 100\nsecond: CMP_LT\nHALT\n",
             1},
        Case{"store_load_other",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 9\nSTORE_STACK 1\nLOAD_STACK_0\nPUSH\n"
             "LOAD_STACK_2\nINT_SUB\nHALT\n",
             7},
        Case{"store_load_same", "LOAD_INT 1\nPUSH\nLOAD_INT 9\nSTORE_STACK 0\nLOAD_STACK_0\nHALT\n",
             9},
        Case{"store_load_3",
             "LOAD_INT 4\nPUSH\nPUSH\nPUSH\nLOAD_INT 6\nPUSH\nLOAD_INT 8\nSTORE_STACK "
             "2\nLOAD_STACK_3\n"
             "PUSH\nLOAD_STACK_3\nINT_ADD\nHALT\n",
             12},
        Case{"jump_to_second_of_store_load",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nJUMP second\nSTORE_STACK 0\nsecond: "
             "LOAD_STACK_0\nHALT\n",
             1},
        Case{"store_then_unit", "LOAD_INT 1\nPUSH\nLOAD_INT 2\nSTORE_STACK 0\nIS_INT\nHALT\n", 1}));

// LOAD_STACK_0 then JUMP_IF_cc k: acc is sp[0] on both ways (x + 200 when
// the jump is taken, x + 100 when not).
std::string stack0_jump(const std::string &jump, long k, long x)
{
  // The 99 in acc exposes a fused handler that tests the right word but forgets to load it: the
  // result would be 199 or 299 instead of x + 100 or x + 200. The constant is on the left, so
  // stack0_jump("JUMP_IF_GT", 2, -3) tests 2 > -3, is taken, and gives -3 + 200 = 197.
  return "LOAD_INT " + std::to_string(x) + "\nPUSH\nLOAD_INT 99\nLOAD_STACK_0\n" + jump + " " +
         std::to_string(k) + " yes\nINT_ADD_CONST 100\nHALT\nyes: INT_ADD_CONST 200\nHALT\n";
}

// LOAD_STACK_a then PUSH_LOAD_STACK_b on the stack 4 3 2 1 (top first):
// 10 * acc + the pushed word.
std::string stack_push(int a, int b)
{
  // b counts slots after the push, so b = 0 is the word just loaded. With a = 1 and b = 1, acc
  // becomes 3, the stack becomes 3 4 3 2 1, slot 1 is 4, and the result is 4 * 10 + 3 = 43.
  return "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 4\nPUSH\nLOAD_STACK_" +
         std::to_string(a) + "\nPUSH_LOAD_STACK_" + std::to_string(b) +
         "\nPUSH_LOAD_INT 10\nINT_MUL\nINT_ADD\nHALT\n";
}

std::string push_stack_add(int n)
{
  // The final INT_SUB shows that the push took place and left 3 on top. For n = 1 the stack is 3 4
  // 2 1, slot 1 is 4, and 4 + 10 - 3 = 11; without the push it would pop a different word.
  return "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 4\nPUSH\nLOAD_INT 3\nPUSH_LOAD_STACK_" +
         std::to_string(n) + "\nINT_ADD_CONST 10\nINT_SUB\nHALT\n";
}

// The same with the operand form PUSH_LOAD_STACK n and constant k.
std::string push_stack_n_add(int n, int k)
{
  // A negative k checks that the constant keeps its sign in the pair: n = 2 and k = -10 give 2 -
  // 10 - 3 = -11.
  return "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 4\nPUSH\nLOAD_INT 3\nPUSH_LOAD_STACK " +
         std::to_string(n) + "\nINT_ADD_CONST " + std::to_string(k) + "\nINT_SUB\nHALT\n";
}

// Closures that call themselves (PUSH_LOAD_SIBLING_0 then CALL_n or
// TAIL_CALL_n), with the arguments' order visible in the result.
const char *const SELF_CALLS = R"(
        HALT
sum:    LOAD_STACK_0            ; sum n = n + sum (n - 1)
        JUMP_IF_EQ 0 sum0
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        CALL_1
        PUSH_LOAD_STACK_1
        INT_ADD
sum0:   RETURN 1
        RESUME_PARTIAL
m:      CHECK_ARITY 1           ; m a b = a + m (a - 1) (2 b), m 0 b = b
        LOAD_STACK_0
        JUMP_IF_EQ 0 m0
        LOAD_STACK_1
        PUSH_LOAD_INT 2
        INT_MUL
        PUSH_LOAD_STACK_1
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        CALL_2
        PUSH_LOAD_STACK_1
        INT_ADD
        RETURN 2
m0:     LOAD_STACK_1
        RETURN 2
        RESUME_PARTIAL
f:      CHECK_ARITY 2           ; f a b c = 100 a + f (a - 1) b c, f 0 b c = 10 b + c
        LOAD_STACK_0
        JUMP_IF_EQ 0 f0
        LOAD_STACK_2
        PUSH_LOAD_STACK_2
        PUSH_LOAD_STACK_2
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        CALL_3
        PUSH_LOAD_STACK_1
        PUSH_LOAD_INT 100
        INT_MUL
        INT_ADD
        RETURN 3
f0:     LOAD_STACK_1
        PUSH_LOAD_INT 10
        INT_MUL
        PUSH_LOAD_STACK_3
        INT_ADD
        RETURN 3
down:   LOAD_STACK_0            ; down n = down (n - 1), down 0 = 7
        JUMP_IF_EQ 0 down0
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        TAIL_CALL_1 2
down0:  LOAD_INT 7
        RETURN 1
        RESUME_PARTIAL
k:      CHECK_ARITY 1           ; k a b = k (a - 1) (a + b), k 0 b = b
        LOAD_STACK_0
        JUMP_IF_EQ 0 k0
        LOAD_STACK_1
        PUSH_LOAD_STACK_1
        INT_ADD
        PUSH_LOAD_STACK_1
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        TAIL_CALL_2 4
k0:     LOAD_STACK_1
        RETURN 2
        RESUME_PARTIAL
g:      CHECK_ARITY 2           ; g a b c = g (a - 1) (b + 1) c, g 0 b c = 10 b + c
        LOAD_STACK_0
        JUMP_IF_EQ 0 g0
        LOAD_STACK_2
        PUSH_LOAD_STACK_2
        INT_ADD_CONST 1
        PUSH_LOAD_STACK_2
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        TAIL_CALL_3 6
g0:     LOAD_STACK_1
        PUSH_LOAD_INT 10
        INT_MUL
        PUSH_LOAD_STACK_3
        INT_ADD
        RETURN 3
)";

// Puts a short main program in front of the functions of SELF_CALLS. args pushes the arguments
// last to first, so that the first one ends on top, where the functions find it in slot 0; call is
// the CALL_n for that many arguments and ends with a newline.
std::string self_call(const std::string &args, const std::string &fn, const std::string &call)
{
  // SELF_CALLS has to come last because its first instruction is the HALT that stops the main
  // program when the call returns; without it control would run into sum. In those functions
  // CHECK_ARITY holds the number of arguments less one, and the operand of TAIL_CALL_n counts the
  // new arguments plus the old frame to remove: TAIL_CALL_2 4 in k is two new words and the two it
  // was called with.
  return args + "MAKE_CLOSURE 0 " + fn + "\n" + call + SELF_CALLS;
}

// The self calls, traced: m 3 1 = 3 + m 2 2 = 3 + 2 + m 1 4 = 3 + 2 + 1 + m 0 8 = 14; f 2 3 5 =
// 200 + 100 + 35 = 335; k 4 0 adds 4, 3, 2 and 1 to b and returns 10; g 2 3 5 ends as g 0 5 5 =
// 55. Swapped arguments would change each of these. In return_applies_extra_argument f takes 3 and
// returns a closure while 5 is still waiting, so RETURN has to apply g to 5. In
// push_stack_store_float, 3.75 becomes 3 and is multiplied by the 9 still below the block.
INSTANTIATE_TEST_SUITE_P(
    MoreFusedPairs, InstrTest,
    ::testing::Values(
        Case{"stack0_eq_taken", stack0_jump("JUMP_IF_EQ", 5, 5), 205},
        Case{"stack0_eq_not", stack0_jump("JUMP_IF_EQ", 4, 5), 105},
        Case{"stack0_ne", stack0_jump("JUMP_IF_NE", 4, 5), 205},
        Case{"stack0_lt", stack0_jump("JUMP_IF_LT", 4, 5), 205}, // 4 < 5
        Case{"stack0_lt_not", stack0_jump("JUMP_IF_LT", 5, 5), 105},
        Case{"stack0_le", stack0_jump("JUMP_IF_LE", 5, 5), 205},
        Case{"stack0_gt", stack0_jump("JUMP_IF_GT", 2, -3), 197},
        Case{"stack0_ge_not", stack0_jump("JUMP_IF_GE", 2, 3), 103},
        Case{"stack0_ult_negative", stack0_jump("JUMP_IF_ULT", 5, -1), 199},
        Case{"stack0_uge_negative", stack0_jump("JUMP_IF_UGE", 5, -1), 99},
        Case{"stack_0_push_0", stack_push(0, 0), 44}, Case{"stack_0_push_2", stack_push(0, 2), 34},
        Case{"stack_1_push_1", stack_push(1, 1), 43}, Case{"stack_2_push_0", stack_push(2, 0), 22},
        Case{"stack_3_push_3", stack_push(3, 3), 21},
        Case{"add_mod", "LOAD_INT 7\nPUSH\nLOAD_INT 5\nPUSH\nLOAD_INT 10\nINT_ADD\nINT_MOD\nHALT\n",
             1},
        Case{"add_mod_negative",
             "LOAD_INT 7\nPUSH\nLOAD_INT 5\nPUSH\nLOAD_INT -20\nINT_ADD\nINT_MOD\nHALT\n", -1},
        Case{"add_const_store",
             "LOAD_INT 1\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 5\nINT_ADD_CONST 3\nSTORE_STACK 1\n"
             "INT_ADD_CONST 60\nPUSH_LOAD_STACK_2\nINT_ADD\nHALT\n",
             68}, // acc is unit (0) after the store: 60 + 8
        Case{"int_return",
             "LOAD_INT 3\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nINT_ADD_CONST 1\nHALT\nf: LOAD_INT 41\n"
             "RETURN 1\n",
             42},
        Case{"return_applies_extra_argument",
             "LOAD_INT 5\nPUSH\nLOAD_INT 3\nPUSH\nMAKE_CLOSURE 0 f\nCALL_2\nHALT\n"
             "f: MAKE_CLOSURE 0 g\nRETURN 1\ng: LOAD_STACK_0\nINT_ADD_CONST 10\nRETURN 1\n",
             15},
        Case{"self_call_1", self_call("LOAD_INT 10\nPUSH\n", "sum", "CALL_1\n"), 55},
        Case{"self_call_2", self_call("LOAD_INT 1\nPUSH\nLOAD_INT 3\nPUSH\n", "m", "CALL_2\n"), 14},
        Case{"self_call_3",
             self_call("LOAD_INT 5\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\n", "f", "CALL_3\n"),
             335},
        Case{"self_tail_call_1", self_call("LOAD_INT 4\nPUSH\n", "down", "CALL_1\n"), 7},
        Case{"self_tail_call_2", self_call("LOAD_INT 0\nPUSH\nLOAD_INT 4\nPUSH\n", "k", "CALL_2\n"),
             10},
        Case{"self_tail_call_3",
             self_call("LOAD_INT 5\nPUSH\nLOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\n", "g", "CALL_3\n"),
             55},
        Case{"add_return",
             "LOAD_INT 3\nPUSH\nMAKE_CLOSURE 0 f\nCALL_1\nINT_ADD_CONST 1\nHALT\n"
             "f: LOAD_INT 30\nPUSH\nLOAD_STACK_1\nINT_ADD\nRETURN 1\n",
             34},
        // LOAD_STACK_n then RETURN 4 in f x (locals 9 7 5 | x): f 3 returns slot n,
        // f 0 jumps to the RETURN with 50
        Case{"stack_0_return", stack_return(0), 59}, Case{"stack_1_return", stack_return(1), 57},
        Case{"stack_2_return", stack_return(2), 55}, Case{"stack_3_return", stack_return(3), 53},
        // PUSH_LOAD_STACK_n then INT_ADD_CONST 10 on 3 | 4 2 1, less the pushed 3
        Case{"push_stack_0_add", push_stack_add(0), 10},
        Case{"push_stack_1_add", push_stack_add(1), 11},
        Case{"push_stack_2_add", push_stack_add(2), 9},
        Case{"push_stack_3_add", push_stack_add(3), 8},
        Case{"push_stack_n_add_0", push_stack_n_add(0, 10), 10},
        Case{"push_stack_n_add_1", push_stack_n_add(1, 10), 11},
        Case{"push_stack_n_add_3", push_stack_n_add(3, 10), 8},
        Case{"push_stack_n_add_negative", push_stack_n_add(2, -10), -11},
        Case{"jump_to_second_of_push_stack_add",
             "LOAD_INT 5\nPUSH\nLOAD_INT 3\nJUMP second\nPUSH_LOAD_STACK 1\n"
             "second: INT_ADD_CONST -10\nHALT\n",
             -7},
        // the block at slot n - 1 gets the float; the stack is as before
        Case{"push_stack_store_float",
             ".global 11 = floats (1.0, 2.0)\n.global 12 = 3.75\nLOAD_INT 9\nPUSH\n"
             "LOAD_GLOBAL 11\nPUSH\nLOAD_GLOBAL 12\nPUSH_LOAD_STACK 1\nSTORE_FLOAT_FIELD 1\n"
             "LOAD_STACK_0\nLOAD_FLOAT_FIELD 1\nCALL_PRIM_1 kwel_int_of_float\nPUSH_LOAD_STACK_2\n"
             "INT_MUL\nHALT\n",
             27}));

// Blocks and floats checked from the outside.
class BlockTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  // The parameter is the size of the minor heap, so every BlockTest runs once with each size
  // listed at the end. The tests have to hold wherever a collection happens to fall.
  void SetUp() override
  {
    interp_test_init(GetParam());
    // The heap check is on for the smallest minor heap alone, the setting meant to bring
    // collections into the middle of the programs.
    interp_set_heap_check(GetParam() == GC_TEST_MINOR_SMALLEST);
  }
  // Switched off whatever the parameter was, so that the check is not left on for a test of
  // another fixture.
  void TearDown() override { interp_set_heap_check(0); }
};

TEST_P(BlockTest, NewBlockShortForms)
{
  // The operand of the short forms is the tag, since the size is part of the instruction name. acc
  // becomes field 0 and the popped words follow, which is why the program loads 3, 2, 1 to get
  // fields 1, 2, 3.
  value v = run("LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nNEW_BLOCK_3 7\nHALT\n");
  ASSERT_TRUE(is_block(v));
  EXPECT_EQ(block_tag(v), 7u);
  EXPECT_EQ(block_size(v), 3u);
  EXPECT_EQ(block_field(v, 0), value_of_int(1));
  EXPECT_EQ(block_field(v, 2), value_of_int(3));
  v = run("LOAD_INT 2\nPUSH\nLOAD_INT 1\nNEW_BLOCK_2 0\nHALT\n");
  EXPECT_EQ(block_size(v), 2u);
  EXPECT_EQ(block_field(v, 1), value_of_int(2));
  v = run("LOAD_INT 1\nNEW_BLOCK_1 9\nHALT\n");
  EXPECT_EQ(block_size(v), 1u);
  EXPECT_EQ(block_tag(v), 9u);
  // The colour is part of the header next to size and tag, so this checks the one part of the
  // header word that the two lines above do not.
  EXPECT_EQ(block_colour(v), (unsigned)COLOUR_BLACK);
}

// NEW_BLOCK 256 comes from the minor heap, 257 from the major heap.
TEST_P(BlockTest, NewBlockSizeClasses)
{
  // The two sizes on either side of the limit.
  for (int n : {256, 257}) {
    std::string code;
    // Pushed from n - 1 down to 1, with 0 loaded last into acc, so that field i of the block holds
    // exactly i.
    for (int i = n - 1; i >= 1; i--) code += "LOAD_INT " + std::to_string(i) + "\nPUSH\n";
    code += "LOAD_INT 0\nNEW_BLOCK " + std::to_string(n) + ", 3\nHALT\n";
    value v = run(code);
    ASSERT_TRUE(is_block(v));
    EXPECT_EQ(block_size(v), (word_count_t)n);
    EXPECT_EQ(block_tag(v), 3u);
    EXPECT_EQ(is_young(v), n <= 256) << n;
    // ASSERT stops at the first wrong field; a block filled from the wrong end would otherwise
    // report nearly all of its fields.
    for (int i = 0; i < n; i++) ASSERT_EQ(block_field(v, i), value_of_int(i)) << i;
  }
}

// A major-heap block filled with young values: the ref table must record
// them, which the heap check verifies after the next minor collection.
TEST_P(BlockTest, BigBlockHoldsYoungValues)
{
  std::string code;
  // Leaves 299 one-field blocks on the stack, the box of 299 on top. With 0 in acc as field 0,
  // field 1 gets the box of 299 and field i the box of 300 - i.
  for (int i = 1; i < 300; i++) code += "LOAD_INT " + std::to_string(i) + "\nNEW_BLOCK_1 0\nPUSH\n";
  code += "LOAD_INT 0\nNEW_BLOCK 300, 0\nHALT\n";
  value v = run(code);
  // More than a check of the size class: a minor collection does not move a major-heap block, so v
  // may still be used after the one below although it is an ordinary local variable that the
  // collector does not know of.
  ASSERT_FALSE(is_young(v));
  // Moves the small blocks out of the minor heap. A field that was not in the reference table
  // would keep its old address, and the loop below would read through it.
  kwel_minor_collection();
  for (int i = 1; i < 300; i++) ASSERT_EQ(block_field(block_field(v, i), 0), value_of_int(300 - i));
}

// A young block stored into a major-heap field is recorded once in the
// reference table, and the field follows the block when it is promoted.
TEST_P(BlockTest, StoresOfYoungBlocksIntoOldOnes)
{
  // Both instructions store into field 0 of the same global: STORE_FIELD_0 takes only the value
  // from the stack, while STORE_ARRAY_ITEM also needs the index pushed after it.
  for (const char *store :
       {"LOAD_GLOBAL 11\nSTORE_FIELD_0", "LOAD_INT 0\nPUSH\nLOAD_GLOBAL 11\nSTORE_ARRAY_ITEM"}) {
    // Loaded but not run yet, so that the collection and the reading of the table pointer can come
    // between loading and execution.
    ASSERT_EQ(interp_load(std::string(".global 11 = (0)\n"
                                      "start: LOAD_INT 5\nNEW_BLOCK_1 0\nPUSH\n") +
                          store + "\nLOAD_INT 6\nNEW_BLOCK_1 0\nPUSH\n" + store + "\nHALT\n")
                  .error,
              "");
    kwel_minor_collection();
    // The table grows by moving this pointer, so the difference after the run is the number of
    // entries added.
    value **before = kwel_ref_table_ptr;
    EXPECT_EQ(interp_run_at("start"), VALUE_UNIT);
    // Checked for the default size alone: with the smallest heap a collection may fall inside the
    // program and reset the table, and the difference would mean nothing. The first store finds an
    // integer in the field and records it; the second finds a young block there, so the field is
    // already in the table, and the count stays at 1.
    if (GetParam() == GC_TEST_MINOR_DEFAULT) {
      EXPECT_EQ(kwel_ref_table_ptr - before, 1) << store;
    }
    kwel_minor_collection();
    // The global is read after the collection, because the block it refers to was moved and an
    // address taken earlier would be stale. The value 6 belongs to the second store, so the single
    // entry has to serve the block written last.
    value b = block_field(interp_global(11), 0);
    ASSERT_TRUE(is_block(b));
    EXPECT_FALSE(is_young(b));
    EXPECT_EQ(block_field(b, 0), value_of_int(6)) << store;
  }
}

TEST_P(BlockTest, Floats)
{
  // NEW_FLOAT_BLOCK takes boxed floats, acc first and then the stack, and copies their contents
  // into one flat block.
  value v =
      run(".global 11 = 1.5\n.global 12 = -2.25\n"
          "LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 11\nNEW_FLOAT_BLOCK 2\nHALT\n");
  ASSERT_EQ(block_tag(v), (unsigned)TAG_DOUBLE_ARRAY);
  // Two floats of two words each: the size of a float block counts words, not elements.
  EXPECT_EQ(block_size(v), 4u);
  EXPECT_EQ(kwel_double_field(v, 0), 1.5);
  EXPECT_EQ(kwel_double_field(v, 1), -2.25);
  // Reading a float field gives a box of its own with TAG_DOUBLE, not a pointer into the array.
  v = run(".global 11 = floats (0.5, 7.25, 3.0)\nLOAD_GLOBAL 11\nLOAD_FLOAT_FIELD 1\nHALT\n");
  ASSERT_EQ(block_tag(v), (unsigned)TAG_DOUBLE);
  EXPECT_EQ(kwel_double_val(v), 7.25);
  v =
      run(".global 11 = floats (0.5, 7.25, 3.0)\n.global 12 = 9.5\n"
          "LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 11\nSTORE_FLOAT_FIELD 2\nLOAD_GLOBAL 11\nHALT\n");
  // The neighbour is read as well, to show that index 2 was scaled to whole floats and that the
  // store did not spill over.
  EXPECT_EQ(kwel_double_field(v, 2), 9.5);
  EXPECT_EQ(kwel_double_field(v, 0), 0.5);
}

TEST_P(BlockTest, FloatBlockSizeClasses)
{
  // The limit of 256 words again, reached with half as many elements: 128 floats take 256 words
  // and stay young, 129 take 258 and go to the major heap.
  for (int n : {128, 129}) {
    std::string code = ".global 11 = 2.5\n";
    for (int i = 1; i < n; i++) code += "LOAD_GLOBAL 11\nPUSH\n";
    code += "LOAD_GLOBAL 11\nNEW_FLOAT_BLOCK " + std::to_string(n) + "\nHALT\n";
    value v = run(code);
    EXPECT_EQ(block_size(v), (word_count_t)(2 * n));
    EXPECT_EQ(is_young(v), n <= 128) << n;
    EXPECT_EQ(kwel_double_field(v, n - 1), 2.5);
  }
}

// The float primitives that the interpreter runs inline give the results
// of the functions, with boxes that survive collections in the middle of the
// loop; the same words run first through the primitive table, then inline.
TEST_P(BlockTest, FloatPrimitivesInline)
{
  // Between iterations slot 0 is n, slot 1 is x and slot 2 is i. Temporaries are pushed above them
  // and dropped again before STORE_STACK 1, since a word left behind would shift every slot. The
  // comparison leaves 0 or 1, which is added to n directly. JUMP_IF_GT 3000 goes on while 3000 >
  // i, and NEW_BLOCK_2 returns x in field 0 and n in field 1.
  value v =
      run(".global 11 = 0.0\n.global 12 = 1.5\n.global 13 = 0.25\n"
          "LOAD_INT 0\nPUSH\nLOAD_GLOBAL 11\nPUSH\nLOAD_INT 0\nPUSH\n"             // sp: i, x, n
          "loop: LOAD_GLOBAL 12\nPUSH\nLOAD_STACK_2\nCALL_PRIM_2 kwel_mul_float\n" // x*1.5
          "PUSH\nLOAD_GLOBAL 13\nPUSH\nLOAD_STACK_1\nCALL_PRIM_2 kwel_sub_float\n" // -0.25
          "DROP 1\nPUSH\nLOAD_GLOBAL 12\nPUSH\nLOAD_STACK_1\nCALL_PRIM_2 kwel_div_float\n"
          "PUSH\nLOAD_GLOBAL 13\nCALL_PRIM_2 kwel_add_float\n" // + 0.25
          "CALL_PRIM_1 kwel_neg_float\nCALL_PRIM_1 kwel_abs_float\n"
          "CALL_PRIM_1 kwel_sqrt_float\nCALL_PRIM_1 kwel_sqrt_float\n"
          "DROP 1\nSTORE_STACK 1\n"
          "LOAD_GLOBAL 12\nPUSH\nLOAD_STACK_2\nCALL_PRIM_2 kwel_lt_float\n" // x < 1.5
          "PUSH\nLOAD_STACK_1\nINT_ADD\nSTORE_STACK 0\n"
          "LOAD_STACK_2\nINT_ADD_CONST 1\nSTORE_STACK 2\nLOAD_STACK_2\nJUMP_IF_GT 3000 loop\n"
          "LOAD_STACK_0\nPUSH\nLOAD_STACK_2\nNEW_BLOCK_2 0\nHALT\n");
  double x = 0.0;
  long n = 0;
  // The same computation in C++, operation by operation and in the same order, because the results
  // are compared for exact equality. The first round gives y = -0.25, then -0.25 / 1.5 + 0.25,
  // about 0.083, whose fourth root is about 0.537.
  for (int i = 0; i < 3000; i++) {
    double y = x * 1.5 - 0.25;
    x = sqrt(sqrt(fabs(-(y / 1.5 + 0.25))));
    n += x < 1.5;
  }
  ASSERT_TRUE(is_block(v));
  value box = block_field(v, 0);
  ASSERT_EQ(block_tag(box), (unsigned)TAG_DOUBLE);
  EXPECT_EQ(block_size(box), 2u);
  // Compared exactly: inline code and library function must round alike, and a tolerance would
  // hide a box damaged in its low word.
  EXPECT_EQ(kwel_double_val(box), x);
  EXPECT_EQ(block_field(v, 1), value_of_int(n));
  // Keeps the count check meaningful: if x < 1.5 had never held, both sides would agree on 0
  // without the comparison ever having given true.
  EXPECT_GT(n, 0);
}

TEST_P(BlockTest, FloatComparisonsInline)
{
  // Operands by name: globals 11.. hold 0.0, -0.0, 1.0, 2.0, 3.0; "nan" is
  // 0.0 / 0.0 computed by the program.
  struct {
    // a goes to acc and b to the stack, so a is the left operand: kwel_lt_float with "1" and "2"
    // tests 1 < 2.
    const char *prim, *a, *b;
    bool want;
  } cases[] = {{"kwel_eq_float", "0", "-0", true},     {"kwel_neq_float", "nan", "nan", true},
               {"kwel_eq_float", "nan", "nan", false}, {"kwel_lt_float", "1", "2", true},
               {"kwel_le_float", "2", "2", true},      {"kwel_gt_float", "nan", "1", false},
               {"kwel_ge_float", "3", "2", true},      {"kwel_lt_float", "2", "1", false},
               {"kwel_neq_float", "0", "-0", false}};
  // Gives code that leaves the named float in acc and the stack as it was, so it can be used for
  // either operand, also while the other one is already pushed.
  auto load = [](const std::string &d) {
    if (d == "nan")
      return std::string("LOAD_GLOBAL 11\nPUSH\nLOAD_GLOBAL 11\nCALL_PRIM_2 kwel_div_float\n");
    // Each name not listed before falls through to slot 15, so "3" is never tested; a new operand
    // needs a line of its own here and a global below.
    const char *slot = d == "0"    ? "11"
                       : d == "-0" ? "12"
                       : d == "1"  ? "13"
                       : d == "2"  ? "14"
                                   : "15";
    return std::string("LOAD_GLOBAL ") + slot + "\n";
  };
  for (auto &c : cases) {
    std::string code =
        ".global 11 = 0.0\n.global 12 = -0.0\n.global 13 = 1.0\n.global 14 = 2.0\n"
        ".global 15 = 3.0\n" +
        load(c.b) + "PUSH\n" + load(c.a) + "CALL_PRIM_2 " + c.prim + "\nHALT\n";
    // Expectations follow IEEE 754: nan differs from everything including itself, so
    // kwel_neq_float is true and the others false on it, while 0.0 and -0.0 are equal although
    // their bits differ.
    EXPECT_EQ(run(code), value_of_bool(c.want)) << c.prim << " " << c.a << " " << c.b;
  }
}

// The checked array and string primitives that the interpreter runs inline
// give the results of the functions and raise the same bound error, at both
// ends of the index range. Globals: 11 a float array, 12 an array, 13 a
// string. A store is read back through the getter.
TEST_P(BlockTest, CheckedAccessInline)
{
  // The array or string is the first argument and stays in acc; the index is the second and lies
  // on the stack.
  auto get = [](const char *prim, int slot, long i) {
    return "LOAD_INT " + std::to_string(i) + "\nPUSH\nLOAD_GLOBAL " + std::to_string(slot) +
           "\nCALL_PRIM_2 " + prim + "\n";
  };
  // v is not a value but the code that loads one. It runs first because the third argument lies
  // deepest; the index goes above it and the array or string into acc.
  auto set = [&](const char *prim, int slot, long i, const std::string &v) {
    return v + "PUSH\nLOAD_INT " + std::to_string(i) + "\nPUSH\nLOAD_GLOBAL " +
           std::to_string(slot) + "\nCALL_PRIM_3 " + prim + "\n";
  };
  // The float getters return a box, so their cases append this conversion to compare as integers
  // like the rest.
  const std::string to_int = "CALL_PRIM_1 kwel_int_of_float\n";
  const std::string f7 = "LOAD_GLOBAL 14\n", i7 = "LOAD_INT 7\n";
  struct {
    const char *name;
    std::string code;
    // -1 can stand for the error because no access inside the bounds in this list gives it.
    long want; // -1: the bound error
  } cases[] = {
      {"get_addr", get("kwel_array_get_addr", 12, 2), 30},
      {"get_addr_neg", get("kwel_array_get_addr", 12, -1), -1},
      {"get_addr_len", get("kwel_array_get_addr", 12, 3), -1},
      {"get_generic", get("kwel_array_get", 12, 0), 10},
      {"get_float", get("kwel_array_get_float", 11, 1) + to_int, 20},
      {"get_float_len", get("kwel_array_get_float", 11, 2), -1},
      {"get_generic_float", get("kwel_array_get", 11, 0) + to_int, 10},
      {"get_generic_float_len", get("kwel_array_get", 11, 2), -1},
      {"string_get", get("kwel_string_get", 13, 2), 'c'},
      {"string_get_len", get("kwel_string_get", 13, 3), -1},
      {"string_get_neg", get("kwel_string_get", 13, -1), -1},
      {"set_addr", set("kwel_array_set_addr", 12, 0, i7) + get("kwel_array_get_addr", 12, 0), 7},
      {"set_addr_len", set("kwel_array_set_addr", 12, 3, i7), -1},
      {"set_generic", set("kwel_array_set", 12, 2, i7) + get("kwel_array_get", 12, 2), 7},
      {"set_float",
       set("kwel_array_set_float", 11, 1, f7) + get("kwel_array_get_float", 11, 1) + to_int, 7},
      {"set_float_neg", set("kwel_array_set_float", 11, -1, f7), -1},
      {"set_generic_float",
       set("kwel_array_set", 11, 0, f7) + get("kwel_array_get", 11, 0) + to_int, 7},
      {"string_set",
       set("kwel_string_set", 13, 0, "LOAD_INT 300\n") + get("kwel_string_get", 13, 0), 44},
      {"string_set_len", set("kwel_string_set", 13, 3, i7), -1},
  };
  for (auto &c : cases) {
    // The globals are written out for every case, so a store in one case cannot be seen by the
    // next. The float array has two elements and the other two containers have three, so the first
    // index past the end is 2 for global 11 and 3 for globals 12 and 13.
    std::string code =
        ".global 11 = floats (10.0, 20.0)\n.global 12 = (10, 20, 30)\n"
        ".global 13 = \"abc\"\n.global 14 = 7.0\n" +
        c.code + "HALT\n";
    // A bound error in the program is not an error of this string: it comes back as a marked
    // value, so err has to be empty even in the failing cases.
    std::string err;
    value v = interp_run_text(code, &err);
    ASSERT_EQ(err, "") << c.name;
    if (c.want == -1) {
      // The mark has to be checked before Extract_exception takes it off; on an ordinary result
      // the field reads below would not refer to an exception.
      ASSERT_TRUE(Is_exception_result(v)) << c.name;
      value exn = Extract_exception(v);
      // Field 0 identifies the exception and field 1 holds its argument. The message is compared
      // too, since inline code and library function have to raise the same thing.
      EXPECT_EQ(block_field(exn, 0), interp_exn_identity(EXN_INVALID_ARGUMENT)) << c.name;
      EXPECT_STREQ(string_bytes(block_field(exn, 1)), "index out of bounds") << c.name;
    } else {
      EXPECT_EQ(v, value_of_int(c.want)) << c.name;
    }
  }
}

// The four float arithmetic primitives that run inline, with their operation.
const struct {
  const char *prim;
  // The reference result, computed by C++ on doubles. The first parameter corresponds to acc and
  // the second to the word on the stack, which matters for subtraction and division.
  double (*op)(double, double);
} FLOAT_ARITH_PRIMS[] = {{"kwel_add_float", [](double a, double b) { return a + b; }},
                         {"kwel_sub_float", [](double a, double b) { return a - b; }},
                         {"kwel_mul_float", [](double a, double b) { return a * b; }},
                         {"kwel_div_float", [](double a, double b) { return a / b; }}};

// A float field read followed by float arithmetic runs as one pair without
// the intermediate box; a jump to the arithmetic itself still finds the
// plain instruction there. Result: (field 1 OP 0.5, 2.0 OP 0.5).
TEST_P(BlockTest, FloatFieldArithmeticPair)
{
  for (auto &c : FLOAT_ARITH_PRIMS) {
    // The program passes through mid twice, with global 15 as the marker. The first pass falls in
    // from LOAD_FLOAT_FIELD with 4.0, sets the marker and jumps back to mid with 2.0 in acc and a
    // fresh 0.5 on the stack; the second leaves through done. By then the second result lies above
    // the first, so LOAD_STACK_0 and PUSH_LOAD_STACK_2 bring them into a block in the order of
    // computation.
    value v = run(std::string(".global 11 = floats (1.5, 4.0)\n.global 12 = 0.5\n.global 13 = 2.0\n"
                              ".global 15 = 0\n"
                              "LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 11\nLOAD_FLOAT_FIELD 1\n"
                              "mid: CALL_PRIM_2 ") +
                  c.prim +
                  "\n"
                  "PUSH\nLOAD_GLOBAL 15\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_GLOBAL 15\n"
                  "LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 13\nJUMP mid\n"
                  "done: LOAD_STACK_0\nPUSH_LOAD_STACK_2\nNEW_BLOCK_2 0\nHALT\n");
    ASSERT_TRUE(is_block(v)) << c.prim;
    EXPECT_EQ(kwel_double_val(block_field(v, 0)), c.op(4.0, 0.5)) << c.prim;
    EXPECT_EQ(kwel_double_val(block_field(v, 1)), c.op(2.0, 0.5)) << c.prim;
  }
}

// Float arithmetic whose result goes straight into a field of another block
// (PUSH_LOAD_STACK 1, STORE_FLOAT_FIELD k), after a boxed operand and after
// a float field read, stores the same float as the instructions apart; a
// jump to the store still finds it working alone. Result:
// (2.0 OP 0.5, 2.0, 4.0 OP 0.5).
TEST_P(BlockTest, FloatArithmeticStoredIntoField)
{
  for (auto &c : FLOAT_ARITH_PRIMS) {
    // The same call is used after a boxed operand and after a field read, so both ways of
    // obtaining the left operand lead into the same store.
    std::string op = std::string("CALL_PRIM_2 ") + c.prim + "\n";
    // PUSH_LOAD_STACK 1 pushes the result and reloads the target from slot 1, and the store pops
    // the result again, so only the target stays on the stack. Field 1 is written twice: the first
    // pass stores 4.0 OP 0.5, which is copied to field 2 before the jump to mid overwrites it with
    // the plain 2.0.
    value v =
        run(".global 11 = floats (1.5, 4.0)\n.global 12 = 0.5\n.global 13 = 2.0\n"
            ".global 14 = floats (0.0, 0.0, 0.0)\n.global 15 = 0\n"
            "LOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 13\n" +
            op +
            "PUSH_LOAD_STACK 1\nSTORE_FLOAT_FIELD 0\n"
            "LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 11\nLOAD_FLOAT_FIELD 1\n" +
            op +
            "mid: PUSH_LOAD_STACK 1\nSTORE_FLOAT_FIELD 1\n"
            "LOAD_GLOBAL 15\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_GLOBAL 15\n"
            "LOAD_STACK_0\nLOAD_FLOAT_FIELD 1\nPUSH_LOAD_STACK 1\nSTORE_FLOAT_FIELD 2\n"
            "LOAD_GLOBAL 13\nJUMP mid\n"
            "done: LOAD_STACK_0\nHALT\n");
    ASSERT_TRUE(is_block(v)) << c.prim;
    EXPECT_EQ(kwel_double_field(v, 0), c.op(2.0, 0.5)) << c.prim;
    // Exactly the 2.0 loaded before the jump: this pass has no arithmetic before the store, so
    // another value would mean that mid stored a left-over result.
    EXPECT_EQ(kwel_double_field(v, 1), 2.0) << c.prim;
    EXPECT_EQ(kwel_double_field(v, 2), c.op(4.0, 0.5)) << c.prim;
  }
}

// A float computed by float arithmetic or read from a float field, pushed
// and taken at once by PUSH_LOAD_STACK 1, LOAD_FLOAT_FIELD 1, float
// arithmetic (then boxed, or stored by PUSH_LOAD_STACK 2, STORE_FLOAT_FIELD
// 0), gives the same float as the instructions apart, for every pair of
// operations; a jump to the PUSH_LOAD_STACK finds it working alone with
// another float. sp: b = (1.5, 4.0), d = (0, 0, 0); x is 2.0 OP1 0.5 or
// field 1 of (3.0, 0.75); the results are 4.0 OP2 x, then 4.0 OP2 0.25.
TEST_P(BlockTest, PushedFloatTakenByFieldArithmetic)
{
  // code leaves a boxed float in acc with the stack unchanged, and x is the value it must have.
  // The expected results are computed from x, independently of the interpreter.
  struct producer {
    std::string code;
    double x;
  };
  std::vector<producer> producers;
  for (auto &c : FLOAT_ARITH_PRIMS)
    producers.push_back(
        {std::string("LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 13\nCALL_PRIM_2 ") + c.prim + "\n",
         c.op(2.0, 0.5)});
  producers.push_back({"LOAD_GLOBAL 17\nLOAD_FLOAT_FIELD 1\n", 0.75});
  const std::string globals =
      ".global 11 = floats (1.5, 4.0)\n.global 12 = 0.5\n.global 13 = 2.0\n"
      ".global 14 = floats (0.0, 0.0, 0.0)\n.global 15 = 0\n"
      ".global 16 = 0.25\n.global 17 = floats (3.0, 0.75)\n";
  for (auto &p : producers) {
    // Five producers with four operations, and each pair is run twice, once with a boxed result
    // and once with a stored one. The pushed float is the right operand: with x = 2.0 + 0.5 and
    // division, the result is 4.0 / 2.5 = 1.6.
    for (auto &c : FLOAT_ARITH_PRIMS) {
      std::string op = std::string("CALL_PRIM_2 ") + c.prim + "\n";
      std::string name = p.code + op;
      // Boxed: the two results as a block (first, second); at done sp is
      // r2, b, r1, b.
      value v = run(globals + "LOAD_GLOBAL 11\nPUSH\n" + p.code +
                    "mid: PUSH_LOAD_STACK 1\nLOAD_FLOAT_FIELD 1\n" + op +
                    "PUSH\nLOAD_GLOBAL 15\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_GLOBAL 15\n"
                    "LOAD_GLOBAL 11\nPUSH\nLOAD_GLOBAL 16\nJUMP mid\n"
                    "done: LOAD_STACK_0\nPUSH_LOAD_STACK_3\nNEW_BLOCK_2 0\nHALT\n");
      ASSERT_TRUE(is_block(v)) << name;
      EXPECT_EQ(kwel_double_val(block_field(v, 0)), c.op(4.0, p.x)) << name;
      EXPECT_EQ(kwel_double_val(block_field(v, 1)), c.op(4.0, 0.25)) << name;
      // Stored into field 0 of d: the first result is copied to field 2
      // before the second pass overwrites field 0.
      v = run(globals + "LOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 11\nPUSH\n" + p.code +
              "mid: PUSH_LOAD_STACK 1\nLOAD_FLOAT_FIELD 1\n" + op +
              "PUSH_LOAD_STACK 2\nSTORE_FLOAT_FIELD 0\n"
              "LOAD_GLOBAL 15\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_GLOBAL 15\n"
              "LOAD_STACK_1\nLOAD_FLOAT_FIELD 0\nPUSH_LOAD_STACK 2\nSTORE_FLOAT_FIELD 2\n"
              "LOAD_GLOBAL 16\nJUMP mid\n"
              "done: LOAD_STACK_1\nHALT\n");
      ASSERT_TRUE(is_block(v)) << name;
      EXPECT_EQ(kwel_double_field(v, 0), c.op(4.0, 0.25)) << name;
      // Field 1 is not written by the program, so it shows a store with a wrong index or offset.
      EXPECT_EQ(kwel_double_field(v, 1), 0.0) << name;
      EXPECT_EQ(kwel_double_field(v, 2), c.op(4.0, p.x)) << name;
    }
  }
}

// Float arithmetic or a square root followed at once by float arithmetic,
// which takes the first result from acc, gives the same float as the two
// apart, for every pair; a jump to the second finds it working alone.
// Results: (first OP2 0.25, 3.0 OP2 0.25), first being 2.0 OP1 0.5 or
// sqrt 6.25.
TEST_P(BlockTest, FloatResultTakenByArithmetic)
{
  struct producer {
    std::string code;
    double x;
  };
  std::vector<producer> producers;
  for (auto &c : FLOAT_ARITH_PRIMS)
    producers.push_back(
        {std::string("LOAD_GLOBAL 12\nPUSH\nLOAD_GLOBAL 13\nCALL_PRIM_2 ") + c.prim + "\n",
         c.op(2.0, 0.5)});
  // 6.25 has an exact root, so 2.5 can be written down here without depending on rounding.
  producers.push_back({"LOAD_GLOBAL 17\nCALL_PRIM_1 kwel_sqrt_float\n", 2.5});
  for (auto &p : producers) {
    for (auto &c : FLOAT_ARITH_PRIMS) {
      std::string name = p.code + c.prim;
      // The 0.25 is pushed before the producer runs. The arithmetic producers push and consume
      // their own 0.5 above it, and the square root takes its operand from acc, so at mid 0.25 is
      // on top again as the right operand. The second pass pushes a new 0.25 and arrives with 3.0.
      value v = run(std::string(".global 12 = 0.5\n.global 13 = 2.0\n.global 15 = 0\n"
                                ".global 16 = 0.25\n.global 17 = 6.25\n.global 18 = 3.0\n"
                                "LOAD_GLOBAL 16\nPUSH\n") +
                    p.code + "mid: CALL_PRIM_2 " + c.prim + "\n" +
                    "PUSH\nLOAD_GLOBAL 15\nJUMP_IF_TRUE done\nLOAD_INT 1\nSTORE_GLOBAL 15\n"
                    "LOAD_GLOBAL 16\nPUSH\nLOAD_GLOBAL 18\nJUMP mid\n"
                    "done: LOAD_STACK_0\nPUSH_LOAD_STACK_2\nNEW_BLOCK_2 0\nHALT\n");
      ASSERT_TRUE(is_block(v)) << name;
      EXPECT_EQ(kwel_double_val(block_field(v, 0)), c.op(p.x, 0.25)) << name;
      EXPECT_EQ(kwel_double_val(block_field(v, 1)), c.op(3.0, 0.25)) << name;
    }
  }
}

// Young blocks stored into a major-heap array, by the inline checked store
// and by STORE_ARRAY_ITEM, are recorded by the inline write barrier: they
// survive the collections that follow and are read back intact.
TEST_P(BlockTest, InlineBarrierRecordsYoungBlocks)
{
  // sp: i, array; array.(i) <- [i] (checked), then array.(i+1) <- [i+1000]
  // (unchecked) for even i, with garbage allocated between.
  value v = run(
      "LOAD_INT 0\nPUSH\nLOAD_INT 300\nCALL_PRIM_2 kwel_make_vect\nPUSH\nLOAD_INT 0\nPUSH\n"
      "loop: LOAD_STACK_0\nNEW_BLOCK_1 0\nPUSH\nLOAD_STACK_1\nPUSH\nLOAD_STACK_3\n"
      "CALL_PRIM_3 kwel_array_set_addr\n"
      "LOAD_INT 1\nPUSH\nLOAD_INT 2\nNEW_BLOCK_2 0\n"
      "LOAD_STACK_0\nINT_ADD_CONST 1001\nNEW_BLOCK_1 0\nPUSH\nLOAD_STACK_1\nINT_ADD_CONST 1\nPUSH\n"
      "LOAD_STACK_3\nSTORE_ARRAY_ITEM\n"
      "LOAD_STACK_0\nINT_ADD_CONST 2\nSTORE_STACK 0\nLOAD_STACK_0\nJUMP_IF_GT 300 loop\n"
      "LOAD_INT 0\nCALL_PRIM_1 kwel_gc_minor\n"
      // fresh blocks over the minor heap that the collection emptied
      "LOAD_INT 2000\nSTORE_STACK 0\n"
      "junk: LOAD_INT 0\nPUSH\nLOAD_INT 0\nNEW_BLOCK_2 0\nLOAD_STACK_0\nINT_ADD_CONST -1\n"
      "STORE_STACK 0\nLOAD_STACK_0\nJUMP_IF_LT 0 junk\n"
      // sum of field 0 over the array
      "LOAD_INT 0\nSTORE_STACK 0\nLOAD_INT 0\nPUSH\n" // sp: sum, i, array
      "sum: LOAD_STACK_1\nPUSH\nLOAD_STACK_3\nCALL_PRIM_2 kwel_array_get_addr\nLOAD_FIELD_0\n"
      "PUSH\nLOAD_STACK_1\nINT_ADD\nSTORE_STACK 0\n"
      "LOAD_STACK_1\nINT_ADD_CONST 1\nSTORE_STACK 1\nLOAD_STACK_1\nJUMP_IF_GT 300 sum\n"
      "LOAD_STACK_0\nHALT\n");
  // For each even i the loop stores a box of i in slot i and a box of i + 1001 in slot i + 1; for
  // i = 0 these are 0 and 1001. Over 150 rounds that makes 2 * 22350 + 150 * 1001 = 194850. A box
  // missing from the reference table would have had its old place filled with zeros by the junk
  // loop, so the sum would come out different.
  long want = 0;
  for (long i = 0; i < 300; i += 2) want += i + (i + 1001);
  EXPECT_EQ(v, value_of_int(want));
}

// Many allocations in a loop, each kept alive through a list: collections
// happen inside the allocating instructions.
TEST_P(BlockTest, AllocationLoopSurvivesCollections)
{
  // Slot 0 holds the counter during an iteration and slot 1 the list, which starts as the integer
  // 0. Each round builds a cell (counter, list) and stores it over the old head before the counter
  // is dropped, so the list is reachable from the stack at every allocation. The counter runs from
  // 5000 down to 1, so the cell of 1 is the head.
  value v =
      run("LOAD_INT 0\nPUSH\nLOAD_INT 5000\n"
          "loop: PUSH\nLOAD_STACK_1\nPUSH\nLOAD_STACK_1\nNEW_BLOCK_2 0\nSTORE_STACK 1\n"
          "LOAD_STACK_0\nDROP 1\nINT_ADD_CONST -1\nJUMP_IF_LT 0 loop\n"
          "LOAD_STACK_0\nHALT\n");
  long n = 1, count = 0;
  // The integer 0 that began the list is not a block and ends the walk. Nothing is allocated here,
  // so v can be followed without being registered as a root.
  while (is_block(v)) {
    ASSERT_EQ(block_field(v, 0), value_of_int(n)) << count;
    n++;
    count++;
    v = block_field(v, 1);
  }
  // The loop above would also accept a list that was cut short, so the length is checked
  // separately.
  EXPECT_EQ(count, 5000);
}

// Both sizes are needed: SetUp turns on the heap check for the smallest one alone, and
// StoresOfYoungBlocksIntoOldOnes counts reference table entries for the default one alone. The
// casts give both values the parameter type of the fixture.
INSTANTIATE_TEST_SUITE_P(MinorHeaps, BlockTest,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

} // namespace
