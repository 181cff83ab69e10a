/* faultio.c: a library preloaded (LD_PRELOAD) into kwelrun by the I/O fault
   tests. It interposes read and write and, on pipes only, answers them the
   way a busy or signalled system may: a call fails with EINTR before
   transferring anything, a write of two bytes or more fails with EAGAIN, or
   the count is cut to a shorter one. Which call meets which fault follows a
   pseudo-random sequence from a seed, so a run is reproducible. The first
   read and the first write on a pipe always fail with EINTR, so every
   process that uses a pipe meets at least one fault.

   Environment:
     KWEL_FAULTIO_SEED    seed (default 1)
     KWEL_FAULTIO_EINTR   percent of calls failing with EINTR (default 30)
     KWEL_FAULTIO_EAGAIN  percent of writes of 2 bytes or more failing with
                          EAGAIN (default 20)
     KWEL_FAULTIO_SHORT   percent of calls of 2 bytes or more cut to a
                          shorter count (default 40)
     KWEL_FAULTIO_LOG     a file to which the counts of the faults met are
                          appended at exit, one line per process */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);

static read_fn real_read;
static write_fn real_write;
static uint32_t rng_state = 1;
static int pct_eintr = 30, pct_eagain = 20, pct_short = 40;
static int first_read = 1, first_write = 1;
static unsigned long n_eintr, n_eagain, n_short_read, n_short_write;

static int env_int(const char *name, int dflt)
{
  const char *s = getenv(name);
  return s != NULL && *s != 0 ? atoi(s) : dflt;
}

static void init(void)
{
  if (real_read != NULL) return;
  real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  pct_eintr = env_int("KWEL_FAULTIO_EINTR", 30);
  pct_eagain = env_int("KWEL_FAULTIO_EAGAIN", 20);
  pct_short = env_int("KWEL_FAULTIO_SHORT", 40);
  rng_state = (uint32_t)env_int("KWEL_FAULTIO_SEED", 1) * 2654435761u + 1;
  real_read = (read_fn)dlsym(RTLD_NEXT, "read");
}

/* xorshift32 */
static uint32_t next_random(void)
{
  uint32_t x = rng_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng_state = x;
  return x;
}

static int chance(int percent) { return (int)(next_random() % 100) < percent; }

static int is_pipe(int fd)
{
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

/* A count shorter than n (n >= 2): 1 to n - 1. */
static size_t shorter(size_t n) { return 1 + next_random() % (n - 1); }

ssize_t read(int fd, void *buf, size_t n)
{
  init();
  if (n == 0 || !is_pipe(fd)) return real_read(fd, buf, n);
  if (first_read || chance(pct_eintr)) {
    first_read = 0;
    n_eintr++;
    errno = EINTR;
    return -1;
  }
  if (n > 1 && chance(pct_short)) {
    n = shorter(n);
    n_short_read++;
  }
  return real_read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
  init();
  if (n == 0 || !is_pipe(fd)) return real_write(fd, buf, n);
  if (first_write || chance(pct_eintr)) {
    first_write = 0;
    n_eintr++;
    errno = EINTR;
    return -1;
  }
  if (n > 1 && chance(pct_eagain)) {
    n_eagain++;
    errno = EAGAIN;
    return -1;
  }
  if (n > 1 && chance(pct_short)) {
    n = shorter(n);
    n_short_write++;
  }
  return real_write(fd, buf, n);
}

__attribute__((destructor)) static void write_log(void)
{
  const char *log = getenv("KWEL_FAULTIO_LOG");
  if (log == NULL || *log == 0) return;
  init();
  char line[160];
  int len = snprintf(line, sizeof line, "eintr %lu eagain %lu short_read %lu short_write %lu\n",
                     n_eintr, n_eagain, n_short_read, n_short_write);
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (len > 0) real_write(fd, line, (size_t)len);
  close(fd);
}
