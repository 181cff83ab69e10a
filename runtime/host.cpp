/* host.cpp: the host layer over POSIX. Paths and search, the executable and
   shared libraries, dlopen, directory listing, signal installation with
   sigaction, the signal-pipe thread, command-line expansion (response files
   and glob patterns) and the random seed. No state beyond dlerror_buffer and
   the argument vector being built by kwel_expand_command_line. */
#include "host.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "gc.h"
#include "memory.h"
#include "misc.h"
#include "signals.h"
#include "sys.h"

/* ---------------------------------------------------------------- paths */

char *kwel_decompose_path(struct ext_table *tbl, const char *path)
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

static char *copy_string(const char *s)
{
  size_t n = strlen(s);
  char *r = (char *)kwel_stat_alloc(n + 1);
  memcpy(r, s, n + 1);
  return r;
}

static int is_regular_file(const char *name)
{
  // stat64: a file of 2 GiB or more is still a regular file on this 32-bit host.
  struct stat64 st;
  return stat64(name, &st) == 0 && S_ISREG(st.st_mode);
}

char *kwel_search_in_path(struct ext_table *path, const char *name)
{
  /* A name with a directory part is taken as it is. */
  if (strchr(name, '/') == nullptr) {
    size_t nlen = strlen(name);
    for (int i = 0; i < path->size; i++) {
      const char *dir = (const char *)path->contents[i];
      size_t dlen = strlen(dir);
      char *full = (char *)kwel_stat_alloc(dlen + 1 + nlen + 1);
      memcpy(full, dir, dlen);
      full[dlen] = '/';
      memcpy(full + dlen + 1, name, nlen + 1);
      kwel_gc_message(0x100, "Searching %s\n", (uintptr_t)full);
      if (is_regular_file(full)) return full;
      kwel_stat_free(full);
    }
  }
  kwel_gc_message(0x100, "%s not found in search path\n", (uintptr_t)name);
  return copy_string(name);
}

char *kwel_search_dll_in_path(struct ext_table *path, const char *name)
{
  size_t n = strlen(name), s = strlen(KWEL_DLL_SUFFIX);
  char *dllname = (char *)kwel_stat_alloc(n + s + 1);
  memcpy(dllname, name, n);
  memcpy(dllname + n, KWEL_DLL_SUFFIX, s + 1);
  char *res = kwel_search_in_path(path, dllname);
  kwel_stat_free(dllname);
  return res;
}

char *kwel_search_exe_in_path(const char *name)
{
  if (strchr(name, '/') != nullptr || is_regular_file(name)) return copy_string(name);
  const char *path = getenv("PATH");
  size_t nlen = strlen(name);
  while (path != nullptr && *path != 0) {
    const char *end = strchr(path, ':');
    size_t dlen = end ? (size_t)(end - path) : strlen(path);
    /* An empty component stands for the current directory, already tried. */
    if (dlen > 0) {
      char *full = (char *)kwel_stat_alloc(dlen + 1 + nlen + 1);
      memcpy(full, path, dlen);
      full[dlen] = '/';
      memcpy(full + dlen + 1, name, nlen + 1);
      if (is_regular_file(full)) return full;
      kwel_stat_free(full);
    }
    path = end ? end + 1 : nullptr;
  }
  kwel_gc_message(0x100, "%s not found in search path\n", (uintptr_t)name);
  return copy_string(name);
}

/* ------------------------------------------------------ shared libraries */

static char dlerror_buffer[256];

void *kwel_dlopen(const char *libname, int for_execution)
{
  return dlopen(libname, for_execution ? RTLD_NOW : RTLD_LAZY);
}

void *kwel_dlsym(void *handle, const char *name) { return dlsym(handle, name); }

void kwel_dlclose(void *handle) { dlclose(handle); }

char *kwel_dlerror(void)
{
  const char *msg = dlerror();
  if (msg == nullptr) return (char *)"unknown error";
  snprintf(dlerror_buffer, sizeof dlerror_buffer, "%s", msg);
  return dlerror_buffer;
}

/* ----------------------------------------------------------- directories */

int kwel_read_directory(const char *dirname, struct ext_table *contents)
{
  DIR *d = opendir(dirname);
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    kwel_ext_table_add(contents, copy_string(e->d_name));
  }
  int err = errno;
  closedir(d);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

/* --------------------------------------------------------------- signals */

kwel_sighandler kwel_win32_signal(int sig, kwel_sighandler action)
{
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  if (action == nullptr)
    sa.sa_handler = SIG_DFL;
  else if (action == KWEL_SIG_IGNORE)
    sa.sa_handler = SIG_IGN;
  else
    sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  /* The handler may leave by a non-local jump (a language handler that
     raises inside a blocking section): do not keep the signal blocked. */
  sa.sa_flags = SA_NODEFER;
  if (sigaction(sig, &sa, &old) == -1) return KWEL_SIG_ERROR;
  if (old.sa_handler == SIG_DFL) return nullptr;
  if (old.sa_handler == SIG_IGN) return KWEL_SIG_IGNORE;
  return old.sa_handler;
}

void *kwel_signal_thread(void *unused)
{
  /* Asynchronous signals go to the program's thread, never to this one. */
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const char *s = getenv("KWELSIGPIPE");
  int fd = s ? (int)strtol(s, nullptr, 16) : -1;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == -1 && errno == EINTR) continue;
    if (n != 1) kwel_sys_exit(value_of_int(2));
    if (c == 'C') {
      kwel_record_signal(SIGINT);
    } else if (c == 'T') {
      kill(getpid(), SIGTERM);
      return nullptr;
    }
  }
}

/* ---------------------------------------------------------- command line */

static int argc;
static char **argv;
static int argvsize;

/* Response files may name response files; a cycle would never end. */
#define MAX_RESPONSE_DEPTH 64

static void out_of_memory(void)
{
  fprintf(stderr, "Out of memory while expanding command line\n");
  exit(2);
}

static void store_argument(char *arg)
{
  if (argc + 1 >= argvsize) {
    int nsize = argvsize * 2;
    char **nv = (char **)kwel_sys_realloc(argv, nsize * sizeof(char *));
    if (nv == nullptr) out_of_memory();
    argv = nv;
    argvsize = nsize;
  }
  argv[argc++] = arg;
}

static void expand_argument(char *arg, int depth);

static void expand_pattern(char *pat)
{
  glob_t g;
  int rc = glob(pat, 0, nullptr, &g);
  if (rc == GLOB_NOSPACE) out_of_memory();
  if (rc != 0 || g.gl_pathc == 0) {
    if (rc == 0) globfree(&g);
    store_argument(pat);
    return;
  }
  for (size_t i = 0; i < g.gl_pathc; i++) {
    size_t len = strlen(g.gl_pathv[i]);
    char *m = (char *)kwel_sys_malloc(len + 1);
    if (m == nullptr) out_of_memory();
    memcpy(m, g.gl_pathv[i], len + 1);
    store_argument(m);
  }
  globfree(&g);
}

static void expand_response_file(const char *name, int depth)
{
  struct stat st;
  int fd = -1;
  if (stat(name, &st) == -1 || (fd = open(name, O_RDONLY)) == -1) {
    fprintf(stderr, "Cannot open file %s\n", name);
    exit(2);
  }
  if (depth >= MAX_RESPONSE_DEPTH) {
    fprintf(stderr, "Response files nested too deeply: %s\n", name);
    exit(2);
  }
  size_t size = (size_t)st.st_size;
  char *buf = (char *)kwel_sys_malloc(size + 1); /* never freed: the arguments live in it */
  if (buf == nullptr) out_of_memory();
  size_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  char *end = buf + got;
  *end = 0;
  char *p = buf;
  while (p < end && isspace((unsigned char)*p)) p++;
  if (p >= end) {
    kwel_sys_free(buf); /* no argument points into it */
    return;
  }
  for (;;) {
    while (p < end && isspace((unsigned char)*p)) p++;
    if (p >= end) break;
    char *start = p, *q = p;
    int quoted = 0;
    while (p < end) {
      char c = *p;
      if (!quoted) {
        if (isspace((unsigned char)c)) break;
        if (c == '"') {
          quoted = 1;
          p++;
        } else {
          *q++ = c;
          p++;
        }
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

static void expand_argument(char *arg, int depth)
{
  if (arg[0] == '@')
    expand_response_file(arg + 1, depth);
  else if (strpbrk(arg, "*?") != nullptr)
    expand_pattern(arg);
  else
    store_argument(arg);
}

void kwel_expand_command_line(int *argcp, char ***argvp)
{
  kwel_read_debug_env();
  argc = 0;
  argvsize = 16;
  argv = (char **)kwel_sys_malloc(argvsize * sizeof(char *));
  if (argv == nullptr) out_of_memory();
  for (int i = 0; i < *argcp; i++) expand_argument((*argvp)[i], 0);
  argv[argc] = nullptr;
  *argcp = argc;
  *argvp = argv;
}

/* ----------------------------------------------------------- random seed */

int kwel_win32_random_seed(void)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  uint32_t s = (uint32_t)(tm.tm_mon + 1);
  s = (s << 5) ^ (uint32_t)tm.tm_mday;
  s = (s << 4) ^ (uint32_t)tm.tm_hour;
  s = (s << 5) ^ (uint32_t)tm.tm_min;
  s = (s << 5) ^ (uint32_t)tm.tm_sec;
  s = (s << 9) ^ (uint32_t)(tv.tv_usec / 1000);
  s ^= (uint32_t)getpid();
  return (int)s;
}
