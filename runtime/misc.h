/* misc.h: small utilities shared by the whole runtime: the growable pointer
   table, page-aligned allocation, fatal errors and the collector's verbose
   messages. Valid C and C++. */
#ifndef KWEL_MISC_H
#define KWEL_MISC_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KWEL_NORETURN
#define KWEL_NORETURN __attribute__((noreturn))
#endif

/* A growable table of untyped pointers; contents from kwel_stat_alloc. */
typedef struct ext_table {
  int size;     /* entries in use */
  int capacity; /* entries allocated */
  void **contents;
} ext_table;

void kwel_ext_table_init(ext_table *tbl, int init_capa);
/* Appends ptr (doubling the capacity when full) and returns its index. */
int kwel_ext_table_add(ext_table *tbl, void *ptr);
/* Frees the contents array, and first every entry when free_entries is set. */
void kwel_ext_table_free(ext_table *tbl, int free_entries);

/* Allocates size + 4096 bytes; *raw receives the system allocator's result.
   Returns r such that r + modulo is the first multiple of 4096 strictly above
   raw + modulo; null when the allocator fails. */
char *kwel_aligned_malloc(byte_count_t size, int modulo, void **raw);

/* Fatal errors: message on standard error, exit status 2. */
KWEL_NORETURN void kwel_fatal_error(const char *msg);
KWEL_NORETURN void kwel_fatal_error_arg(const char *fmt, const char *arg);
KWEL_NORETURN void kwel_fatal_error_arg2(const char *fmt1, const char *arg1, const char *fmt2,
                                         const char *arg2);

/* Verbosity levels of kwel_gc_message (bits of kwel_verb_gc). */
#define VERB_GC_MAJOR 1            /* start of a major cycle, explicit major requests */
#define VERB_GC_MINOR 2            /* "<" ">" around minor collections, "!" "$" slices */
#define VERB_GC_HEAP 4             /* heap growth and shrinking, comparison stack */
#define VERB_GC_TABLES 8           /* page table, ref table, mark stack, stack, global data */
#define VERB_GC_COMPACT 16         /* compaction start and end */
#define VERB_GC_PARAMS 32          /* collector parameters */
#define VERB_GC_SLICE 64           /* amounts of work of major slices */
#define VERB_GC_FINAL 128          /* running of finalisation functions */
#define VERB_GC_LOAD 256           /* search and loading of executables and libraries */
#define VERB_GC_COMPACT_DECIDE 512 /* compaction decisions, overhead estimates */

extern uintptr_t kwel_verb_gc; /* verbosity mask (misc.cpp) */

/* Prints fmt with one word argument on standard error when level is negative
   or shares a bit with kwel_verb_gc. */
void kwel_gc_message(int level, const char *fmt, uintptr_t arg);

#ifdef __cplusplus
}
#endif

#endif
