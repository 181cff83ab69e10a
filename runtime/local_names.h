/* local_names.h: library-local names of the globals that the interpreter's
   handlers read and write in almost every instruction. In an ELF shared
   library an exported variable is reached through the GOT, one more load
   per access on i386; these hidden aliases of the same storage are reached
   directly. Each alias is defined beside its variable by KWEL_LOCAL_ALIAS.
   A file that defines KWEL_USE_LOCAL_NAMES before including this header
   (interp.cpp, before every other header of the runtime, so that the
   macros of those headers such as is_young and kwel_modify_inline expand
   to the local names too) reads and writes the variables by these names.
   Valid C and C++. */
#ifndef KWEL_LOCAL_NAMES_H
#define KWEL_LOCAL_NAMES_H

#include "value.h"

#if defined(__ELF__)
#define KWEL_LOCAL_ALIAS(name) \
  extern __attribute__((alias(#name), visibility("hidden"))) __typeof__(name) name##_local;
#else
#define KWEL_LOCAL_ALIAS(name)
#endif

#if defined(__ELF__) && defined(KWEL_USE_LOCAL_NAMES)
#ifdef __cplusplus
extern "C" {
#endif
#define KWEL_LOCAL_NAME(type, name) extern type name##_local __attribute__((visibility("hidden")));
KWEL_LOCAL_NAME(char *, kwel_young_ptr)
KWEL_LOCAL_NAME(char *, kwel_young_limit)
KWEL_LOCAL_NAME(char *, kwel_young_start)
KWEL_LOCAL_NAME(char *, kwel_young_end)
KWEL_LOCAL_NAME(value **, kwel_ref_table_ptr)
KWEL_LOCAL_NAME(value **, kwel_ref_table_limit)
KWEL_LOCAL_NAME(volatile int, kwel_something_to_do)
KWEL_LOCAL_NAME(value *, kwel_stack_threshold)
KWEL_LOCAL_NAME(value *, kwel_extern_sp)
KWEL_LOCAL_NAME(value *, kwel_trapsp)
KWEL_LOCAL_NAME(char *, kwel_heap_start)
KWEL_LOCAL_NAME(char *, kwel_heap_end)
KWEL_LOCAL_NAME(char *, kwel_page_table)
KWEL_LOCAL_NAME(int, kwel_gc_phase)
KWEL_LOCAL_NAME(value, kwel_global_data)
KWEL_LOCAL_NAME(int32_t *, kwel_site_pc)
#undef KWEL_LOCAL_NAME
#ifdef __cplusplus
}
#endif

#define kwel_young_ptr kwel_young_ptr_local
#define kwel_young_limit kwel_young_limit_local
#define kwel_young_start kwel_young_start_local
#define kwel_young_end kwel_young_end_local
#define kwel_ref_table_ptr kwel_ref_table_ptr_local
#define kwel_ref_table_limit kwel_ref_table_limit_local
#define kwel_something_to_do kwel_something_to_do_local
#define kwel_stack_threshold kwel_stack_threshold_local
#define kwel_extern_sp kwel_extern_sp_local
#define kwel_trapsp kwel_trapsp_local
#define kwel_heap_start kwel_heap_start_local
#define kwel_heap_end kwel_heap_end_local
#define kwel_page_table kwel_page_table_local
#define kwel_site_pc kwel_site_pc_local
#define kwel_gc_phase kwel_gc_phase_local
#define kwel_global_data kwel_global_data_local
#endif

#endif
