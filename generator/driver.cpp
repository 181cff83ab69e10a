// driver.cpp: kwelyacc's command line, file names and streams, the shared
// allocator, signal handling and the single exit path done().
//
// Owned state: the flags, file names and streams declared in defs.h under
// "Driver". Names are formed once after the command line is read; the files
// are opened in a fixed order (input, the three temporaries, the report, the
// module, the interface), so a failure leaves only what was opened before.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automaton.h"

const char *myname = "yacc";
static char empty_name[1];
char *input_file_name = empty_name;
char *file_prefix;

FILE *input_file;
FILE *action_file;
FILE *entry_file;
FILE *text_file;
FILE *output_file;
FILE *code_file;
FILE *interface_file;
FILE *verbose_file;

char vflag;
char qflag;

char *action_file_name;
char *entry_file_name;
char *text_file_name;
char *output_file_name;
char *code_file_name;
char *interface_file_name;
char *verbose_file_name;

void (*done_hook)(int status);

// file_prefix when create_file_names allocated it (else it points into the
// command line or at a constant).
static char *owned_prefix;

static const char temp_form[] = "yacc.X";

void *allocate(unsigned n)
{
  if (n == 0) return 0;
  void *p = calloc(1, n);
  if (p == 0) no_space();
  return p;
}

// Closes stream *f (when open) and deletes its file.
static void close_and_remove(FILE **f, const char *name)
{
  if (*f == 0) return;
  fclose(*f);
  *f = 0;
  if (name) unlink(name);
}

// A stream that reached an error while being written, closed here so that
// nothing is lost silently: reports it and gives status 2.
static int check_written(FILE *f, const char *name)
{
  if (f == 0) return 0;
  if (fflush(f) == 0 && !ferror(f)) return 0;
  cannot_write(name);
  return 1;
}

void done(int status)
{
  close_and_remove(&action_file, action_file_name);
  close_and_remove(&entry_file, entry_file_name);
  close_and_remove(&text_file, text_file_name);
  if (status == 0 && (check_written(output_file, output_file_name) ||
                      check_written(interface_file, interface_file_name) ||
                      check_written(verbose_file, verbose_file_name)))
    status = 2;
  if (status > 0) {
    if (output_file) {
      close_and_remove(&output_file, output_file_name);
      code_file = 0;
    }
    close_and_remove(&interface_file, interface_file_name);
  }
  if (done_hook) done_hook(status);
  exit(status);
}

// Interrupt or termination: the clean-up of done(1), restricted to what a
// signal handler may call (unlink and _exit), since the signal may arrive
// in the middle of a stream operation.
static void onintr(int sig)
{
  if (action_file && action_file_name) unlink(action_file_name);
  if (entry_file && entry_file_name) unlink(entry_file_name);
  if (text_file && text_file_name) unlink(text_file_name);
  if (output_file && output_file_name) unlink(output_file_name);
  if (interface_file && interface_file_name) unlink(interface_file_name);
  _exit(1);
}

void set_signals(void)
{
  if (signal(SIGINT, SIG_IGN) != SIG_IGN) signal(SIGINT, onintr);
  if (signal(SIGTERM, SIG_IGN) != SIG_IGN) signal(SIGTERM, onintr);
}

void usage(void)
{
  fprintf(stderr, "usage: %s [-v] [-q] [-b file_prefix] filename\n", myname);
  done(1);
}

void getargs(int argc, char **argv)
{
  int i;
  if (argc > 0 && argv[0]) myname = argv[0];
  for (i = 1; i < argc; ++i) {
    char *s = argv[i];
    if (*s != '-') break;
    switch (*++s) {
    case '\0':
      // "-": the grammar comes from standard input.
      input_file = stdin;
      file_prefix = (char *)"stdin";
      if (i + 1 < argc) usage();
      return;
    case '-':
      ++i;
      goto no_more_options;
    case 'b':
      if (*++s)
        file_prefix = s;
      else if (++i < argc)
        file_prefix = argv[i];
      else
        usage();
      continue;
    case 'v':
      if (strcmp(argv[i], "-version") == 0) {
        printf("%s\n", KWELYACC_VERSION_BANNER);
        fflush(stdout);
        done(0);
      }
      vflag = 1;
      break;
    case 'q':
      qflag = 1;
      break;
    default:
      usage();
    }
    // Further single-letter flags combined in the same argument.
    for (;;) {
      switch (*++s) {
      case '\0':
        goto end_of_option;
      case 'v':
        vflag = 1;
        break;
      case 'q':
        qflag = 1;
        break;
      default:
        usage();
      }
    }
  end_of_option:;
  }
no_more_options:
  if (i + 1 != argc) usage();
  input_file_name = argv[i];
}

// A fresh string: prefix followed by suffix.
static char *concat(const char *prefix, const char *suffix)
{
  size_t a = strlen(prefix), b = strlen(suffix);
  char *s = (char *)allocate((unsigned)(a + b + 1));
  memcpy(s, prefix, a);
  memcpy(s + a, suffix, b + 1);
  return s;
}

static char *temp_name(char last)
{
  char *s = concat(temp_form, "");
  s[strlen(s) - 1] = last;
  return s;
}

void create_file_names(void)
{
  if (file_prefix == 0) {
    // The file name cut at its last dot, wherever that dot stands.
    const char *dot = strrchr(input_file_name, '.');
    size_t n = dot ? (size_t)(dot - input_file_name) : strlen(input_file_name);
    owned_prefix = (char *)allocate((unsigned)(n + 1));
    memcpy(owned_prefix, input_file_name, n);
    owned_prefix[n] = '\0';
    file_prefix = owned_prefix;
  }
  action_file_name = temp_name('a');
  entry_file_name = temp_name('e');
  text_file_name = temp_name('t');
  output_file_name = concat(file_prefix, ".ml");
  code_file_name = output_file_name;
  interface_file_name = concat(file_prefix, ".mli");
  verbose_file_name = concat(file_prefix, ".output");
}

// The temporaries have fixed names in the current directory: they are
// opened without following a symbolic link planted under such a name, and
// readable by their owner only.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0 // Windows: _open has no such flag; its default mode is text
#endif
static FILE *open_temporary(const char *name)
{
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) open_error(name);
  FILE *f = fdopen(fd, "w");
  if (f == 0) {
    close(fd);
    open_error(name);
  }
  return f;
}

static FILE *open_output(const char *name)
{
  FILE *f = fopen(name, "w");
  if (f == 0) open_error(name);
  return f;
}

void open_files(void)
{
  create_file_names();
  if (input_file == 0) {
    input_file = fopen(input_file_name, "r");
    if (input_file == 0) open_error(input_file_name);
  }
  action_file = open_temporary(action_file_name);
  entry_file = open_temporary(entry_file_name);
  text_file = open_temporary(text_file_name);
  if (vflag) verbose_file = open_output(verbose_file_name);
  output_file = open_output(output_file_name);
  code_file = output_file;
  interface_file = open_output(interface_file_name);
}

static void close_stream(FILE **f)
{
  if (*f && *f != stdin && *f != stdout && *f != stderr) fclose(*f);
  *f = 0;
}

void reset_generator_state(void)
{
  if (code_file == output_file) code_file = 0;
  close_stream(&input_file);
  close_stream(&action_file);
  close_stream(&entry_file);
  close_stream(&text_file);
  close_stream(&output_file);
  close_stream(&code_file);
  close_stream(&interface_file);
  close_stream(&verbose_file);
  free(action_file_name);
  free(entry_file_name);
  free(text_file_name);
  free(output_file_name);
  free(interface_file_name);
  free(verbose_file_name);
  action_file_name = entry_file_name = text_file_name = 0;
  output_file_name = code_file_name = interface_file_name = verbose_file_name = 0;
  free(owned_prefix);
  owned_prefix = 0;
  file_prefix = 0;
  input_file_name = empty_name;
  myname = "yacc";
  vflag = qflag = 0;
  reset_reader_state();
  reset_symbols_state();
}
