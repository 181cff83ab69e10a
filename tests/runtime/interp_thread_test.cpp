// Threading of code (the operand-count walk, unknown instructions), code
// loading with its digest, and the debugger instructions.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "test_host.h"
#include <vector>

#include "gc_support.h"
#include "instructions.h"
#include "interp.h"
#include "interp_support.h"
#include "md5.h"
#include "memory.h"
#include "meta.h"
#include "value.h"

// The runtime's debugger entry does nothing; this definition takes its
// place in the test process (the library calls it through the dynamic
// linker) and records each event with the debugger frame under
// kwel_extern_sp: acc, instruction address, env, tagged extra_count.
static std::vector<int> debugger_events;
static value debugger_frame[4];
extern "C" void kwel_debugger(int event)
{
  debugger_events.push_back(event);
  if (event == DBG_EVENT_COUNT || event == DBG_BREAKPOINT)
    for (int i = 0; i < 4; i++) debugger_frame[i] = kwel_extern_sp[i];
  // The frame is read back: a changed acc is what the program continues with.
  if (event == DBG_EVENT_COUNT) kwel_extern_sp[0] = value_of_int(40);
}

namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { interp_test_init(GC_TEST_MINOR_DEFAULT); }
  // Code loaded by kwel_load_code is released by the test that loaded it.
  void release_loaded_code()
  {
    kwel_stat_free(kwel_start_code);
    kwel_start_code = nullptr;
    if (kwel_saved_code != nullptr) kwel_stat_free(kwel_saved_code);
    kwel_saved_code = nullptr;
  }
  // Threads a copy of words and tells for each word whether it was treated
  // as an instruction (rewritten) or left as an operand.
  std::vector<bool> instruction_positions(std::vector<code_word_t> words, size_t bytes = 0)
  {
    std::vector<code_word_t> copy = words;
    kwel_thread_code(copy.data(), bytes ? bytes : words.size() * sizeof(code_word_t));
    std::vector<bool> res;
    for (size_t i = 0; i < words.size(); i++) res.push_back(copy[i] != words[i]);
    return res;
  }
};

TEST_F(ThreadTest, UnknownInstructionsBecomeHalt)
{
  for (code_word_t w : {146, -1, 144, 145, 1000}) {
    std::vector<code_word_t> code = {w, KWEL_I_LOAD_INT_1};
    kwel_thread_code(code.data(), code.size() * sizeof(code_word_t));
    EXPECT_TRUE(kwel_is_instruction(code[0], KWEL_I_HALT)) << w;
    // Operand count 0: the next word is an instruction.
    EXPECT_TRUE(kwel_is_instruction(code[1], KWEL_I_LOAD_INT_1)) << w;
  }
}

TEST_F(ThreadTest, OperandsAreSkipped)
{
  // LOAD_INT 7 (operand 7 looks like an instruction), JUMP_IF_EQ k ofs, PUSH
  std::vector<bool> pos =
      instruction_positions({KWEL_I_LOAD_INT, 7, KWEL_I_JUMP_IF_EQ, 9, 9, KWEL_I_PUSH});
  EXPECT_EQ(pos, (std::vector<bool>{true, false, true, false, false, true}));
}

TEST_F(ThreadTest, JumpTableAndRecClosuresOperands)
{
  // JUMP_TABLE with 3 integer and 2 tag cases: sizes and 5 offsets skipped.
  std::vector<bool> pos =
      instruction_positions({KWEL_I_JUMP_TABLE, 2 * 65536 + 3, 0, 9, 9, 9, 9, KWEL_I_PUSH});
  EXPECT_EQ(pos, (std::vector<bool>{true, false, false, false, false, false, false, true}));
  // MAKE_REC_CLOSURES with 3 functions: 1 + 2 + 3 words.
  pos = instruction_positions({KWEL_I_MAKE_REC_CLOSURES, 3, 0, 9, 9, 9, KWEL_I_PUSH});
  EXPECT_EQ(pos, (std::vector<bool>{true, false, false, false, false, false, true}));
}

TEST_F(ThreadTest, TrailingBytesAndTruncatedOperandsStayInside)
{
  // 9 bytes: two whole words are threaded, the partial third is not.
  std::vector<code_word_t> code = {KWEL_I_PUSH, KWEL_I_PUSH, KWEL_I_PUSH};
  kwel_thread_code(code.data(), 9);
  EXPECT_TRUE(kwel_is_instruction(code[1], KWEL_I_PUSH));
  EXPECT_EQ(code[2], KWEL_I_PUSH);
  // Operand counts that run past the end stop the walk (no read beyond).
  for (code_word_t last : {KWEL_I_JUMP_TABLE, KWEL_I_MAKE_REC_CLOSURES, KWEL_I_TAIL_CALL}) {
    std::vector<code_word_t> *heap_code = new std::vector<code_word_t>{KWEL_I_PUSH, last};
    kwel_thread_code(heap_code->data(), heap_code->size() * sizeof(code_word_t));
    EXPECT_TRUE(kwel_is_instruction((*heap_code)[1], last));
    delete heap_code;
  }
  std::vector<code_word_t> huge = {KWEL_I_JUMP_TABLE, -1, KWEL_I_PUSH};
  kwel_thread_code(huge.data(), huge.size() * sizeof(code_word_t));
  EXPECT_EQ(huge[2], KWEL_I_PUSH);
}

TEST_F(ThreadTest, IsAndSetInstruction)
{
  std::vector<code_word_t> code = {KWEL_I_THROW};
  kwel_thread_code(code.data(), sizeof(code_word_t));
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_THROW), 1);
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_POP_HANDLER), 0);
  EXPECT_EQ(kwel_is_instruction(KWEL_I_THROW, KWEL_I_THROW), 0);
  kwel_set_instruction(code.data(), KWEL_I_BREAKPOINT);
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_BREAKPOINT), 1);
  kwel_set_instruction(code.data(), KWEL_I_THROW);
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_THROW), 1);
  kwel_set_instruction(code.data(), 146);
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_HALT), 1);
  EXPECT_EQ(kwel_is_instruction(code[0], 146), 0);
  EXPECT_EQ(kwel_is_instruction(code[0], -1), 0);
}

// Pairs run by one handler and primitive calls rewritten on their first
// run keep the meaning of kwel_is_instruction; under a debugger nothing is
// fused, so a breakpoint planted on the second word of a pair is reached.
TEST_F(ThreadTest, FusedAndRewrittenWordsAreStillTheirInstruction)
{
  std::vector<code_word_t> code = {KWEL_I_STORE_STACK,   0, KWEL_I_LOAD_STACK_0,
                                   KWEL_I_PUSH_LOAD_INT, 3, KWEL_I_INT_AND,
                                   KWEL_I_HALT};
  std::vector<code_word_t> orig = code;
  kwel_thread_code(code.data(), code.size() * sizeof(code_word_t));
  for (size_t i : {0u, 2u, 3u, 5u, 6u}) EXPECT_EQ(kwel_is_instruction(code[i], orig[i]), 1) << i;
  EXPECT_EQ(kwel_is_instruction(code[0], KWEL_I_LOAD_STACK_0), 0);
  EXPECT_EQ(kwel_is_instruction(code[3], KWEL_I_INT_AND), 0);

  std::string err;
  interp_loaded l = interp_load(
      ".global 11 = 1.5\nLOAD_GLOBAL 11\nPUSH\nLOAD_GLOBAL 11\n"
      "prim: CALL_PRIM_2 kwel_add_float\nHALT\n");
  ASSERT_EQ(l.error, "");
  long at = l.label("prim");
  value v = interp_run();
  EXPECT_EQ(kwel_double_val(v), 3.0);
  EXPECT_EQ(kwel_is_instruction(l.code[at], KWEL_I_CALL_PRIM_2), 1);
  v = interp_run();
  EXPECT_EQ(kwel_double_val(v), 3.0);

  kwel_debugger_in_use = 1;
  std::vector<code_word_t> dbg = orig;
  kwel_thread_code(dbg.data(), dbg.size() * sizeof(code_word_t));
  kwel_debugger_in_use = 0;
  std::vector<code_word_t> plain = {KWEL_I_STORE_STACK, KWEL_I_PUSH_LOAD_INT};
  kwel_thread_code(plain.data(), sizeof(code_word_t));
  kwel_thread_code(plain.data() + 1, sizeof(code_word_t));
  EXPECT_EQ(dbg[0], plain[0]);
  EXPECT_EQ(dbg[3], plain[1]);
}

TEST_F(ThreadTest, RunningIntoUnknownInstructionHalts)
{
  std::string err;
  EXPECT_EQ(interp_run_text("LOAD_INT 5\n.word 146\nLOAD_INT 6\nHALT\n", &err), value_of_int(5));
  EXPECT_EQ(err, "");
}

std::string md5_hex(const unsigned char *d)
{
  char buf[33];
  for (int i = 0; i < 16; i++) snprintf(buf + 2 * i, 3, "%02x", d[i]);
  return buf;
}

// Loading from a descriptor: the digest covers the bytes as read, the
// trailing partial word included.
TEST_F(ThreadTest, LoadCodeDigestsFileBytes)
{
  unsigned char bytes[] = {103, 0, 0, 0, 42, 0, 0, 0, 143, 0, 0, 0, 1, 2, 3};
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fwrite(bytes, 1, sizeof bytes, f);
  fflush(f);
  int fd = fileno(f);
  lseek(fd, 0, SEEK_SET);
  kwel_load_code(fd, sizeof bytes);
  fclose(f);
  EXPECT_EQ(kwel_code_size, sizeof bytes);
  struct MD5Context ctx;
  unsigned char expect[16];
  kwel_MD5Init(&ctx);
  kwel_MD5Update(&ctx, bytes, sizeof bytes);
  kwel_MD5Final(expect, &ctx);
  EXPECT_EQ(md5_hex(kwel_code_md5), md5_hex(expect));
  EXPECT_TRUE(kwel_is_instruction(kwel_start_code[0], KWEL_I_LOAD_INT));
  EXPECT_EQ(kwel_start_code[1], 42);
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(42));
  release_loaded_code();
}

TEST(ThreadDeathTest, TruncatedCodeIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        interp_test_init(GC_TEST_MINOR_DEFAULT);
        int fds[2];
        if (pipe(fds) != 0) abort();
        if (write(fds[1], "\x8f\0\0\0", 4) != 4) abort();
        close(fds[1]);
        kwel_load_code(fds[0], 8);
      },
      ::testing::ExitedWithCode(2), "^Fatal error: truncated bytecode file.\n$");
}

// Code words as a file's CODE section, loaded through kwel_load_code.
static void load_words(const std::vector<code_word_t> &words, size_t bytes)
{
  FILE *f = tmpfile();
  if (f == nullptr) abort();
  if (bytes > 0 && fwrite(words.data(), 1, bytes, f) != bytes) abort();
  fflush(f);
  lseek(fileno(f), 0, SEEK_SET);
  kwel_load_code(fileno(f), bytes);
  fclose(f);
}

// Code that could only end by running past its last word is rejected: the
// last instruction must be one that never continues with the next word.
TEST_F(ThreadTest, LastInstructionMayNotFallThrough)
{
  const std::vector<std::vector<code_word_t>> accepted = {
      {KWEL_I_HALT},
      {KWEL_I_THROW},
      {KWEL_I_RETURN, 1},
      {KWEL_I_TAIL_CALL, 1, 2},
      {KWEL_I_TAIL_CALL_1, 1},
      {KWEL_I_TAIL_CALL_2, 2},
      {KWEL_I_TAIL_CALL_3, 3},
      {KWEL_I_JUMP, -1},
      {KWEL_I_HALT, KWEL_I_JUMP_TABLE, 1, -2}, // its one case goes back to it
      {KWEL_I_LOAD_INT_0, 146},                // becomes HALT
      {KWEL_I_LOAD_INT_0, KWEL_I_BREAKPOINT},  // becomes HALT
  };
  for (const auto &words : accepted) {
    load_words(words, words.size() * sizeof(code_word_t));
    EXPECT_EQ(kwel_code_size, words.size() * sizeof(code_word_t));
    release_loaded_code();
  }
}

TEST(ThreadDeathTest, BadCodeShapesAreFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct bad_case {
    std::vector<code_word_t> words;
    size_t bytes; // 0: all the words
    const char *message;
  } cases[] = {
      {{}, 0, "^Fatal error: the code holds no instruction\n$"},
      {{KWEL_I_HALT}, 3, "^Fatal error: the code holds no instruction\n$"},
      {{KWEL_I_LOAD_INT_0},
       0,
       "^Fatal error: LOAD_INT_0 at code word 0, the last instruction, continues past the end "
       "of the code \\(1 words\\)\n$"},
      {{KWEL_I_HALT, KWEL_I_JUMP_IF_TRUE, -1},
       0,
       "^Fatal error: JUMP_IF_TRUE at code word 1, the last instruction, continues past"},
      {{KWEL_I_JUMP_IF_EQ, 0, -2},
       0,
       "^Fatal error: JUMP_IF_EQ at code word 0, the last instruction, continues past"},
      {{KWEL_I_CALL_1}, 0, "^Fatal error: CALL_1 at code word 0, the last instruction,"},
      {{KWEL_I_CHECK_ARITY, 1}, 0, "^Fatal error: CHECK_ARITY at code word 0, the last"},
      {{KWEL_I_HALT, KWEL_I_POP_HANDLER, 7},
       11, // the partial word does not count
       "^Fatal error: POP_HANDLER at code word 1, the last instruction,"},
      // Offsets that land on an operand word.
      {{KWEL_I_LOAD_INT, 0, KWEL_I_JUMP, -2, KWEL_I_HALT},
       0,
       "^Fatal error: JUMP at code word 2 jumps to word 1, which is not the first word of an "
       "instruction\n$"},
      {{KWEL_I_JUMP_IF_EQ, 0, -1, KWEL_I_HALT},
       0,
       "^Fatal error: JUMP_IF_EQ at code word 0 jumps to word 1, which is not"},
      {{KWEL_I_MAKE_CLOSURE, 0, 0, KWEL_I_HALT},
       0,
       "^Fatal error: MAKE_CLOSURE at code word 0 jumps to word 2, which is not"},
      {{KWEL_I_MAKE_REC_CLOSURES, 2, 0, 2, 1, KWEL_I_HALT},
       0,
       "^Fatal error: MAKE_REC_CLOSURES at code word 0 jumps to word 4, which is not"},
      {{KWEL_I_JUMP_TABLE, 65536 + 1, 2, 0, KWEL_I_HALT},
       0,
       "^Fatal error: JUMP_TABLE at code word 0 jumps to word 2, which is not"},
      {{KWEL_I_PUSH_HANDLER, 0, KWEL_I_HALT},
       0,
       "^Fatal error: PUSH_HANDLER at code word 0 jumps to word 1, which is not"},
      {{KWEL_I_HALT, KWEL_I_PUSH_RETURN_FRAME, 2, KWEL_I_LOAD_INT, 5, KWEL_I_HALT},
       0,
       "^Fatal error: PUSH_RETURN_FRAME at code word 1 jumps to word 4, which is not"},
  };
  for (const bad_case &c : cases) {
    size_t bytes = c.bytes != 0 ? c.bytes : c.words.size() * sizeof(code_word_t);
    EXPECT_EXIT(
        {
          interp_test_init(GC_TEST_MINOR_DEFAULT);
          load_words(c.words, bytes);
        },
        ::testing::ExitedWithCode(2), c.message)
        << c.message;
  }
}

// Under a debugger the first run of a comparison or a float field load
// keeps the plain handler: an instruction planted later on the word after
// it (here a breakpoint) is reached, not run over by a pair handler.
TEST_F(ThreadTest, FirstRunRewritesLeavePlantedSecondWords)
{
#ifdef _WIN32
  GTEST_SKIP() << "needs the debugger hook replaced by symbol interposition";
#endif
  struct rewrite_case {
    const char *text;
    uint32_t second; // the instruction at label "second"
    intptr_t result;
  } cases[] = {
      {"LOAD_INT 1\nPUSH\nLOAD_INT 1\nCMP_EQ\nsecond: JUMP_IF_FALSE no\nLOAD_INT 7\nHALT\n"
       "no: LOAD_INT 9\nHALT\n",
       KWEL_I_JUMP_IF_FALSE, 7},
      {".global 11 = floats (0.5, 2.5)\n.global 12 = 1.0\nLOAD_GLOBAL 12\nPUSH\n"
       "LOAD_GLOBAL 11\nLOAD_FLOAT_FIELD 1\nsecond: CALL_PRIM_2 kwel_add_float\n"
       "CALL_PRIM_1 kwel_int_of_float\nHALT\n",
       KWEL_I_CALL_PRIM_2, 3},
      {"LOAD_INT 30\nPUSH\nLOAD_INT 10\nPUSH_LOAD_STACK 1\nsecond: INT_ADD_CONST 5\n"
       "INT_ADD\nHALT\n",
       KWEL_I_INT_ADD_CONST, 45},
  };
  for (const rewrite_case &c : cases) {
    kwel_debugger_in_use = 1;
    interp_loaded l = interp_load(c.text);
    ASSERT_EQ(l.error, "");
    long at = l.label("second");
    EXPECT_EQ(interp_run(), value_of_int(c.result)) << c.text; // the first run
    size_t nwords = l.size / sizeof(code_word_t);
    kwel_saved_code = (unsigned char *)calloc(nwords, 1);
    kwel_saved_code[at] = (unsigned char)c.second;
    kwel_set_instruction(l.code + at, KWEL_I_BREAKPOINT);
    debugger_events.clear();
    EXPECT_EQ(interp_run(), value_of_int(c.result)) << c.text;
    EXPECT_EQ(debugger_events, std::vector<int>{DBG_BREAKPOINT}) << c.text;
    kwel_set_instruction(l.code + at, (code_word_t)c.second);
    free(kwel_saved_code);
    kwel_saved_code = nullptr;
    kwel_debugger_in_use = 0;
  }
}

// A call or tail call that runs its callee's CHECK_ARITY at once still
// reaches an instruction planted on it, with or without a debugger.
TEST_F(ThreadTest, CallsReachAnInstructionPlantedOnCheckArity)
{
#ifdef _WIN32
  GTEST_SKIP() << "needs the debugger hook replaced by symbol interposition";
#endif
  const char *body =
      "RESUME_PARTIAL\nf: CHECK_ARITY 2\nLOAD_STACK_0\nPUSH_LOAD_STACK_2\n"
      "INT_SUB\nPUSH_LOAD_STACK_3\nINT_ADD\nRETURN 3\n"; // 2 - 1 + 3
  const std::string call = std::string(
                               "LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\n"
                               "MAKE_CLOSURE 0 f\nCALL_3\nHALT\n") +
                           body;
  // g (a) tail-calls f (1, 2, 3) with 3 arguments.
  const std::string tail = std::string(
                               "LOAD_INT 0\nPUSH\nMAKE_CLOSURE 0 g\nCALL_1\nHALT\n"
                               "g: LOAD_INT 3\nPUSH\nLOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\n"
                               "MAKE_CLOSURE 0 f\nTAIL_CALL_3 4\n") +
                           body;
  for (int form = 0; form < 4; form++) {
    const char *text = form < 2 ? call.c_str() : tail.c_str();
    int debugger = form & 1;
    kwel_debugger_in_use = debugger;
    interp_loaded l = interp_load(text);
    ASSERT_EQ(l.error, "");
    long at = l.label("f");
    EXPECT_EQ(interp_run(), value_of_int(4)) << form;
    size_t nwords = l.size / sizeof(code_word_t);
    kwel_saved_code = (unsigned char *)calloc(nwords, 1);
    kwel_saved_code[at] = (unsigned char)KWEL_I_CHECK_ARITY;
    kwel_set_instruction(l.code + at, KWEL_I_BREAKPOINT);
    debugger_events.clear();
    EXPECT_EQ(interp_run(), value_of_int(4)) << form;
    EXPECT_EQ(debugger_events, std::vector<int>{DBG_BREAKPOINT}) << form;
    kwel_set_instruction(l.code + at, KWEL_I_CHECK_ARITY);
    free(kwel_saved_code);
    kwel_saved_code = nullptr;
    kwel_debugger_in_use = 0;
  }
}

// Debugger instructions run the instruction saved for their position.
TEST_F(ThreadTest, BreakpointAndEventRunSavedInstruction)
{
  unsigned char bytes[] = {103, 0, 0, 0, 5, 0, 0, 0, // LOAD_INT 5
                           127, 0, 0, 0, 2, 0, 0, 0, // INT_ADD_CONST 2
                           143, 0, 0, 0};            // HALT
  FILE *f = tmpfile();
  fwrite(bytes, 1, sizeof bytes, f);
  fflush(f);
  lseek(fileno(f), 0, SEEK_SET);
  kwel_debugger_in_use = 1;
  kwel_load_code(fileno(f), sizeof bytes);
  kwel_debugger_in_use = 0;
  fclose(f);
  ASSERT_NE(kwel_saved_code, nullptr);
  EXPECT_EQ(kwel_saved_code[2], 127);
  kwel_set_instruction(kwel_start_code + 2, KWEL_I_BREAKPOINT);
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  kwel_set_instruction(kwel_start_code + 2, KWEL_I_DEBUG_EVENT);
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  kwel_set_instruction(kwel_start_code, KWEL_I_BREAKPOINT);
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  release_loaded_code();
}

// DEBUG_EVENT counts kwel_event_count down and calls the debugger when it
// reaches 0, with the frame of the instruction; the debugger may change acc.
TEST_F(ThreadTest, DebugEventCountsDownToTheDebugger)
{
#ifdef _WIN32
  // The test's kwel_debugger stands in for the runtime's through the ELF
  // dynamic linker; a DLL's calls to its own functions never leave it.
  GTEST_SKIP() << "needs the debugger hook replaced by symbol interposition";
#endif
  unsigned char bytes[] = {103, 0, 0, 0, 5, 0, 0, 0, // LOAD_INT 5
                           127, 0, 0, 0, 2, 0, 0, 0, // INT_ADD_CONST 2
                           143, 0, 0, 0};            // HALT
  FILE *f = tmpfile();
  fwrite(bytes, 1, sizeof bytes, f);
  fflush(f);
  lseek(fileno(f), 0, SEEK_SET);
  kwel_debugger_in_use = 1;
  kwel_load_code(fileno(f), sizeof bytes);
  kwel_debugger_in_use = 0;
  fclose(f);
  kwel_set_instruction(kwel_start_code + 2, KWEL_I_DEBUG_EVENT);
  debugger_events.clear();
  kwel_event_count = 2;
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  EXPECT_EQ(kwel_event_count, 1u);
  EXPECT_TRUE(debugger_events.empty());
  value *sp_before = kwel_extern_sp;
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(42));
  EXPECT_EQ(kwel_event_count, 0u);
  ASSERT_EQ(debugger_events, std::vector<int>{DBG_EVENT_COUNT});
  EXPECT_EQ(debugger_frame[0], value_of_int(5));
  EXPECT_EQ(debugger_frame[1], (value)(kwel_start_code + 2));
  EXPECT_EQ(debugger_frame[3], value_of_int(0));
  EXPECT_EQ(kwel_extern_sp, sp_before); // the frame is dropped
  // BREAKPOINT reports every time, with its own event.
  kwel_set_instruction(kwel_start_code + 2, KWEL_I_BREAKPOINT);
  debugger_events.clear();
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  EXPECT_EQ(kwel_interprete(kwel_start_code, kwel_code_size), value_of_int(7));
  EXPECT_EQ(debugger_events, (std::vector<int>{DBG_BREAKPOINT, DBG_BREAKPOINT}));
  EXPECT_EQ(debugger_frame[0], value_of_int(5));
  release_loaded_code();
}

} // namespace
