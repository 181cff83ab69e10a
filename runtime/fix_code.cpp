// Loading and threading of bytecode: every instruction word is replaced by
// its handler's address; operand words are left as they are.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "interp.h"
#include "md5.h"
#include "memory.h"
#include "meta.h"
#include "misc.h"

extern "C" {
code_t kwel_start_code = NULL;
byte_count_t kwel_code_size = 0;
unsigned char kwel_code_md5[16];
unsigned char *kwel_saved_code = NULL;
}

// Operand words of each instruction 0..143; JUMP_TABLE and
// MAKE_REC_CLOSURES are walked specially.
static void build_operand_counts(int *counts)
{
#define X_COUNT(name, number, operands) \
  if ((number) <= KWEL_LAST_THREADED_INSTRUCTION) counts[number] = (operands) < 0 ? 0 : (operands);
  KWEL_INSTRUCTIONS(X_COUNT)
#undef X_COUNT
}

static inline code_word_t threaded(unsigned instr)
{
  return (code_word_t)((uintptr_t)kwel_instr_table[instr] - (uintptr_t)kwel_instr_base);
}

// The fused handler for instruction a (one operand) followed by b, or -1.
static int fused_pair(uint32_t a, uint32_t b)
{
#define X_PAIR(name, first, second) \
  if (a == KWEL_I_##first && b == KWEL_I_##second) return KWEL_F_##name;
  KWEL_FUSED_INSTRUCTIONS(X_PAIR)
#undef X_PAIR
  return -1;
}

extern "C" void kwel_thread_code(code_t code, byte_count_t len)
{
  int counts[KWEL_LAST_THREADED_INSTRUCTION + 1];
  build_operand_counts(counts);
  // Positions are word indexes, so that operand counts read from the code
  // can never move the walk outside the block.
  uint64_t nwords = len / sizeof(code_word_t);
  uint64_t i = 0;
  // The previous instruction and its position, for fusing pairs. Not under
  // a debugger: a breakpoint planted on the second word must be seen.
  const bool fuse = kwel_fused_table != NULL && !kwel_debugger_in_use;
  uint32_t prev = KWEL_I_HALT;
  uint64_t prev_at = 0;
  while (i < nwords) {
    uint32_t w = (uint32_t)code[i];
    if (w > KWEL_LAST_THREADED_INSTRUCTION) w = KWEL_I_HALT;
    code[i] = threaded(w);
    if (fuse && prev_at + 2 == i) {
      int f = fused_pair(prev, w);
      if (f >= 0)
        code[prev_at] = (code_word_t)((uintptr_t)kwel_fused_table[f] - (uintptr_t)kwel_instr_base);
    }
    prev = w;
    prev_at = i;
    i++;
    if (w == KWEL_I_JUMP_TABLE) {
      if (i >= nwords) break;
      uint32_t sizes = (uint32_t)code[i];
      i += 1 + (uint64_t)(sizes & 0xFFFF) + (uint64_t)(sizes >> 16);
    } else if (w == KWEL_I_MAKE_REC_CLOSURES) {
      if (i >= nwords) break;
      uint32_t nfuncs = (uint32_t)code[i];
      i += 2 + (uint64_t)nfuncs;
    } else {
      i += (uint64_t)counts[w];
    }
  }
}

extern "C" void kwel_load_code(int fd, byte_count_t len)
{
  kwel_code_size = len;
  kwel_start_code = (code_t)kwel_stat_alloc(len);
  byte_count_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, (char *)kwel_start_code + got, len - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (byte_count_t)r;
  }
  if (got != len) kwel_fatal_error("Fatal error: truncated bytecode file.\n");
  struct MD5Context ctx;
  kwel_MD5Init(&ctx);
  kwel_MD5Update(&ctx, (unsigned char *)kwel_start_code, len);
  kwel_MD5Final(kwel_code_md5, &ctx);
  if (kwel_debugger_in_use) {
    word_count_t n = len / sizeof(code_word_t);
    kwel_saved_code = (unsigned char *)kwel_stat_alloc(n);
    for (word_count_t i = 0; i < n; i++) kwel_saved_code[i] = (unsigned char)kwel_start_code[i];
  }
  kwel_thread_code(kwel_start_code, len);
}

extern "C" void kwel_set_instruction(code_t pc, code_word_t instr)
{
  // A number outside the instruction set plants HALT, as threading does.
  if ((uint32_t)instr >= KWEL_INSTRUCTION_COUNT) instr = KWEL_I_HALT;
  *pc = threaded((unsigned)instr);
}

extern "C" int kwel_is_instruction(code_word_t word, code_word_t instr)
{
  // Fused pairs and rewritten primitive calls still count as the instruction
  // they begin with.
  return (uint32_t)instr < KWEL_INSTRUCTION_COUNT &&
         (word == threaded((unsigned)instr) || kwel_handler_variant_of(word) == (int)instr);
}

extern "C" void kwel_prepare_bytecode(void *code, byte_count_t size)
{
  (void)code;
  (void)size;
}

extern "C" void kwel_release_bytecode(void *code, byte_count_t size)
{
  (void)code;
  (void)size;
}
