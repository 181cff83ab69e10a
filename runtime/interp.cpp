// The bytecode interpreter: one activation of kwel_interprete runs threaded
// code on the shared stack until HALT or until an exception escapes it.
//
// Registers: pc (next code word), sp (stack top), acc (accumulator), env
// (current closure), extra_args (the count of arguments not yet consumed
// beyond the first, kept tagged as the frames hold it). Each threaded
// instruction word is its handler's address; every handler ends with one
// load and one indirect jump (Next).
//
// Frames on the stack (lowest address first):
//   return frame  3 words: return pc, env, tagged extra_count
//   trap frame    4 words: handler pc, previous trap sp, env, tagged extra_count
//   primitive     1 word : env, pushed around a primitive call (kwel_extern_sp)
//   event frame   6 words: acc, unit, unit, pc, env, tagged extra_count
//   debugger      4 words: acc, pc of the instruction, env, tagged extra_count
//   collector     2 words: acc, env, around a minor collection in an instruction
#include <math.h>
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

// The hot globals by their library-local names (before the other headers).
#define KWEL_USE_LOCAL_NAMES
#include "local_names.h"
#include "backtrace.h"
#include "fail.h"
#include "gc_ctrl.h"
#include "interp.h"
#include "memory.h"
#include "meta.h"
#include "misc.h"
#include "prims.h"
#include "profile.h"
#include "roots.h"
#include "signals.h"
#include "value.h"

extern "C" {
// The primitives that CALL_PRIM_1 to CALL_PRIM_3 run inline, by their
// library-local addresses (KWEL_INLINE_PRIMITIVES, instructions.h).
#define INLINE_PARAMS_1 (value)
#define INLINE_PARAMS_2 (value, value)
#define INLINE_PARAMS_3 (value, value, value)
#define X_INLINE_LOCAL(name, arity, primitive) \
  extern value primitive##_local INLINE_PARAMS_##arity __attribute__((visibility("hidden")));
KWEL_INLINE_PRIMITIVES(X_INLINE_LOCAL)
#undef X_INLINE_LOCAL
#undef INLINE_PARAMS_1
#undef INLINE_PARAMS_2
#undef INLINE_PARAMS_3

int kwel_callback_depth = 0;
void **kwel_instr_table = nullptr;
void **kwel_fused_table = nullptr;
char *kwel_instr_base = nullptr;
}

typedef value (*prim1)(value);
typedef value (*prim2)(value, value);
typedef value (*prim3)(value, value, value);
typedef value (*prim4)(value, value, value, value);
typedef value (*prim5)(value, value, value, value, value);
typedef value (*primN)(value *, int);

// pc and sp in machine registers where the compiler allows it.
#if defined(__i386__) && defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(KWEL_NO_REGISTER_VARS)
#define REG_VAR register
#define PC_REG asm("%esi")
#define SP_REG asm("%edi")
#else
#define REG_VAR
#define PC_REG
#define SP_REG
#endif

// The address of a field of a code word operand, as a code pointer value.
#define code_value(p) ((value)(p))
// The instrumented build reports each dispatched instruction word and each
// entered function to instr_count.cpp; other builds compile neither.
#ifdef KWEL_COUNT_INSTR
extern "C" void kwel_count_instr(code_t pc);
extern "C" void kwel_count_entry(code_t pc);
#define COUNT_INSTR(p) kwel_count_instr(p)
#define COUNT_ENTRY(p) kwel_count_entry(p)
#elif defined(KWEL_STEP_HOOK)
// The sanitizer build (and the fuzz build made from it) shows each
// dispatched instruction word to kwel_step_hook when one is set, with sp and
// acc; a result of 0 ends the activation as HALT does. The loader's fuzz
// target runs loaded code through it under a step budget.
extern "C" {
int (*kwel_step_hook)(code_t pc, value *sp, value acc) = nullptr;
}
#define COUNT_INSTR(p)                                                                 \
  do {                                                                                 \
    if (kwel_step_hook != nullptr && kwel_step_hook((p), sp, acc) == 0) goto lbl_HALT; \
  } while (0)
#define COUNT_ENTRY(p) ((void)0)
#else
#define COUNT_INSTR(p) ((void)0)
#define COUNT_ENTRY(p) ((void)0)
#endif
// kwel_instr_base is zero: a threaded word is its handler's address.
#define Next                                  \
  do {                                        \
    COUNT_INSTR(pc);                          \
    goto *(void *)(uintptr_t)(uint32_t)*pc++; \
  } while (0)

// Store into a field through the write barrier, its checks inline. Outside
// the marking phase the barrier only records a young value stored into the
// major heap: any other value is stored with two tests.
static inline void store_field(value *fp, value v)
{
  if (kwel_gc_phase != PHASE_MARK && !(is_block(v) && is_young(v))) {
    *fp = v;
    return;
  }
  kwel_modify_inline(fp, v);
}

static inline uintptr_t raw(value v) { return (uintptr_t)v; }

// Handlers other than jumptable[instr] that a word of instr may hold once
// threaded: fused pairs and the rewritten forms of primitive calls.
struct handler_variant {
  void *handler;
  int instr;
};
static const struct handler_variant *handler_variants = nullptr;
static unsigned handler_variant_count = 0;

extern "C" int kwel_handler_variant_of(code_word_t word)
{
  for (unsigned i = 0; i < handler_variant_count; i++)
    if ((uintptr_t)(uint32_t)word ==
        (uintptr_t)handler_variants[i].handler - (uintptr_t)kwel_instr_base)
      return handler_variants[i].instr;
  return -1;
}

// An inline primitive: its library-local address, its handler and the
// instruction that calls it (CALL_PRIM_ARITY).
struct inline_primitive {
  void *primitive;
  void *handler;
  int instr;
};

// The handler that runs primitive f inline when instr calls it, else
// otherwise.
static void *inline_handler(const struct inline_primitive *table, unsigned count, void *f,
                            int instr, void *otherwise)
{
  for (unsigned i = 0; i < count; i++)
    if (table[i].primitive == f && table[i].instr == instr) return table[i].handler;
  return otherwise;
}

// The fused forms of an inline float arithmetic primitive: after a
// LOAD_FLOAT_FIELD (field), before a store into a field (store), or both;
// the forms that hand a pushed float over to the second arithmetic of
// PUSH_LOAD_STACK n, LOAD_FLOAT_FIELD k, ARITH (then[i] from this one,
// field_pushed from a LOAD_FLOAT_FIELD into this one; i is the second's
// row in KWEL_INLINE_FLOAT_ARITH), each also before a store (_store); the
// form followed at once by the arithmetic of row i, which takes this one's
// result from acc (acc_then[i]).
struct float_arith_forms {
  void *fast;
  void *field;
  void *store;
  void *field_store;
  void *then[4];
  void *then_store[4];
  void *acc_then[4];
  void *field_pushed;
  void *field_pushed_store;
};

// The fused forms of the primitive whose inline handler is fast, or null.
static const struct float_arith_forms *float_arith_of(const struct float_arith_forms *table,
                                                      unsigned count, void *fast)
{
  for (unsigned i = 0; i < count; i++)
    if (table[i].fast == fast) return &table[i];
  return nullptr;
}

// The row in table of the inline float arithmetic primitive that word
// (CALL_PRIM_2) calls with prim, else -1.
static int arith_row(code_word_t word, code_word_t prim, const struct inline_primitive *inlines,
                     unsigned inline_count, const struct float_arith_forms *table, unsigned count)
{
  if (!kwel_is_instruction(word, KWEL_I_CALL_PRIM_2)) return -1;
  void *fast = inline_handler(inlines, inline_count, (void *)kwel_prim_table.contents[prim],
                              KWEL_I_CALL_PRIM_2, nullptr);
  const struct float_arith_forms *a = float_arith_of(table, count, fast);
  return a == nullptr ? -1 : (int)(a - table);
}

// The row in table of the float arithmetic that takes a pushed float at
// once in the words at q: PUSH_LOAD_STACK n (n > 0), LOAD_FLOAT_FIELD k,
// CALL_PRIM_2 of an inline float arithmetic primitive; else -1. Not with a
// debugger: a breakpoint planted on one of those words must be seen.
static int pushed_into_arith(code_t q, const struct inline_primitive *inlines,
                             unsigned inline_count, const struct float_arith_forms *table,
                             unsigned count)
{
  if (kwel_debugger_in_use ||
      (uintptr_t)(uint32_t)q[0] != (uintptr_t)kwel_instr_table[KWEL_I_PUSH_LOAD_STACK] ||
      q[1] <= 0 || !kwel_is_instruction(q[2], KWEL_I_LOAD_FLOAT_FIELD))
    return -1;
  return arith_row(q[4], q[5], inlines, inline_count, table, count);
}

// The row in table of the float arithmetic at q (CALL_PRIM_2 of an inline
// float arithmetic primitive), which takes the float in acc; else -1, and
// with a debugger as above.
static int acc_into_arith(code_t q, const struct inline_primitive *inlines, unsigned inline_count,
                          const struct float_arith_forms *table, unsigned count)
{
  if (kwel_debugger_in_use) return -1;
  return arith_row(q[0], q[1], inlines, inline_count, table, count);
}

// No vector packing of the frame words that calls store: it costs more
// instructions than the plain stores.
extern "C" __attribute__((optimize("no-gcse", "no-tree-slp-vectorize"))) value kwel_interprete(
    code_t prog, byte_count_t prog_size)
{
  (void)prog_size;
#define X_LABEL(name, number, operands) &&lbl_##name,
  static void *jumptable[] = {KWEL_INSTRUCTIONS(X_LABEL)};
#undef X_LABEL
#define X_INLINE(name, arity, primitive) \
  {(void *)primitive##_local, &&fast_##name, KWEL_I_CALL_PRIM_##arity},
  static const struct inline_primitive inline_primitives[] = {KWEL_INLINE_PRIMITIVES(X_INLINE)};
#undef X_INLINE
#define X_THEN(name, op, name2, op2) &&fast_##name##_THEN_##name2,
#define X_THEN_STORE(name, op, name2, op2) &&fast_##name##_THEN_##name2##_STORE,
#define X_ACC_THEN(name, op, name2, op2) &&fast_##name##_ACC_##name2,
#define X_ARITH_FORMS(name, op)                             \
  {&&fast_##name,                                           \
   &&pair_FIELD_##name,                                     \
   &&fast_##name##_STORE,                                   \
   &&pair_FIELD_##name##_STORE,                             \
   {KWEL_INLINE_FLOAT_ARITH_AFTER(X_THEN, name, op)},       \
   {KWEL_INLINE_FLOAT_ARITH_AFTER(X_THEN_STORE, name, op)}, \
   {KWEL_INLINE_FLOAT_ARITH_AFTER(X_ACC_THEN, name, op)},   \
   &&pair_FIELD_PUSHED_##name,                              \
   &&pair_FIELD_PUSHED_##name##_STORE},
  static const struct float_arith_forms float_arith[] = {KWEL_INLINE_FLOAT_ARITH(X_ARITH_FORMS)};
#undef X_ARITH_FORMS
#undef X_THEN
#undef X_THEN_STORE
#undef X_ACC_THEN
#define X_SQRT_THEN(name2, op2) &&fast_SQRT_FLOAT_ACC_##name2,
  static void *const sqrt_then[] = {KWEL_INLINE_FLOAT_ARITH(X_SQRT_THEN)};
#undef X_SQRT_THEN
#define INLINE_HANDLER(f, instr, otherwise)                                                      \
  inline_handler(inline_primitives, sizeof inline_primitives / sizeof inline_primitives[0], (f), \
                 (instr), (otherwise))
#define FLOAT_ARITH_OF(fast) \
  float_arith_of(float_arith, sizeof float_arith / sizeof float_arith[0], (fast))
#define PUSHED_INTO_ARITH(q)                                                             \
  pushed_into_arith((q), inline_primitives,                                              \
                    sizeof inline_primitives / sizeof inline_primitives[0], float_arith, \
                    sizeof float_arith / sizeof float_arith[0])
#define ACC_INTO_ARITH(q)                                                                        \
  acc_into_arith((q), inline_primitives, sizeof inline_primitives / sizeof inline_primitives[0], \
                 float_arith, sizeof float_arith / sizeof float_arith[0])

  if (prog == nullptr) {
#define X_FUSED_LABEL(name, first, second) &&fused_##name,
    static void *fused[] = {KWEL_FUSED_INSTRUCTIONS(X_FUSED_LABEL)};
#undef X_FUSED_LABEL
    kwel_fused_table = fused;
    // Every handler that a word of instruction i may hold besides
    // jumptable[i], for kwel_is_instruction.
    // clang-format off
#define X_INLINE_VARIANT(name, arity, primitive) {&&fast_##name, KWEL_I_CALL_PRIM_##arity},
#define X_ARITH_VARIANTS(name, op)                         \
  {&&pair_FIELD_##name, KWEL_I_LOAD_FLOAT_FIELD},          \
  {&&fast_##name##_STORE, KWEL_I_CALL_PRIM_2},             \
  {&&pair_FIELD_##name##_STORE, KWEL_I_LOAD_FLOAT_FIELD},   \
  {&&pair_FIELD_PUSHED_##name, KWEL_I_LOAD_FLOAT_FIELD},   \
  {&&pair_FIELD_PUSHED_##name##_STORE, KWEL_I_LOAD_FLOAT_FIELD},
#define X_THEN_VARIANTS(name, op, name2, op2)                    \
  {&&fast_##name##_THEN_##name2, KWEL_I_CALL_PRIM_2},            \
  {&&fast_##name##_THEN_##name2##_STORE, KWEL_I_CALL_PRIM_2},  \
  {&&fast_##name##_ACC_##name2, KWEL_I_CALL_PRIM_2},
#define X_SQRT_THEN_VARIANT(name2, op2) {&&fast_SQRT_FLOAT_ACC_##name2, KWEL_I_CALL_PRIM_1},
#define X_CMP_VARIANTS(name)                               \
  {&&plain_CMP_##name, KWEL_I_CMP_##name},                 \
  {&&branch_CMP_##name##_IF_FALSE, KWEL_I_CMP_##name},     \
  {&&branch_CMP_##name##_IF_TRUE, KWEL_I_CMP_##name},
#define X_FUSED_VARIANT(name, first, second) {&&fused_##name, KWEL_I_##first},
    static const struct handler_variant variants[] = {
        {&&plain_CALL_PRIM_1, KWEL_I_CALL_PRIM_1},
        {&&plain_CALL_PRIM_2, KWEL_I_CALL_PRIM_2},
        {&&plain_CALL_PRIM_3, KWEL_I_CALL_PRIM_3},
        KWEL_INLINE_PRIMITIVES(X_INLINE_VARIANT)
        {&&plain_LOAD_FLOAT_FIELD, KWEL_I_LOAD_FLOAT_FIELD},
        KWEL_INLINE_FLOAT_ARITH(X_ARITH_VARIANTS)
        KWEL_INLINE_FLOAT_ARITH_PAIRS(X_THEN_VARIANTS)
        KWEL_INLINE_FLOAT_ARITH(X_SQRT_THEN_VARIANT)
        X_CMP_VARIANTS(EQ) X_CMP_VARIANTS(NE) X_CMP_VARIANTS(LT) X_CMP_VARIANTS(LE)
        X_CMP_VARIANTS(GT) X_CMP_VARIANTS(GE) X_CMP_VARIANTS(ULT) X_CMP_VARIANTS(UGE)
        KWEL_FUSED_INSTRUCTIONS(X_FUSED_VARIANT)};
    // clang-format on
#undef X_CMP_VARIANTS
#undef X_FUSED_VARIANT
#undef X_INLINE_VARIANT
#undef X_ARITH_VARIANTS
#undef X_THEN_VARIANTS
#undef X_SQRT_THEN_VARIANT
    handler_variants = variants;
    handler_variant_count = sizeof variants / sizeof variants[0];
    kwel_instr_table = jumptable;
    kwel_instr_base = nullptr;
    return VALUE_UNIT;
  }

  REG_VAR code_t pc PC_REG;
  REG_VAR value *sp SP_REG;
  value acc;
  value env;
  value extra_args;

  // Per-activation state, fixed before the context is saved.
  local_roots_frame *const initial_local_roots = kwel_local_roots;
  const uintptr_t initial_sp_offset = (uintptr_t)((char *)kwel_stack_high - (char *)kwel_extern_sp);
  struct kwel_jump_context *const initial_external_raise = kwel_external_raise;
  volatile code_t last_c_call_pc = nullptr;
  struct kwel_jump_context raise_buf;

  // The threaded CHECK_ARITY that calls run at once (ENTER_CALL), or no
  // word at all under a debugger.
  const code_word_t arity_word =
      kwel_debugger_in_use ? 0 : (code_word_t)(uintptr_t)jumptable[KWEL_I_CHECK_ARITY];

  kwel_callback_depth++;

  if (_setjmp(raise_buf.buf)) {
    // Arrival by a raise from native code.
    kwel_local_roots = initial_local_roots;
    sp = kwel_extern_sp;
    acc = kwel_exn_bucket;
    pc = last_c_call_pc + 2;
    goto raise_exception;
  }
  kwel_external_raise = &raise_buf;

  sp = kwel_extern_sp;
  pc = prog;
  extra_args = value_of_int(0);
  env = atom(0);
  acc = VALUE_UNIT;

// Allocation of a minor block inside an instruction: a collection saves acc
// and env on the stack, where the collector updates them. The new pointer
// stays in a local, so the header store does not force a reload.
#define ALLOC_IN_INSTR(result, wosize, tag)                             \
  do {                                                                  \
    byte_count_t bytes_ = ((byte_count_t)(wosize) + 1) * sizeof(value); \
    char *p_ = kwel_young_ptr - bytes_;                                 \
    if (KWEL_YOUNG_FULL(p_)) {                                          \
      sp -= 2;                                                          \
      sp[0] = acc;                                                      \
      sp[1] = env;                                                      \
      kwel_extern_sp = sp;                                              \
      kwel_site_pc = pc;                                                \
      if (kwel_alloc_profile_on)                                        \
        kwel_alloc_profile_minor(bytes_, 1);                            \
      else                                                              \
        kwel_minor_collection();                                        \
      sp = kwel_extern_sp;                                              \
      acc = sp[0];                                                      \
      env = sp[1];                                                      \
      sp += 2;                                                          \
      p_ = kwel_young_ptr - bytes_;                                     \
    }                                                                   \
    kwel_young_ptr = p_;                                                \
    *(header *)p_ = make_header((wosize), (tag), COLOUR_BLACK);         \
    (result) = (value)(p_ + sizeof(header));                            \
  } while (0)

// Around a call into native code: the primitive-call frame holds env.
#define SETUP_FOR_C_CALL \
  do {                   \
    last_c_call_pc = pc; \
    kwel_site_pc = pc;   \
    *--sp = env;         \
    kwel_extern_sp = sp; \
  } while (0)
#define RESTORE_AFTER_C_CALL \
  do {                       \
    sp = kwel_extern_sp;     \
    env = *sp++;             \
  } while (0)

  Next;

  // The handlers keep one short instruction to a line, as a table.
  // clang-format off
  // ---- Stack and environment access ----
lbl_LOAD_STACK_0: acc = sp[0]; Next;
lbl_LOAD_STACK_1: acc = sp[1]; Next;
lbl_LOAD_STACK_2: acc = sp[2]; Next;
lbl_LOAD_STACK_3: acc = sp[3]; Next;
lbl_LOAD_STACK_4: acc = sp[4]; Next;
lbl_LOAD_STACK_5: acc = sp[5]; Next;
lbl_LOAD_STACK_6: acc = sp[6]; Next;
lbl_LOAD_STACK_7: acc = sp[7]; Next;
lbl_LOAD_STACK: acc = sp[*pc++]; Next;

// Handlers that store on the stack read the next instruction word first:
// code and stack words have the same type, so the compiler could not move
// that load above the store itself.
#define FETCH_AT(k) void *next_ = (void *)(uintptr_t)(uint32_t)pc[k]; pc += (k) + 1
#define DISPATCH             \
  do {                       \
    COUNT_INSTR(pc - 1);     \
    goto *next_;             \
  } while (0)
lbl_PUSH:
lbl_PUSH_LOAD_STACK_0: { FETCH_AT(0); *--sp = acc; DISPATCH; }
lbl_PUSH_LOAD_STACK_1: { FETCH_AT(0); *--sp = acc; acc = sp[1]; DISPATCH; }
lbl_PUSH_LOAD_STACK_2: { FETCH_AT(0); *--sp = acc; acc = sp[2]; DISPATCH; }
lbl_PUSH_LOAD_STACK_3: { FETCH_AT(0); *--sp = acc; acc = sp[3]; DISPATCH; }
lbl_PUSH_LOAD_STACK_4: { FETCH_AT(0); *--sp = acc; acc = sp[4]; DISPATCH; }
lbl_PUSH_LOAD_STACK_5: { FETCH_AT(0); *--sp = acc; acc = sp[5]; DISPATCH; }
lbl_PUSH_LOAD_STACK_6: { FETCH_AT(0); *--sp = acc; acc = sp[6]; DISPATCH; }
lbl_PUSH_LOAD_STACK_7: { FETCH_AT(0); *--sp = acc; acc = sp[7]; DISPATCH; }
lbl_PUSH_LOAD_STACK: { intptr_t n = pc[0]; FETCH_AT(1); sp[-1] = acc; acc = sp[n - 1]; sp--; DISPATCH; }

lbl_DROP: sp += *pc++; Next;
lbl_STORE_STACK: { intptr_t n = pc[0]; FETCH_AT(1); sp[n] = acc; acc = VALUE_UNIT; DISPATCH; }

lbl_LOAD_ENV_1: acc = block_field(env, 1); Next;
lbl_LOAD_ENV_2: acc = block_field(env, 2); Next;
lbl_LOAD_ENV_3: acc = block_field(env, 3); Next;
lbl_LOAD_ENV_4: acc = block_field(env, 4); Next;
lbl_LOAD_ENV: acc = block_field(env, *pc++); Next;
lbl_PUSH_LOAD_ENV_1: { FETCH_AT(0); *--sp = acc; acc = block_field(env, 1); DISPATCH; }
lbl_PUSH_LOAD_ENV_2: { FETCH_AT(0); *--sp = acc; acc = block_field(env, 2); DISPATCH; }
lbl_PUSH_LOAD_ENV_3: { FETCH_AT(0); *--sp = acc; acc = block_field(env, 3); DISPATCH; }
lbl_PUSH_LOAD_ENV_4: { FETCH_AT(0); *--sp = acc; acc = block_field(env, 4); DISPATCH; }
lbl_PUSH_LOAD_ENV: { intptr_t n = pc[0]; FETCH_AT(1); *--sp = acc; acc = block_field(env, n); DISPATCH; }

  // ---- Calls and returns ----
// The check point at a function's entry, pc on its first word: below the
// threshold the stack grows (the torture build moves it at every entry),
// then pending events are processed. Each call handler has its own copy of
// the common case, two compares and the dispatch; the rest is out of line.
#ifdef KWEL_TORTURE
#define STACK_BELOW_THRESHOLD true
#else
#define STACK_BELOW_THRESHOLD __builtin_expect(sp < kwel_stack_threshold, 0)
#endif
#define CHECK_POINT                                                         \
  do {                                                                      \
    if (STACK_BELOW_THRESHOLD) goto grow_stack;                             \
    if (__builtin_expect(kwel_something_to_do != 0, 0)) goto process_event; \
    Next;                                                                   \
  } while (0)
#define ENTER_FUNCTION \
  do {                 \
    COUNT_ENTRY(pc);   \
    CHECK_POINT;       \
  } while (0)
// A call of n arguments (2 or 3) whose callee starts with CHECK_ARITY n - 1,
// taking them all, runs that CHECK_ARITY at once, skipping its dispatch:
// closures calling themselves (PUSH_LOAD_SIBLING_0 then CALL_n) and tail
// calls. Other calls, often of closures that take fewer arguments, do not
// look. arity_word is no word under a debugger, so that an instruction
// planted there runs.
#define CALLEE_TAKES_ALL(n) __builtin_expect(pc[0] == arity_word && pc[1] == (n) - 1, 1)
#define ENTER_CALL(n)                     \
  do {                                    \
    COUNT_ENTRY(pc);                      \
    if (CALLEE_TAKES_ALL(n)) {            \
      COUNT_INSTR(pc);                    \
      extra_args = value_of_int(0);       \
      pc += 2;                            \
    } else {                              \
      extra_args = value_of_int((n) - 1); \
    }                                     \
    CHECK_POINT;                          \
  } while (0)
// A tail call of n arguments adds n - 1 to the count of arguments left,
// which the callee's CHECK_ARITY n - 1 would take back: run at once, the
// count stays as it was.
#define ENTER_TAIL_CALL(n)               \
  do {                                   \
    COUNT_ENTRY(pc);                     \
    if (CALLEE_TAKES_ALL(n)) {           \
      COUNT_INSTR(pc);                   \
      pc += 2;                           \
    } else {                             \
      extra_args += 2 * ((n) - 1);       \
    }                                    \
    CHECK_POINT;                         \
  } while (0)
lbl_PUSH_RETURN_FRAME:
  sp -= 3;
  sp[0] = code_value(pc + *pc);
  sp[1] = env;
  sp[2] = extra_args;
  pc++;
  Next;

lbl_CALL:
  KWEL_ASSERT(*pc >= 1);
  extra_args = value_of_int(*pc - 1);
  pc = (code_t)block_field(acc, 0);
  env = acc;
  ENTER_FUNCTION;

lbl_CALL_1: {
  value arg1 = sp[0];
  sp -= 3;
  sp[0] = arg1;
  sp[1] = code_value(pc);
  sp[2] = env;
  sp[3] = extra_args;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  extra_args = value_of_int(0);
  ENTER_FUNCTION;
}
lbl_CALL_2: {
  value arg1 = sp[0];
  value arg2 = sp[1];
  sp -= 3;
  sp[0] = arg1;
  sp[1] = arg2;
  sp[2] = code_value(pc);
  sp[3] = env;
  sp[4] = extra_args;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  extra_args = value_of_int(1);
  ENTER_FUNCTION;
}
lbl_CALL_3: {
  value arg1 = sp[0];
  value arg2 = sp[1];
  value arg3 = sp[2];
  sp -= 3;
  sp[0] = arg1;
  sp[1] = arg2;
  sp[2] = arg3;
  sp[3] = code_value(pc);
  sp[4] = env;
  sp[5] = extra_args;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  extra_args = value_of_int(2);
  ENTER_FUNCTION;
}

lbl_TAIL_CALL: {
  intptr_t n = pc[0];
  intptr_t m = pc[1];
  value *newsp = sp + (m - n);
  for (intptr_t i = n - 1; i >= 0; i--) newsp[i] = sp[i];
  sp = newsp;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  extra_args += 2 * (n - 1);
  ENTER_FUNCTION;
}
lbl_TAIL_CALL_1: {
  value arg1 = sp[0];
  sp += *pc;
  sp -= 1;
  sp[0] = arg1;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  ENTER_FUNCTION;
}
lbl_TAIL_CALL_2: {
  value arg1 = sp[0];
  value arg2 = sp[1];
  sp += *pc;
  sp -= 2;
  sp[0] = arg1;
  sp[1] = arg2;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  ENTER_TAIL_CALL(2);
}
lbl_TAIL_CALL_3: {
  value arg1 = sp[0];
  value arg2 = sp[1];
  value arg3 = sp[2];
  sp += *pc;
  sp -= 3;
  sp[0] = arg1;
  sp[1] = arg2;
  sp[2] = arg3;
  pc = (code_t)block_field(acc, 0);
  env = acc;
  ENTER_TAIL_CALL(3);
}

// RETURN n with pc on n (also the second half of fused pairs). With
// arguments left over, the result is a closure (or a function of a
// recursive set, an infix pointer) applied to them; else a
// return frame lies right above the n words dropped: a code pointer, env,
// and a tagged count that is never negative, below the stack's high end.
#define RETURN_BODY                                                              \
  sp += *pc;                                                                     \
  KWEL_ASSERT(is_long(extra_args) && extra_args >= value_of_int(0));             \
  if (__builtin_expect(extra_args > value_of_int(0), 0)) {                       \
    KWEL_ASSERT(is_block(acc) &&                                                 \
                (block_tag(acc) == TAG_CLOSURE || block_tag(acc) == TAG_INFIX)); \
    extra_args -= 2;                                                             \
    pc = (code_t)block_field(acc, 0);                                            \
    env = acc;                                                                   \
    COUNT_ENTRY(pc);                                                             \
    Next;                                                                        \
  }                                                                              \
  KWEL_ASSERT(sp + 3 <= kwel_stack_high);                                        \
  KWEL_ASSERT(is_block(sp[0]) && is_long(sp[2]) && sp[2] >= value_of_int(0));    \
  pc = (code_t)sp[0];                                                            \
  env = sp[1];                                                                   \
  extra_args = sp[2];                                                            \
  sp += 3;                                                                       \
  Next
lbl_RETURN: RETURN_BODY;

lbl_RESUME_PARTIAL: {
  intptr_t k = (intptr_t)block_size(env) - 2;
  sp -= k;
  for (intptr_t i = 0; i < k; i++) sp[i] = block_field(env, i + 2);
  env = block_field(env, 1);
  extra_args += 2 * k;
  Next;
}

lbl_CHECK_ARITY: {
  // Enough arguments when the tagged count left after taking required of
  // them is at least value_of_int(0): one subtraction and one test.
  KWEL_ASSERT(is_long(extra_args) && extra_args >= value_of_int(0));
  value rest = (value)(raw(extra_args) - 2 * (uintptr_t)(intptr_t)*pc);
  if (__builtin_expect(rest > 0, 1)) {
    extra_args = rest;
    FETCH_AT(1);
    DISPATCH;
  }
  intptr_t k = 1 + int_of_value(extra_args);
  value clos;
  ALLOC_IN_INSTR(clos, k + 2, TAG_CLOSURE);
  block_field(clos, 0) = code_value(pc - 2);
  block_field(clos, 1) = env;
  for (intptr_t i = 0; i < k; i++) block_field(clos, i + 2) = sp[i];
  acc = clos;
  sp += k;
  pc = (code_t)sp[0];
  env = sp[1];
  extra_args = sp[2];
  sp += 3;
  Next;
}

  // ---- Closures ----
lbl_MAKE_CLOSURE: {
  intptr_t nvars = pc[0];
  if (nvars == 1) {
    // The commonest closure captures one value, acc itself: it stays in
    // its register (the collector saves and updates it) instead of going
    // through the stack.
    value clos;
    ALLOC_IN_INSTR(clos, 2, TAG_CLOSURE);
    block_field(clos, 0) = code_value(pc + 1 + pc[1]);
    block_field(clos, 1) = acc;
    acc = clos;
    pc += 2;
    Next;
  }
  if (nvars > 0) *--sp = acc;
  value clos;
  ALLOC_IN_INSTR(clos, 1 + nvars, TAG_CLOSURE);
  block_field(clos, 0) = code_value(pc + 1 + pc[1]);
  for (intptr_t i = 0; i < nvars; i++) block_field(clos, i + 1) = sp[i];
  sp += nvars;
  acc = clos;
  pc += 2;
  Next;
}

lbl_MAKE_REC_CLOSURES: {
  intptr_t nfuncs = pc[0];
  intptr_t nvars = pc[1];
  if (nvars > 0) *--sp = acc;
  intptr_t blksize = 2 * nfuncs - 1 + nvars;
  value blk;
  ALLOC_IN_INSTR(blk, blksize, TAG_CLOSURE);
  for (intptr_t i = 0; i < nvars; i++) block_field(blk, 2 * nfuncs - 1 + i) = sp[i];
  sp += nvars;
  code_t ofs = pc + 2;
  block_field(blk, 0) = code_value(ofs + ofs[0]);
  *--sp = blk;
  for (intptr_t i = 1; i < nfuncs; i++) {
    block_field(blk, 2 * i - 1) = (value)make_header(2 * i, TAG_INFIX, COLOUR_WHITE);
    block_field(blk, 2 * i) = code_value(ofs + ofs[i]);
    *--sp = (value)&block_field(blk, 2 * i);
  }
  acc = blk;
  pc = ofs + nfuncs;
  Next;
}

lbl_LOAD_SIBLING_M2: acc = env - 2 * (value)sizeof(value); Next;
lbl_LOAD_SIBLING_0: acc = env; Next;
lbl_LOAD_SIBLING_2: acc = env + 2 * (value)sizeof(value); Next;
lbl_LOAD_SIBLING: acc = env + *pc++ * (value)sizeof(value); Next;
lbl_PUSH_LOAD_SIBLING_M2: *--sp = acc; acc = env - 2 * (value)sizeof(value); Next;
lbl_PUSH_LOAD_SIBLING_0: *--sp = acc; acc = env; Next;
lbl_PUSH_LOAD_SIBLING_2: *--sp = acc; acc = env + 2 * (value)sizeof(value); Next;
lbl_PUSH_LOAD_SIBLING: *--sp = acc; acc = env + *pc++ * (value)sizeof(value); Next;

  // ---- Global data and atoms ----
lbl_PUSH_LOAD_GLOBAL: {
  intptr_t n = pc[0];
  FETCH_AT(1);
  *--sp = acc;
  acc = block_field(kwel_global_data, n);
  DISPATCH;
}
lbl_LOAD_GLOBAL: acc = block_field(kwel_global_data, *pc++); Next;
lbl_PUSH_LOAD_GLOBAL_FIELD: *--sp = acc;
  /* fallthrough */
lbl_LOAD_GLOBAL_FIELD:
  acc = block_field(block_field(kwel_global_data, pc[0]), pc[1]);
  pc += 2;
  Next;
lbl_STORE_GLOBAL:
  store_field(&block_field(kwel_global_data, *pc++), acc);
  acc = VALUE_UNIT;
  Next;
lbl_LOAD_ATOM_0: acc = atom(0); Next;
lbl_LOAD_ATOM: acc = atom(*pc++); Next;
lbl_PUSH_LOAD_ATOM_0: *--sp = acc; acc = atom(0); Next;
lbl_PUSH_LOAD_ATOM: *--sp = acc; acc = atom(*pc++); Next;

  // ---- Blocks ----
lbl_NEW_BLOCK: {
  word_count_t n = (word_count_t)pc[0];
  tag_t tag = (tag_t)pc[1];
  value blk;
  if (n <= MAX_YOUNG_WORDS) {
    ALLOC_IN_INSTR(blk, n, tag);
    block_field(blk, 0) = acc;
    for (word_count_t i = 1; i < n; i++) block_field(blk, i) = sp[i - 1];
  } else {
    SETUP_FOR_C_CALL;
    blk = kwel_alloc_shr(n, tag);
    RESTORE_AFTER_C_CALL;
    kwel_initialize(&block_field(blk, 0), acc);
    for (word_count_t i = 1; i < n; i++) kwel_initialize(&block_field(blk, i), sp[i - 1]);
  }
  sp += n - 1;
  acc = blk;
  pc += 2;
  Next;
}
lbl_NEW_BLOCK_1: {
  value blk;
  ALLOC_IN_INSTR(blk, 1, *pc);
  block_field(blk, 0) = acc;
  acc = blk;
  pc++;
  Next;
}
lbl_NEW_BLOCK_2: {
  value blk;
  ALLOC_IN_INSTR(blk, 2, *pc);
  block_field(blk, 0) = acc;
  block_field(blk, 1) = sp[0];
  sp += 1;
  acc = blk;
  pc++;
  Next;
}
lbl_NEW_BLOCK_3: {
  value blk;
  ALLOC_IN_INSTR(blk, 3, *pc);
  block_field(blk, 0) = acc;
  block_field(blk, 1) = sp[0];
  block_field(blk, 2) = sp[1];
  sp += 2;
  acc = blk;
  pc++;
  Next;
}
lbl_NEW_FLOAT_BLOCK: {
  word_count_t n = (word_count_t)*pc;
  value blk;
  if (n <= MAX_YOUNG_WORDS / DOUBLE_WORDS) {
    ALLOC_IN_INSTR(blk, n * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
  } else {
    SETUP_FOR_C_CALL;
    blk = kwel_alloc_shr(n * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
    RESTORE_AFTER_C_CALL;
  }
  kwel_store_double_field(blk, 0, kwel_double_val(acc));
  for (word_count_t i = 1; i < n; i++) kwel_store_double_field(blk, i, kwel_double_val(sp[i - 1]));
  sp += n - 1;
  acc = blk;
  pc++;
  Next;
}

  // ---- Fields, arrays and strings ----
lbl_LOAD_FIELD_0: acc = block_field(acc, 0); Next;
lbl_LOAD_FIELD_1: acc = block_field(acc, 1); Next;
lbl_LOAD_FIELD_2: acc = block_field(acc, 2); Next;
lbl_LOAD_FIELD_3: acc = block_field(acc, 3); Next;
lbl_LOAD_FIELD: acc = block_field(acc, *pc++); Next;
// Whether the words at p are the fused PUSH_LOAD_STACK n, STORE_FLOAT_FIELD k
// with n > 0: the float result before them is stored into a field of
// another block and dropped, so an arithmetic variant can store it there
// without boxing it. Fusing happens only without a debugger.
#define STORED_INTO_FIELD(p)                                                          \
  ((uintptr_t)(uint32_t)(p)[0] == (uintptr_t)&&fused_PUSH_STACK_STORE_FLOAT && (p)[1] != 0)
// The first run of a LOAD_FLOAT_FIELD word rewrites it in place: when the
// next instruction is a float arithmetic primitive, which takes the loaded
// box from acc and drops it, to a pair handler that runs both and never
// allocates that box; else to the plain handler. The second word stays as
// it is for jumps to it. Not under a debugger, as for fusing: an
// instruction planted on the second word must run.
lbl_LOAD_FLOAT_FIELD: {
  void *to_ = &&plain_LOAD_FLOAT_FIELD;
  if (!kwel_debugger_in_use && kwel_is_instruction(pc[1], KWEL_I_CALL_PRIM_2)) {
    void *f = (void *)kwel_prim_table.contents[pc[2]];
    void *fast_ = INLINE_HANDLER(f, KWEL_I_CALL_PRIM_2, nullptr);
    const struct float_arith_forms *a_ = FLOAT_ARITH_OF(fast_);
    if (a_ != nullptr) to_ = STORED_INTO_FIELD(pc + 3) ? a_->field_store : a_->field;
  } else {
    int i_ = PUSHED_INTO_ARITH(pc + 1);
    if (i_ >= 0)
      to_ = STORED_INTO_FIELD(pc + 7) ? float_arith[i_].field_pushed_store
                                      : float_arith[i_].field_pushed;
  }
  if ((uintptr_t)(uint32_t)pc[-1] == (uintptr_t)jumptable[KWEL_I_LOAD_FLOAT_FIELD])
    pc[-1] = (code_word_t)(uintptr_t)to_;
  goto *to_;
}
plain_LOAD_FLOAT_FIELD: {
  double d = kwel_double_field(acc, *pc);
  value box;
  ALLOC_IN_INSTR(box, DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(box, d);
  acc = box;
  pc++;
  Next;
}
lbl_STORE_FIELD_0: store_field(&block_field(acc, 0), *sp++); acc = VALUE_UNIT; Next;
lbl_STORE_FIELD_1: store_field(&block_field(acc, 1), *sp++); acc = VALUE_UNIT; Next;
lbl_STORE_FIELD_2: store_field(&block_field(acc, 2), *sp++); acc = VALUE_UNIT; Next;
lbl_STORE_FIELD_3: store_field(&block_field(acc, 3), *sp++); acc = VALUE_UNIT; Next;
lbl_STORE_FIELD: store_field(&block_field(acc, *pc++), *sp++); acc = VALUE_UNIT; Next;
lbl_STORE_FLOAT_FIELD:
  kwel_store_double_field(acc, *pc++, kwel_double_val(*sp++));
  acc = VALUE_UNIT;
  Next;
lbl_ARRAY_LENGTH: {
  header hd = block_header(acc);
  word_count_t s = header_size(hd);
  if (header_tag(hd) == TAG_DOUBLE_ARRAY) s /= DOUBLE_WORDS;
  acc = value_of_int(s);
  Next;
}
lbl_LOAD_ARRAY_ITEM: acc = block_field(acc, int_of_value(sp[0])); sp++; Next;
lbl_STORE_ARRAY_ITEM:
  store_field(&block_field(acc, int_of_value(sp[0])), sp[1]);
  sp += 2;
  acc = VALUE_UNIT;
  Next;
lbl_LOAD_STRING_BYTE: acc = value_of_int(string_ubytes(acc)[int_of_value(sp[0])]); sp++; Next;
lbl_STORE_STRING_BYTE:
  string_ubytes(acc)[int_of_value(sp[0])] = (unsigned char)int_of_value(sp[1]);
  sp += 2;
  acc = VALUE_UNIT;
  Next;

  // ---- Branches ----
lbl_JUMP: pc += *pc; Next;
lbl_JUMP_IF_TRUE:
  if (acc != VALUE_FALSE) pc += *pc; else pc++;
  Next;
lbl_JUMP_IF_FALSE:
  if (acc == VALUE_FALSE) pc += *pc; else pc++;
  Next;
lbl_JUMP_TABLE: {
  uint32_t sizes = (uint32_t)*pc++;
  if (is_block(acc))
    pc += pc[(sizes & 0xFFFF) + block_tag(acc)];
  else
    pc += pc[int_of_value(acc)];
  Next;
}
lbl_NOT: acc = (value)(4 - raw(acc)); Next;

  // ---- Exception handlers ----
lbl_PUSH_HANDLER:
  sp -= 4;
  sp[0] = code_value(pc + *pc);
  sp[1] = (value)kwel_trapsp;
  sp[2] = env;
  sp[3] = extra_args;
  kwel_trapsp = sp;
  pc++;
  Next;
lbl_POP_HANDLER:
  if (kwel_something_to_do) {
    pc--;
    goto process_event;
  }
  kwel_trapsp = (value *)sp[1];
  sp += 4;
  Next;
lbl_THROW:
  goto raise_exception;

lbl_POLL:
  if (kwel_something_to_do) goto process_event;
  Next;

  // ---- Primitive calls ----
// The first run of a CALL_PRIM_1, CALL_PRIM_2 or CALL_PRIM_3 word rewrites
// it in place: to an inline handler when the primitive is one of
// KWEL_INLINE_PRIMITIVES, else to the plain call. A word that is not the
// instruction itself (a breakpoint resuming it) is left alone.
#define SPECIALISE(instr, fast)                                              \
  do {                                                                       \
    void *to_ = (fast);                                                      \
    if ((uintptr_t)(uint32_t)pc[-1] == (uintptr_t)jumptable[KWEL_I_##instr]) \
      pc[-1] = (code_word_t)(uintptr_t)to_;                                  \
    goto *to_;                                                               \
  } while (0)
lbl_CALL_PRIM_1: {
  void *f = (void *)kwel_prim_table.contents[*pc];
  void *fast_ = INLINE_HANDLER(f, KWEL_I_CALL_PRIM_1, &&plain_CALL_PRIM_1);
  if (fast_ == &&fast_SQRT_FLOAT) {
    int i_ = ACC_INTO_ARITH(pc + 1);
    if (i_ >= 0) fast_ = sqrt_then[i_];
  }
  SPECIALISE(CALL_PRIM_1, fast_);
}
lbl_CALL_PRIM_2: {
  void *f = (void *)kwel_prim_table.contents[*pc];
  void *fast_ = INLINE_HANDLER(f, KWEL_I_CALL_PRIM_2, &&plain_CALL_PRIM_2);
  const struct float_arith_forms *a_ = FLOAT_ARITH_OF(fast_);
  if (a_ != nullptr) {
    int i_ = PUSHED_INTO_ARITH(pc + 1);
    if (STORED_INTO_FIELD(pc + 1))
      fast_ = a_->store;
    else if (i_ >= 0)
      fast_ = STORED_INTO_FIELD(pc + 7) ? a_->then_store[i_] : a_->then[i_];
    else if ((i_ = ACC_INTO_ARITH(pc + 1)) >= 0)
      fast_ = a_->acc_then[i_];
  }
  SPECIALISE(CALL_PRIM_2, fast_);
}
lbl_CALL_PRIM_3: {
  void *f = (void *)kwel_prim_table.contents[*pc];
  SPECIALISE(CALL_PRIM_3, INLINE_HANDLER(f, KWEL_I_CALL_PRIM_3, &&plain_CALL_PRIM_3));
}
#undef SPECIALISE

// Inline checked access: the index test of the primitive, and on failure
// the primitive itself, which raises the bound error as it always does.
// acc is the array or string, sp[0] the index, sp[1] the stored value.
fast_ARRAY_GET: {
  if (block_tag(acc) == TAG_DOUBLE_ARRAY) goto fast_ARRAY_GET_FLOAT;
}
  /* fallthrough */
fast_ARRAY_GET_ADDR: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= block_size(acc)) goto plain_CALL_PRIM_2;
  acc = block_field(acc, i_);
  sp++;
  pc++;
  Next;
}
fast_ARRAY_GET_FLOAT: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= double_array_length(acc)) goto plain_CALL_PRIM_2;
  double d_ = kwel_double_field(acc, i_);
  value box_;
  ALLOC_IN_INSTR(box_, DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(box_, d_);
  acc = box_;
  sp++;
  pc++;
  Next;
}
fast_STRING_GET: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= kwel_string_len_inline(acc)) goto plain_CALL_PRIM_2;
  acc = value_of_int(string_ubytes(acc)[i_]);
  sp++;
  pc++;
  Next;
}
fast_ARRAY_SET: {
  if (block_tag(acc) == TAG_DOUBLE_ARRAY) goto fast_ARRAY_SET_FLOAT;
}
  /* fallthrough */
fast_ARRAY_SET_ADDR: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= block_size(acc)) goto plain_CALL_PRIM_3;
  store_field(&block_field(acc, i_), sp[1]);
  acc = VALUE_UNIT;
  sp += 2;
  pc++;
  Next;
}
fast_ARRAY_SET_FLOAT: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= double_array_length(acc)) goto plain_CALL_PRIM_3;
  kwel_store_double_field(acc, i_, kwel_double_val(sp[1]));
  acc = VALUE_UNIT;
  sp += 2;
  pc++;
  Next;
}
fast_STRING_SET: {
  uintptr_t i_ = (uintptr_t)int_of_value(sp[0]);
  if (i_ >= kwel_string_len_inline(acc)) goto plain_CALL_PRIM_3;
  string_ubytes(acc)[i_] = (unsigned char)int_of_value(sp[1]);
  acc = VALUE_UNIT;
  sp += 2;
  pc++;
  Next;
}

// Inline float primitives: the same results as the functions, with the box
// allocated in the minor heap as any instruction allocates.
#define FLOAT_RESULT(expr)                           \
  do {                                               \
    double d_ = (expr);                              \
    value box_;                                      \
    ALLOC_IN_INSTR(box_, DOUBLE_WORDS, TAG_DOUBLE);  \
    kwel_store_double_val(box_, d_);                 \
    acc = box_;                                      \
    pc++;                                            \
    Next;                                            \
  } while (0)
#define FLOAT_ARITH(name, op)                                                    \
  fast_##name : {                                                                \
    double x_ = kwel_double_val(acc), y_ = kwel_double_val(*sp++);               \
    FLOAT_RESULT(x_ op y_);                                                      \
  }
#define FLOAT_COMPARE(name, op)                                                  \
  fast_##name : {                                                                \
    acc = value_of_bool(kwel_double_val(acc) op kwel_double_val(*sp++));         \
    pc++;                                                                        \
    Next;                                                                        \
  }
KWEL_INLINE_FLOAT_ARITH(FLOAT_ARITH)
FLOAT_COMPARE(EQ_FLOAT, ==)
FLOAT_COMPARE(NEQ_FLOAT, !=)
FLOAT_COMPARE(LT_FLOAT, <)
FLOAT_COMPARE(LE_FLOAT, <=)
FLOAT_COMPARE(GT_FLOAT, >)
FLOAT_COMPARE(GE_FLOAT, >=)
#define FIELD_FLOAT_ARITH(name, op)                                   \
  pair_FIELD_##name : {                                               \
    double x_ = kwel_double_field(acc, pc[0]);                        \
    double y_ = kwel_double_val(*sp++);                               \
    COUNT_INSTR(pc + 1);                                              \
    pc += 2; /* the field operand and the primitive's word */         \
    FLOAT_RESULT(x_ op y_);                                           \
  }
KWEL_INLINE_FLOAT_ARITH(FIELD_FLOAT_ARITH)
#undef FIELD_FLOAT_ARITH
// The variants followed by the fused PUSH_LOAD_STACK n (n > 0) and
// STORE_FLOAT_FIELD k (STORED_INTO_FIELD): the result goes straight into
// field k of the block at stack slot n - 1, as the pair would store the
// box's contents, and acc is unit. q points at the pair's first word.
#define FLOAT_STORE_RESULT(expr, q)                                   \
  do {                                                                \
    double d_ = (expr);                                               \
    kwel_store_double_field(sp[(q)[1] - 1], (q)[3], d_);              \
    COUNT_INSTR(q);                                                   \
    pc = (q) + 4;                                                     \
    acc = VALUE_UNIT;                                                 \
    Next;                                                             \
  } while (0)
#define FLOAT_ARITH_STORE(name, op)                                   \
  fast_##name##_STORE : {                                             \
    double x_ = kwel_double_val(acc), y_ = kwel_double_val(*sp++);    \
    FLOAT_STORE_RESULT(x_ op y_, pc + 1);                             \
  }
#define FIELD_FLOAT_ARITH_STORE(name, op)                             \
  pair_FIELD_##name##_STORE : {                                       \
    double x_ = kwel_double_field(acc, pc[0]);                        \
    double y_ = kwel_double_val(*sp++);                               \
    COUNT_INSTR(pc + 1);                                              \
    FLOAT_STORE_RESULT(x_ op y_, pc + 3);                             \
  }
KWEL_INLINE_FLOAT_ARITH(FLOAT_ARITH_STORE)
KWEL_INLINE_FLOAT_ARITH(FIELD_FLOAT_ARITH_STORE)
#undef FLOAT_ARITH_STORE
#undef FIELD_FLOAT_ARITH_STORE
// A float x, the result of the handler's first part, that the words at q
// (PUSHED_INTO_ARITH) would push and take at once: the second arithmetic
// computes field k of the block at stack slot n - 1 OP2 x without the box
// of x, with the stack as the words leave it; then its result is boxed
// (pc at its primitive operand, for FLOAT_RESULT) or stored (at q + 6).
#define PUSHED_ARITH(op2, x, q)                          \
  double r_ = kwel_double_field(sp[(q)[1] - 1], (q)[3]) op2(x); \
  COUNT_INSTR(q);                                        \
  COUNT_INSTR((q) + 2);                                  \
  COUNT_INSTR((q) + 4)
#define FLOAT_ARITH_THEN(name, op, name2, op2)                            \
  fast_##name##_THEN_##name2 : {                                          \
    double x_ = kwel_double_val(acc) op kwel_double_val(*sp++);           \
    code_t q_ = pc + 1;                                                   \
    PUSHED_ARITH(op2, x_, q_);                                            \
    pc = q_ + 5;                                                          \
    FLOAT_RESULT(r_);                                                     \
  }                                                                       \
  fast_##name##_THEN_##name2##_STORE : {                                  \
    double x_ = kwel_double_val(acc) op kwel_double_val(*sp++);           \
    code_t q_ = pc + 1;                                                   \
    PUSHED_ARITH(op2, x_, q_);                                            \
    FLOAT_STORE_RESULT(r_, q_ + 6);                                       \
  }
#define FIELD_PUSHED_ARITH(name, op)                                      \
  pair_FIELD_PUSHED_##name : {                                            \
    double x_ = kwel_double_field(acc, pc[0]);                            \
    code_t q_ = pc + 1;                                                   \
    PUSHED_ARITH(op, x_, q_);                                             \
    pc = q_ + 5;                                                          \
    FLOAT_RESULT(r_);                                                     \
  }                                                                       \
  pair_FIELD_PUSHED_##name##_STORE : {                                    \
    double x_ = kwel_double_field(acc, pc[0]);                            \
    code_t q_ = pc + 1;                                                   \
    PUSHED_ARITH(op, x_, q_);                                             \
    FLOAT_STORE_RESULT(r_, q_ + 6);                                       \
  }
KWEL_INLINE_FLOAT_ARITH_PAIRS(FLOAT_ARITH_THEN)
KWEL_INLINE_FLOAT_ARITH(FIELD_PUSHED_ARITH)
#undef FLOAT_ARITH_THEN
#undef FIELD_PUSHED_ARITH
// Float arithmetic or a square root followed at once by float arithmetic
// (ACC_INTO_ARITH), which takes the first result from acc: no box for it.
// pc ends at the second one's primitive operand, for FLOAT_RESULT.
#define FLOAT_ARITH_ACC(name, op, name2, op2)                   \
  fast_##name##_ACC_##name2 : {                                 \
    double x_ = kwel_double_val(acc) op kwel_double_val(sp[0]); \
    double r_ = x_ op2 kwel_double_val(sp[1]);                  \
    sp += 2;                                                    \
    COUNT_INSTR(pc + 1);                                        \
    pc += 2;                                                    \
    FLOAT_RESULT(r_);                                           \
  }
#define SQRT_ACC(name2, op2)                                              \
  fast_SQRT_FLOAT_ACC_##name2 : {                                         \
    double r_ = sqrt(kwel_double_val(acc)) op2 kwel_double_val(*sp++);    \
    COUNT_INSTR(pc + 1);                                                  \
    pc += 2;                                                              \
    FLOAT_RESULT(r_);                                                     \
  }
KWEL_INLINE_FLOAT_ARITH_PAIRS(FLOAT_ARITH_ACC)
KWEL_INLINE_FLOAT_ARITH(SQRT_ACC)
#undef FLOAT_ARITH_ACC
#undef SQRT_ACC
#undef PUSHED_ARITH
#undef FLOAT_STORE_RESULT
fast_NEG_FLOAT: FLOAT_RESULT(-kwel_double_val(acc));
fast_ABS_FLOAT: FLOAT_RESULT(fabs(kwel_double_val(acc)));
fast_SQRT_FLOAT: FLOAT_RESULT(sqrt(kwel_double_val(acc)));
#undef FLOAT_ARITH
#undef FLOAT_COMPARE
#undef FLOAT_RESULT

plain_CALL_PRIM_1: {
  prim1 f = (prim1)kwel_prim_table.contents[*pc];
  SETUP_FOR_C_CALL;
  acc = f(acc);
  RESTORE_AFTER_C_CALL;
  pc++;
  Next;
}
plain_CALL_PRIM_2: {
  prim2 f = (prim2)kwel_prim_table.contents[*pc];
  SETUP_FOR_C_CALL;
  acc = f(acc, sp[1]);
  RESTORE_AFTER_C_CALL;
  sp += 1;
  pc++;
  Next;
}
plain_CALL_PRIM_3: {
  prim3 f = (prim3)kwel_prim_table.contents[*pc];
  SETUP_FOR_C_CALL;
  acc = f(acc, sp[1], sp[2]);
  RESTORE_AFTER_C_CALL;
  sp += 2;
  pc++;
  Next;
}
lbl_CALL_PRIM_4: {
  prim4 f = (prim4)kwel_prim_table.contents[*pc];
  SETUP_FOR_C_CALL;
  acc = f(acc, sp[1], sp[2], sp[3]);
  RESTORE_AFTER_C_CALL;
  sp += 3;
  pc++;
  Next;
}
lbl_CALL_PRIM_5: {
  prim5 f = (prim5)kwel_prim_table.contents[*pc];
  SETUP_FOR_C_CALL;
  acc = f(acc, sp[1], sp[2], sp[3], sp[4]);
  RESTORE_AFTER_C_CALL;
  sp += 4;
  pc++;
  Next;
}
lbl_CALL_PRIM_N: {
  int n = (int)pc[0];
  primN f = (primN)kwel_prim_table.contents[pc[1]];
  *--sp = acc;
  pc++;  // last_c_call_pc designates the primitive-number operand
  SETUP_FOR_C_CALL;
  acc = f(sp + 1, n);
  RESTORE_AFTER_C_CALL;
  sp += n;
  pc++;
  Next;
}

  // ---- Integer constants and arithmetic ----
lbl_LOAD_INT_0: acc = value_of_int(0); Next;
lbl_LOAD_INT_1: acc = value_of_int(1); Next;
lbl_LOAD_INT_2: acc = value_of_int(2); Next;
lbl_LOAD_INT_3: acc = value_of_int(3); Next;
lbl_LOAD_INT: acc = value_of_int(*pc++); Next;
lbl_PUSH_LOAD_INT_0: { FETCH_AT(0); *--sp = acc; acc = value_of_int(0); DISPATCH; }
lbl_PUSH_LOAD_INT_1: { FETCH_AT(0); *--sp = acc; acc = value_of_int(1); DISPATCH; }
lbl_PUSH_LOAD_INT_2: { FETCH_AT(0); *--sp = acc; acc = value_of_int(2); DISPATCH; }
lbl_PUSH_LOAD_INT_3: { FETCH_AT(0); *--sp = acc; acc = value_of_int(3); DISPATCH; }
lbl_PUSH_LOAD_INT: { intptr_t k = pc[0]; FETCH_AT(1); *--sp = acc; acc = value_of_int(k); DISPATCH; }

// Fused pairs (see kwel_fused_table). PUSH_LOAD_INT k followed by a
// binary operation: the pushed word would be popped at once, so the old acc
// meets the constant in registers. STORE_STACK n followed by LOAD_STACK_m.
#define FUSED_PUSH_INT(name, expr)        \
  fused_PUSH_INT_##name : {               \
    value k_ = value_of_int(pc[0]);       \
    FETCH_AT(2);                          \
    acc = (value)(expr);                  \
    DISPATCH;                             \
  }
FUSED_PUSH_INT(AND, raw(acc) & raw(k_))
FUSED_PUSH_INT(OR, raw(acc) | raw(k_))
FUSED_PUSH_INT(XOR, (raw(k_) ^ raw(acc)) | 1)
FUSED_PUSH_INT(EQ, value_of_bool(k_ == acc))
FUSED_PUSH_INT(NE, value_of_bool(k_ != acc))
FUSED_PUSH_INT(LT, value_of_bool(k_ < acc))
FUSED_PUSH_INT(LE, value_of_bool(k_ <= acc))
FUSED_PUSH_INT(GT, value_of_bool(k_ > acc))
FUSED_PUSH_INT(GE, value_of_bool(k_ >= acc))
#undef FUSED_PUSH_INT
#define FUSED_STORE_LOAD(m)               \
  fused_STORE_LOAD_##m : {                \
    intptr_t n_ = pc[0];                  \
    FETCH_AT(2);                          \
    sp[n_] = acc;                         \
    if (n_ != (m)) acc = sp[m];           \
    DISPATCH;                             \
  }
FUSED_STORE_LOAD(0)
FUSED_STORE_LOAD(1)
FUSED_STORE_LOAD(2)
FUSED_STORE_LOAD(3)
#undef FUSED_STORE_LOAD
// LOAD_STACK_a then PUSH_LOAD_STACK_b.
#define FUSED_STACK_PUSH(a, b)            \
  fused_STACK_##a##_PUSH_##b : {          \
    value x_ = sp[a];                     \
    FETCH_AT(1);                          \
    *--sp = x_;                           \
    acc = sp[b];                          \
    DISPATCH;                             \
  }
#define FUSED_STACK_PUSHES(a) \
  FUSED_STACK_PUSH(a, 0) FUSED_STACK_PUSH(a, 1) FUSED_STACK_PUSH(a, 2) FUSED_STACK_PUSH(a, 3)
FUSED_STACK_PUSHES(0)
FUSED_STACK_PUSHES(1)
FUSED_STACK_PUSHES(2)
FUSED_STACK_PUSHES(3)
#undef FUSED_STACK_PUSHES
#undef FUSED_STACK_PUSH
// LOAD_STACK_0 then a compare-with-constant jump (JUMP_IF_EQ...): pc
// moves to the jump's operands, the constant and the offset.
#define FUSED_STACK0_JUMP(name, cond)     \
  fused_STACK_0_JUMP_IF_##name : {        \
    acc = sp[0];                          \
    pc++;                                 \
    if (cond)                             \
      pc += pc[1] + 1;                    \
    else                                  \
      pc += 2;                            \
    Next;                                 \
  }
FUSED_STACK0_JUMP(EQ, (intptr_t)pc[0] == int_of_value(acc))
FUSED_STACK0_JUMP(NE, (intptr_t)pc[0] != int_of_value(acc))
FUSED_STACK0_JUMP(LT, (intptr_t)pc[0] < int_of_value(acc))
FUSED_STACK0_JUMP(LE, (intptr_t)pc[0] <= int_of_value(acc))
FUSED_STACK0_JUMP(GT, (intptr_t)pc[0] > int_of_value(acc))
FUSED_STACK0_JUMP(GE, (intptr_t)pc[0] >= int_of_value(acc))
FUSED_STACK0_JUMP(ULT, (uintptr_t)(uint32_t)pc[0] < (uintptr_t)int_of_value(acc))
FUSED_STACK0_JUMP(UGE, (uintptr_t)(uint32_t)pc[0] >= (uintptr_t)int_of_value(acc))
#undef FUSED_STACK0_JUMP
// PUSH_LOAD_SIBLING_0 then a call: a closure calling itself. The pushed
// acc is the first argument and the callee is env, which stays env; pc is
// on the call word, so the return address is pc + 1 (CALL_n) and the
// frame size operand pc[1] (TAIL_CALL_n).
fused_SIBLING_CALL_1: {
  sp -= 4;
  sp[0] = acc;
  sp[1] = code_value(pc + 1);
  sp[2] = env;
  sp[3] = extra_args;
  acc = env;
  pc = (code_t)block_field(env, 0);
  extra_args = value_of_int(0);
  ENTER_FUNCTION;
}
fused_SIBLING_CALL_2: {
  value arg2 = sp[0];
  sp -= 4;
  sp[0] = acc;
  sp[1] = arg2;
  sp[2] = code_value(pc + 1);
  sp[3] = env;
  sp[4] = extra_args;
  acc = env;
  pc = (code_t)block_field(env, 0);
  ENTER_CALL(2);
}
fused_SIBLING_CALL_3: {
  value arg2 = sp[0];
  value arg3 = sp[1];
  sp -= 4;
  sp[0] = acc;
  sp[1] = arg2;
  sp[2] = arg3;
  sp[3] = code_value(pc + 1);
  sp[4] = env;
  sp[5] = extra_args;
  acc = env;
  pc = (code_t)block_field(env, 0);
  ENTER_CALL(3);
}
fused_SIBLING_TAIL_CALL_1: {
  value arg1 = acc;
  sp += pc[1] - 2;
  sp[0] = arg1;
  acc = env;
  pc = (code_t)block_field(env, 0);
  ENTER_FUNCTION;
}
fused_SIBLING_TAIL_CALL_2: {
  value arg1 = acc;
  value arg2 = sp[0];
  sp += pc[1] - 3;
  sp[0] = arg1;
  sp[1] = arg2;
  acc = env;
  pc = (code_t)block_field(env, 0);
  ENTER_TAIL_CALL(2);
}
fused_SIBLING_TAIL_CALL_3: {
  value arg1 = acc;
  value arg2 = sp[0];
  value arg3 = sp[1];
  sp += pc[1] - 4;
  sp[0] = arg1;
  sp[1] = arg2;
  sp[2] = arg3;
  acc = env;
  pc = (code_t)block_field(env, 0);
  ENTER_TAIL_CALL(3);
}
// LOAD_INT k then RETURN n.
fused_INT_RETURN:
  acc = value_of_int(pc[0]);
  pc += 2;
  RETURN_BODY;
// INT_ADD then RETURN n.
fused_ADD_RETURN:
  acc = (value)(raw(acc) + raw(*sp++) - 1);
  pc++;
  RETURN_BODY;
// LOAD_STACK_n then RETURN m.
#define FUSED_STACK_RETURN(n) \
  fused_STACK_##n##_RETURN:   \
  acc = sp[n];                \
  pc++;                       \
  RETURN_BODY;
FUSED_STACK_RETURN(0)
FUSED_STACK_RETURN(1)
FUSED_STACK_RETURN(2)
FUSED_STACK_RETURN(3)
#undef FUSED_STACK_RETURN
// PUSH_LOAD_STACK_n then INT_ADD_CONST k.
#define FUSED_PUSH_STACK_ADD(n)                                  \
  fused_PUSH_STACK_##n##_ADD : {                                 \
    uintptr_t k_ = 2 * (uintptr_t)(intptr_t)pc[1];               \
    FETCH_AT(2);                                                 \
    *--sp = acc;                                                 \
    acc = (value)(raw(sp[n]) + k_);                              \
    DISPATCH;                                                    \
  }
FUSED_PUSH_STACK_ADD(0)
FUSED_PUSH_STACK_ADD(1)
FUSED_PUSH_STACK_ADD(2)
FUSED_PUSH_STACK_ADD(3)
#undef FUSED_PUSH_STACK_ADD
// PUSH_LOAD_STACK n then INT_ADD_CONST k, stored and read as
// PUSH_LOAD_STACK n does.
fused_PUSH_STACK_ADD: {
  intptr_t n_ = pc[0];
  uintptr_t k_ = 2 * (uintptr_t)(intptr_t)pc[2];
  FETCH_AT(3);
  sp[-1] = acc;
  acc = (value)(raw(sp[n_ - 1]) + k_);
  sp--;
  DISPATCH;
}
// PUSH_LOAD_STACK n then STORE_FLOAT_FIELD k: the float in acc goes into
// field k of the block at stack slot n - 1 (acc itself when n is 0), and
// the stack is as before.
fused_PUSH_STACK_STORE_FLOAT: {
  intptr_t n_ = pc[0];
  value blk_ = n_ == 0 ? acc : sp[n_ - 1];
  kwel_store_double_field(blk_, pc[2], kwel_double_val(acc));
  acc = VALUE_UNIT;
  pc += 3;
  Next;
}
// INT_ADD then INT_MOD; a zero divisor raises with pc past the INT_MOD
// word, as INT_MOD alone does.
fused_ADD_MOD: {
  acc = (value)(raw(acc) + raw(*sp++) - 1);
  intptr_t d = int_of_value(*sp++);
  pc++;
  if (d == 0) goto divide_by_zero;
  acc = value_of_int(int_of_value(acc) % d);
  Next;
}
// INT_ADD_CONST k then STORE_STACK n.
fused_ADD_CONST_STORE: {
  value v_ = (value)(raw(acc) + 2 * (uintptr_t)(intptr_t)pc[0]);
  intptr_t n_ = pc[2];
  FETCH_AT(3);
  sp[n_] = v_;
  acc = VALUE_UNIT;
  DISPATCH;
}

lbl_INT_NEG: acc = (value)(2 - raw(acc)); Next;
lbl_INT_ADD: acc = (value)(raw(acc) + raw(*sp++) - 1); Next;
lbl_INT_SUB: acc = (value)(raw(acc) - raw(*sp++) + 1); Next;
lbl_INT_MUL:
  acc = value_of_int((uintptr_t)int_of_value(acc) * (uintptr_t)int_of_value(*sp++));
  Next;
lbl_INT_DIV: {
  intptr_t d = int_of_value(*sp++);
  if (d == 0) goto divide_by_zero;
  acc = value_of_int(int_of_value(acc) / d);
  Next;
}
lbl_INT_MOD: {
  intptr_t d = int_of_value(*sp++);
  if (d == 0) goto divide_by_zero;
  acc = value_of_int(int_of_value(acc) % d);
  Next;
}
lbl_INT_AND: acc &= *sp++; Next;
lbl_INT_OR: acc |= *sp++; Next;
lbl_INT_XOR: acc = (value)((raw(acc) ^ raw(*sp++)) | 1); Next;
lbl_INT_SHL:
  acc = (value)(((raw(acc) - 1) << (int_of_value(*sp++) & 31)) + 1);
  Next;
lbl_INT_USHR:
  acc = (value)(((raw(acc) - 1) >> (int_of_value(*sp++) & 31)) | 1);
  Next;
lbl_INT_SHR:
  acc = (value)((uintptr_t)((intptr_t)(raw(acc) - 1) >> (int_of_value(*sp++) & 31)) | 1);
  Next;

// The first run of a comparison word rewrites it in place: when a
// conditional jump follows, to a handler that compares and jumps in one
// dispatch (acc still receives the boolean); else to the plain handler. The
// jump word stays as it is for jumps to it. Not under a debugger, as for
// fusing: an instruction planted on the jump word must run.
#define COMPARISON(name, cond)                                                       \
  lbl_CMP_##name : {                                                                 \
    void *to_ = &&plain_CMP_##name;                                                  \
    if (!kwel_debugger_in_use) {                                                     \
      if ((uintptr_t)(uint32_t)pc[0] == (uintptr_t)jumptable[KWEL_I_JUMP_IF_FALSE])  \
        to_ = &&branch_CMP_##name##_IF_FALSE;                                        \
      else if ((uintptr_t)(uint32_t)pc[0] == (uintptr_t)jumptable[KWEL_I_JUMP_IF_TRUE]) \
        to_ = &&branch_CMP_##name##_IF_TRUE;                                         \
    }                                                                                \
    if ((uintptr_t)(uint32_t)pc[-1] == (uintptr_t)jumptable[KWEL_I_CMP_##name])      \
      pc[-1] = (code_word_t)(uintptr_t)to_;                                          \
    goto *to_;                                                                       \
  }                                                                                  \
  plain_CMP_##name : acc = value_of_bool(cond); sp++; Next;                          \
  branch_CMP_##name##_IF_FALSE : {                                                 \
    /* Two paths, each with its own dispatch: the test is the branch. */           \
    COUNT_INSTR(pc);                                                               \
    if (cond) {                                                                    \
      sp++;                                                                        \
      acc = value_of_bool(1);                                                      \
      pc += 2;                                                                     \
      Next;                                                                        \
    }                                                                              \
    sp++;                                                                          \
    acc = value_of_bool(0);                                                        \
    pc += 1 + pc[1];                                                               \
    Next;                                                                          \
  }                                                                                \
  branch_CMP_##name##_IF_TRUE : {                                                  \
    /* Two paths, each with its own dispatch: the test is the branch. */           \
    COUNT_INSTR(pc);                                                               \
    if (!(cond)) {                                                                 \
      sp++;                                                                        \
      acc = value_of_bool(0);                                                      \
      pc += 2;                                                                     \
      Next;                                                                        \
    }                                                                              \
    sp++;                                                                          \
    acc = value_of_bool(1);                                                        \
    pc += 1 + pc[1];                                                               \
    Next;                                                                          \
  }
COMPARISON(EQ, acc == *sp)
COMPARISON(NE, acc != *sp)
COMPARISON(LT, acc < *sp)
COMPARISON(LE, acc <= *sp)
COMPARISON(GT, acc > *sp)
COMPARISON(GE, acc >= *sp)
COMPARISON(ULT, raw(acc) < raw(*sp))
COMPARISON(UGE, raw(acc) >= raw(*sp))
#undef COMPARISON

lbl_INT_ADD_CONST: acc = (value)(raw(acc) + 2 * (uintptr_t)(intptr_t)*pc++); Next;
lbl_REF_ADD_CONST:
  block_field(acc, 0) = (value)(raw(block_field(acc, 0)) + 2 * (uintptr_t)(intptr_t)*pc++);
  acc = VALUE_UNIT;
  Next;
lbl_IS_INT: acc = value_of_int(acc & 1); Next;

#define COND_JUMP(cond)        \
  if (cond)                    \
    pc += pc[1] + 1;           \
  else                         \
    pc += 2;                   \
  Next
lbl_JUMP_IF_EQ: COND_JUMP((intptr_t)pc[0] == int_of_value(acc));
lbl_JUMP_IF_NE: COND_JUMP((intptr_t)pc[0] != int_of_value(acc));
lbl_JUMP_IF_LT: COND_JUMP((intptr_t)pc[0] < int_of_value(acc));
lbl_JUMP_IF_LE: COND_JUMP((intptr_t)pc[0] <= int_of_value(acc));
lbl_JUMP_IF_GT: COND_JUMP((intptr_t)pc[0] > int_of_value(acc));
lbl_JUMP_IF_GE: COND_JUMP((intptr_t)pc[0] >= int_of_value(acc));
lbl_JUMP_IF_ULT: COND_JUMP((uintptr_t)(uint32_t)pc[0] < (uintptr_t)int_of_value(acc));
lbl_JUMP_IF_UGE: COND_JUMP((uintptr_t)(uint32_t)pc[0] >= (uintptr_t)int_of_value(acc));

  // ---- Objects ----
lbl_LOAD_METHOD:
  acc = block_field(block_field(sp[0], 0), int_of_value(acc));
  Next;
lbl_LOAD_PUBLIC_METHOD: {
  value meths = block_field(acc, 0);
  *--sp = acc;
  value tag = value_of_int(pc[0]);
  uintptr_t ofs = (uintptr_t)pc[1] & (uintptr_t)block_field(meths, 1);
  if (*(value *)((char *)&block_field(meths, 3) + ofs) == tag) {
    acc = *(value *)((char *)&block_field(meths, 2) + ofs);
  } else {
    intptr_t li = 3, hi = block_field(meths, 0), mi;
    while (li < hi) {
      mi = ((li + hi) >> 1) | 1;
      if (tag < block_field(meths, mi))
        hi = mi - 2;
      else
        li = mi;
    }
    pc[1] = (code_word_t)((li - 3) * (intptr_t)sizeof(value));
    acc = block_field(meths, li - 1);
  }
  pc += 2;
  Next;
}
lbl_LOAD_DYNAMIC_METHOD: {
  value meths = block_field(sp[0], 0);
  intptr_t li = 3, hi = block_field(meths, 0), mi;
  while (li < hi) {
    mi = ((li + hi) >> 1) | 1;
    if (acc < block_field(meths, mi))
      hi = mi - 2;
    else
      li = mi;
  }
  acc = block_field(meths, li - 1);
  Next;
}

  // ---- Debugger instructions ----
lbl_DEBUG_EVENT:
  if (--kwel_event_count == 0) {
    sp -= 4;
    sp[0] = acc;
    sp[1] = code_value(pc - 1);
    sp[2] = env;
    sp[3] = extra_args;
    kwel_extern_sp = sp;
    kwel_debugger(DBG_EVENT_COUNT);
    sp = kwel_extern_sp;
    acc = sp[0];
    env = sp[2];
    sp += 4;
  }
  goto saved_instruction;
lbl_BREAKPOINT:
  sp -= 4;
  sp[0] = acc;
  sp[1] = code_value(pc - 1);
  sp[2] = env;
  sp[3] = extra_args;
  kwel_extern_sp = sp;
  kwel_debugger(DBG_BREAKPOINT);
  sp = kwel_extern_sp;
  acc = sp[0];
  env = sp[2];
  sp += 4;
  goto saved_instruction;
saved_instruction: {
  // Without saved code (no debugger when the code was loaded) there is no
  // instruction to resume: the activation halts.
  uintptr_t index = (uintptr_t)((char *)(pc - 1) - (char *)kwel_start_code) / sizeof(code_word_t);
  if (kwel_saved_code == nullptr || pc - 1 < kwel_start_code ||
      index >= kwel_code_size / sizeof(code_word_t))
    goto lbl_HALT;
  unsigned instr = kwel_saved_code[index];
  if (instr > KWEL_LAST_THREADED_INSTRUCTION) goto lbl_HALT;
  goto *jumptable[instr];
}

lbl_HALT:
  kwel_external_raise = initial_external_raise;
  kwel_extern_sp = sp;
  kwel_callback_depth--;
  return acc;

  // clang-format on
  // ---- Shared paths ----
grow_stack:
  kwel_extern_sp = sp;
#ifdef KWEL_TORTURE
  if (sp >= kwel_stack_threshold)
    kwel_torture_move_stack();
  else
#endif
    kwel_realloc_stack(STACK_THRESHOLD_WORDS);
  sp = kwel_extern_sp;
  // A function starts with at least STACK_THRESHOLD_WORDS free below sp,
  // the room its instructions may use without a check of their own.
  KWEL_ASSERT(sp >= kwel_stack_threshold && sp <= kwel_stack_high);
  if (kwel_something_to_do) goto process_event;
  Next;

process_event:
  KWEL_ASSERT(sp - 6 >= kwel_stack_low && sp <= kwel_stack_high);
  kwel_something_to_do = 0;
  sp -= 6;
  sp[0] = acc;
  sp[1] = VALUE_UNIT;
  sp[2] = VALUE_UNIT;
  sp[3] = code_value(pc);
  sp[4] = env;
  sp[5] = extra_args;
  kwel_extern_sp = sp;
  kwel_process_event();
  sp = kwel_extern_sp;
  acc = sp[0];
  pc = (code_t)sp[3];
  env = sp[4];
  extra_args = sp[5];
  sp += 6;
  Next;

divide_by_zero:
  last_c_call_pc = pc;
  *--sp = env;
  kwel_extern_sp = sp;
  kwel_raise_zero_divide();

raise_exception : {
  if ((uintptr_t)kwel_trapsp >= (uintptr_t)kwel_trap_barrier) {
    kwel_extern_sp = sp;
    kwel_debugger(DBG_TRAP_BARRIER);
  }
  if (kwel_backtrace_active) kwel_stash_backtrace(acc, (void *)pc, sp);
  value *base = (value *)((char *)kwel_stack_high - initial_sp_offset);
  if ((uintptr_t)kwel_trapsp >= (uintptr_t)base) {
    kwel_external_raise = initial_external_raise;
    kwel_extern_sp = base;
    kwel_callback_depth--;
    return Make_exception_result(acc);
  }
  // The top trap frame lies at or above sp, below this activation's base:
  // a handler pc, the previous trap frame (higher up, or the stack's high
  // end), env and a tagged count that is never negative.
  KWEL_ASSERT(kwel_trapsp >= sp && kwel_trapsp + 4 <= base);
  KWEL_ASSERT(is_block(kwel_trapsp[0]) && (value *)kwel_trapsp[1] >= kwel_trapsp + 4 &&
              (value *)kwel_trapsp[1] <= kwel_stack_high);
  KWEL_ASSERT(is_long(kwel_trapsp[3]) && kwel_trapsp[3] >= value_of_int(0));
  sp = kwel_trapsp;
  pc = (code_t)sp[0];
  kwel_trapsp = (value *)sp[1];
  env = sp[2];
  extra_args = sp[3];
  sp += 4;
  Next;
}
}
