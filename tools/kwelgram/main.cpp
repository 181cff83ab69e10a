// kwelgram: looks into a grammar the way kwelyacc builds it.
//
//   kwelgram conflicts [--resolved] [--time-limit SECONDS] [--stats] GRAMMAR.y
//   kwelgram graph GRAMMAR.y [-o FILE.dot]
//   kwelgram html GRAMMAR.y -o FILE.html [--time-limit SECONDS]
//
// The grammar is read and analysed by kwelyacc's own phases, so states,
// actions and conflicts are those of kwelyacc's report; grammar errors give
// kwelyacc's messages and exit status.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "kwelgram.h"

static void usage_text(FILE *to)
{
  fprintf(to,
          "usage: kwelgram conflicts [--resolved] [--time-limit SECONDS] [--stats] GRAMMAR.y\n"
          "       kwelgram graph GRAMMAR.y [-o FILE.dot]\n"
          "       kwelgram html GRAMMAR.y -o FILE.html [--time-limit SECONDS]\n");
}

[[noreturn]] static void bad_usage(const char *why, const char *what)
{
  if (why) fprintf(stderr, "kwelgram: %s%s\n", why, what ? what : "");
  usage_text(stderr);
  exit(2);
}

static FILE *open_out(const char *path)
{
  FILE *f = fopen(path, "w");
  if (f == 0) {
    fprintf(stderr, "kwelgram: cannot open %s: %s\n", path, strerror(errno));
    exit(2);
  }
  return f;
}

static void close_out(FILE *f, const char *path)
{
  if (fflush(f) != 0 || ferror(f) || (f != stdout && fclose(f) != 0)) {
    fprintf(stderr, "kwelgram: cannot write %s\n", path);
    exit(2);
  }
}

// Runs Graphviz's dot on the graph file, without a shell; false when dot is
// not installed or failed.
static bool run_dot(const char *dot_file, const std::string &svg)
{
#ifdef _WIN32
  std::string out = "\"" + svg + "\"", in = std::string("\"") + dot_file + "\"";
  return _spawnlp(_P_WAIT, "dot", "dot", "-Tsvg", "-o", out.c_str(), in.c_str(), (char *)0) == 0;
#else
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execlp("dot", "dot", "-Tsvg", "-o", svg.c_str(), dot_file, (char *)0);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

int main(int argc, char **argv)
{
  myname = "kwelgram";
  if (argc < 2) bad_usage(0, 0);
  const char *command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
    usage_text(stdout);
    return 0;
  }
  bool resolved = false, stats = false;
  search_options search;
  const char *grammar = 0, *output = 0;
  for (int i = 2; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--resolved") == 0) {
      resolved = true;
    } else if (strcmp(a, "--stats") == 0) {
      stats = true;
    } else if (strcmp(a, "--time-limit") == 0) {
      if (++i >= argc) bad_usage("option --time-limit needs SECONDS", 0);
      char *end;
      double limit = strtod(argv[i], &end);
      if (*end || end == argv[i] || !(limit >= 0) || limit > 1e6)
        bad_usage("bad time limit ", argv[i]);
      search.time_limit = limit;
    } else if (strcmp(a, "--budget") == 0) {
      if (++i >= argc) bad_usage("option --budget needs NODES", 0);
      char *end;
      errno = 0;
      long n = strtol(argv[i], &end, 10);
      if (*end || end == argv[i] || errno || n < 1) bad_usage("bad node budget ", argv[i]);
      search.node_budget = n;
    } else if (strcmp(a, "-o") == 0) {
      if (++i >= argc) bad_usage("option -o needs a FILE", 0);
      output = argv[i];
    } else if (a[0] == '-' && a[1] != 0) {
      bad_usage("unknown option ", a);
    } else if (grammar == 0) {
      grammar = a;
    } else {
      bad_usage("unexpected argument ", a);
    }
  }
  bool conflicts = strcmp(command, "conflicts") == 0, graph = strcmp(command, "graph") == 0,
       html = strcmp(command, "html") == 0;
  if (!conflicts && !graph && !html) bad_usage("unknown command ", command);
  if (grammar == 0) bad_usage("no grammar file given", 0);
  if (html && output == 0) bad_usage("html needs -o FILE.html", 0);
  if (conflicts && output) bad_usage("conflicts writes to standard output; no -o", 0);

  load_grammar(grammar);
  build_model();
  if (conflicts) {
    print_conflicts(stdout, resolved, search, stats);
    close_out(stdout, "standard output");
  } else if (graph) {
    FILE *f = output ? open_out(output) : stdout;
    print_dot(f);
    close_out(f, output ? output : "standard output");
    if (output) {
      std::string svg = output;
      size_t dot = svg.rfind('.');
      if (dot != std::string::npos && svg.find('/', dot) == std::string::npos) svg.resize(dot);
      svg += ".svg";
      if (!run_dot(output, svg))
        fprintf(stderr, "kwelgram: Graphviz (dot) did not run: no %s written\n", svg.c_str());
    }
  } else {
    FILE *f = open_out(output);
    const char *base = strrchr(grammar, '/');
    print_html(f, base ? base + 1 : grammar, search);
    close_out(f, output);
  }
  return 0;
}
