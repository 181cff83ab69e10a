/* command_line.cpp: the part of the host layer that is the same on both
   hosts: kwel_decompose_path (with the host's KWEL_PATH_SEPARATOR),
   kwel_search_dll_in_path (with its KWEL_DLL_SUFFIX) and
   kwel_expand_command_line. For the latter each host layer supplies the
   pattern matching and the reading of a response file (host.h,
   "Command-line expansion"); the argument vector, the nesting limit and the
   splitting of a response file into arguments are here. */
#include "host.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gc.h"
#include "memory.h"
#include "misc.h"

static int argc;
static char **argv;
static int argvsize;

extern "C" char *kwel_decompose_path(struct ext_table *tbl, const char *path)
{
  if (path == nullptr) return nullptr;
  size_t n = strlen(path);
  char *copy = (char *)kwel_stat_alloc(n + 1);
  memcpy(copy, path, n + 1);
  char *q = copy;
  for (;;) {
    kwel_ext_table_add(tbl, q);
    char *sep = strchr(q, KWEL_PATH_SEPARATOR);
    if (sep == nullptr) break;
    *sep = 0;
    q = sep + 1;
  }
  return copy;
}

extern "C" char *kwel_search_dll_in_path(struct ext_table *path, const char *name)
{
  size_t n = strlen(name), s = strlen(KWEL_DLL_SUFFIX);
  char *dllname = (char *)kwel_stat_alloc(n + s + 1);
  memcpy(dllname, name, n);
  memcpy(dllname + n, KWEL_DLL_SUFFIX, s + 1);
  char *res = kwel_search_in_path(path, dllname);
  kwel_stat_free(dllname);
  return res;
}

/* Response files may name response files; a cycle would never end. */
#define MAX_RESPONSE_DEPTH 64

extern "C" void kwel_command_line_out_of_memory(void)
{
  fprintf(stderr, "Out of memory while expanding command line\n");
  exit(2);
}

extern "C" void kwel_command_line_store(char *arg)
{
  if (argc + 1 >= argvsize) {
    int nsize = argvsize * 2;
    char **nv = (char **)kwel_sys_realloc(argv, nsize * sizeof(char *));
    if (nv == nullptr) kwel_command_line_out_of_memory();
    argv = nv;
    argvsize = nsize;
  }
  argv[argc++] = arg;
}

static void expand_argument(char *arg, int depth);

/* Arguments are separated by white space; double quotes group, and inside
   quotes \\\" gives \", \\" gives \ and ends the quote, \" gives ". */
static void split_response_text(char *p, char *end, int depth)
{
  for (;;) {
    while (p < end && isspace((unsigned char)*p)) p++;
    if (p >= end) break;
    char *start = p, *q = p;
    int quoted = 0;
    while (p < end) {
      char c = *p;
      if (!quoted) {
        if (isspace((unsigned char)c)) break;
        if (c == '"')
          quoted = 1;
        else
          *q++ = c;
        p++;
      } else if (c == '"') {
        quoted = 0;
        p++;
      } else if (c == '\\' && end - p >= 4 && p[1] == '\\' && p[2] == '\\' && p[3] == '"') {
        *q++ = '\\';
        *q++ = '"';
        p += 4;
      } else if (c == '\\' && end - p >= 3 && p[1] == '\\' && p[2] == '"') {
        *q++ = '\\';
        quoted = 0;
        p += 3;
      } else if (c == '\\' && end - p >= 2 && p[1] == '"') {
        *q++ = '"';
        p += 2;
      } else {
        *q++ = c;
        p++;
      }
    }
    int more = p < end;
    *q = 0;
    expand_argument(start, depth + 1);
    if (!more) break;
    p++;
  }
}

static void expand_response_file(const char *name, int depth)
{
  size_t size;
  int fd = kwel_host_open_response_file(name, &size);
  if (fd == -1) {
    fprintf(stderr, "Cannot open file %s\n", name);
    exit(2);
  }
  if (depth >= MAX_RESPONSE_DEPTH) {
    fprintf(stderr, "Response files nested too deeply: %s\n", name);
    exit(2);
  }
  char *buf = (char *)kwel_sys_malloc(size + 1); /* kept: the arguments live in it */
  if (buf == nullptr) kwel_command_line_out_of_memory();
  char *end = buf + kwel_host_read_response_file(fd, buf, size);
  *end = 0;
  char *p = buf;
  while (p < end && isspace((unsigned char)*p)) p++;
  if (p >= end) {
    kwel_sys_free(buf); /* no argument points into it */
    return;
  }
  split_response_text(p, end, depth);
}

static void expand_argument(char *arg, int depth)
{
  if (arg[0] == '@')
    expand_response_file(arg + 1, depth);
  else if (strpbrk(arg, "*?") != nullptr)
    kwel_host_expand_pattern(arg);
  else
    kwel_command_line_store(arg);
}

extern "C" void kwel_expand_command_line(int *argcp, char ***argvp)
{
  kwel_read_debug_env();
  argc = 0;
  argvsize = 16;
  argv = (char **)kwel_sys_malloc(argvsize * sizeof(char *));
  if (argv == nullptr) kwel_command_line_out_of_memory();
  for (int i = 0; i < *argcp; i++) expand_argument((*argvp)[i], 0);
  argv[argc] = nullptr;
  *argcp = argc;
  *argvp = argv;
}
