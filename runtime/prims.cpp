// The primitive table: built-in primitives by name in a fixed order, then
// lookup in the shared libraries named by the executable, found along a
// search path; and the primitives of the language's dynamic loader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "fail.h"
#include "host.h"
#include "memory.h"
#include "misc.h"
#include "prims.h"
#include "roots.h"

#ifndef KWEL_LIBDIR
#define KWEL_LIBDIR "/usr/local/lib/kwel"
#endif

// The built-in primitives, in table order. EXTERN entries are defined
// anywhere in the runtime and referenced weakly, so that a name whose
// function does not exist resolves to a stub; LOCAL ones are defined in
// this file.
#define KWEL_BUILTIN_PRIMS(X) \
  X(kwel_alloc_dummy, EXTERN) \
  X(kwel_alloc_dummy_float, EXTERN) \
  X(kwel_update_dummy, EXTERN) \
  X(kwel_array_get_addr, EXTERN) \
  X(kwel_array_get_float, EXTERN) \
  X(kwel_array_get, EXTERN) \
  X(kwel_array_set_addr, EXTERN) \
  X(kwel_array_set_float, EXTERN) \
  X(kwel_array_set, EXTERN) \
  X(kwel_array_unsafe_get_float, EXTERN) \
  X(kwel_array_unsafe_get, EXTERN) \
  X(kwel_array_unsafe_set_addr, EXTERN) \
  X(kwel_array_unsafe_set_float, EXTERN) \
  X(kwel_array_unsafe_set, EXTERN) \
  X(kwel_make_vect, EXTERN) \
  X(kwel_make_array, EXTERN) \
  X(kwel_compare, EXTERN) \
  X(kwel_equal, EXTERN) \
  X(kwel_notequal, EXTERN) \
  X(kwel_lessthan, EXTERN) \
  X(kwel_lessequal, EXTERN) \
  X(kwel_greaterthan, EXTERN) \
  X(kwel_greaterequal, EXTERN) \
  X(kwel_output_value, EXTERN) \
  X(kwel_output_value_to_string, EXTERN) \
  X(kwel_output_value_to_buffer, EXTERN) \
  X(kwel_format_float, EXTERN) \
  X(kwel_float_of_string, EXTERN) \
  X(kwel_int_of_float, EXTERN) \
  X(kwel_float_of_int, EXTERN) \
  X(kwel_neg_float, EXTERN) \
  X(kwel_abs_float, EXTERN) \
  X(kwel_add_float, EXTERN) \
  X(kwel_sub_float, EXTERN) \
  X(kwel_mul_float, EXTERN) \
  X(kwel_div_float, EXTERN) \
  X(kwel_exp_float, EXTERN) \
  X(kwel_floor_float, EXTERN) \
  X(kwel_fmod_float, EXTERN) \
  X(kwel_frexp_float, EXTERN) \
  X(kwel_ldexp_float, EXTERN) \
  X(kwel_log_float, EXTERN) \
  X(kwel_log10_float, EXTERN) \
  X(kwel_modf_float, EXTERN) \
  X(kwel_sqrt_float, EXTERN) \
  X(kwel_power_float, EXTERN) \
  X(kwel_sin_float, EXTERN) \
  X(kwel_sinh_float, EXTERN) \
  X(kwel_cos_float, EXTERN) \
  X(kwel_cosh_float, EXTERN) \
  X(kwel_tan_float, EXTERN) \
  X(kwel_tanh_float, EXTERN) \
  X(kwel_asin_float, EXTERN) \
  X(kwel_acos_float, EXTERN) \
  X(kwel_atan_float, EXTERN) \
  X(kwel_atan2_float, EXTERN) \
  X(kwel_ceil_float, EXTERN) \
  X(kwel_eq_float, EXTERN) \
  X(kwel_neq_float, EXTERN) \
  X(kwel_le_float, EXTERN) \
  X(kwel_lt_float, EXTERN) \
  X(kwel_ge_float, EXTERN) \
  X(kwel_gt_float, EXTERN) \
  X(kwel_float_compare, EXTERN) \
  X(kwel_classify_float, EXTERN) \
  X(kwel_gc_stat, EXTERN) \
  X(kwel_gc_quick_stat, EXTERN) \
  X(kwel_gc_counters, EXTERN) \
  X(kwel_gc_get, EXTERN) \
  X(kwel_gc_set, EXTERN) \
  X(kwel_gc_minor, EXTERN) \
  X(kwel_gc_major, EXTERN) \
  X(kwel_gc_full_major, EXTERN) \
  X(kwel_gc_major_slice, EXTERN) \
  X(kwel_gc_compaction, EXTERN) \
  X(kwel_hash_univ_param, EXTERN) \
  X(kwel_input_value, EXTERN) \
  X(kwel_input_value_from_string, EXTERN) \
  X(kwel_marshal_data_size, EXTERN) \
  X(kwel_int_compare, EXTERN) \
  X(kwel_int_of_string, EXTERN) \
  X(kwel_format_int, EXTERN) \
  X(kwel_int32_neg, EXTERN) \
  X(kwel_int32_add, EXTERN) \
  X(kwel_int32_sub, EXTERN) \
  X(kwel_int32_mul, EXTERN) \
  X(kwel_int32_div, EXTERN) \
  X(kwel_int32_mod, EXTERN) \
  X(kwel_int32_and, EXTERN) \
  X(kwel_int32_or, EXTERN) \
  X(kwel_int32_xor, EXTERN) \
  X(kwel_int32_shift_left, EXTERN) \
  X(kwel_int32_shift_right, EXTERN) \
  X(kwel_int32_shift_right_unsigned, EXTERN) \
  X(kwel_int32_of_int, EXTERN) \
  X(kwel_int32_to_int, EXTERN) \
  X(kwel_int32_of_float, EXTERN) \
  X(kwel_int32_to_float, EXTERN) \
  X(kwel_int32_compare, EXTERN) \
  X(kwel_int32_format, EXTERN) \
  X(kwel_int32_of_string, EXTERN) \
  X(kwel_int32_bits_of_float, EXTERN) \
  X(kwel_int32_float_of_bits, EXTERN) \
  X(kwel_int64_neg, EXTERN) \
  X(kwel_int64_add, EXTERN) \
  X(kwel_int64_sub, EXTERN) \
  X(kwel_int64_mul, EXTERN) \
  X(kwel_int64_div, EXTERN) \
  X(kwel_int64_mod, EXTERN) \
  X(kwel_int64_and, EXTERN) \
  X(kwel_int64_or, EXTERN) \
  X(kwel_int64_xor, EXTERN) \
  X(kwel_int64_shift_left, EXTERN) \
  X(kwel_int64_shift_right, EXTERN) \
  X(kwel_int64_shift_right_unsigned, EXTERN) \
  X(kwel_int64_of_int, EXTERN) \
  X(kwel_int64_to_int, EXTERN) \
  X(kwel_int64_of_float, EXTERN) \
  X(kwel_int64_to_float, EXTERN) \
  X(kwel_int64_of_int32, EXTERN) \
  X(kwel_int64_to_int32, EXTERN) \
  X(kwel_int64_of_nativeint, EXTERN) \
  X(kwel_int64_to_nativeint, EXTERN) \
  X(kwel_int64_compare, EXTERN) \
  X(kwel_int64_format, EXTERN) \
  X(kwel_int64_of_string, EXTERN) \
  X(kwel_int64_bits_of_float, EXTERN) \
  X(kwel_int64_float_of_bits, EXTERN) \
  X(kwel_nativeint_neg, EXTERN) \
  X(kwel_nativeint_add, EXTERN) \
  X(kwel_nativeint_sub, EXTERN) \
  X(kwel_nativeint_mul, EXTERN) \
  X(kwel_nativeint_div, EXTERN) \
  X(kwel_nativeint_mod, EXTERN) \
  X(kwel_nativeint_and, EXTERN) \
  X(kwel_nativeint_or, EXTERN) \
  X(kwel_nativeint_xor, EXTERN) \
  X(kwel_nativeint_shift_left, EXTERN) \
  X(kwel_nativeint_shift_right, EXTERN) \
  X(kwel_nativeint_shift_right_unsigned, EXTERN) \
  X(kwel_nativeint_of_int, EXTERN) \
  X(kwel_nativeint_to_int, EXTERN) \
  X(kwel_nativeint_of_float, EXTERN) \
  X(kwel_nativeint_to_float, EXTERN) \
  X(kwel_nativeint_of_int32, EXTERN) \
  X(kwel_nativeint_to_int32, EXTERN) \
  X(kwel_nativeint_compare, EXTERN) \
  X(kwel_nativeint_format, EXTERN) \
  X(kwel_nativeint_of_string, EXTERN) \
  X(kwel_ml_open_descriptor_in, EXTERN) \
  X(kwel_ml_open_descriptor_out, EXTERN) \
  X(kwel_ml_out_channels_list, EXTERN) \
  X(kwel_channel_descriptor, EXTERN) \
  X(kwel_ml_close_channel, EXTERN) \
  X(kwel_ml_channel_size, EXTERN) \
  X(kwel_ml_channel_size_64, EXTERN) \
  X(kwel_ml_set_binary_mode, EXTERN) \
  X(kwel_ml_flush_partial, EXTERN) \
  X(kwel_ml_flush, EXTERN) \
  X(kwel_ml_output_char, EXTERN) \
  X(kwel_ml_output_int, EXTERN) \
  X(kwel_ml_output_partial, EXTERN) \
  X(kwel_ml_output, EXTERN) \
  X(kwel_ml_seek_out, EXTERN) \
  X(kwel_ml_seek_out_64, EXTERN) \
  X(kwel_ml_pos_out, EXTERN) \
  X(kwel_ml_pos_out_64, EXTERN) \
  X(kwel_ml_input_char, EXTERN) \
  X(kwel_ml_input_int, EXTERN) \
  X(kwel_ml_input, EXTERN) \
  X(kwel_ml_seek_in, EXTERN) \
  X(kwel_ml_seek_in_64, EXTERN) \
  X(kwel_ml_pos_in, EXTERN) \
  X(kwel_ml_pos_in_64, EXTERN) \
  X(kwel_ml_input_scan_line, EXTERN) \
  X(kwel_lex_engine, EXTERN) \
  X(kwel_new_lex_engine, EXTERN) \
  X(kwel_md5_string, EXTERN) \
  X(kwel_md5_chan, EXTERN) \
  X(kwel_get_global_data, EXTERN) \
  X(kwel_get_section_table, EXTERN) \
  X(kwel_reify_bytecode, EXTERN) \
  X(kwel_realloc_global, EXTERN) \
  X(kwel_get_current_environment, EXTERN) \
  X(kwel_invoke_traced_function, EXTERN) \
  X(kwel_static_alloc, EXTERN) \
  X(kwel_static_free, EXTERN) \
  X(kwel_static_release_bytecode, EXTERN) \
  X(kwel_static_resize, EXTERN) \
  X(kwel_obj_is_block, EXTERN) \
  X(kwel_obj_tag, EXTERN) \
  X(kwel_obj_set_tag, EXTERN) \
  X(kwel_obj_block, EXTERN) \
  X(kwel_obj_dup, EXTERN) \
  X(kwel_obj_truncate, EXTERN) \
  X(kwel_lazy_follow_forward, EXTERN) \
  X(kwel_lazy_make_forward, EXTERN) \
  X(kwel_get_public_method, EXTERN) \
  X(kwel_parse_engine, EXTERN) \
  X(kwel_install_signal_handler, EXTERN) \
  X(kwel_ml_string_length, EXTERN) \
  X(kwel_create_string, EXTERN) \
  X(kwel_string_get, EXTERN) \
  X(kwel_string_set, EXTERN) \
  X(kwel_string_equal, EXTERN) \
  X(kwel_string_notequal, EXTERN) \
  X(kwel_string_compare, EXTERN) \
  X(kwel_string_lessthan, EXTERN) \
  X(kwel_string_lessequal, EXTERN) \
  X(kwel_string_greaterthan, EXTERN) \
  X(kwel_string_greaterequal, EXTERN) \
  X(kwel_blit_string, EXTERN) \
  X(kwel_fill_string, EXTERN) \
  X(kwel_is_printable, EXTERN) \
  X(kwel_bitvect_test, EXTERN) \
  X(kwel_sys_exit, EXTERN) \
  X(kwel_sys_open, EXTERN) \
  X(kwel_sys_close, EXTERN) \
  X(kwel_sys_file_exists, EXTERN) \
  X(kwel_sys_is_directory, EXTERN) \
  X(kwel_sys_remove, EXTERN) \
  X(kwel_sys_rename, EXTERN) \
  X(kwel_sys_chdir, EXTERN) \
  X(kwel_sys_getcwd, EXTERN) \
  X(kwel_sys_getenv, EXTERN) \
  X(kwel_sys_get_argv, EXTERN) \
  X(kwel_sys_system_command, EXTERN) \
  X(kwel_sys_time, EXTERN) \
  X(kwel_sys_random_seed, EXTERN) \
  X(kwel_sys_get_config, EXTERN) \
  X(kwel_sys_read_directory, EXTERN) \
  X(kwel_terminfo_setup, EXTERN) \
  X(kwel_terminfo_backup, EXTERN) \
  X(kwel_terminfo_standout, EXTERN) \
  X(kwel_terminfo_resume, EXTERN) \
  X(kwel_register_named_value, EXTERN) \
  X(kwel_weak_create, EXTERN) \
  X(kwel_weak_set, EXTERN) \
  X(kwel_weak_get, EXTERN) \
  X(kwel_weak_get_copy, EXTERN) \
  X(kwel_weak_check, EXTERN) \
  X(kwel_final_register, EXTERN) \
  X(kwel_final_release, EXTERN) \
  X(kwel_ensure_stack_capacity, EXTERN) \
  X(kwel_dynlink_open_lib, LOCAL) \
  X(kwel_dynlink_close_lib, LOCAL) \
  X(kwel_dynlink_lookup_symbol, LOCAL) \
  X(kwel_dynlink_add_primitive, LOCAL) \
  X(kwel_dynlink_get_current_libs, LOCAL)

extern "C" {
ext_table kwel_prim_table;
ext_table kwel_shared_libs_path;
c_primitive kwel_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1];

#define X_NAME(name, kind) #name,
const char *kwel_names_of_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1] = {
    KWEL_BUILTIN_PRIMS(X_NAME) NULL};
#undef X_NAME
}

// Weak references under private names: the functions' own declarations
// (with their real parameters) live in their owners' headers.
#ifdef _WIN32
// Assembler names of C functions carry a leading underscore on this target.
#define X_WEAK_EXTERN(name) extern "C" void weak_##name(void) __asm__("_" #name) __attribute__((weak));
#else
#define X_WEAK_EXTERN(name) extern "C" void weak_##name(void) __asm__(#name) __attribute__((weak));
#endif
#define X_WEAK_LOCAL(name)
#define X_WEAK(name, kind) X_WEAK_##kind(name)
KWEL_BUILTIN_PRIMS(X_WEAK)
#undef X_WEAK
#undef X_WEAK_EXTERN
#undef X_WEAK_LOCAL

static void missing_primitive(const char *name) __attribute__((noreturn));
static void missing_primitive(const char *name)
{
  fprintf(stderr, "Fatal error: primitive %s is not available in this runtime\n", name);
  exit(2);
}

// One stub per name, so that the message can name the primitive.
#define X_STUB_EXTERN(name) \
  static value missing_##name(void) { missing_primitive(#name); }
#define X_STUB_LOCAL(name)
#define X_STUB(name, kind) X_STUB_##kind(name)
KWEL_BUILTIN_PRIMS(X_STUB)
#undef X_STUB
#undef X_STUB_EXTERN
#undef X_STUB_LOCAL

// Fills kwel_builtin_cprim when the library is loaded, before any code
// can look at it.
__attribute__((constructor)) static void resolve_builtin_primitives(void)
{
  int i = 0;
#define X_RESOLVE_EXTERN(name)                                                   \
  kwel_builtin_cprim[i++] =                                                      \
      &weak_##name != NULL ? (c_primitive)(void *)&weak_##name : missing_##name;
#define X_RESOLVE_LOCAL(name) kwel_builtin_cprim[i++] = (c_primitive)(void *)&name;
#define X_RESOLVE(name, kind) X_RESOLVE_##kind(name)
  KWEL_BUILTIN_PRIMS(X_RESOLVE)
#undef X_RESOLVE
#undef X_RESOLVE_EXTERN
#undef X_RESOLVE_LOCAL
  kwel_builtin_cprim[i] = NULL;
}

// Handles of the shared libraries opened for the executable, in order.
static ext_table shared_libs;

static c_primitive lookup_primitive(const char *name)
{
  for (int i = 0; kwel_names_of_builtin_cprim[i] != NULL; i++)
    if (strcmp(name, kwel_names_of_builtin_cprim[i]) == 0) return kwel_builtin_cprim[i];
  for (int i = 0; i < shared_libs.size; i++) {
    void *res = kwel_dlsym(shared_libs.contents[i], name);
    if (res != NULL) return (c_primitive)res;
  }
  return NULL;
}

// The standard library directory's "ld.conf": one directory per line,
// added to the search path. Returns the buffer the entries point into, or
// null when there is no such file.
static char *parse_ld_conf(void)
{
  const char *stdlib = getenv("GKWELLIB");
  if (stdlib == NULL) stdlib = getenv("OKWELLIB");
  if (stdlib == NULL) stdlib = KWEL_LIBDIR;
  size_t dirlen = strlen(stdlib);
  char *ldconfname = (char *)kwel_stat_alloc(dirlen + sizeof "/ld.conf");
  memcpy(ldconfname, stdlib, dirlen);
  memcpy(ldconfname + dirlen, "/ld.conf", sizeof "/ld.conf");
  struct stat st;
  if (stat(ldconfname, &st) == -1) {
    kwel_stat_free(ldconfname);
    return NULL;
  }
  int fd = open(ldconfname, O_RDONLY);
  if (fd == -1)
    kwel_fatal_error_arg("Fatal error: cannot read loader config file %s\n", ldconfname);
  char *config = (char *)kwel_stat_alloc((mlsize_t)st.st_size + 1);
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
  if (handle == NULL)
    kwel_fatal_error_arg2("Fatal error: cannot load shared library %s\n", name, "Reason: %s\n",
                          kwel_dlerror());
  kwel_ext_table_add(&shared_libs, handle);
}

// Tables are built once at start-up; a second build (an embedder or a test
// starting over) replaces them without leaking the old contents.
static void reset_table(ext_table *tbl, int capacity)
{
  if (tbl->contents != NULL) kwel_ext_table_free(tbl, 0);
  kwel_ext_table_init(tbl, capacity);
}

extern "C" void kwel_build_primitive_table(char *lib_path, char *libs, char *req_prims)
{
  // Search path: directories start-up already put there (its -I option),
  // then KWEL_LD_LIBRARY_PATH, the DLPT section, ld.conf.
  if (kwel_shared_libs_path.contents == NULL) kwel_ext_table_init(&kwel_shared_libs_path, 8);
  char *tofree1 = kwel_decompose_path(&kwel_shared_libs_path, getenv("KWEL_LD_LIBRARY_PATH"));
  if (lib_path != NULL)
    for (char *p = lib_path; *p != 0; p += strlen(p) + 1) kwel_ext_table_add(&kwel_shared_libs_path, p);
  char *tofree2 = parse_ld_conf();
  reset_table(&shared_libs, 8);
  if (libs != NULL)
    for (char *p = libs; *p != 0; p += strlen(p) + 1) open_shared_lib(p);
  reset_table(&kwel_prim_table, 0x180);
  if (req_prims != NULL) {
    for (char *p = req_prims; *p != 0; p += strlen(p) + 1) {
      c_primitive prim = lookup_primitive(p);
      if (prim == NULL) kwel_fatal_error_arg("Fatal error: unknown C primitive `%s'\n", p);
      kwel_ext_table_add(&kwel_prim_table, (void *)prim);
    }
  }
  if (tofree1 != NULL) kwel_stat_free(tofree1);
  if (tofree2 != NULL) kwel_stat_free(tofree2);
  reset_table(&kwel_shared_libs_path, 8);
}

extern "C" void kwel_build_primitive_table_builtin(void)
{
  reset_table(&kwel_prim_table, 0x180);
  for (int i = 0; kwel_builtin_cprim[i] != NULL; i++)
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
  if (handle == NULL) kwel_failwith(kwel_dlerror());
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
  if (symb == NULL) return VALUE_UNIT;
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
