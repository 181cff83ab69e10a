/* sys.cpp: system primitives and the conversion of errno into the
   system-error exception. Owns kwel_exe_name and the program's argument
   vector, both set once at start-up by kwel_sys_init and never freed. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <time.h>
#include <unistd.h>

#include "fail.h"
#include "host.h"
#include "io.h"
#include "meta.h"
#include "memory.h"
#include "misc.h"
#include "roots.h"
#include "signals.h"
#include "startup.h"
#include "sys.h"

extern "C" {
char *kwel_exe_name = nullptr;
}
static char **main_argv = nullptr;

extern "C" void kwel_sys_init(char *exe_name, char **argv)
{
  kwel_exe_name = exe_name;
  main_argv = argv;
}

/* ---- Errors ---- */

extern "C" void kwel_sys_error(value arg)
{
  char err[256];
  snprintf(err, sizeof err, "%s", strerror(errno));
  size_t errlen = strlen(err);
  value str;
  if (arg == NO_ARG) {
    str = kwel_copy_string(err);
  } else {
    ROOTS_PUSH(arg);
    byte_count_t arglen = kwel_string_length(arg);
    str = kwel_alloc_string(arglen + 2 + errlen);
    memcpy(string_bytes(str), string_bytes(arg), arglen);
    memcpy(string_bytes(str) + arglen, ": ", 2);
    memcpy(string_bytes(str) + arglen + 2, err, errlen);
    ROOTS_POP();
  }
  kwel_raise_sys_error(str);
}

extern "C" void kwel_sys_io_error(value arg)
{
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == -1) kwel_raise_sys_blocked_io();
  kwel_sys_error(arg);
}

/* ---- Primitives ---- */

extern "C" value kwel_sys_exit(value retcode)
{
  kwel_debugger(DBG_PROGRAM_EXIT);
  exit((int)int_of_value(retcode));
}

/* Open flags indexed by the constructor number of the language's flag
   type: rdonly, wronly, append, creat, trunc, excl, binary, text, nonblock. */
static int sys_open_flags[9] = {
    O_RDONLY, O_WRONLY,         O_APPEND | O_WRONLY, O_CREAT, O_TRUNC,
    O_EXCL,   KWEL_OPEN_BINARY, KWEL_OPEN_TEXT,      0,
};

#define OPEN_BINARY 6
#define OPEN_TEXT 7

/* Whether the flag list holds the constructor number flag. */
static bool has_flag(value list, intptr_t flag)
{
  for (; is_block(list); list = block_field(list, 1))
    if (block_field(list, 0) == value_of_int(flag)) return true;
  return false;
}

/* A kwel_stat_alloc copy of a string value, up to its first NUL. */
static char *copy_cstring(value s)
{
  char *p = (char *)kwel_stat_alloc(strlen(string_bytes(s)) + 1);
  strcpy(p, string_bytes(s));
  return p;
}

extern "C" value kwel_sys_open(value path, value flags, value perm)
{
  ROOTS_PUSH(path);
  char *p = copy_cstring(path);
  int fl = kwel_convert_flag_list(flags, sys_open_flags);
  int mode = (int)int_of_value(perm);
  /* Text mode when the text flag is asked for without the binary one. */
  bool text = has_flag(flags, OPEN_TEXT) && !has_flag(flags, OPEN_BINARY);
  kwel_enter_blocking_section();
  /* Channels seek with 64-bit offsets: files may grow past 2 GiB. */
  int fd = open(p, fl | O_LARGEFILE, mode);
  int err = errno;
  kwel_leave_blocking_section();
  kwel_stat_free(p);
  if (fd == -1) {
    errno = err;
    kwel_sys_error(path);
  }
  /* A fresh descriptor gets its own mode, whatever a former descriptor of
     the same number was set to. On Windows the system's open already set
     the mode from the flags (text when neither is given). */
  if (KWEL_OPEN_BINARY == 0) kwel_fd_set_binary(fd, !text);
  ROOTS_RETURN(value_of_int(fd));
}

extern "C" value kwel_sys_close(value fd)
{
  close((int)int_of_value(fd));
  return VALUE_UNIT;
}

/* 64-bit status: the plain one fails with EOVERFLOW on files of 2 GiB or
   more in this 32-bit runtime. */
extern "C" value kwel_sys_file_exists(value name)
{
  struct stat64 st;
  return value_of_bool(stat64(string_bytes(name), &st) == 0);
}

extern "C" value kwel_sys_is_directory(value name)
{
  struct stat64 st;
  if (stat64(string_bytes(name), &st) == -1) kwel_sys_error(name);
  return value_of_bool(S_ISDIR(st.st_mode));
}

extern "C" value kwel_sys_remove(value name)
{
  if (unlink(string_bytes(name)) == -1) kwel_sys_error(name);
  return VALUE_UNIT;
}

extern "C" value kwel_sys_rename(value oldname, value newname)
{
  if (rename(string_bytes(oldname), string_bytes(newname)) == -1) kwel_sys_error(NO_ARG);
  return VALUE_UNIT;
}

extern "C" value kwel_sys_chdir(value dirname)
{
  if (chdir(string_bytes(dirname)) == -1) kwel_sys_error(dirname);
  return VALUE_UNIT;
}

extern "C" value kwel_sys_getcwd(value unit)
{
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) kwel_sys_error(NO_ARG);
  return kwel_copy_string(buf);
}

extern "C" value kwel_sys_getenv(value var)
{
  const char *res = getenv(string_bytes(var));
  if (res == nullptr) kwel_raise_not_found();
  return kwel_copy_string(res);
}

extern "C" value kwel_sys_get_argv(value unit)
{
  value exe = 0, args = 0;
  ROOTS_PUSH(exe, args);
  exe = kwel_copy_string(kwel_exe_name != nullptr ? kwel_exe_name : "");
  static const char *no_args[] = {nullptr};
  args = kwel_copy_string_array(main_argv != nullptr ? (const char **)main_argv : no_args);
  value res = kwel_alloc_small(2, 0);
  block_field(res, 0) = exe;
  block_field(res, 1) = args;
  ROOTS_RETURN(res);
}

extern "C" value kwel_sys_system_command(value command)
{
  ROOTS_PUSH(command);
  byte_count_t len = kwel_string_length(command);
  char *buf = (char *)kwel_stat_alloc(len + 1);
  memcpy(buf, string_bytes(command), len + 1);
  kwel_enter_blocking_section();
  int status = system(buf);
  int err = errno;
  kwel_leave_blocking_section();
  kwel_stat_free(buf);
  if (status == -1) {
    errno = err;
    kwel_sys_error(command);
  }
  /* The command's exit code; a command ended by a signal gives 128 + the
     signal number, as a shell reports it. */
#ifdef _WIN32
  int code = status; /* system() returns the command's exit code */
#else
  int code = WIFEXITED(status)     ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                   : status;
#endif
  ROOTS_RETURN(value_of_int(code));
}

extern "C" value kwel_sys_time(value unit)
{
  double t = (double)clock() / CLOCKS_PER_SEC;
  value res = kwel_alloc_small(DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(res, t);
  return res;
}

extern "C" value kwel_sys_random_seed(value unit) { return value_of_int(kwel_win32_random_seed()); }

extern "C" value kwel_sys_get_config(value unit)
{
  value name = kwel_copy_string(KWEL_OS_TYPE);
  ROOTS_PUSH(name);
  value res = kwel_alloc_small(2, 0);
  block_field(res, 0) = name;
  block_field(res, 1) = value_of_int(32);
  ROOTS_RETURN(res);
}

extern "C" value kwel_sys_read_directory(value path)
{
  ext_table tbl;
  kwel_ext_table_init(&tbl, 50);
  if (kwel_read_directory(string_bytes(path), &tbl) == -1) {
    int err = errno;
    kwel_ext_table_free(&tbl, 1);
    errno = err;
    kwel_sys_error(path);
  }
  kwel_ext_table_add(&tbl, nullptr);
  /* The entries are outside the heap; a raise here (out of memory) would
     leak them, which is harmless at that point. */
  value res = kwel_copy_string_array((const char **)tbl.contents);
  kwel_ext_table_free(&tbl, 1);
  return res;
}
