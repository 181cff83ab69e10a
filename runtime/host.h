/* host.h: the host layer. Every call of the runtime that depends on the
   operating system beyond the portable standard library goes through these
   functions: path splitting and searching, finding the executable and
   shared libraries, loading libraries and symbols, listing a directory,
   command-line expansion (response files and wildcards), interrupt
   handling, the signal pipe and the random seed. POSIX implementation in
   host.cpp, Win32 one in host_win32.cpp (docs/hosts.md: how they differ);
   the host-independent part (path splitting, the library search's suffix,
   the half of command-line expansion that is the same on both hosts) in
   command_line.cpp.
   The contracts below are the POSIX ones where the two differ. Valid C. */
#ifndef KWEL_HOST_H
#define KWEL_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ext_table;

#ifdef _WIN32
/* The Win32 layer (host_win32.cpp): ';' between directories, ".dll"
   libraries, the run-time library's own O_BINARY and O_TEXT, and no
   separate large-file open (descriptors seek with _lseeki64). */
#define KWEL_PATH_SEPARATOR ';'
#define KWEL_DLL_SUFFIX ".dll"
#define KWEL_OS_TYPE "Win32"
#define KWEL_OPEN_BINARY 0x8000
#define KWEL_OPEN_TEXT 0x4000
#define KWEL_INT64_LENGTH "I64"
#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif
#else
/* Separator between the directories of a search path string. */
#define KWEL_PATH_SEPARATOR ':'
/* Suffix appended to a shared library name before it is searched. */
#define KWEL_DLL_SUFFIX ".so"
/* The system name of the configuration primitive. */
#define KWEL_OS_TYPE "Unix"
/* No line-end translation exists: the open flags binary and text ask for
   nothing of the system (the channel keeps its own flag). */
#define KWEL_OPEN_BINARY 0
#define KWEL_OPEN_TEXT 0
/* The C library's length modifier of 64-bit integer formats. */
#define KWEL_INT64_LENGTH "ll"
#endif

/* Splits [path] at every KWEL_PATH_SEPARATOR and adds every piece, empty ones included, to
   [tbl] in order. The pieces point into a copy (kwel_stat_alloc) which is
   returned and which the caller frees once the table is no longer used.
   A null path adds nothing and returns null. */
char *kwel_decompose_path(struct ext_table *tbl, const char *path);

/* Looks [name] up in the directories of [path] (dir + "/" + name, first
   regular file wins). A name holding a '/' is not searched. Always
   returns a fresh kwel_stat_alloc string: the found path or a copy of the
   name. Verbosity 256 reports the search. */
char *kwel_search_in_path(struct ext_table *path, const char *name);

/* kwel_search_in_path of name + ".so". */
char *kwel_search_dll_in_path(struct ext_table *path, const char *name);

/* Locates an executable: the name as given if it holds a '/'; else the
   first regular file of that name in the current directory, then along
   PATH; else the name itself. Fresh kwel_stat_alloc string. */
char *kwel_search_exe_in_path(const char *name);

/* dlopen with RTLD_NOW when [for_execution] is non-zero, RTLD_LAZY
   otherwise; null on failure. */
void *kwel_dlopen(const char *libname, int for_execution);
void *kwel_dlsym(void *handle, const char *name);
void kwel_dlclose(void *handle);
/* Text of the last loading error (a static buffer of 256 bytes), or
   "unknown error". */
char *kwel_dlerror(void);

/* Adds a kwel_stat_alloc copy of every entry of [dirname] except "." and
   ".." to [contents]. Returns 0; -1 with errno set when the directory
   exists but cannot be listed (an absent one lists nothing). */
int kwel_read_directory(const char *dirname, struct ext_table *contents);

/* Installs [action] for host signal [sig] with sigaction: null is the
   default action, the value 1 ignores, anything else is a handler
   receiving the signal number. Returns the previous action, or
   (kwel_sighandler)-1 when the host refuses. */
typedef void (*kwel_sighandler)(int);
#define KWEL_SIG_IGNORE ((kwel_sighandler)1)
#define KWEL_SIG_ERROR ((kwel_sighandler)-1)
kwel_sighandler kwel_win32_signal(int sig, kwel_sighandler action);

/* Body of the signal-pipe thread (pthread_create start routine). Reads the
   inherited descriptor named in hexadecimal by KWELSIGPIPE one byte at a
   time: 'C' records an interrupt (SIGINT), 'T' raises SIGTERM in the
   process and ends the thread, other bytes are ignored. A failed read or
   the end of the pipe ends the program with status 2. */
void *kwel_signal_thread(void *unused);

/* Replaces the count and vector by an expanded, null-terminated vector:
   "@file" arguments are response files split into further arguments,
   arguments holding '*' or '?' are glob patterns (kept literally when
   nothing matches); every result is expanded again. For launchers; never
   called inside the runtime. */
void kwel_expand_command_line(int *argcp, char ***argvp);

/* Command-line expansion: what each host layer supplies to
   kwel_expand_command_line (command_line.cpp), and what it calls back. */
/* Stores every name that PATTERN matches, in the host's order, by
   kwel_command_line_store; stores the pattern itself when nothing does. */
void kwel_host_expand_pattern(char *pattern);
/* Opens the response file NAME for reading in binary mode and gives its
   size: a descriptor, or -1 when it cannot be opened. */
int kwel_host_open_response_file(const char *name, size_t *size);
/* Reads up to SIZE bytes of the file into BUF, closes it, and gives the
   number of bytes read. */
size_t kwel_host_read_response_file(int fd, char *buf, size_t size);
/* Appends an argument (kept, not copied) to the vector being built. */
void kwel_command_line_store(char *arg);
/* "Out of memory while expanding command line", status 2. */
void kwel_command_line_out_of_memory(void);

/* A 32-bit seed from the local time and the process identifier. */
int kwel_win32_random_seed(void);

/* Nanoseconds of a monotonic clock (its origin is arbitrary), for timing
   collection events. */
unsigned long long kwel_host_monotonic_ns(void);

#ifdef __cplusplus
}
#endif

#endif
