/* interp.h: the bytecode interpreter, its stack, and code loading and
   threading. Valid C. */
#ifndef KWEL_INTERP_H
#define KWEL_INTERP_H

#include <stdint.h>
#include "value.h"
#include "instructions.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t code_word_t; /* one code word */
typedef code_word_t *code_t; /* address of a code word */

/* ---- Threaded code (fix_code.cpp) ---- */

/* Handler addresses indexed by instruction number, and the base subtracted
   from them in threaded words (zero). Set by kwel_interprete (NULL, 0). */
extern void **kwel_instr_table;
extern char *kwel_instr_base;

/* Handlers of instruction pairs that threading fuses: the first word of the
   pair gets the fused handler, which does the work of both and continues
   after the second; the second word keeps its own handler, so a jump to it
   runs it alone. Indexed by the enumeration below, which expands from
   KWEL_FUSED_INSTRUCTIONS (instructions.h). */
#define KWEL_FUSED_ENUM_ITEM(name, first, second) KWEL_F_##name,
enum kwel_fused_instruction { KWEL_FUSED_INSTRUCTIONS(KWEL_FUSED_ENUM_ITEM) KWEL_FUSED_COUNT };
#undef KWEL_FUSED_ENUM_ITEM
extern void **kwel_fused_table;
/* The instruction whose fused or rewritten form the threaded word is, or -1
   for a word that is jumptable[i] itself or no handler at all. */
int kwel_handler_variant_of(code_word_t word);

extern code_t kwel_start_code;          /* the loaded CODE section */
extern byte_count_t kwel_code_size;     /* its size in bytes */
extern unsigned char kwel_code_md5[16]; /* digest of the bytes as read */
extern unsigned char *kwel_saved_code;  /* low byte of each word, debugger only */

/* Reads len bytes of code from fd, digests and threads them. A short read
   is fatal. */
void kwel_load_code(int fd, byte_count_t len);
/* Threads len bytes of code in place. Instruction numbers outside 0..143
   become HALT. */
void kwel_thread_code(code_t code, byte_count_t len);
/* Load-time checks of the code threaded last, once the primitive table
   (resp. the global data) exists: a primitive or global number that is
   not in it is fatal. kwel_load_code itself rejects jumps out of the code,
   operands past its end, block tags above 255 and blocks of no fields. */
void kwel_check_code_primitives(void);
void kwel_check_code_globals(void);
/* Stores the threaded form of instruction instr at pc. */
void kwel_set_instruction(code_t pc, code_word_t instr);
/* 1 if word is the threaded form of instr, else 0. */
int kwel_is_instruction(code_word_t word, code_word_t instr);
void kwel_prepare_bytecode(void *code, byte_count_t size);
void kwel_release_bytecode(void *code, byte_count_t size);

/* ---- Interpreter (interp.cpp) ---- */

/* Runs code until HALT and returns acc, or an exception result (the
   exception OR 2) when an exception escapes. A null prog only initialises
   the handler table and returns VALUE_UNIT. Arguments for the code, if
   any, are stored below kwel_extern_sp by the caller. */
value kwel_interprete(code_t prog, byte_count_t prog_size);

extern int kwel_callback_depth; /* running activations */

/* ---- Stack (stacks.cpp) ---- */

#define STACK_INITIAL_WORDS 4096
#define STACK_THRESHOLD_WORDS 256

extern value *kwel_stack_low;         /* lowest word of the stack block */
extern value *kwel_stack_high;        /* one word past the highest */
extern value *kwel_stack_threshold;   /* low + 256 words */
extern value *kwel_extern_sp;         /* stack pointer outside the interpreter */
extern value *kwel_trapsp;            /* top trap frame, or kwel_stack_high */
extern value *kwel_trap_barrier;      /* trap frame a debugger watches */
extern uintptr_t kwel_max_stack_size; /* limit in words */

void kwel_init_stack(uintptr_t max_words);
/* Grows the stack so that the words in use plus required fit; raises the
   stack-overflow exception once the limit is reached. */
void kwel_realloc_stack(uintptr_t required_words);
void kwel_change_max_stack_size(uintptr_t new_max_words);
value kwel_ensure_stack_capacity(value required_words);

#ifdef __cplusplus
}
#endif

#endif
