// Loading and threading of bytecode: every instruction word is replaced by
// its handler's address; operand words are left as they are.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "interp.h"
#include "md5.h"
#include "memory.h"
#include "meta.h"
#include "misc.h"
#include "prims.h"

extern "C" {
code_t kwel_start_code = nullptr;
byte_count_t kwel_code_size = 0;
unsigned char kwel_code_md5[16];
unsigned char *kwel_saved_code = nullptr;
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

// The fused handler for instruction a (of any fixed operand count)
// followed by b, or -1.
static int fused_pair(uint32_t a, uint32_t b)
{
#define X_PAIR(name, first, second) \
  if (a == KWEL_I_##first && b == KWEL_I_##second) return KWEL_F_##name;
  KWEL_FUSED_INSTRUCTIONS(X_PAIR)
#undef X_PAIR
  return -1;
}

static const char *instruction_name(uint32_t instr)
{
#define X_NAME(name, number, operands) #name,
  static const char *const names[] = {KWEL_INSTRUCTIONS(X_NAME)};
#undef X_NAME
  return instr < sizeof names / sizeof names[0] ? names[instr] : "?";
}

// What the walk saw of the operands that the loader checks: the largest
// primitive and global numbers (with the word of the first instruction that
// uses them), the first jump that leaves the block and the first
// instruction whose operands run past its end. NONE: not seen.
#define NONE UINT64_MAX
struct walk_report {
  uint64_t prim, prim_at, global, global_at, bad_jump_at, past_end_at, bad_operand_at, last_at;
  int64_t bad_jump_target, bad_operand;
  uint32_t prim_instr, global_instr, bad_jump_instr, past_end_instr, bad_operand_instr, last_instr;
};

static void report_reset(walk_report *r)
{
  r->prim = r->global = NONE;
  r->prim_at = r->global_at = r->bad_jump_at = r->past_end_at = r->bad_operand_at = NONE;
  r->bad_jump_target = r->bad_operand = 0;
  r->prim_instr = r->global_instr = r->bad_jump_instr = r->past_end_instr = KWEL_I_HALT;
  r->bad_operand_instr = r->last_instr = KWEL_I_HALT;
  r->last_at = NONE;
}

static inline void note_max(uint64_t *max, uint64_t *at, uint32_t *instr, uint32_t operand,
                            uint64_t pos, uint32_t w)
{
  if (*max == NONE || operand > *max) {
    *max = operand;
    *at = pos;
    *instr = w;
  }
}

// A code offset in operand word `word` relative to word `base`.
static inline void note_jump(walk_report *r, uint64_t nwords, uint64_t instr_at, uint32_t w,
                             uint64_t base, uint64_t word, const code_t code)
{
  if (word >= nwords || r->bad_jump_at != NONE) return;
  int64_t target = (int64_t)base + (int32_t)code[word];
  if (target < 0 || (uint64_t)target >= nwords) {
    r->bad_jump_at = instr_at;
    r->bad_jump_target = target;
    r->bad_jump_instr = w;
  }
}

// A block tag above 255 (it would spill into the header's colour and size
// bits, or index past the atom table) or a block of no fields, which the
// instruction's first store would overrun.
static inline void note_operand(walk_report *r, uint64_t nwords, uint64_t instr_at, uint32_t w,
                                uint64_t word, uint32_t low, uint32_t high, const code_t code)
{
  if (word >= nwords || r->bad_operand_at != NONE) return;
  uint32_t v = (uint32_t)code[word];
  if (v < low || v > high) {
    r->bad_operand_at = instr_at;
    r->bad_operand = (int32_t)v;
    r->bad_operand_instr = w;
  }
}

// What the walk saw of the code threaded last, for the checks that start-up
// makes once the primitive table and the global data exist.
static walk_report pending;
static int pending_set = 0;

// Where instruction w at word at keeps its code offsets: count words from
// first, each relative to itself, or (from_first) all relative to the first
// of them. False for an instruction without offsets, or one whose size word
// lies past the end of the code.
static bool code_offsets(const code_t code, uint64_t nwords, uint64_t at, uint32_t w,
                         uint64_t *first, uint64_t *count, bool *from_first)
{
  *count = 1;
  *from_first = false;
  switch (w) {
  case KWEL_I_PUSH_RETURN_FRAME:
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_IF_TRUE:
  case KWEL_I_JUMP_IF_FALSE:
  case KWEL_I_PUSH_HANDLER:
    *first = at + 1;
    return true;
  case KWEL_I_MAKE_CLOSURE:
  case KWEL_I_JUMP_IF_EQ:
  case KWEL_I_JUMP_IF_NE:
  case KWEL_I_JUMP_IF_LT:
  case KWEL_I_JUMP_IF_LE:
  case KWEL_I_JUMP_IF_GT:
  case KWEL_I_JUMP_IF_GE:
  case KWEL_I_JUMP_IF_ULT:
  case KWEL_I_JUMP_IF_UGE:
    *first = at + 2;
    return true;
  case KWEL_I_JUMP_TABLE: {
    if (at + 1 >= nwords) return false;
    uint32_t sizes = (uint32_t)code[at + 1];
    *first = at + 2;
    *count = (uint64_t)(sizes & 0xFFFF) + (uint64_t)(sizes >> 16);
    *from_first = true;
    return true;
  }
  case KWEL_I_MAKE_REC_CLOSURES:
    if (at + 1 >= nwords) return false;
    *first = at + 3;
    *count = (uint32_t)code[at + 1];
    *from_first = true;
    return true;
  default:
    return false;
  }
}

// starts, when not null, receives 1 + the instruction number at the first
// word of each instruction (one byte per code word, zeroed by the caller).
static void thread_walk(code_t code, byte_count_t len, walk_report *r, unsigned char *starts)
{
  int counts[KWEL_LAST_THREADED_INSTRUCTION + 1];
  build_operand_counts(counts);
  report_reset(r);
  // Positions are word indexes, so that operand counts read from the code
  // can never move the walk outside the block.
  uint64_t nwords = len / sizeof(code_word_t);
  uint64_t i = 0;
  // The previous instruction and its position, for fusing pairs. Not under
  // a debugger: a breakpoint planted on the second word must be seen.
  const bool fuse = kwel_fused_table != nullptr && !kwel_debugger_in_use;
  uint32_t prev = KWEL_I_HALT;
  uint64_t prev_at = 0, prev_end = UINT64_MAX;
  while (i < nwords) {
    uint32_t w = (uint32_t)code[i];
    if (w > KWEL_LAST_THREADED_INSTRUCTION) w = KWEL_I_HALT;
    code[i] = threaded(w);
    if (fuse && prev_end == i) {
      int f = fused_pair(prev, w);
      if (f >= 0)
        code[prev_at] = (code_word_t)((uintptr_t)kwel_fused_table[f] - (uintptr_t)kwel_instr_base);
    }
    prev = w;
    prev_at = i;
    uint64_t at = i;
    if (starts != nullptr) starts[at] = (unsigned char)(w + 1);
    r->last_at = at;
    r->last_instr = w;
    i++;
    uint64_t next, first, count;
    bool from_first;
    const bool offsets = code_offsets(code, nwords, at, w, &first, &count, &from_first);
    if (w == KWEL_I_JUMP_TABLE || w == KWEL_I_MAKE_REC_CLOSURES) {
      if (!offsets) {
        r->past_end_at = at;
        r->past_end_instr = w;
        break;
      }
      next = first + count;
    } else {
      next = i + (uint64_t)counts[w];
      switch (w) {
      case KWEL_I_CALL_PRIM_1:
      case KWEL_I_CALL_PRIM_2:
      case KWEL_I_CALL_PRIM_3:
      case KWEL_I_CALL_PRIM_4:
      case KWEL_I_CALL_PRIM_5:
        if (i < nwords) note_max(&r->prim, &r->prim_at, &r->prim_instr, (uint32_t)code[i], at, w);
        break;
      case KWEL_I_CALL_PRIM_N:
        if (i + 1 < nwords)
          note_max(&r->prim, &r->prim_at, &r->prim_instr, (uint32_t)code[i + 1], at, w);
        break;
      case KWEL_I_LOAD_GLOBAL:
      case KWEL_I_PUSH_LOAD_GLOBAL:
      case KWEL_I_STORE_GLOBAL:
      case KWEL_I_LOAD_GLOBAL_FIELD:
      case KWEL_I_PUSH_LOAD_GLOBAL_FIELD:
        if (i < nwords)
          note_max(&r->global, &r->global_at, &r->global_instr, (uint32_t)code[i], at, w);
        break;
      case KWEL_I_LOAD_ATOM:
      case KWEL_I_PUSH_LOAD_ATOM:
      case KWEL_I_NEW_BLOCK_1:
      case KWEL_I_NEW_BLOCK_2:
      case KWEL_I_NEW_BLOCK_3:
        note_operand(r, nwords, at, w, i, 0, 255, code);
        break;
      case KWEL_I_NEW_BLOCK: // its tag is taken modulo 256
        note_operand(r, nwords, at, w, i, 1, UINT32_MAX, code);
        break;
      case KWEL_I_NEW_FLOAT_BLOCK:
        note_operand(r, nwords, at, w, i, 1, UINT32_MAX, code);
        break;
      default:
        break;
      }
    }
    if (offsets)
      for (uint64_t k = first; k < first + count && k < nwords; k++)
        note_jump(r, nwords, at, w, from_first ? first : k, k, code);
    // A pair is fused only when its second word directly follows the
    // first's operands (a first of variable length is never fused).
    prev_end = w == KWEL_I_JUMP_TABLE || w == KWEL_I_MAKE_REC_CLOSURES ? UINT64_MAX : next;
    if (next > nwords && r->past_end_at == NONE) {
      r->past_end_at = at;
      r->past_end_instr = w;
    }
    i = next;
  }
  pending = *r;
  pending_set = 1;
}

// Whether execution may continue with the word after instruction w (for a
// conditional jump, a call that returns, or any straight-line instruction):
// the last instruction of the code must not.
static bool falls_through(uint32_t w)
{
  switch (w) {
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_TABLE:
  case KWEL_I_RETURN:
  case KWEL_I_TAIL_CALL:
  case KWEL_I_TAIL_CALL_1:
  case KWEL_I_TAIL_CALL_2:
  case KWEL_I_TAIL_CALL_3:
  case KWEL_I_THROW:
  case KWEL_I_HALT:
    return false;
  default:
    return true;
  }
}

// The first code offset of instruction w at word at that does not land on
// the first word of an instruction, with its target; false if there is none.
// starts[i] is 1 + the instruction number at each instruction's first word,
// 0 elsewhere. Offsets outside the code were rejected before.
static bool first_stray_target(const code_t code, uint64_t nwords, const unsigned char *starts,
                               uint64_t at, uint32_t w, int64_t *target)
{
  uint64_t first, count;
  bool from_first;
  if (!code_offsets(code, nwords, at, w, &first, &count, &from_first)) return false;
  for (uint64_t k = first; k < first + count; k++) {
    int64_t t = (int64_t)(from_first ? first : k) + (int32_t)code[k];
    if (t >= 0 && (uint64_t)t < nwords && starts[t] == 0) {
      *target = t;
      return true;
    }
  }
  return false;
}

extern "C" void kwel_thread_code(code_t code, byte_count_t len)
{
  walk_report r;
  thread_walk(code, len, &r, nullptr);
}

// Fatal errors of the load-time checks: the instruction, its code word and
// the operand that is wrong.
static KWEL_NORETURN void code_error(const char *fmt, uint32_t instr, uint64_t at, int64_t a,
                                     uint64_t b)
{
  char msg[256];
  snprintf(msg, sizeof msg, fmt, instruction_name(instr), (unsigned long long)at, (long long)a,
           (unsigned long long)b);
  kwel_fatal_error(msg);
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
  // Code from a file is checked against its own bounds: the interpreter
  // trusts every jump and operand, and runs from the first word (and an
  // empty block may have no address to digest).
  uint64_t nwords = len / sizeof(code_word_t);
  if (nwords == 0) kwel_fatal_error("Fatal error: the code holds no instruction\n");
  struct MD5Context ctx;
  kwel_MD5Init(&ctx);
  kwel_MD5Update(&ctx, (unsigned char *)kwel_start_code, len);
  kwel_MD5Final(kwel_code_md5, &ctx);
  if (kwel_debugger_in_use) {
    word_count_t n = len / sizeof(code_word_t);
    kwel_saved_code = (unsigned char *)kwel_stat_alloc(n);
    for (word_count_t i = 0; i < n; i++) kwel_saved_code[i] = (unsigned char)kwel_start_code[i];
  }
  unsigned char *starts = (unsigned char *)kwel_stat_alloc(nwords);
  memset(starts, 0, nwords);
  walk_report r;
  thread_walk(kwel_start_code, len, &r, starts);
  // The first offset, in code order, that lands inside an instruction. The
  // interpreter would dispatch on an operand word, which threading left as
  // it was.
  uint64_t stray_at = NONE;
  uint32_t stray_instr = KWEL_I_HALT;
  int64_t stray_target = 0;
  if (r.past_end_at == NONE && r.bad_jump_at == NONE) {
    for (uint64_t i = 0; i < nwords && stray_at == NONE; i++)
      if (starts[i] != 0 &&
          first_stray_target(kwel_start_code, nwords, starts, i, starts[i] - 1u, &stray_target)) {
        stray_at = i;
        stray_instr = starts[i] - 1u;
      }
  }
  kwel_stat_free(starts);
  if (r.past_end_at != NONE)
    code_error(
        "Fatal error: the operands of %s at code word %llu run past the end of the code "
        "(%lld words)\n",
        r.past_end_instr, r.past_end_at, (int64_t)nwords, 0);
  if (r.bad_jump_at != NONE)
    code_error(
        "Fatal error: %s at code word %llu jumps to word %lld, outside the code (%llu "
        "words)\n",
        r.bad_jump_instr, r.bad_jump_at, r.bad_jump_target, nwords);
  if (stray_at != NONE)
    code_error(
        "Fatal error: %s at code word %llu jumps to word %lld, which is not the first word of "
        "an instruction\n",
        stray_instr, stray_at, stray_target, 0);
  // Only the last instruction can lead past the end: every jump lands on an
  // instruction's first word.
  if (falls_through(r.last_instr))
    code_error(
        "Fatal error: %s at code word %llu, the last instruction, continues past the end of "
        "the code (%lld words)\n",
        r.last_instr, r.last_at, (int64_t)nwords, 0);
  if (r.bad_operand_at != NONE)
    code_error("Fatal error: %s at code word %llu has the operand %lld, out of range\n",
               r.bad_operand_instr, r.bad_operand_at, r.bad_operand, 0);
}

extern "C" void kwel_check_code_primitives(void)
{
  if (!pending_set) return;
  const walk_report &r = pending;
  if (r.prim != NONE && r.prim >= (uint64_t)kwel_prim_table.size)
    code_error(
        "Fatal error: %s at code word %llu calls primitive %lld, but the primitive table "
        "holds %llu\n",
        r.prim_instr, r.prim_at, (int64_t)r.prim, (uint64_t)kwel_prim_table.size);
}

extern "C" void kwel_check_code_globals(void)
{
  if (!pending_set) return;
  walk_report r = pending;
  pending_set = 0;
  word_count_t fields = is_block(kwel_global_data) ? block_size(kwel_global_data) : 0;
  if (r.global != NONE && r.global >= (uint64_t)fields)
    code_error(
        "Fatal error: %s at code word %llu uses global %lld, but the global data has %llu "
        "fields\n",
        r.global_instr, r.global_at, (int64_t)r.global, (uint64_t)fields);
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
