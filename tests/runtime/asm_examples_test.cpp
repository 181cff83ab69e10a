// The examples of docs/assembly.md, assembled and run in-process: the
// documented programs compute what the documentation says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp_support.h"
#include "intext.h"
#include "kwelasm.h"
#include "value.h"

namespace {

// An assembly or run error is reported as a non-fatal failure that prints the whole program, and v
// is still returned, so the caller's own comparison then runs on whatever the failed run gave
// back.
value run(const std::string &text)
{
  std::string error;
  value v = interp_run_text(text, &error);
  EXPECT_EQ(error, "") << text;
  return v;
}

} // namespace

class AsmExamples : public testing::Test {
 protected:
  // The test framework calls this before each test body, so the interpreter is initialised again
  // before run() or interp_global() is used.
  void SetUp() override { interp_test_init(4096); }
};

TEST_F(AsmExamples, SumLoop)
{
  // The body runs before the test, so i takes the values 10 down to 1. The first pass gives sum 10
  // and i 9; the last adds 1, giving 55, leaves i at 0 and falls through. DROP 1 removes the saved
  // i, so sum is back at sp[0] when the loop starts again.
  value v = run(R"(
        LOAD_INT 0
        PUSH                ; sp[0]: sum
        LOAD_INT 10         ; acc: i
loop:   PUSH                ; sp: i, sum
        PUSH                ; sp: i, i, sum
        LOAD_STACK_2        ; acc = sum
        INT_ADD             ; acc = sum + i; sp: i, sum
        STORE_STACK 1       ; sum := acc
        LOAD_STACK_0        ; acc = i
        DROP 1              ; sp: sum
        INT_ADD_CONST -1
        JUMP_IF_LT 0 loop   ; again while 0 < i
        LOAD_STACK_0
        HALT
)");
  EXPECT_EQ(v, value_of_int(55));
}

TEST_F(AsmExamples, FunctionOfTwoArguments)
{
  // Arguments are pushed last first, leaving 1 on top of 2. Both LOAD_STACK_1 instructions name
  // different slots, because the PUSH between them shifts the stack by one: the first reads 2, the
  // second reads 1. INT_ADD pops the copy, and RETURN 2 drops the two arguments.
  value v = run(R"(
        PUSH_RETURN_FRAME after
        LOAD_INT 2
        PUSH
        LOAD_INT 1
        PUSH
        MAKE_CLOSURE 0 add
        CALL 2
after:  HALT                ; acc = 3

        RESUME_PARTIAL
add:    CHECK_ARITY 1
        LOAD_STACK_1
        PUSH
        LOAD_STACK_1
        INT_ADD
        RETURN 2
)");
  EXPECT_EQ(v, value_of_int(3));
}

TEST_F(AsmExamples, HandlerAndRaise)
{
  // THROW arrives at caught with the bucket in acc, so field 0 gives back the identity that was
  // loaded from global 6.
  value v = run(R"(
        PUSH_HANDLER caught
        LOAD_GLOBAL 6       ; the Not_found identity
        NEW_BLOCK_1 0       ; the exception bucket
        THROW
caught: LOAD_FIELD_0        ; acc = the identity
        HALT
)");
  EXPECT_EQ(v, interp_exn_identity(6));
}

TEST_F(AsmExamples, JumpTableOnAVariant)
{
  // The first label list serves immediate values and the second serves blocks by tag. Global 10 is
  // a block with tag 0, so control reaches some with the block still in acc, and its field 0 is 7.
  value v = run(R"(
        .global 10 = block 0 (7)
        LOAD_GLOBAL 10
        JUMP_TABLE [none] [some]
none:   LOAD_INT 0
        HALT
some:   LOAD_FIELD_0
        HALT
)");
  EXPECT_EQ(v, value_of_int(7));
}

TEST_F(AsmExamples, GlobalDataSharingAndClosures)
{
  value v = run(R"(
.global 10 = $s = "shared"
.global 11 = ($s, $s)
.global 12 = $ones = block 1 (1, $ones)
.global 13 = closure double
        PUSH_RETURN_FRAME back
        LOAD_INT 21
        PUSH
        LOAD_GLOBAL 13
        CALL 1
back:   HALT
double: LOAD_STACK_0
        PUSH
        INT_ADD
        RETURN 1
)");
  EXPECT_EQ(v, value_of_int(42));
  value pair = interp_global(11);
  // These compare the value words and not the string contents, so an equal but separate copy of
  // the string would fail.
  EXPECT_EQ(block_field(pair, 0), interp_global(10));
  EXPECT_EQ(block_field(pair, 1), interp_global(10));
  value ones = interp_global(12);
  EXPECT_EQ(block_field(ones, 1), ones);
}

// The global data bytes read by the runtime's marshal reader and written again
// by its writer give the same bytes: the assembler's encoder and the runtime
// agree on every code, the sharing numbering and the header sizes.
TEST_F(AsmExamples, DataSectionRoundTripsThroughTheRuntime)
{
  // The data sits around size limits: strings of 31 and 32 characters, 128 and 32768 just above
  // the signed 8-bit and 16-bit ranges, -129 just below the former, and both ends of the 31-bit
  // range. $a names $b before it is defined, which makes a cycle through a forward reference.
  std::string src = R"(
.global 10 = $s = "shared"
.global 11 = ($s, $s, "", "0123456789012345678901234567890", "01234567890123456789012345678901")
.global 12 = $ones = block 1 (1, $ones)
.global 13 = (-1, 64, 128, 32768, -1073741824, 1073741823, -129, 'z')
.global 14 = (1.5, -0.0, inf, floats (0.25, -3), floats (), float 7, $f = 2.5, $f)
.global 15 = (block 3 (), block 200 (), block 17 (1, 2), block 245 ($s))
.global 16 = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9)
.value $a = (1, $b)
.value $b = (2, $a)
.global 17 = ($a, $b)
        HALT
)";
  // Lengths of 300 do not fit in one byte, so both the string and the float array need a wider
  // length field.
  src += ".global 18 = \"" + std::string(300, 'L') + "\"\n.global 19 = floats (";
  for (int k = 0; k < 300; k++) src += std::to_string(k) + " ";
  src += ")\n";
  kwelasm::Program p = kwelasm::assemble(src, "rt.kwasm");
  ASSERT_TRUE(p.ok()) << p.error_text();
  value v = kwel_input_value_from_block(reinterpret_cast<const char *>(p.data.data()),
                                        long(p.data.size()));
  // The spare 64 bytes let a slightly longer output show up as a wrong n. The length check is
  // fatal because the comparison below builds its range from n.
  std::vector<char> out(p.data.size() + 64);
  long n = kwel_output_value_to_block(v, VALUE_UNIT, out.data(), long(out.size()));
  ASSERT_EQ(n, long(p.data.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), p.data);
}
