// Fuzz target of the executable loader: any byte string is a bytecode
// executable. It goes through the start-up steps of kwel_main up to the
// point of running: trailer, section table, section lookup, CODE reading
// and threading, the DLPT/DLLS/PRIM names and the primitive table, the
// DATA section through the marshal reader, and the load-time checks of the
// code. A file that loads is then run (below). Every input also goes
// through kweldump's decoder. A rejected file must end with a fatal error
// (the process's exit is intercepted and comes back here) or a raise; it
// must never crash.
//
// The run: the interpreter trusts the code's values (a field load from an
// integer is outside its contract), so the code runs only while each
// instruction is one whose effect is safe for any values: constants, stack
// moves within the words this run pushed (over a few integers put there
// first), integer arithmetic, comparisons, jumps, return frames and trap
// frames that it pushed itself, raises and the global loads. At the first other instruction, or
// after a budget of steps, the run stops as HALT does (through the interpreter's step hook of the
// sanitizer build). What the load-time checks promise is checked at every step: the interpreter
// dispatches only on the first word of an instruction of the code, and every code offset of an
// instruction reached lands on one.
//
// Everything an input allocates on the paths that end the process (code,
// section table, section buffers, channels, descriptors) is released here,
// since the runtime leaves that to the process's end.
#include <dlfcn.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "custom.h"
#include "instructions.h"
#include "meta.h"
#include "fail.h"
#include "floats.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "interp.h"
#include "intext.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "prims.h"
#include "roots.h"
#include "signals.h"
#include "startup.h"
#include "value.h"

// kweldump's decoder, compiled into this target so that it is covered.
#define KWELDUMP_NO_MAIN 1
#include "../tools/kweldump/kweldump.cpp"

static jmp_buf exit_jump;
static int exit_armed = 0;

// Fatal errors end the process through exit(); while an input is loaded,
// they come back to the target instead.
extern "C" void exit(int status) noexcept
{
  if (exit_armed) {
    exit_armed = 0;
    longjmp(exit_jump, 1);
  }
  typedef void (*exit_fn)(int);
  static exit_fn real_exit = (exit_fn)dlsym(RTLD_NEXT, "exit");
  if (real_exit != nullptr) real_exit(status);
  _exit(status);
}

// Start-up reads DATA before any global data exists, so a damaged message
// ends the process at once, leaving the reader's buffers to the process's
// end. Here the read has exception slots to raise with, so the reader's
// clean-up on a raise runs and is checked for leaks as well.
static value exception_slots = VALUE_UNIT;

static int memfd = -1;
static char memfd_path[64];

static void init_once(void)
{
  static int done = 0;
  if (done) return;
  done = 1;
  memfd = memfd_create("loader_fuzz", 0);
  if (memfd < 0) {
    perror("memfd_create");
    abort();
  }
  snprintf(memfd_path, sizeof memfd_path, "/proc/self/fd/%d", memfd);
  // kwel_main's initialisation, with the default settings.
  kwel_init_ieee_floats();
  kwel_init_custom_operations();
  kwel_ext_table_init(&kwel_shared_libs_path, 8);
  kwel_external_raise = nullptr;
  kwel_init_gc(32768, 61440, 61440, 80, 500);
  kwel_init_stack(1048576);
  for (int i = 0; i < 256; i++) kwel_atom_table[i] = make_header(0, i, COLOUR_WHITE);
  kwel_interprete(nullptr, 0);
  // Exception slots for the DATA read (below).
  kwel_register_global_root(&exception_slots);
  exception_slots = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(exception_slots, i), VALUE_UNIT);
  for (int i = 0; i < 10; i++) {
    char name[16];
    snprintf(name, sizeof name, "exn%d", i);
    value s = kwel_copy_string(name);
    kwel_modify(&block_field(exception_slots, i), s);
  }
  // And the out-of-memory bucket, so that a huge DATA header raises too.
  kwel_global_data = exception_slots;
  kwel_init_exceptions();
  kwel_global_data = 0;
  // kweldump prints on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// The state of one load, released whatever way it ended.
struct load {
  char *name;
  int fd;
  struct bytecode_trailer trail;
  char *sections[3];
};

// As start-up's section reader: the section and two NUL bytes, or null.
static char *read_section(struct load *ld, const char *name, char **slot)
{
  int32_t len = kwel_seek_optional_section(ld->fd, &ld->trail, name);
  if (len == -1) return nullptr;
  if (len < 0) kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  char *data = (char *)kwel_stat_alloc((byte_count_t)len + 2);
  *slot = data;
  if (read(ld->fd, data, len) != len)
    kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  data[len] = 0;
  data[len + 1] = 0;
  return data;
}

// The interpreter's step hook (the sanitizer build's).
extern "C" int (*kwel_step_hook)(code_t pc, value *sp, value acc);
static void end_run(void);

// The code as read, and the instruction at each first word (1 + its
// number; 0 for operand words), from a walk of its own.
static std::vector<code_word_t> raw_code;
static std::vector<unsigned char> instr_at;
static bool raw_ok;

static int64_t operand_count(uint32_t w, const code_word_t *code, uint64_t i, uint64_t n)
{
  if (w == KWEL_I_JUMP_TABLE) {
    if (i + 1 >= n) return 1;
    uint32_t sizes = (uint32_t)code[i + 1];
    return 1 + (int64_t)(sizes & 0xFFFF) + (sizes >> 16);
  }
  if (w == KWEL_I_MAKE_REC_CLOSURES) return i + 1 >= n ? 2 : 2 + (int64_t)(uint32_t)code[i + 1];
#define X_COUNT(name, number, operands) \
  if (w == (number)) return (operands) < 0 ? 0 : (operands);
  KWEL_INSTRUCTIONS(X_COUNT)
#undef X_COUNT
  return 0;
}

static void find_instructions(void)
{
  uint64_t n = raw_code.size();
  instr_at.assign(n, 0);
  for (uint64_t i = 0; i < n;) {
    uint32_t w = (uint32_t)raw_code[i];
    if (w > KWEL_LAST_THREADED_INSTRUCTION) w = KWEL_I_HALT;
    instr_at[i] = (unsigned char)(w + 1);
    i += 1 + (uint64_t)operand_count(w, raw_code.data(), i, n);
  }
}

static KWEL_NORETURN void finding(const char *what, int64_t word)
{
  fprintf(stderr, "loader_fuzz: %s (code word %lld)\n", what, (long long)word);
  abort();
}

static int64_t word_of(const code_word_t *p) { return p - kwel_start_code; }

static bool is_instruction_start(int64_t word)
{
  return word >= 0 && (uint64_t)word < instr_at.size() && instr_at[word] != 0;
}

// Every code offset of the instruction w at p must land on an instruction.
static void check_offsets(uint32_t w, const code_word_t *p)
{
  const code_word_t *first = p + 1;
  int64_t count = 0;
  bool from_first = false;
  switch (w) {
  case KWEL_I_PUSH_RETURN_FRAME:
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_IF_TRUE:
  case KWEL_I_JUMP_IF_FALSE:
  case KWEL_I_PUSH_HANDLER:
    count = 1;
    break;
  case KWEL_I_MAKE_CLOSURE:
  case KWEL_I_JUMP_IF_EQ:
  case KWEL_I_JUMP_IF_NE:
  case KWEL_I_JUMP_IF_LT:
  case KWEL_I_JUMP_IF_LE:
  case KWEL_I_JUMP_IF_GT:
  case KWEL_I_JUMP_IF_GE:
  case KWEL_I_JUMP_IF_ULT:
  case KWEL_I_JUMP_IF_UGE:
    first = p + 2, count = 1;
    break;
  case KWEL_I_JUMP_TABLE:
    first = p + 2, count = (int64_t)((uint32_t)p[1] & 0xFFFF) + ((uint32_t)p[1] >> 16);
    from_first = true;
    break;
  case KWEL_I_MAKE_REC_CLOSURES:
    first = p + 3, count = (uint32_t)p[1];
    from_first = true;
    break;
  default:
    return;
  }
  for (int64_t k = 0; k < count; k++) {
    const code_word_t *q = first + k;
    if (!is_instruction_start(word_of(from_first ? first : q) + q[0]))
      finding("a code offset that the loader accepted does not land on an instruction", word_of(p));
  }
}

// The state of one run: the stack pointer it started from, the frames it
// pushed (innermost last), the steps left and the word of a fused pair's
// second instruction already let through with the first.
enum frame_kind { RETURN_FRAME, TRAP_FRAME };
struct run_frame {
  value *at;
  frame_kind kind;
};
static value *run_base;
static std::vector<run_frame> run_frames;
static long steps_left;
static const code_word_t *pair_second;
static const long STEP_BUDGET = 20000;
static const intptr_t MAX_DEPTH = 1024; // words this run may push
static const int START_WORDS = 8;

// Whether instruction w at p may run with the stack at sp (acc is checked
// by the caller where it matters), for any values.
static bool safe(uint32_t w, const code_word_t *p, value *sp)
{
  value *limit = run_frames.empty() ? run_base : run_frames.back().at;
  intptr_t depth = limit - sp;     // words it may pop or store into
  intptr_t pushed = run_base - sp; // words it may read
  bool room = pushed < MAX_DEPTH;
  switch (w) {
  case KWEL_I_LOAD_STACK_0:
  case KWEL_I_LOAD_STACK_1:
  case KWEL_I_LOAD_STACK_2:
  case KWEL_I_LOAD_STACK_3:
  case KWEL_I_LOAD_STACK_4:
  case KWEL_I_LOAD_STACK_5:
  case KWEL_I_LOAD_STACK_6:
  case KWEL_I_LOAD_STACK_7:
    return (intptr_t)(w - KWEL_I_LOAD_STACK_0) < pushed;
  case KWEL_I_LOAD_STACK:
    return p[1] >= 0 && p[1] < pushed;
  case KWEL_I_PUSH:
  case KWEL_I_PUSH_LOAD_STACK_0:
  case KWEL_I_PUSH_LOAD_STACK_1:
  case KWEL_I_PUSH_LOAD_STACK_2:
  case KWEL_I_PUSH_LOAD_STACK_3:
  case KWEL_I_PUSH_LOAD_STACK_4:
  case KWEL_I_PUSH_LOAD_STACK_5:
  case KWEL_I_PUSH_LOAD_STACK_6:
  case KWEL_I_PUSH_LOAD_STACK_7:
    return room && (intptr_t)(w - KWEL_I_PUSH_LOAD_STACK_0) <= pushed;
  case KWEL_I_PUSH_LOAD_STACK:
    return room && p[1] >= 0 && p[1] <= pushed;
  case KWEL_I_DROP:
    return p[1] >= 0 && p[1] <= depth;
  case KWEL_I_STORE_STACK:
    return p[1] >= 0 && p[1] < depth;
  case KWEL_I_PUSH_LOAD_INT_0:
  case KWEL_I_PUSH_LOAD_INT_1:
  case KWEL_I_PUSH_LOAD_INT_2:
  case KWEL_I_PUSH_LOAD_INT_3:
  case KWEL_I_PUSH_LOAD_INT:
  case KWEL_I_PUSH_LOAD_ATOM_0:
  case KWEL_I_PUSH_LOAD_ATOM:
  case KWEL_I_PUSH_LOAD_GLOBAL:
    return room;
  case KWEL_I_LOAD_INT_0:
  case KWEL_I_LOAD_INT_1:
  case KWEL_I_LOAD_INT_2:
  case KWEL_I_LOAD_INT_3:
  case KWEL_I_LOAD_INT:
  case KWEL_I_LOAD_ATOM_0:
  case KWEL_I_LOAD_ATOM:
  case KWEL_I_LOAD_GLOBAL:
  case KWEL_I_NOT:
  case KWEL_I_IS_INT:
  case KWEL_I_INT_NEG:
  case KWEL_I_INT_ADD_CONST:
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_IF_TRUE:
  case KWEL_I_JUMP_IF_FALSE:
  case KWEL_I_JUMP_IF_EQ:
  case KWEL_I_JUMP_IF_NE:
  case KWEL_I_JUMP_IF_LT:
  case KWEL_I_JUMP_IF_LE:
  case KWEL_I_JUMP_IF_GT:
  case KWEL_I_JUMP_IF_GE:
  case KWEL_I_JUMP_IF_ULT:
  case KWEL_I_JUMP_IF_UGE:
  case KWEL_I_HALT:
  case KWEL_I_THROW:      // to a trap frame of this run, or out of the run
  case KWEL_I_JUMP_TABLE: // acc is checked by the caller
    return true;
  case KWEL_I_INT_ADD:
  case KWEL_I_INT_SUB:
  case KWEL_I_INT_MUL:
  case KWEL_I_INT_AND:
  case KWEL_I_INT_OR:
  case KWEL_I_INT_XOR:
  case KWEL_I_INT_SHL:
  case KWEL_I_INT_USHR:
  case KWEL_I_INT_SHR:
  case KWEL_I_CMP_EQ:
  case KWEL_I_CMP_NE:
  case KWEL_I_CMP_LT:
  case KWEL_I_CMP_LE:
  case KWEL_I_CMP_GT:
  case KWEL_I_CMP_GE:
  case KWEL_I_CMP_ULT:
  case KWEL_I_CMP_UGE:
    return depth >= 1;
  case KWEL_I_INT_DIV:
  case KWEL_I_INT_MOD: // a zero divisor would raise through the global data
    return depth >= 1 && int_of_value(sp[0]) != 0;
  case KWEL_I_PUSH_RETURN_FRAME:
  case KWEL_I_PUSH_HANDLER:
    return room;
  case KWEL_I_POLL: // pending events would collect, with any word on the stack
    return !kwel_something_to_do;
  case KWEL_I_POP_HANDLER:
    return !kwel_something_to_do && !run_frames.empty() && run_frames.back().kind == TRAP_FRAME &&
           run_frames.back().at == sp && kwel_trapsp == sp;
  case KWEL_I_RETURN: // extra_count stays 0 without calls: the frame is popped
    return p[1] >= 0 && !run_frames.empty() && run_frames.back().kind == RETURN_FRAME &&
           run_frames.back().at == sp + p[1];
  default:
    return false;
  }
}

// How instruction w (one that safe() lets through, without frames) moves sp.
static value *sp_after(uint32_t w, const code_word_t *p, value *sp)
{
  switch (w) {
  case KWEL_I_PUSH_LOAD_INT:
  case KWEL_I_PUSH_LOAD_STACK:
  case KWEL_I_PUSH_LOAD_STACK_0:
  case KWEL_I_PUSH_LOAD_STACK_1:
  case KWEL_I_PUSH_LOAD_STACK_2:
  case KWEL_I_PUSH_LOAD_STACK_3:
  case KWEL_I_PUSH_LOAD_SIBLING_0:
    return sp - 1;
  case KWEL_I_INT_ADD:
    return sp + 1;
  default:
    (void)p;
    return sp;
  }
}

static int run_step(code_t pc, value *sp, value acc)
{
  if (pc == pair_second) {
    pair_second = nullptr;
    return 1;
  }
  pair_second = nullptr;
  int64_t at = word_of(pc);
  if (!is_instruction_start(at))
    finding("the interpreter dispatches on a word that is not an instruction", at);
  if (--steps_left < 0) return 0;
  while (!run_frames.empty() && run_frames.back().at < sp) run_frames.pop_back();
  uint32_t w = instr_at[at] - 1u;
  check_offsets(w, pc);
  if ((w == KWEL_I_LOAD_GLOBAL || w == KWEL_I_PUSH_LOAD_GLOBAL) &&
      (uint64_t)(uint32_t)pc[1] >= (uint64_t)block_size(kwel_global_data))
    finding("a global number that the loader accepted is out of range", at);
  if ((w == KWEL_I_LOAD_ATOM || w == KWEL_I_PUSH_LOAD_ATOM) && (uint32_t)pc[1] > 255)
    finding("an atom tag that the loader accepted is out of range", at);
  if (!safe(w, pc, sp)) return 0;
  if (w == KWEL_I_JUMP_TABLE) {
    if (!is_long(acc) || int_of_value(acc) < 0 ||
        int_of_value(acc) >= (intptr_t)((uint32_t)pc[1] & 0xFFFF))
      return 0;
  }
  if (w == KWEL_I_PUSH_RETURN_FRAME) run_frames.push_back({sp - 3, RETURN_FRAME});
  if (w == KWEL_I_PUSH_HANDLER) run_frames.push_back({sp - 4, TRAP_FRAME});
  // A comparison runs under one of its own handlers; its first run may turn
  // it into one that also runs the conditional jump after it.
  if ((w >= KWEL_I_CMP_EQ && w <= KWEL_I_CMP_GE) || w == KWEL_I_CMP_ULT || w == KWEL_I_CMP_UGE) {
    uint32_t next = (uint64_t)at + 1 < instr_at.size() ? instr_at[at + 1] - 1u : 0u;
    if (next == KWEL_I_JUMP_IF_TRUE || next == KWEL_I_JUMP_IF_FALSE) pair_second = pc + 1;
    return 1;
  }
  // A word that is not the instruction's own handler: a fused pair.
  uintptr_t word = (uintptr_t)(uint32_t)pc[0];
  if (word == (uintptr_t)kwel_instr_table[w]) return 1;
  static const uint32_t seconds[] = {
#define X_SECOND(name, first, second) KWEL_I_##second,
      KWEL_FUSED_INSTRUCTIONS(X_SECOND)
#undef X_SECOND
  };
  for (unsigned f = 0; f < sizeof seconds / sizeof seconds[0]; f++) {
    if (word != (uintptr_t)kwel_fused_table[f]) continue;
    const code_word_t *q = pc + 1 + operand_count(w, pc, 0, 2);
    if (!is_instruction_start(word_of(q))) finding("a fused pair without its second word", at);
    check_offsets(seconds[f], q);
    if (!safe(seconds[f], q, sp_after(w, pc, sp))) return 0;
    pair_second = q;
    return 1;
  }
  // Any other variant (a primitive call, a float field load) is not run.
  return 0;
}

// The interpreter's state before the run, put back however it ended.
static value *saved_sp, *saved_trapsp;
static int saved_depth;

static void run_code(void)
{
  find_instructions();
  saved_sp = kwel_extern_sp;
  saved_trapsp = kwel_trapsp;
  saved_depth = kwel_callback_depth;
  run_base = kwel_extern_sp;
  // A few integers under the run's first word, for code that starts by
  // reading or dropping stack slots (as a function body does).
  for (int i = 0; i < START_WORDS; i++) *--kwel_extern_sp = value_of_int(i);
  run_frames.clear();
  steps_left = STEP_BUDGET;
  pair_second = nullptr;
  kwel_step_hook = run_step;
  kwel_interprete(kwel_start_code, kwel_code_size);
  end_run();
}

static void end_run(void)
{
  kwel_step_hook = nullptr;
  kwel_extern_sp = saved_sp;
  kwel_trapsp = saved_trapsp;
  kwel_callback_depth = saved_depth;
}

static void load_steps(struct load *ld)
{
  ld->name = memfd_path;
  // First as the running program itself (no scripts), then as a named file.
  ld->fd = kwel_attempt_open(&ld->name, &ld->trail, 0);
  if (ld->fd < 0) {
    kwel_stat_free(ld->name);
    ld->name = memfd_path;
    ld->fd = kwel_attempt_open(&ld->name, &ld->trail, 1);
    if (ld->fd < 0) return;
  }
  kwel_read_section_descriptors(ld->fd, &ld->trail);
  int32_t code_len = kwel_seek_section(ld->fd, &ld->trail, "CODE");
  struct stat64 st;
  if (code_len < 0 || fstat64(ld->fd, &st) != 0 || code_len > st.st_size)
    kwel_fatal_error("Fatal error: truncated bytecode file.\n");
  kwel_code_size = (byte_count_t)code_len;
  // The code as read, for the run's own walk.
  off_t code_at = lseek(ld->fd, 0, SEEK_CUR);
  raw_ok = true;
  raw_code.assign((size_t)code_len / sizeof(code_word_t), 0);
  if (code_at < 0 || pread(ld->fd, raw_code.data(), raw_code.size() * sizeof(code_word_t),
                           code_at) != (ssize_t)(raw_code.size() * sizeof(code_word_t)))
    raw_ok = false;
  kwel_load_code(ld->fd, (byte_count_t)code_len);
  char *dlpt = read_section(ld, "DLPT", &ld->sections[0]);
  char *dlls = read_section(ld, "DLLS", &ld->sections[1]);
  char *prim = read_section(ld, "PRIM", &ld->sections[2]);
  if (prim == nullptr) kwel_fatal_error("Fatal error: no PRIM section\n");
  kwel_build_primitive_table(dlpt, dlls, prim);
  kwel_check_code_primitives();
  kwel_seek_section(ld->fd, &ld->trail, "DATA");
  struct channel *chan = kwel_open_descriptor_in(ld->fd);
  kwel_global_data = exception_slots;
  kwel_global_data = kwel_input_val(chan);
  kwel_close_channel(chan);
  ld->fd = -1; // closed with the channel
  if (!is_block(kwel_global_data) || block_size(kwel_global_data) == 0)
    kwel_fatal_error("Fatal error: the global data is not a block\n");
  kwel_check_code_globals();
  kwel_oldify_one(kwel_global_data, &kwel_global_data);
  kwel_oldify_mopup();
  if (raw_ok) run_code();
}

static void release(struct load *ld, struct channel *channels_before)
{
  // Channels left open by a load that did not finish, newest first.
  while (kwel_all_opened_channels != nullptr && kwel_all_opened_channels != channels_before) {
    struct channel *ch = kwel_all_opened_channels;
    if (ch->fd == ld->fd) ld->fd = -1;
    kwel_close_channel(ch);
    if (kwel_all_opened_channels == ch) abort(); // close must unlink it
  }
  if (ld->fd >= 0) close(ld->fd);
  if (ld->name != nullptr && ld->name != memfd_path) kwel_stat_free(ld->name);
  kwel_stat_free(ld->trail.section);
  for (char *s : ld->sections) kwel_stat_free(s);
  kwel_stat_free(kwel_start_code);
  kwel_start_code = nullptr;
  kwel_stat_free(kwel_saved_code);
  kwel_saved_code = nullptr;
  kwel_code_size = 0;
  kwel_global_data = 0;
  kwel_exn_bucket = 0;
  // Directories named by the DLPT section point into its freed buffer.
  kwel_ext_table_free(&kwel_shared_libs_path, 0);
  kwel_ext_table_init(&kwel_shared_libs_path, 8);
}

static uint32_t get_be32(const uint8_t *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Whether the DATA section (found as start-up finds it) announces a result
// or object table beyond 1 MB: under the address sanitizer such areas cost
// seconds to poison, and the marshal reader's unit tests cover them.
static bool huge_data(const uint8_t *data, size_t size)
{
  if (size < 16) return false;
  uint64_t n = get_be32(data + size - 16);
  if (16 + 8 * n > size) return false;
  uint64_t table = size - 16 - 8 * n, ofs = 16 + 8 * n;
  for (uint64_t i = n; i-- > 0;) {
    const uint8_t *e = data + table + 8 * i;
    ofs += get_be32(e + 4);
    if (memcmp(e, "DATA", 4) != 0) continue;
    if (ofs > size || ofs < 20) return false;
    const uint8_t *h = data + size - ofs;
    return get_be32(h + 8) > (1u << 18) || get_be32(h + 12) > (1u << 18);
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  init_once();
  std::vector<uint8_t> file(data, data + size);
  kweldump_bytes(file, "fuzz.kwx");
  if (huge_data(data, size)) return 0;
  if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, size, 0) != (ssize_t)size) abort();

  // One input in four loads as under a debugger: saved code, no fusing and
  // no first-run rewrites.
  kwel_debugger_in_use = (size & 3) == 3;
  static struct load ld;
  memset(&ld, 0, sizeof ld);
  ld.fd = -1;
  struct channel *channels_before = kwel_all_opened_channels;
  struct kwel_jump_context raised;
  if (setjmp(exit_jump) == 0) {
    exit_armed = 1;
    // A raise (the marshal reader's, on a damaged DATA section) comes back
    // here too.
    if (_setjmp(raised.buf) == 0) {
      kwel_external_raise = &raised;
      load_steps(&ld);
    }
    exit_armed = 0;
  }
  kwel_external_raise = nullptr;
  kwel_local_roots = nullptr;
  if (kwel_step_hook != nullptr) end_run(); // a run that ended the process
  kwel_debugger_in_use = 0;
  release(&ld, channels_before);

  // Chunks the heap gained for this input go back, as in the marshal
  // target, so that leak detection stays on.
  static uintptr_t base_chunks = kwel_stat_heap_chunks;
  if (kwel_stat_heap_chunks > base_chunks) kwel_gc_compaction(VALUE_UNIT);
  static unsigned long runs = 0;
  if (++runs % 64 == 0) kwel_minor_collection();
  return 0;
}
