// The primitive table: built-in primitives by name in a fixed order, then
// lookup in the shared libraries named by the executable, found along a
// search path; and the primitives of the language's dynamic loader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "backtrace.h"
#include "callback.h"
#include "compare.h"
#include "engines.h"
#include "fail.h"
#include "floats.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "host.h"
#include "interp.h"
#include "intext.h"
#include "ints.h"
#include "io.h"
#include "md5.h"
#include "memory.h"
#include "meta.h"
#include "misc.h"
#include "obj.h"
#include "prims.h"
#include "roots.h"
#include "signals.h"
#include "sys.h"

#ifndef KWEL_LIBDIR
#define KWEL_LIBDIR "/usr/local/lib/kwel"
#endif

// The built-in primitives, in table order. Each is declared in its owner's
// header; a name without a definition fails the link of the library.
#define KWEL_BUILTIN_PRIMS(X)            \
  X(kwel_alloc_dummy)                    \
  X(kwel_alloc_dummy_float)              \
  X(kwel_update_dummy)                   \
  X(kwel_array_get_addr)                 \
  X(kwel_array_get_float)                \
  X(kwel_array_get)                      \
  X(kwel_array_set_addr)                 \
  X(kwel_array_set_float)                \
  X(kwel_array_set)                      \
  X(kwel_array_unsafe_get_float)         \
  X(kwel_array_unsafe_get)               \
  X(kwel_array_unsafe_set_addr)          \
  X(kwel_array_unsafe_set_float)         \
  X(kwel_array_unsafe_set)               \
  X(kwel_make_vect)                      \
  X(kwel_make_array)                     \
  X(kwel_compare)                        \
  X(kwel_equal)                          \
  X(kwel_notequal)                       \
  X(kwel_lessthan)                       \
  X(kwel_lessequal)                      \
  X(kwel_greaterthan)                    \
  X(kwel_greaterequal)                   \
  X(kwel_output_value)                   \
  X(kwel_output_value_to_string)         \
  X(kwel_output_value_to_buffer)         \
  X(kwel_format_float)                   \
  X(kwel_float_of_string)                \
  X(kwel_int_of_float)                   \
  X(kwel_float_of_int)                   \
  X(kwel_neg_float)                      \
  X(kwel_abs_float)                      \
  X(kwel_add_float)                      \
  X(kwel_sub_float)                      \
  X(kwel_mul_float)                      \
  X(kwel_div_float)                      \
  X(kwel_exp_float)                      \
  X(kwel_floor_float)                    \
  X(kwel_fmod_float)                     \
  X(kwel_frexp_float)                    \
  X(kwel_ldexp_float)                    \
  X(kwel_log_float)                      \
  X(kwel_log10_float)                    \
  X(kwel_modf_float)                     \
  X(kwel_sqrt_float)                     \
  X(kwel_power_float)                    \
  X(kwel_sin_float)                      \
  X(kwel_sinh_float)                     \
  X(kwel_cos_float)                      \
  X(kwel_cosh_float)                     \
  X(kwel_tan_float)                      \
  X(kwel_tanh_float)                     \
  X(kwel_asin_float)                     \
  X(kwel_acos_float)                     \
  X(kwel_atan_float)                     \
  X(kwel_atan2_float)                    \
  X(kwel_ceil_float)                     \
  X(kwel_eq_float)                       \
  X(kwel_neq_float)                      \
  X(kwel_le_float)                       \
  X(kwel_lt_float)                       \
  X(kwel_ge_float)                       \
  X(kwel_gt_float)                       \
  X(kwel_float_compare)                  \
  X(kwel_classify_float)                 \
  X(kwel_gc_stat)                        \
  X(kwel_gc_quick_stat)                  \
  X(kwel_gc_counters)                    \
  X(kwel_gc_get)                         \
  X(kwel_gc_set)                         \
  X(kwel_gc_minor)                       \
  X(kwel_gc_major)                       \
  X(kwel_gc_full_major)                  \
  X(kwel_gc_major_slice)                 \
  X(kwel_gc_compaction)                  \
  X(kwel_hash_univ_param)                \
  X(kwel_input_value)                    \
  X(kwel_input_value_from_string)        \
  X(kwel_marshal_data_size)              \
  X(kwel_int_compare)                    \
  X(kwel_int_of_string)                  \
  X(kwel_format_int)                     \
  X(kwel_int32_neg)                      \
  X(kwel_int32_add)                      \
  X(kwel_int32_sub)                      \
  X(kwel_int32_mul)                      \
  X(kwel_int32_div)                      \
  X(kwel_int32_mod)                      \
  X(kwel_int32_and)                      \
  X(kwel_int32_or)                       \
  X(kwel_int32_xor)                      \
  X(kwel_int32_shift_left)               \
  X(kwel_int32_shift_right)              \
  X(kwel_int32_shift_right_unsigned)     \
  X(kwel_int32_of_int)                   \
  X(kwel_int32_to_int)                   \
  X(kwel_int32_of_float)                 \
  X(kwel_int32_to_float)                 \
  X(kwel_int32_compare)                  \
  X(kwel_int32_format)                   \
  X(kwel_int32_of_string)                \
  X(kwel_int32_bits_of_float)            \
  X(kwel_int32_float_of_bits)            \
  X(kwel_int64_neg)                      \
  X(kwel_int64_add)                      \
  X(kwel_int64_sub)                      \
  X(kwel_int64_mul)                      \
  X(kwel_int64_div)                      \
  X(kwel_int64_mod)                      \
  X(kwel_int64_and)                      \
  X(kwel_int64_or)                       \
  X(kwel_int64_xor)                      \
  X(kwel_int64_shift_left)               \
  X(kwel_int64_shift_right)              \
  X(kwel_int64_shift_right_unsigned)     \
  X(kwel_int64_of_int)                   \
  X(kwel_int64_to_int)                   \
  X(kwel_int64_of_float)                 \
  X(kwel_int64_to_float)                 \
  X(kwel_int64_of_int32)                 \
  X(kwel_int64_to_int32)                 \
  X(kwel_int64_of_nativeint)             \
  X(kwel_int64_to_nativeint)             \
  X(kwel_int64_compare)                  \
  X(kwel_int64_format)                   \
  X(kwel_int64_of_string)                \
  X(kwel_int64_bits_of_float)            \
  X(kwel_int64_float_of_bits)            \
  X(kwel_nativeint_neg)                  \
  X(kwel_nativeint_add)                  \
  X(kwel_nativeint_sub)                  \
  X(kwel_nativeint_mul)                  \
  X(kwel_nativeint_div)                  \
  X(kwel_nativeint_mod)                  \
  X(kwel_nativeint_and)                  \
  X(kwel_nativeint_or)                   \
  X(kwel_nativeint_xor)                  \
  X(kwel_nativeint_shift_left)           \
  X(kwel_nativeint_shift_right)          \
  X(kwel_nativeint_shift_right_unsigned) \
  X(kwel_nativeint_of_int)               \
  X(kwel_nativeint_to_int)               \
  X(kwel_nativeint_of_float)             \
  X(kwel_nativeint_to_float)             \
  X(kwel_nativeint_of_int32)             \
  X(kwel_nativeint_to_int32)             \
  X(kwel_nativeint_compare)              \
  X(kwel_nativeint_format)               \
  X(kwel_nativeint_of_string)            \
  X(kwel_ml_open_descriptor_in)          \
  X(kwel_ml_open_descriptor_out)         \
  X(kwel_ml_out_channels_list)           \
  X(kwel_channel_descriptor)             \
  X(kwel_ml_close_channel)               \
  X(kwel_ml_channel_size)                \
  X(kwel_ml_channel_size_64)             \
  X(kwel_ml_set_binary_mode)             \
  X(kwel_ml_flush_partial)               \
  X(kwel_ml_flush)                       \
  X(kwel_ml_output_char)                 \
  X(kwel_ml_output_int)                  \
  X(kwel_ml_output_partial)              \
  X(kwel_ml_output)                      \
  X(kwel_ml_seek_out)                    \
  X(kwel_ml_seek_out_64)                 \
  X(kwel_ml_pos_out)                     \
  X(kwel_ml_pos_out_64)                  \
  X(kwel_ml_input_char)                  \
  X(kwel_ml_input_int)                   \
  X(kwel_ml_input)                       \
  X(kwel_ml_seek_in)                     \
  X(kwel_ml_seek_in_64)                  \
  X(kwel_ml_pos_in)                      \
  X(kwel_ml_pos_in_64)                   \
  X(kwel_ml_input_scan_line)             \
  X(kwel_lex_engine)                     \
  X(kwel_new_lex_engine)                 \
  X(kwel_md5_string)                     \
  X(kwel_md5_chan)                       \
  X(kwel_get_global_data)                \
  X(kwel_get_section_table)              \
  X(kwel_reify_bytecode)                 \
  X(kwel_realloc_global)                 \
  X(kwel_get_current_environment)        \
  X(kwel_invoke_traced_function)         \
  X(kwel_static_alloc)                   \
  X(kwel_static_free)                    \
  X(kwel_static_release_bytecode)        \
  X(kwel_static_resize)                  \
  X(kwel_obj_is_block)                   \
  X(kwel_obj_tag)                        \
  X(kwel_obj_set_tag)                    \
  X(kwel_obj_block)                      \
  X(kwel_obj_dup)                        \
  X(kwel_obj_truncate)                   \
  X(kwel_lazy_follow_forward)            \
  X(kwel_lazy_make_forward)              \
  X(kwel_get_public_method)              \
  X(kwel_parse_engine)                   \
  X(kwel_install_signal_handler)         \
  X(kwel_ml_string_length)               \
  X(kwel_create_string)                  \
  X(kwel_string_get)                     \
  X(kwel_string_set)                     \
  X(kwel_string_equal)                   \
  X(kwel_string_notequal)                \
  X(kwel_string_compare)                 \
  X(kwel_string_lessthan)                \
  X(kwel_string_lessequal)               \
  X(kwel_string_greaterthan)             \
  X(kwel_string_greaterequal)            \
  X(kwel_blit_string)                    \
  X(kwel_fill_string)                    \
  X(kwel_is_printable)                   \
  X(kwel_bitvect_test)                   \
  X(kwel_sys_exit)                       \
  X(kwel_sys_open)                       \
  X(kwel_sys_close)                      \
  X(kwel_sys_file_exists)                \
  X(kwel_sys_is_directory)               \
  X(kwel_sys_remove)                     \
  X(kwel_sys_rename)                     \
  X(kwel_sys_chdir)                      \
  X(kwel_sys_getcwd)                     \
  X(kwel_sys_getenv)                     \
  X(kwel_sys_get_argv)                   \
  X(kwel_sys_system_command)             \
  X(kwel_sys_time)                       \
  X(kwel_sys_random_seed)                \
  X(kwel_sys_get_config)                 \
  X(kwel_sys_read_directory)             \
  X(kwel_terminfo_setup)                 \
  X(kwel_terminfo_backup)                \
  X(kwel_terminfo_standout)              \
  X(kwel_terminfo_resume)                \
  X(kwel_register_named_value)           \
  X(kwel_weak_create)                    \
  X(kwel_weak_set)                       \
  X(kwel_weak_get)                       \
  X(kwel_weak_get_copy)                  \
  X(kwel_weak_check)                     \
  X(kwel_final_register)                 \
  X(kwel_final_release)                  \
  X(kwel_ensure_stack_capacity)          \
  X(kwel_dynlink_open_lib)               \
  X(kwel_dynlink_close_lib)              \
  X(kwel_dynlink_lookup_symbol)          \
  X(kwel_dynlink_add_primitive)          \
  X(kwel_dynlink_get_current_libs)

extern "C" {
ext_table kwel_prim_table;
ext_table kwel_shared_libs_path;
c_primitive kwel_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1];

#define X_NAME(name) #name,
const char *kwel_names_of_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1] = {
    KWEL_BUILTIN_PRIMS(X_NAME) nullptr};
#undef X_NAME
}

extern "C" void kwel_init_builtin_primitives(void)
{
  int i = 0;
#define X_ENTRY(name) kwel_builtin_cprim[i++] = (c_primitive)(void *)&name;
  KWEL_BUILTIN_PRIMS(X_ENTRY)
#undef X_ENTRY
  kwel_builtin_cprim[i] = nullptr;
}

// Handles of the shared libraries opened for the executable, in order.
static ext_table shared_libs;

static c_primitive lookup_primitive(const char *name)
{
  for (int i = 0; kwel_names_of_builtin_cprim[i] != nullptr; i++)
    if (strcmp(name, kwel_names_of_builtin_cprim[i]) == 0) return kwel_builtin_cprim[i];
  for (int i = 0; i < shared_libs.size; i++) {
    void *res = kwel_dlsym(shared_libs.contents[i], name);
    if (res != nullptr) return (c_primitive)res;
  }
  return nullptr;
}

// The standard library directory's "ld.conf": one directory per line,
// added to the search path. Returns the buffer the entries point into, or
// null when there is no such file.
static char *parse_ld_conf(void)
{
  const char *stdlib = getenv("GKWELLIB");
  if (stdlib == nullptr) stdlib = getenv("OKWELLIB");
  if (stdlib == nullptr) stdlib = KWEL_LIBDIR;
  size_t dirlen = strlen(stdlib);
  char *ldconfname = (char *)kwel_stat_alloc(dirlen + sizeof "/ld.conf");
  memcpy(ldconfname, stdlib, dirlen);
  memcpy(ldconfname + dirlen, "/ld.conf", sizeof "/ld.conf");
  struct stat st;
  if (stat(ldconfname, &st) == -1) {
    kwel_stat_free(ldconfname);
    return nullptr;
  }
  // Binary: a text-mode read would drop the CR of CR LF line ends, which
  // stay part of the directory names, and stop at a 0x1A byte.
  int fd = open(ldconfname, O_RDONLY | KWEL_OPEN_BINARY);
  if (fd == -1)
    kwel_fatal_error_arg("Fatal error: cannot read loader config file %s\n", ldconfname);
  char *config = (char *)kwel_stat_alloc((byte_count_t)st.st_size + 1);
  off_t got = 0;
  while (got < st.st_size) {
    ssize_t n = read(fd, config + got, (size_t)(st.st_size - got));
    if (n == -1)
      kwel_fatal_error_arg("Fatal error: error while reading loader config file %s\n", ldconfname);
    if (n == 0) break;
    got += n;
  }
  close(fd);
  config[got] = 0;
  char *q = config;
  for (char *p = config; *p != 0; p++) {
    if (*p == '\n') {
      *p = 0;
      kwel_ext_table_add(&kwel_shared_libs_path, q);
      q = p + 1;
    }
  }
  if (*q != 0) kwel_ext_table_add(&kwel_shared_libs_path, q);
  kwel_stat_free(ldconfname);
  return config;
}

static void open_shared_lib(const char *name)
{
  char *realname = kwel_search_dll_in_path(&kwel_shared_libs_path, name);
  kwel_gc_message(VERB_GC_LOAD, "Loading shared library %s\n", (uintptr_t)realname);
  void *handle = kwel_dlopen(realname, 1);
  kwel_stat_free(realname);
  if (handle == nullptr)
    kwel_fatal_error_arg2("Fatal error: cannot load shared library %s\n", name, "Reason: %s\n",
                          kwel_dlerror());
  kwel_ext_table_add(&shared_libs, handle);
}

// Tables are built once at start-up; a second build (an embedder or a test
// starting over) replaces them without leaking the old contents.
static void reset_table(ext_table *tbl, int capacity)
{
  if (tbl->contents != nullptr) kwel_ext_table_free(tbl, 0);
  kwel_ext_table_init(tbl, capacity);
}

extern "C" void kwel_build_primitive_table(char *lib_path, char *libs, char *req_prims)
{
  // Search path: directories start-up already put there (its -I option),
  // then KWEL_LD_LIBRARY_PATH, the DLPT section, ld.conf.
  if (kwel_shared_libs_path.contents == nullptr) kwel_ext_table_init(&kwel_shared_libs_path, 8);
  char *tofree1 = kwel_decompose_path(&kwel_shared_libs_path, getenv("KWEL_LD_LIBRARY_PATH"));
  if (lib_path != nullptr)
    for (char *p = lib_path; *p != 0; p += strlen(p) + 1)
      kwel_ext_table_add(&kwel_shared_libs_path, p);
  char *tofree2 = parse_ld_conf();
  reset_table(&shared_libs, 8);
  if (libs != nullptr)
    for (char *p = libs; *p != 0; p += strlen(p) + 1) open_shared_lib(p);
  reset_table(&kwel_prim_table, 0x180);
  if (req_prims != nullptr) {
    for (char *p = req_prims; *p != 0; p += strlen(p) + 1) {
      c_primitive prim = lookup_primitive(p);
      if (prim == nullptr) kwel_fatal_error_arg("Fatal error: unknown C primitive `%s'\n", p);
      kwel_ext_table_add(&kwel_prim_table, (void *)prim);
    }
  }
  if (tofree1 != nullptr) kwel_stat_free(tofree1);
  if (tofree2 != nullptr) kwel_stat_free(tofree2);
  reset_table(&kwel_shared_libs_path, 8);
}

extern "C" void kwel_build_primitive_table_builtin(void)
{
  reset_table(&kwel_prim_table, 0x180);
  for (int i = 0; kwel_builtin_cprim[i] != nullptr; i++)
    kwel_ext_table_add(&kwel_prim_table, (void *)kwel_builtin_cprim[i]);
}

// ---- Primitives of the language's dynamic loader ----

#define handle_of(v) (*(void **)(v))

static value alloc_handle(void *h)
{
  value res = kwel_alloc_small(1, TAG_ABSTRACT);
  handle_of(res) = h;
  return res;
}

extern "C" value kwel_dynlink_open_lib(value mode, value filename)
{
  kwel_gc_message(VERB_GC_LOAD, "Opening shared library %s\n", (uintptr_t)string_bytes(filename));
  void *handle = kwel_dlopen(string_bytes(filename), (int)int_of_value(mode));
  if (handle == nullptr) kwel_failwith(kwel_dlerror());
  return alloc_handle(handle);
}

extern "C" value kwel_dynlink_close_lib(value handle)
{
  kwel_dlclose(handle_of(handle));
  return VALUE_UNIT;
}

extern "C" value kwel_dynlink_lookup_symbol(value handle, value symbolname)
{
  void *symb = kwel_dlsym(handle_of(handle), string_bytes(symbolname));
  if (symb == nullptr) return VALUE_UNIT;
  return alloc_handle(symb);
}

extern "C" value kwel_dynlink_add_primitive(value handle)
{
  return value_of_int(kwel_ext_table_add(&kwel_prim_table, handle_of(handle)));
}

extern "C" value kwel_dynlink_get_current_libs(value unit)
{
  (void)unit;
  if (shared_libs.size == 0) return atom(0);
  value res = 0;
  ROOTS_PUSH(res);
  res = kwel_alloc(shared_libs.size, 0);
  for (int i = 0; i < shared_libs.size; i++) {
    value h = alloc_handle(shared_libs.contents[i]);
    kwel_modify(&block_field(res, i), h);
  }
  ROOTS_POP();
  return res;
}
