/* instructions.h: the instruction set of the bytecode interpreter.

   KWEL_INSTRUCTIONS (X) expands X (NAME, NUMBER, OPERANDS) once per
   instruction, in numeric order. OPERANDS is the number of operand words
   that follow the instruction word, or KWEL_OPERANDS_VARIABLE for the two
   instructions whose operand count depends on their first operands:
     JUMP_TABLE: one sizes word (low 16 bits: integer cases, high 16 bits:
       block-tag cases), then that many offset words, relative to the first
       offset word.
     MAKE_REC_CLOSURES: nfuncs, nvars, then nfuncs offset words, relative to
       the first offset word.
   DEBUG_EVENT and BREAKPOINT never occur in threaded code; they are only
   planted through kwel_set_instruction. This header is valid C. */
#ifndef KWEL_INSTRUCTIONS_H
#define KWEL_INSTRUCTIONS_H

#define KWEL_OPERANDS_VARIABLE (-1)

#define KWEL_INSTRUCTIONS(X)                       \
  X(LOAD_STACK_0, 0, 0)                            \
  X(LOAD_STACK_1, 1, 0)                            \
  X(LOAD_STACK_2, 2, 0)                            \
  X(LOAD_STACK_3, 3, 0)                            \
  X(LOAD_STACK_4, 4, 0)                            \
  X(LOAD_STACK_5, 5, 0)                            \
  X(LOAD_STACK_6, 6, 0)                            \
  X(LOAD_STACK_7, 7, 0)                            \
  X(LOAD_STACK, 8, 1)                              \
  X(PUSH, 9, 0)                                    \
  X(PUSH_LOAD_STACK_0, 10, 0)                      \
  X(PUSH_LOAD_STACK_1, 11, 0)                      \
  X(PUSH_LOAD_STACK_2, 12, 0)                      \
  X(PUSH_LOAD_STACK_3, 13, 0)                      \
  X(PUSH_LOAD_STACK_4, 14, 0)                      \
  X(PUSH_LOAD_STACK_5, 15, 0)                      \
  X(PUSH_LOAD_STACK_6, 16, 0)                      \
  X(PUSH_LOAD_STACK_7, 17, 0)                      \
  X(PUSH_LOAD_STACK, 18, 1)                        \
  X(DROP, 19, 1)                                   \
  X(STORE_STACK, 20, 1)                            \
  X(LOAD_ENV_1, 21, 0)                             \
  X(LOAD_ENV_2, 22, 0)                             \
  X(LOAD_ENV_3, 23, 0)                             \
  X(LOAD_ENV_4, 24, 0)                             \
  X(LOAD_ENV, 25, 1)                               \
  X(PUSH_LOAD_ENV_1, 26, 0)                        \
  X(PUSH_LOAD_ENV_2, 27, 0)                        \
  X(PUSH_LOAD_ENV_3, 28, 0)                        \
  X(PUSH_LOAD_ENV_4, 29, 0)                        \
  X(PUSH_LOAD_ENV, 30, 1)                          \
  X(PUSH_RETURN_FRAME, 31, 1)                      \
  X(CALL, 32, 1)                                   \
  X(CALL_1, 33, 0)                                 \
  X(CALL_2, 34, 0)                                 \
  X(CALL_3, 35, 0)                                 \
  X(TAIL_CALL, 36, 2)                              \
  X(TAIL_CALL_1, 37, 1)                            \
  X(TAIL_CALL_2, 38, 1)                            \
  X(TAIL_CALL_3, 39, 1)                            \
  X(RETURN, 40, 1)                                 \
  X(RESUME_PARTIAL, 41, 0)                         \
  X(CHECK_ARITY, 42, 1)                            \
  X(MAKE_CLOSURE, 43, 2)                           \
  X(MAKE_REC_CLOSURES, 44, KWEL_OPERANDS_VARIABLE) \
  X(LOAD_SIBLING_M2, 45, 0)                        \
  X(LOAD_SIBLING_0, 46, 0)                         \
  X(LOAD_SIBLING_2, 47, 0)                         \
  X(LOAD_SIBLING, 48, 1)                           \
  X(PUSH_LOAD_SIBLING_M2, 49, 0)                   \
  X(PUSH_LOAD_SIBLING_0, 50, 0)                    \
  X(PUSH_LOAD_SIBLING_2, 51, 0)                    \
  X(PUSH_LOAD_SIBLING, 52, 1)                      \
  X(LOAD_GLOBAL, 53, 1)                            \
  X(PUSH_LOAD_GLOBAL, 54, 1)                       \
  X(LOAD_GLOBAL_FIELD, 55, 2)                      \
  X(PUSH_LOAD_GLOBAL_FIELD, 56, 2)                 \
  X(STORE_GLOBAL, 57, 1)                           \
  X(LOAD_ATOM_0, 58, 0)                            \
  X(LOAD_ATOM, 59, 1)                              \
  X(PUSH_LOAD_ATOM_0, 60, 0)                       \
  X(PUSH_LOAD_ATOM, 61, 1)                         \
  X(NEW_BLOCK, 62, 2)                              \
  X(NEW_BLOCK_1, 63, 1)                            \
  X(NEW_BLOCK_2, 64, 1)                            \
  X(NEW_BLOCK_3, 65, 1)                            \
  X(NEW_FLOAT_BLOCK, 66, 1)                        \
  X(LOAD_FIELD_0, 67, 0)                           \
  X(LOAD_FIELD_1, 68, 0)                           \
  X(LOAD_FIELD_2, 69, 0)                           \
  X(LOAD_FIELD_3, 70, 0)                           \
  X(LOAD_FIELD, 71, 1)                             \
  X(LOAD_FLOAT_FIELD, 72, 1)                       \
  X(STORE_FIELD_0, 73, 0)                          \
  X(STORE_FIELD_1, 74, 0)                          \
  X(STORE_FIELD_2, 75, 0)                          \
  X(STORE_FIELD_3, 76, 0)                          \
  X(STORE_FIELD, 77, 1)                            \
  X(STORE_FLOAT_FIELD, 78, 1)                      \
  X(ARRAY_LENGTH, 79, 0)                           \
  X(LOAD_ARRAY_ITEM, 80, 0)                        \
  X(STORE_ARRAY_ITEM, 81, 0)                       \
  X(LOAD_STRING_BYTE, 82, 0)                       \
  X(STORE_STRING_BYTE, 83, 0)                      \
  X(JUMP, 84, 1)                                   \
  X(JUMP_IF_TRUE, 85, 1)                           \
  X(JUMP_IF_FALSE, 86, 1)                          \
  X(JUMP_TABLE, 87, KWEL_OPERANDS_VARIABLE)        \
  X(NOT, 88, 0)                                    \
  X(PUSH_HANDLER, 89, 1)                           \
  X(POP_HANDLER, 90, 0)                            \
  X(THROW, 91, 0)                                  \
  X(POLL, 92, 0)                                   \
  X(CALL_PRIM_1, 93, 1)                            \
  X(CALL_PRIM_2, 94, 1)                            \
  X(CALL_PRIM_3, 95, 1)                            \
  X(CALL_PRIM_4, 96, 1)                            \
  X(CALL_PRIM_5, 97, 1)                            \
  X(CALL_PRIM_N, 98, 2)                            \
  X(LOAD_INT_0, 99, 0)                             \
  X(LOAD_INT_1, 100, 0)                            \
  X(LOAD_INT_2, 101, 0)                            \
  X(LOAD_INT_3, 102, 0)                            \
  X(LOAD_INT, 103, 1)                              \
  X(PUSH_LOAD_INT_0, 104, 0)                       \
  X(PUSH_LOAD_INT_1, 105, 0)                       \
  X(PUSH_LOAD_INT_2, 106, 0)                       \
  X(PUSH_LOAD_INT_3, 107, 0)                       \
  X(PUSH_LOAD_INT, 108, 1)                         \
  X(INT_NEG, 109, 0)                               \
  X(INT_ADD, 110, 0)                               \
  X(INT_SUB, 111, 0)                               \
  X(INT_MUL, 112, 0)                               \
  X(INT_DIV, 113, 0)                               \
  X(INT_MOD, 114, 0)                               \
  X(INT_AND, 115, 0)                               \
  X(INT_OR, 116, 0)                                \
  X(INT_XOR, 117, 0)                               \
  X(INT_SHL, 118, 0)                               \
  X(INT_USHR, 119, 0)                              \
  X(INT_SHR, 120, 0)                               \
  X(CMP_EQ, 121, 0)                                \
  X(CMP_NE, 122, 0)                                \
  X(CMP_LT, 123, 0)                                \
  X(CMP_LE, 124, 0)                                \
  X(CMP_GT, 125, 0)                                \
  X(CMP_GE, 126, 0)                                \
  X(INT_ADD_CONST, 127, 1)                         \
  X(REF_ADD_CONST, 128, 1)                         \
  X(IS_INT, 129, 0)                                \
  X(LOAD_METHOD, 130, 0)                           \
  X(JUMP_IF_EQ, 131, 2)                            \
  X(JUMP_IF_NE, 132, 2)                            \
  X(JUMP_IF_LT, 133, 2)                            \
  X(JUMP_IF_LE, 134, 2)                            \
  X(JUMP_IF_GT, 135, 2)                            \
  X(JUMP_IF_GE, 136, 2)                            \
  X(CMP_ULT, 137, 0)                               \
  X(CMP_UGE, 138, 0)                               \
  X(JUMP_IF_ULT, 139, 2)                           \
  X(JUMP_IF_UGE, 140, 2)                           \
  X(LOAD_PUBLIC_METHOD, 141, 2)                    \
  X(LOAD_DYNAMIC_METHOD, 142, 0)                   \
  X(HALT, 143, 0)                                  \
  X(DEBUG_EVENT, 144, 0)                           \
  X(BREAKPOINT, 145, 0)

/* The instruction numbers as an enumeration: KWEL_I_CALL, KWEL_I_HALT... */
#define KWEL_INSTRUCTION_ENUM_ITEM(name, number, operands) KWEL_I_##name = number,
enum kwel_instruction { KWEL_INSTRUCTIONS(KWEL_INSTRUCTION_ENUM_ITEM) KWEL_INSTRUCTION_COUNT };
#undef KWEL_INSTRUCTION_ENUM_ITEM

/* The highest instruction number that may appear in code to be threaded;
   anything above becomes HALT. */
#define KWEL_LAST_THREADED_INSTRUCTION 143

/* Instruction pairs that threading fuses (without a debugger): the first
   word gets the handler fused_NAME, which does the work of both and
   continues after the second. KWEL_FUSED_INSTRUCTIONS (X) expands
   X (NAME, FIRST, SECOND) once per pair; FIRST has a fixed number of
   operands, and SECOND is the word right after them. The enumeration
   KWEL_F_NAME, the interpreter's fused and variant tables and the
   threader's pair lookup all expand from it. */
#define KWEL_FUSED_STACK_PUSH(X, a)                        \
  X(STACK_##a##_PUSH_0, LOAD_STACK_##a, PUSH_LOAD_STACK_0) \
  X(STACK_##a##_PUSH_1, LOAD_STACK_##a, PUSH_LOAD_STACK_1) \
  X(STACK_##a##_PUSH_2, LOAD_STACK_##a, PUSH_LOAD_STACK_2) \
  X(STACK_##a##_PUSH_3, LOAD_STACK_##a, PUSH_LOAD_STACK_3)
#define KWEL_FUSED_INSTRUCTIONS(X)                              \
  X(PUSH_INT_AND, PUSH_LOAD_INT, INT_AND)                       \
  X(PUSH_INT_OR, PUSH_LOAD_INT, INT_OR)                         \
  X(PUSH_INT_XOR, PUSH_LOAD_INT, INT_XOR)                       \
  X(PUSH_INT_EQ, PUSH_LOAD_INT, CMP_EQ)                         \
  X(PUSH_INT_NE, PUSH_LOAD_INT, CMP_NE)                         \
  X(PUSH_INT_LT, PUSH_LOAD_INT, CMP_LT)                         \
  X(PUSH_INT_LE, PUSH_LOAD_INT, CMP_LE)                         \
  X(PUSH_INT_GT, PUSH_LOAD_INT, CMP_GT)                         \
  X(PUSH_INT_GE, PUSH_LOAD_INT, CMP_GE)                         \
  X(STORE_LOAD_0, STORE_STACK, LOAD_STACK_0)                    \
  X(STORE_LOAD_1, STORE_STACK, LOAD_STACK_1)                    \
  X(STORE_LOAD_2, STORE_STACK, LOAD_STACK_2)                    \
  X(STORE_LOAD_3, STORE_STACK, LOAD_STACK_3)                    \
  X(STACK_0_JUMP_IF_EQ, LOAD_STACK_0, JUMP_IF_EQ)               \
  X(STACK_0_JUMP_IF_NE, LOAD_STACK_0, JUMP_IF_NE)               \
  X(STACK_0_JUMP_IF_LT, LOAD_STACK_0, JUMP_IF_LT)               \
  X(STACK_0_JUMP_IF_LE, LOAD_STACK_0, JUMP_IF_LE)               \
  X(STACK_0_JUMP_IF_GT, LOAD_STACK_0, JUMP_IF_GT)               \
  X(STACK_0_JUMP_IF_GE, LOAD_STACK_0, JUMP_IF_GE)               \
  X(STACK_0_JUMP_IF_ULT, LOAD_STACK_0, JUMP_IF_ULT)             \
  X(STACK_0_JUMP_IF_UGE, LOAD_STACK_0, JUMP_IF_UGE)             \
  X(SIBLING_CALL_1, PUSH_LOAD_SIBLING_0, CALL_1)                \
  X(SIBLING_CALL_2, PUSH_LOAD_SIBLING_0, CALL_2)                \
  X(SIBLING_CALL_3, PUSH_LOAD_SIBLING_0, CALL_3)                \
  X(SIBLING_TAIL_CALL_1, PUSH_LOAD_SIBLING_0, TAIL_CALL_1)      \
  X(SIBLING_TAIL_CALL_2, PUSH_LOAD_SIBLING_0, TAIL_CALL_2)      \
  X(SIBLING_TAIL_CALL_3, PUSH_LOAD_SIBLING_0, TAIL_CALL_3)      \
  KWEL_FUSED_STACK_PUSH(X, 0)                                   \
  KWEL_FUSED_STACK_PUSH(X, 1)                                   \
  KWEL_FUSED_STACK_PUSH(X, 2)                                   \
  KWEL_FUSED_STACK_PUSH(X, 3)                                   \
  X(ADD_MOD, INT_ADD, INT_MOD)                                  \
  X(ADD_CONST_STORE, INT_ADD_CONST, STORE_STACK)                \
  X(INT_RETURN, LOAD_INT, RETURN)                               \
  X(PUSH_STACK_STORE_FLOAT, PUSH_LOAD_STACK, STORE_FLOAT_FIELD) \
  X(ADD_RETURN, INT_ADD, RETURN)                                \
  X(PUSH_STACK_0_ADD, PUSH_LOAD_STACK_0, INT_ADD_CONST)         \
  X(PUSH_STACK_1_ADD, PUSH_LOAD_STACK_1, INT_ADD_CONST)         \
  X(PUSH_STACK_2_ADD, PUSH_LOAD_STACK_2, INT_ADD_CONST)         \
  X(PUSH_STACK_3_ADD, PUSH_LOAD_STACK_3, INT_ADD_CONST)         \
  X(STACK_0_RETURN, LOAD_STACK_0, RETURN)                       \
  X(STACK_1_RETURN, LOAD_STACK_1, RETURN)                       \
  X(STACK_2_RETURN, LOAD_STACK_2, RETURN)                       \
  X(STACK_3_RETURN, LOAD_STACK_3, RETURN)                       \
  X(PUSH_STACK_ADD, PUSH_LOAD_STACK, INT_ADD_CONST)

/* Primitives that the interpreter runs inline. KWEL_INLINE_PRIMITIVES (X)
   expands X (NAME, ARITY, PRIMITIVE) once per primitive: the first run of a
   CALL_PRIM_ARITY word whose primitive-table entry is PRIMITIVE_local (the
   library-local alias defined beside PRIMITIVE, so that a primitive of the
   same name from another library is never replaced) rewrites the word to
   the interpreter's handler fast_NAME. The list is grouped by the file that
   defines the primitives (floats.cpp, array.cpp, str.cpp), each group
   expanding its aliases there; within an arity, earlier rows are tried
   first. The declarations, the rewrite and the interpreter's variant table
   all expand from it: a new inline primitive is one row and one handler.
   KWEL_INLINE_FLOAT_ARITH (X) expands X (NAME, OP) for the rows whose
   result is x OP y over two floats: they also get the forms fused with a
   LOAD_FLOAT_FIELD before them (pair_FIELD_NAME) and with a store of the
   result into a field after them (fast_NAME_STORE, pair_FIELD_NAME_STORE). */
#define KWEL_INLINE_FLOAT_PRIMITIVES(X) \
  X(NEG_FLOAT, 1, kwel_neg_float)       \
  X(ABS_FLOAT, 1, kwel_abs_float)       \
  X(SQRT_FLOAT, 1, kwel_sqrt_float)     \
  X(ADD_FLOAT, 2, kwel_add_float)       \
  X(SUB_FLOAT, 2, kwel_sub_float)       \
  X(MUL_FLOAT, 2, kwel_mul_float)       \
  X(DIV_FLOAT, 2, kwel_div_float)       \
  X(EQ_FLOAT, 2, kwel_eq_float)         \
  X(NEQ_FLOAT, 2, kwel_neq_float)       \
  X(LT_FLOAT, 2, kwel_lt_float)         \
  X(LE_FLOAT, 2, kwel_le_float)         \
  X(GT_FLOAT, 2, kwel_gt_float)         \
  X(GE_FLOAT, 2, kwel_ge_float)
#define KWEL_INLINE_ARRAY_PRIMITIVES(X)       \
  X(ARRAY_GET_ADDR, 2, kwel_array_get_addr)   \
  X(ARRAY_GET_FLOAT, 2, kwel_array_get_float) \
  X(ARRAY_GET, 2, kwel_array_get)             \
  X(ARRAY_SET_ADDR, 3, kwel_array_set_addr)   \
  X(ARRAY_SET_FLOAT, 3, kwel_array_set_float) \
  X(ARRAY_SET, 3, kwel_array_set)
#define KWEL_INLINE_STRING_PRIMITIVES(X) \
  X(STRING_GET, 2, kwel_string_get)      \
  X(STRING_SET, 3, kwel_string_set)
#define KWEL_INLINE_PRIMITIVES(X) \
  KWEL_INLINE_FLOAT_PRIMITIVES(X) KWEL_INLINE_ARRAY_PRIMITIVES(X) KWEL_INLINE_STRING_PRIMITIVES(X)
#define KWEL_INLINE_FLOAT_ARITH(X) X(ADD_FLOAT, +) X(SUB_FLOAT, -) X(MUL_FLOAT, *) X(DIV_FLOAT, /)
/* The same rows in the same order, each after NAME and OP of a first one:
   X (NAME, OP, NAME2, OP2). A float that NAME computes, or that a
   LOAD_FLOAT_FIELD reads, and pushes for PUSH_LOAD_STACK n, LOAD_FLOAT_FIELD
   k, NAME2 to take at once gets the forms that hand it over unboxed
   (fast_NAME_THEN_NAME2, pair_FIELD_PUSHED_NAME2, and _STORE of both). */
#define KWEL_INLINE_FLOAT_ARITH_AFTER(X, name, op) \
  X(name, op, ADD_FLOAT, +)                        \
  X(name, op, SUB_FLOAT, -) X(name, op, MUL_FLOAT, *) X(name, op, DIV_FLOAT, /)
#define KWEL_INLINE_FLOAT_ARITH_PAIRS(X)         \
  KWEL_INLINE_FLOAT_ARITH_AFTER(X, ADD_FLOAT, +) \
  KWEL_INLINE_FLOAT_ARITH_AFTER(X, SUB_FLOAT, -) \
  KWEL_INLINE_FLOAT_ARITH_AFTER(X, MUL_FLOAT, *) KWEL_INLINE_FLOAT_ARITH_AFTER(X, DIV_FLOAT, /)

/* The library-local alias of an inline primitive, defined in the file that
   defines the primitive (X of KWEL_INLINE_PRIMITIVES). */
#define KWEL_INLINE_PRIMITIVE_ALIAS(name, arity, primitive) \
  extern __attribute__((alias(#primitive),                  \
                        visibility("hidden"))) __typeof__(primitive) primitive##_local;

#endif
