// Comparison, hashing and object primitives called from bytecode by name:
// results in acc, failures raised into the program's handler.
#include <gtest/gtest.h>

#include <string>

#include "fail.h"
#include "interp_support.h"
#include "value.h"

namespace {

// Checks the comparison, hash and object primitives through the interpreter: a test joins the
// globals in DATA to a few instructions, run executes that text, and the value it returns is
// matched with the expected one. When a primitive raises, control goes to the label caught, which
// loads field 1 of the exception, so message can read the text. SetUp starts the interpreter anew
// for each test, under two minor heap sizes.
class CompareProgram : public testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override { interp_test_init(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(MinorHeaps, CompareProgram, testing::Values(32768, 1024));

// Globals 10 and 11 differ in the last nested integer, so a comparison must pass an equal string
// and float first. In 12 and 13 the equal strings lead on to the closures. Since both name closure
// f, a program that includes DATA must define the label f.
const char *DATA = R"(
        .global 10 = ("abc", 1.5, (1, 2))
        .global 11 = ("abc", 1.5, (1, 3))
        .global 12 = ("x", closure f)
        .global 13 = ("x", closure f)
        .global 14 = $ones = block 1 (1, $ones)
        .global 15 = (1, 2)
        .global 16 = nan
        .global 17 = (1, 2, 3, 4, 5)
)";

// Calls prim on the globals a and b (a in acc, b pushed) inside a handler;
// a raise returns the exception's message.
std::string call2(const char *prim, int a, int b)
{
  // b is loaded and pushed before a, which leaves a in acc as the first argument:
  // call2("kwel_compare", 10, 11) compares 10 with 11 and gives -1.
  return std::string(DATA) + "        PUSH_HANDLER caught\n        LOAD_GLOBAL " +
         std::to_string(b) + "\n        PUSH\n        LOAD_GLOBAL " + std::to_string(a) +
         "\n        CALL_PRIM_2 " + prim +
         "\n        POP_HANDLER\n        HALT\ncaught: LOAD_FIELD_1\n        HALT\nf:      RETURN "
         "1\n";
}

value run(const std::string &text)
{
  std::string error;
  value v = interp_run_text(text, &error);
  EXPECT_EQ(error, "") << text;
  return v;
}

std::string message(value v)
{
  // A primitive that returned normally gives an integer or boolean here, so the kind is tested
  // before any bytes are read.
  if (!is_block(v) || block_tag(v) != TAG_STRING) return "(not a string)";
  return std::string(string_bytes(v), kwel_string_len_inline(v));
}

TEST_P(CompareProgram, ComparisonPrimitives)
{
  struct prim_case {
    const char *prim;
    int a, b;
    value want;
  } cases[] = {
      {"kwel_compare", 10, 11, value_of_int(-1)}, {"kwel_compare", 11, 10, value_of_int(1)},
      {"kwel_compare", 10, 10, value_of_int(0)},  {"kwel_equal", 10, 11, VALUE_FALSE},
      {"kwel_notequal", 10, 11, VALUE_TRUE},      {"kwel_lessthan", 10, 11, VALUE_TRUE},
      {"kwel_lessequal", 11, 10, VALUE_FALSE},    {"kwel_greaterthan", 11, 10, VALUE_TRUE},
      {"kwel_greaterequal", 10, 11, VALUE_FALSE}, {"kwel_equal", 16, 16, VALUE_FALSE},
      {"kwel_compare", 16, 16, value_of_int(0)},
  };
  for (const prim_case &c : cases) {
    EXPECT_EQ(run(call2(c.prim, c.a, c.b)), c.want) << c.prim << " " << c.a << " " << c.b;
  }
  EXPECT_EQ(message(run(call2("kwel_equal", 12, 13))), "equal: functional value");
  EXPECT_EQ(message(run(call2("kwel_compare", 12, 13))), "equal: functional value");
}

TEST_P(CompareProgram, HashAndObjectPrimitives)
{
  // hash (count 10, limit 100) of the pair (1, 2).
  std::string text = std::string(DATA) +
                     "        LOAD_GLOBAL 15\n        PUSH\n        LOAD_INT 100\n        PUSH\n"
                     "        LOAD_INT 10\n        CALL_PRIM_3 kwel_hash_univ_param\n        HALT\n"
                     "f:      RETURN 1\n";
  // The second field is mixed in before the first: 2 * 65599 + 1 = 131199.
  EXPECT_EQ(run(text), value_of_int(((0 * 65599 + 2) * 65599 + 1)));
  // A cyclic list hashes in bounded time.
  text = std::string(DATA) +
         "        LOAD_GLOBAL 14\n        PUSH\n        LOAD_INT 100\n        PUSH\n"
         "        LOAD_INT 10\n        CALL_PRIM_3 kwel_hash_univ_param\n        HALT\n"
         "f:      RETURN 1\n";
  value h = run(text);
  // The exact hash is left open; the checks ask for termination and a non-negative integer.
  EXPECT_TRUE(is_long(h));
  EXPECT_GE(int_of_value(h), 0);
  // Truncating to 0 fields fails with the primitive's message; to 2 works.
  std::string t0 = std::string(DATA) +
                   "        PUSH_HANDLER caught\n        LOAD_INT 0\n        PUSH\n"
                   "        LOAD_GLOBAL 17\n        CALL_PRIM_2 kwel_obj_truncate\n"
                   "        POP_HANDLER\n        HALT\ncaught: LOAD_FIELD_1\n        HALT\n"
                   "f:      RETURN 1\n";
  EXPECT_EQ(message(run(t0)), "Obj.truncate");
  std::string t2 = std::string(DATA) +
                   "        LOAD_INT 2\n        PUSH\n        LOAD_GLOBAL 17\n"
                   "        CALL_PRIM_2 kwel_obj_truncate\n        LOAD_GLOBAL 17\n"
                   "        CALL_PRIM_1 kwel_obj_tag\n        HALT\nf:      RETURN 1\n";
  EXPECT_EQ(run(t2), value_of_int(0));
  // Truncation works in place, so the global itself shrinks from 5 fields to 2 while its tag stays
  // 0.
  EXPECT_EQ(block_size(block_field(kwel_global_data, 17)), 2u);
}

} // namespace
