// test_host.h: the few POSIX calls the runtime's tests use, on Windows
// (msvcrt): binary-mode pipes, a descriptor validity check, environment
// setting and a signal number that the language does not name there.
#ifndef TEST_HOST_H
#define TEST_HOST_H

#include <fcntl.h>
#include <stdlib.h>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#define NULL_DEVICE "NUL"
// Pipes carry bytes: binary mode, as on POSIX.
inline int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
// Whether [fd] is an open descriptor.
inline bool fd_is_open(int fd) { return _get_osfhandle(fd) != -1; }
// mkstemp that other descriptors can open too (mingw's denies sharing),
// in binary mode.
inline int make_temp_file(char *tmpl)
{
  if (_mktemp(tmpl) == NULL) return -1;
  return _open(tmpl, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
inline int setenv(const char *name, const char *val, int) { return _putenv_s(name, val); }
// The signal the tests raise and handle: SIGTERM (language number -11),
// since the run-time library has no user signals.
#include <signal.h>
#define TEST_SIGNAL SIGTERM
#define TEST_LANG_SIGNAL -11
#define TEST_LANG_SIGNAL_TEXT "-11"
#else
#include <unistd.h>
#ifndef O_BINARY
#define O_BINARY 0 // no line-end translation on POSIX
#endif
inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
#define NULL_DEVICE "/dev/null"
inline int make_temp_file(char *tmpl) { return mkstemp(tmpl); }
#include <signal.h>
#define TEST_SIGNAL SIGUSR1
#define TEST_LANG_SIGNAL -12
#define TEST_LANG_SIGNAL_TEXT "-12"
#endif

#endif
