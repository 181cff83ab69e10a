/* startup.cpp: the entries of the runtime and the executable format.
   kwel_main opens the bytecode executable (the running program itself, or
   the file named on the command line), initialises every subsystem in a
   fixed order, loads code, primitives and global data, runs the program and
   reports an exception that escapes it. kwel_startup_code does the same
   for code and data already in memory. Owns the start-up settings (read
   from OKWELRUNPARAM or KWELRUNPARAM), kwel_section_table and
   kwel_parser_trace. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#ifdef _WIN32
#include <process.h>
#else
#include <pthread.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backtrace.h"
#include "custom.h"
#include "floats.h"
#include "meta.h"
#include "fail.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "host.h"
#include "interp.h"
#include "intext.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "prims.h"
#include "profile.h"
#include "startup.h"
#include "sys.h"

extern "C" {
char *kwel_section_table = nullptr;
uintptr_t kwel_section_table_size = 0;
int kwel_parser_trace = 0;
}

#if defined(__ELF__)
// A library-local name of the flag, read without a GOT load by the parser
// engine's fast path on every call.
extern
    __attribute__((alias("kwel_parser_trace"), visibility("hidden"))) int kwel_parser_trace_local;
#endif

/* ---- Start-up settings ---- */

static uintptr_t minor_heap_init = 32768;
static uintptr_t heap_size_init = 61440;
static uintptr_t heap_chunk_init = 61440;
static uintptr_t percent_free_init = 80;
static uintptr_t max_percent_free_init = 500;
static uintptr_t max_stack_init = 1048576;

/* Reads "=N" or "=0xN" with an optional k, M or G multiplier into *var. The
   hexadecimal scan runs second and overrides the decimal one when it
   matches. Text that neither scan accepts leaves *var unchanged. */
static void scanmult(const char *opt, uintptr_t *var)
{
  char mult = ' ';
  unsigned int val = 0;
  int n1 = sscanf(opt, "=%u%c", &val, &mult);
  int n2 = sscanf(opt, "=0x%x%c", &val, &mult);
  if (n1 < 1 && n2 < 1) return;
  uint32_t v = val;
  switch (mult) {
  case 'k':
    v *= 1024u;
    break;
  case 'M':
    v *= 1048576u;
    break;
  case 'G':
    v *= 1073741824u;
    break;
  default:
    break;
  }
  *var = v;
}

/* Walks the parameter string character by character; the characters of a
   value are examined too, so a letter inside a value acts as an option. */
static void parse_kwelrunparam(void)
{
  const char *opt = getenv("OKWELRUNPARAM");
  if (opt == nullptr) opt = getenv("KWELRUNPARAM");
  if (opt == nullptr) return;
  for (; *opt != 0; opt++) {
    switch (*opt) {
    case 's':
      scanmult(opt + 1, &minor_heap_init);
      break;
    case 'h':
      scanmult(opt + 1, &heap_size_init);
      break;
    case 'i':
      scanmult(opt + 1, &heap_chunk_init);
      break;
    case 'l':
      scanmult(opt + 1, &max_stack_init);
      break;
    case 'o':
      scanmult(opt + 1, &percent_free_init);
      break;
    case 'O':
      scanmult(opt + 1, &max_percent_free_init);
      break;
    case 'v':
      scanmult(opt + 1, &kwel_verb_gc);
      break;
    case 'b':
      kwel_init_backtrace();
      break;
    case 'p':
      kwel_parser_trace = 1;
      break;
    default:
      break;
    }
  }
}

static void init_atoms(void)
{
  for (int i = 0; i < 256; i++) kwel_atom_table[i] = make_header(0, i, COLOUR_WHITE);
}

/* ---- The executable format ---- */

/* Big-endian on disk: swaps bytes 0 and 3, 1 and 2 in place. */
static void fixup_endianness_trailer(uint32_t *p)
{
  unsigned char *b = (unsigned char *)p, t;
  t = b[0];
  b[0] = b[3];
  b[3] = t;
  t = b[1];
  b[1] = b[2];
  b[2] = t;
}

static file_offset file_size(int fd)
{
  struct stat64 st;
  if (fstat64(fd, &st) == -1) return -1;
  return st.st_size;
}

extern "C" int kwel_attempt_open(char **name, struct bytecode_trailer *trail, int do_open_script)
{
  char *truename = kwel_search_exe_in_path(*name);
  *name = truename;
  kwel_gc_message(VERB_GC_LOAD, "Opening bytecode executable %s\n", (uintptr_t)truename);
  /* Large-file open: sections are found with 64-bit offsets, and a plain
     open refuses files of 2 GiB or more in this 32-bit runtime. */
  int fd = open(truename, O_RDONLY | O_LARGEFILE);
  if (fd == -1) {
    kwel_gc_message(VERB_GC_LOAD, "Cannot open file\n", 0);
    return OPEN_FAILED;
  }
  /* Binary mode: the number may have served a text-mode file before. */
  kwel_fd_set_binary(fd, 1);
  if (!do_open_script) {
    char buf[2];
    ssize_t n = read(fd, buf, 2);
    if (n < 2 || (buf[0] == '#' && buf[1] == '!')) {
      close(fd);
      kwel_gc_message(VERB_GC_LOAD, "Rejected #! script\n", 0);
      return NOT_BYTECODE;
    }
  }
  unsigned char raw[TRAILER_SIZE];
  if (lseek64(fd, -(file_offset)TRAILER_SIZE, SEEK_END) == -1 ||
      read(fd, raw, TRAILER_SIZE) < TRAILER_SIZE) {
    close(fd);
    kwel_gc_message(VERB_GC_LOAD, "Not a bytecode executable\n", 0);
    return NOT_BYTECODE;
  }
  memcpy(&trail->num_sections, raw, 4);
  memcpy(trail->magic, raw + 4, 12);
  trail->section = nullptr;
  fixup_endianness_trailer(&trail->num_sections);
  if (memcmp(trail->magic, BYTECODE_MAGIC, 12) != 0) {
    close(fd);
    kwel_gc_message(VERB_GC_LOAD, "Not a bytecode executable\n", 0);
    return NOT_BYTECODE;
  }
  return fd;
}

extern "C" void kwel_read_section_descriptors(int fd, struct bytecode_trailer *trail)
{
  /* A table larger than the file cannot be read: checked before anything
     is allocated for it. */
  file_offset size = file_size(fd);
  file_offset toc = (file_offset)trail->num_sections * 8;
  if (size < 0 || TRAILER_SIZE + toc > size)
    kwel_fatal_error("Fatal error: cannot read section table\n");
  trail->section = (struct section_entry *)kwel_stat_alloc(toc > 0 ? (byte_count_t)toc : 1);
  if (lseek64(fd, -(TRAILER_SIZE + toc), SEEK_END) == -1 ||
      read(fd, trail->section, (size_t)toc) != (ssize_t)toc)
    kwel_fatal_error("Fatal error: cannot read section table\n");
  for (uint32_t i = 0; i < trail->num_sections; i++)
    fixup_endianness_trailer(&trail->section[i].len);
}

extern "C" int32_t kwel_seek_optional_section(int fd, struct bytecode_trailer *trail,
                                              const char *name)
{
  file_offset ofs = TRAILER_SIZE + (file_offset)trail->num_sections * 8;
  for (int64_t i = (int64_t)trail->num_sections - 1; i >= 0; i--) {
    ofs += trail->section[i].len;
    if (strncmp(trail->section[i].name, name, 4) == 0) {
      /* A section that would start before the file (lengths larger than
         the file) is positioned at the end, so that reading it comes up
         short and is reported as such. */
      if (lseek64(fd, -ofs, SEEK_END) == -1) lseek64(fd, 0, SEEK_END);
      return (int32_t)trail->section[i].len;
    }
  }
  return -1;
}

extern "C" int32_t kwel_seek_section(int fd, struct bytecode_trailer *trail, const char *name)
{
  int32_t len = kwel_seek_optional_section(fd, trail, name);
  if (len == -1) kwel_fatal_error_arg("Fatal_error: section `%s' is missing\n", name);
  return len;
}

/* The whole section followed by NUL bytes (so that a list of strings
   always ends with an empty one), or null when it is absent. */
static char *read_section(int fd, struct bytecode_trailer *trail, const char *name)
{
  int32_t len = kwel_seek_optional_section(fd, trail, name);
  if (len == -1) return nullptr;
  /* A length of 2^31 bytes or more cannot be read into memory here. */
  if (len < 0) kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  char *data = (char *)kwel_stat_alloc((byte_count_t)len + 2);
  if (read(fd, data, len) != len)
    kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  data[len] = 0;
  data[len + 1] = 0;
  return data;
}

/* ---- Entries ---- */

/* The path of the executable being started (kwel_stat_alloc, kept for the
   life of the process once the executable is open). */
static char *exe_name = nullptr;

/* The global data must be a block: its fields hold the predefined
   exceptions and the program's globals. */
static void check_global_data(void)
{
  if (!is_block(kwel_global_data) || block_size(kwel_global_data) == 0)
    kwel_fatal_error("Fatal error: the global data is not a block\n");
}

#ifdef _WIN32
static void __cdecl signal_thread_entry(void *arg) { kwel_signal_thread(arg); }

static void start_signal_thread(void) { _beginthread(signal_thread_entry, 4096, nullptr); }
#else
static void start_signal_thread(void)
{
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  size_t stack = 4096;
  if (stack < (size_t)PTHREAD_STACK_MIN) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attr, kwel_signal_thread, nullptr);
  pthread_attr_destroy(&attr);
}
#endif

static void report_result(value res)
{
  if (Is_exception_result(res)) {
    kwel_exn_bucket = Extract_exception(res);
    if (kwel_debugger_in_use) {
      kwel_extern_sp = &kwel_exn_bucket;
      kwel_debugger(DBG_UNCAUGHT_EXCEPTION);
    }
    kwel_fatal_uncaught_exception(kwel_exn_bucket);
  }
}

extern "C" void kwel_main(char **argv)
{
  kwel_read_debug_env();
  kwel_init_ieee_floats();
  kwel_init_custom_operations();
  kwel_init_builtin_primitives();
  kwel_ext_table_init(&kwel_shared_libs_path, 8);
  kwel_external_raise = nullptr;
  parse_kwelrunparam();

  /* The running program may be the executable itself. */
  struct bytecode_trailer trail;
  int pos = 0;
  if (argv[0] == nullptr) kwel_fatal_error("No bytecode file specified.\n");
  exe_name = argv[0];
  int fd = kwel_attempt_open(&exe_name, &trail, 0);
  if (fd < 0) {
    kwel_stat_free(exe_name);
    exe_name = nullptr;
    pos = 1;
    if (argv[1] == nullptr) kwel_fatal_error("No bytecode file specified.\n");
    while (argv[pos] != nullptr && argv[pos][0] == '-') {
      const char *arg = argv[pos];
      switch (arg[1]) {
      case 'b':
        kwel_init_backtrace();
        break;
      case 'I':
        if (argv[pos + 1] != nullptr) {
          kwel_ext_table_add(&kwel_shared_libs_path, argv[pos + 1]);
          pos++;
        }
        break;
      case 'p':
        for (int i = 0; kwel_names_of_builtin_cprim[i] != nullptr; i++)
          printf("%s\n", kwel_names_of_builtin_cprim[i]);
        exit(0);
      case 'v':
        if (strcmp(arg, "-version") == 0) {
          printf("The Kwel runtime, version 3.10.1\n");
          exit(0);
        }
        kwel_verb_gc = 0x3D;
        break;
      default:
        kwel_fatal_error_arg("Unknown option %s.\n", arg);
      }
      pos++;
    }
    if (argv[pos] == nullptr) kwel_fatal_error("No bytecode file specified.\n");
    exe_name = argv[pos];
    fd = kwel_attempt_open(&exe_name, &trail, 1);
    if (fd == NOT_BYTECODE)
      kwel_fatal_error_arg("Fatal error: the file %s is not a bytecode executable file\n",
                           argv[pos]);
    if (fd == OPEN_FAILED) kwel_fatal_error_arg("Fatal error: cannot find file %s\n", argv[pos]);
  }
  kwel_read_section_descriptors(fd, &trail);
  kwel_init_gc(minor_heap_init, heap_size_init, heap_chunk_init, percent_free_init,
               max_percent_free_init);
  kwel_init_stack(max_stack_init);
  init_atoms();
  kwel_interprete(nullptr, 0);
  kwel_debugger_init();

  /* Code, then the primitives it calls, then the global data. */
  int32_t code_len = kwel_seek_section(fd, &trail, "CODE");
  /* A length that the file cannot hold (2 GiB or more reads as negative) is
     a truncated file: reported before any memory is set aside for it. */
  if (code_len < 0 || code_len > file_size(fd))
    kwel_fatal_error("Fatal error: truncated bytecode file.\n");
  kwel_code_size = (byte_count_t)code_len;
  kwel_load_code(fd, (byte_count_t)code_len);
  char *dlpt = read_section(fd, &trail, "DLPT");
  char *dlls = read_section(fd, &trail, "DLLS");
  char *prim = read_section(fd, &trail, "PRIM");
  if (prim == nullptr) kwel_fatal_error("Fatal error: no PRIM section\n");
  kwel_build_primitive_table(dlpt, dlls, prim);
  kwel_check_code_primitives();
  kwel_stat_free(dlpt);
  kwel_stat_free(dlls);
  kwel_stat_free(prim);
  kwel_seek_section(fd, &trail, "DATA");
  struct channel *chan = kwel_open_descriptor_in(fd);
  kwel_global_data = kwel_input_val(chan);
  kwel_close_channel(chan);
  kwel_stat_free(trail.section);
  check_global_data();
  kwel_check_code_globals();
  kwel_oldify_one(kwel_global_data, &kwel_global_data);
  kwel_oldify_mopup();
  kwel_init_exceptions();
  kwel_sys_init(exe_name, argv + pos);
  if (getenv("KWELSIGPIPE") != nullptr) start_signal_thread();
  kwel_debugger(DBG_PROGRAM_START);
  kwel_profile_start();
  value res = kwel_interprete(kwel_start_code, kwel_code_size);
  report_result(res);
}

extern "C" void kwel_startup_code(int32_t *code, uintptr_t code_size, char *data,
                                  uintptr_t data_size, char *section_table,
                                  uintptr_t section_table_size, char **argv)
{
  kwel_read_debug_env();
  kwel_init_ieee_floats();
  kwel_init_custom_operations();
  kwel_init_builtin_primitives();
  parse_kwelrunparam();
  kwel_external_raise = nullptr;
  kwel_init_gc(minor_heap_init, heap_size_init, heap_chunk_init, percent_free_init,
               max_percent_free_init);
  kwel_init_stack(max_stack_init);
  init_atoms();
  kwel_interprete(nullptr, 0);
  kwel_start_code = code;
  kwel_thread_code(code, code_size);
  kwel_build_primitive_table_builtin();
  kwel_check_code_primitives();
  kwel_global_data = kwel_input_value_from_block(data, (long)data_size);
  check_global_data();
  kwel_check_code_globals();
  kwel_oldify_one(kwel_global_data, &kwel_global_data);
  kwel_oldify_mopup();
  kwel_section_table = section_table;
  kwel_section_table_size = section_table_size;
  kwel_init_exceptions();
  kwel_sys_init((char *)"", argv);
  kwel_profile_start();
  value res = kwel_interprete(code, code_size);
  report_result(res);
}
