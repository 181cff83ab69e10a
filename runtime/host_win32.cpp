/* host_win32.cpp: the host layer over the Windows API and msvcrt, with the
   same interface as the POSIX host.cpp. Paths and search (';' between
   directories, a backslash before the name, SearchPathA for executables),
   LoadLibraryExA and FormatMessageA, _findfirst listings and patterns, the
   console control handler standing for SIGINT, the signal-pipe thread over
   an inherited pipe handle, reading response files, the random seed, and the
   text and binary modes of descriptors (_setmode). State:
   ctrl_handler_installed, ctrl_handler_action and dlerror_buffer. */
#include "host.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "gc.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "profile.h"
#include "signals.h"
#include "sys.h"

/* Last, so that its macros reach none of the runtime's declarations. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* ---------------------------------------------------------------- paths */

static char *copy_string(const char *s)
{
  size_t n = strlen(s);
  char *r = (char *)kwel_stat_alloc(n + 1);
  memcpy(r, s, n + 1);
  return r;
}

static int is_regular_file(const char *name)
{
  struct _stati64 st;
  return _stati64(name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

char *kwel_search_in_path(struct ext_table *path, const char *name)
{
  /* A name with a directory part is taken as it is. */
  if (strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr) {
    size_t nlen = strlen(name);
    for (int i = 0; i < path->size; i++) {
      const char *dir = (const char *)path->contents[i];
      size_t dlen = strlen(dir);
      char *full = (char *)kwel_stat_alloc(dlen + 1 + nlen + 1);
      memcpy(full, dir, dlen);
      full[dlen] = '\\';
      memcpy(full + dlen + 1, name, nlen + 1);
      kwel_gc_message(0x100, "Searching %s\n", (uintptr_t)full);
      if (is_regular_file(full)) return full;
      kwel_stat_free(full);
    }
  }
  kwel_gc_message(0x100, "%s not found in search path\n", (uintptr_t)name);
  return copy_string(name);
}

/* The system's own search (application directory, current directory, the
   system directories, then PATH), with ".exe" as default extension. */
char *kwel_search_exe_in_path(const char *name)
{
  size_t nlen = strlen(name);
  DWORD size = nlen + 1 > 256 ? (DWORD)(nlen + 1) : 256;
  char *buf = (char *)kwel_stat_alloc(size);
  for (;;) {
    char *filepart;
    DWORD ret = SearchPathA(nullptr, name, ".exe", size, buf, &filepart);
    if (ret == 0) {
      kwel_gc_message(0x100, "%s not found in search path\n", (uintptr_t)name);
      memcpy(buf, name, nlen + 1);
      return buf;
    }
    if (ret < size) return buf;
    size = ret + 1;
    buf = (char *)kwel_stat_resize(buf, size);
  }
}

/* ------------------------------------------------------ shared libraries */

static char dlerror_buffer[256];

void *kwel_dlopen(const char *libname, int for_execution)
{
  HMODULE m = LoadLibraryExA(libname, nullptr, for_execution ? 0 : DONT_RESOLVE_DLL_REFERENCES);
  if (m == nullptr) m = LoadLibraryA(libname);
  return (void *)m;
}

void *kwel_dlsym(void *handle, const char *name)
{
  return (void *)GetProcAddress((HMODULE)handle, name);
}

void kwel_dlclose(void *handle) { FreeLibrary((HMODULE)handle); }

char *kwel_dlerror(void)
{
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           dlerror_buffer, sizeof dlerror_buffer, nullptr);
  if (n == 0) return (char *)"unknown error";
  return dlerror_buffer;
}

/* ----------------------------------------------------------- directories */

int kwel_read_directory(const char *dirname, struct ext_table *contents)
{
  size_t n = strlen(dirname);
  char *pattern = (char *)kwel_stat_alloc(n + 5);
  memcpy(pattern, dirname, n);
  char last = n > 0 ? dirname[n - 1] : 0;
  if (last == '/' || last == '\\' || last == ':')
    memcpy(pattern + n, "*.*", 4);
  else
    memcpy(pattern + n, "\\*.*", 5);
  struct _finddata_t entry;
  intptr_t h = _findfirst(pattern, &entry);
  kwel_stat_free(pattern);
  if (h == -1) return errno == ENOENT ? 0 : -1;
  do {
    if (strcmp(entry.name, ".") != 0 && strcmp(entry.name, "..") != 0)
      kwel_ext_table_add(contents, copy_string(entry.name));
  } while (_findnext(h, &entry) == 0);
  _findclose(h);
  return 0;
}

/* --------------------------------------------------------------- signals */

/* SIGINT is the console's Ctrl-C and Ctrl-Break: the run-time library's
   signal function does not see them when a console control handler exists,
   so the action for it lives here and the handler below applies it. */
static int ctrl_handler_installed = 0;
static kwel_sighandler volatile ctrl_handler_action = nullptr;

/* Called by the system on its own thread. Never runs language code. */
static BOOL WINAPI ctrl_handler(DWORD event)
{
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  kwel_sighandler action = ctrl_handler_action;
  if (action == nullptr) return FALSE; /* the system's default: end the process */
  if (action == KWEL_SIG_IGNORE) return TRUE;
  kwel_record_signal(SIGINT);
  return TRUE;
}

kwel_sighandler kwel_win32_signal(int sig, kwel_sighandler action)
{
  if (sig == SIGINT) {
    if (!ctrl_handler_installed) {
      SetConsoleCtrlHandler(ctrl_handler, TRUE);
      ctrl_handler_installed = 1;
    }
    kwel_sighandler old = ctrl_handler_action;
    ctrl_handler_action = action;
    return old;
  }
  void (*host)(int) = action == nullptr ? SIG_DFL : action == KWEL_SIG_IGNORE ? SIG_IGN : action;
  void (*old)(int) = signal(sig, host);
  if (old == SIG_ERR) return KWEL_SIG_ERROR;
  if (old == SIG_DFL) return nullptr;
  if (old == SIG_IGN) return KWEL_SIG_IGNORE;
  return old;
}

void *kwel_signal_thread(void *unused)
{
  const char *s = getenv("KWELSIGPIPE");
  HANDLE h = (HANDLE)(intptr_t)strtol(s ? s : "", nullptr, 16);
  for (;;) {
    char c;
    DWORD n = 0;
    if (!ReadFile(h, &c, 1, &n, nullptr) || n != 1) kwel_sys_exit(value_of_int(2));
    if (c == 'C') {
      kwel_record_signal(SIGINT);
    } else if (c == 'T') {
      raise(SIGTERM);
      return nullptr;
    }
  }
}

/* ------------------------------------------------------- profiling timer */

/* A thread wakes at the period, reads the processor time of the process
   (GetProcessTimes, in 100 ns units, which the system may update only at
   its own tick) and adds the periods that have passed since the start. It
   suspends nothing: the samples are taken by the program's thread at its
   next safe point. */
static volatile LONG profile_timer_running = 0;
static unsigned long long profile_period_100ns;
static unsigned long long profile_start_100ns;

static unsigned long long process_time_100ns(void)
{
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  ULARGE_INTEGER k, u;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  return k.QuadPart + u.QuadPart;
}

static DWORD WINAPI profile_timer_thread(LPVOID arg)
{
  DWORD sleep_ms = (DWORD)(uintptr_t)arg;
  unsigned long long counted = 0;
  while (profile_timer_running) {
    Sleep(sleep_ms);
    unsigned long long due = (process_time_100ns() - profile_start_100ns) / profile_period_100ns;
    if (due > counted) {
      kwel_profile_add_ticks((uintptr_t)(due - counted));
      counted = due;
    }
  }
  return 0;
}

extern "C" int kwel_host_profile_timer_start(long hz)
{
  profile_period_100ns = 10000000ull / (unsigned long long)hz;
  if (profile_period_100ns == 0) profile_period_100ns = 1;
  profile_start_100ns = process_time_100ns();
  DWORD sleep_ms = (DWORD)(1000 / hz);
  if (sleep_ms == 0) sleep_ms = 1;
  profile_timer_running = 1;
  HANDLE h =
      CreateThread(nullptr, 0, profile_timer_thread, (LPVOID)(uintptr_t)sleep_ms, 0, nullptr);
  if (h == nullptr) {
    profile_timer_running = 0;
    return -1;
  }
  CloseHandle(h);
  return 0;
}

extern "C" void kwel_host_profile_timer_stop(void) { profile_timer_running = 0; }

/* ------------------------------------------------- text and binary modes */

/* The run-time library translates CR LF on descriptors in text mode. */
extern "C" int kwel_fd_set_binary(int fd, int binary)
{
  /* No call with a negative descriptor: msvcrt's parameter check may end the
     process instead of failing. */
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int old = _setmode(fd, binary ? _O_BINARY : _O_TEXT);
  if (old == -1) return -1;
  return old == _O_BINARY;
}

extern "C" int kwel_channel_binary_mode(struct channel *ch)
{
  int old = _setmode(ch->fd, _O_BINARY);
  if (old == _O_TEXT) _setmode(ch->fd, _O_TEXT);
  return old == _O_BINARY;
}

/* ---------------------------------------------------------- command line */

/* Every match in the system's order ("." and ".." included), prefixed by
   the pattern's directory part; no match keeps the pattern itself. */
extern "C" void kwel_host_expand_pattern(char *pat)
{
  struct _finddata_t entry;
  intptr_t h = _findfirst(pat, &entry);
  if (h == -1) {
    kwel_command_line_store(pat);
    return;
  }
  size_t prefix = 0;
  for (size_t i = 0; pat[i] != 0; i++)
    if (pat[i] == '\\' || pat[i] == '/' || pat[i] == ':') prefix = i + 1;
  do {
    size_t n = strlen(entry.name);
    char *m = (char *)kwel_sys_malloc(prefix + n + 1);
    if (m == nullptr) kwel_command_line_out_of_memory();
    memcpy(m, pat, prefix);
    memcpy(m + prefix, entry.name, n + 1);
    kwel_command_line_store(m);
  } while (_findnext(h, &entry) == 0);
  _findclose(h);
}

extern "C" int kwel_host_open_response_file(const char *name, size_t *size)
{
  struct _stat st;
  if (_stat(name, &st) == -1) return -1;
  int fd = _open(name, _O_RDONLY | _O_BINARY);
  if (fd == -1) return -1;
  *size = (size_t)st.st_size;
  return fd;
}

extern "C" size_t kwel_host_read_response_file(int fd, char *buf, size_t size)
{
  size_t got = 0;
  while (got < size) {
    int r = _read(fd, buf + got, (unsigned)(size - got));
    if (r <= 0) break;
    got += (size_t)r;
  }
  _close(fd);
  return got;
}

/* ----------------------------------------------------------- random seed */

int kwel_win32_random_seed(void)
{
  SYSTEMTIME t;
  GetLocalTime(&t);
  uint32_t s = t.wMonth;
  s = (s << 5) ^ t.wDay;
  s = (s << 4) ^ t.wHour;
  s = (s << 5) ^ t.wMinute;
  s = (s << 5) ^ t.wSecond;
  s = (s << 9) ^ t.wMilliseconds;
  s ^= GetCurrentProcessId();
  return (int)s;
}

/* ------------------------------------------------------ monotonic clock */

unsigned long long kwel_host_monotonic_ns(void)
{
  static LARGE_INTEGER freq;
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unsigned long long t = (unsigned long long)now.QuadPart, f = (unsigned long long)freq.QuadPart;
  return t / f * 1000000000ull + t % f * 1000000000ull / f;
}
