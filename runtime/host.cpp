/* host.cpp: the host layer over POSIX. Paths and search, the executable and
   shared libraries, dlopen, directory listing, signal installation with
   sigaction, the signal-pipe thread, the host half of command-line expansion
   (glob patterns, reading response files) and the random seed. No state
   beyond dlerror_buffer. */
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
#include "profile.h"
#include "signals.h"
#include "sys.h"

/* ---------------------------------------------------------------- paths */

static char *copy_string(const char *s)
{
  size_t n = strlen(s);
  char *r = (char *)kwel_stat_alloc(n + 1);
  memcpy(r, s, n + 1);
  return r;
}

// Follows symbolic links, so a link to a regular file passes; a directory or a name that cannot be
// examined does not.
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
      // The candidate itself is the result, and ownership passes to the caller; a rejected one is
      // freed before the next directory is tried.
      if (is_regular_file(full)) return full;
      kwel_stat_free(full);
    }
  }
  kwel_gc_message(0x100, "%s not found in search path\n", (uintptr_t)name);
  return copy_string(name);
}

char *kwel_search_exe_in_path(const char *name)
{
  if (strchr(name, '/') != nullptr || is_regular_file(name)) return copy_string(name);
  const char *path = getenv("PATH");
  size_t nlen = strlen(name);
  while (path != nullptr && *path != 0) {
    const char *end = strchr(path, ':');
    // The string belongs to the environment and must not be cut in place, so each component is
    // measured instead: "/bin::/usr/bin" gives lengths 4, 0 and 8.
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
  // With RTLD_NOW an undefined symbol makes the load itself fail; RTLD_LAZY puts off resolving
  // functions until they are first called.
  return dlopen(libname, for_execution ? RTLD_NOW : RTLD_LAZY);
}

void *kwel_dlsym(void *handle, const char *name) { return dlsym(handle, name); }

void kwel_dlclose(void *handle) { dlclose(handle); }

char *kwel_dlerror(void)
{
  // Reading the message also clears it, so a second call with no new failure gives "unknown
  // error". The copy outlives later loader calls, but the next kwel_dlerror overwrites it; text
  // beyond 255 characters is cut.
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
    // A null from readdir means either the end or a failure, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    kwel_ext_table_add(contents, copy_string(e->d_name));
  }
  // Saved because closedir may change errno. After a failure, the names already read stay in the
  // table.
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
  // No other signal is held back while the handler runs.
  sigemptyset(&sa.sa_mask);
  /* The handler may leave by a non-local jump (a language handler that
     raises inside a blocking section): do not keep the signal blocked. */
  sa.sa_flags = SA_NODEFER;
  if (sigaction(sig, &sa, &old) == -1) return KWEL_SIG_ERROR;
  // Translates back to the values this function accepts, so a caller can restore the previous
  // action by passing the result in again.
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
  // The value "1f" means descriptor 31. Without the variable, reading from -1 fails and the
  // program ends below with status 2.
  int fd = s ? (int)strtol(s, nullptr, 16) : -1;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == -1 && errno == EINTR) continue;
    if (n != 1) kwel_sys_exit(value_of_int(2));
    if (c == 'C') {
      kwel_record_signal(SIGINT);
    } else if (c == 'T') {
      // Sent to the process, not to this thread, where the signal is blocked and would stay
      // pending.
      kill(getpid(), SIGTERM);
      return nullptr;
    }
  }
}

/* ------------------------------------------------------- profiling timer */

/* ITIMER_PROF counts the process's processor time and raises SIGPROF. The
   kernel checks it at its own tick, which may be coarser than the period:
   the handler counts the periods of processor time that have passed
   (CLOCK_PROCESS_CPUTIME_ID), so that a late signal still weighs right. */
static uint64_t profile_period_ns;
static uint64_t profile_start_ns;
static uint32_t profile_periods_counted;

static uint64_t process_time_ns(void)
{
  struct timespec t;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void profile_tick(int sig)
{
  (void)sig;
  int saved_errno = errno;
  uint32_t due = (uint32_t)((process_time_ns() - profile_start_ns) / profile_period_ns);
  uint32_t counted = __atomic_load_n(&profile_periods_counted, __ATOMIC_SEQ_CST);
  if (due > counted && __atomic_compare_exchange_n(&profile_periods_counted, &counted, due, false,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    kwel_profile_add_ticks(due - counted);
  errno = saved_errno;
}

extern "C" int kwel_host_profile_timer_start(long hz)
{
  profile_period_ns = 1000000000u / (uint64_t)hz;
  profile_start_ns = process_time_ns();
  profile_periods_counted = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = profile_tick;
  sigemptyset(&sa.sa_mask);
  /* The program's system calls go on after a tick. */
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGPROF, &sa, nullptr) != 0) return -1;
  kwel_profile_signal = SIGPROF;
  struct itimerval it;
  it.it_interval.tv_sec = (time_t)(profile_period_ns / 1000000000u);
  it.it_interval.tv_usec = (suseconds_t)(profile_period_ns % 1000000000u / 1000u);
  if (it.it_interval.tv_sec == 0 && it.it_interval.tv_usec == 0) it.it_interval.tv_usec = 1;
  it.it_value = it.it_interval;
  if (setitimer(ITIMER_PROF, &it, nullptr) != 0) return -1;
  return 0;
}

extern "C" void kwel_host_profile_timer_stop(void)
{
  struct itimerval it;
  memset(&it, 0, sizeof it);
  setitimer(ITIMER_PROF, &it, nullptr);
  /* A signal still on its way finds a handler that only counts. */
}

/* ---------------------------------------------------------- command line */

extern "C" void kwel_host_expand_pattern(char *pat)
{
  glob_t g;
  int rc = glob(pat, 0, nullptr, &g);
  if (rc == GLOB_NOSPACE) kwel_command_line_out_of_memory();
  // A pattern without a match comes back as a non-zero code, so it is kept literally here, as
  // after a read error.
  if (rc != 0 || g.gl_pathc == 0) {
    if (rc == 0) globfree(&g);
    kwel_command_line_store(pat);
    return;
  }
  for (size_t i = 0; i < g.gl_pathc; i++) {
    size_t len = strlen(g.gl_pathv[i]);
    // The vector keeps the pointers it is given, while globfree releases the matched names, hence
    // a copy of each.
    char *m = (char *)kwel_sys_malloc(len + 1);
    if (m == nullptr) kwel_command_line_out_of_memory();
    memcpy(m, g.gl_pathv[i], len + 1);
    kwel_command_line_store(m);
  }
  globfree(&g);
}

extern "C" int kwel_host_open_response_file(const char *name, size_t *size)
{
  struct stat st;
  if (stat(name, &st) == -1) return -1;
  int fd = open(name, O_RDONLY);
  if (fd == -1) return -1;
  *size = (size_t)st.st_size;
  return fd;
}

extern "C" size_t kwel_host_read_response_file(int fd, char *buf, size_t size)
{
  // One read may deliver less than asked, so reading goes on until the buffer is full. An error
  // counts as the end of the file, and the caller sees just a smaller count.
  size_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  return got;
}

/* ----------------------------------------------------------- random seed */

int kwel_win32_random_seed(void)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  // The shifts add up to 28 bits, leaving the top 4 for the month. Fields may overlap and are then
  // mixed by the exclusive or: March 11 at 20 hours gives 3 << 5 ^ 11 = 107, then 107 << 4 ^ 20 =
  // 1700.
  uint32_t s = (uint32_t)(tm.tm_mon + 1);
  s = (s << 5) ^ (uint32_t)tm.tm_mday;
  s = (s << 4) ^ (uint32_t)tm.tm_hour;
  s = (s << 5) ^ (uint32_t)tm.tm_min;
  s = (s << 5) ^ (uint32_t)tm.tm_sec;
  s = (s << 9) ^ (uint32_t)(tv.tv_usec / 1000);
  // Tells apart processes started within the same millisecond.
  s ^= (uint32_t)getpid();
  return (int)s;
}

/* ------------------------------------------------------ monotonic clock */

unsigned long long kwel_host_monotonic_ns(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}
