// kwelgram: looks into a grammar the way kwelyacc builds it.
//
//   kwelgram conflicts [--resolved] [--json] [--time-limit SECONDS] [--budget NODES]
//                      [--stats] GRAMMAR.y
//   kwelgram graph GRAMMAR.y [-o FILE.dot] [--depth N] [--all]
//   kwelgram html GRAMMAR.y -o FILE.html [--search-resolved] [--time-limit SECONDS]
//                 [--budget NODES]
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
#include <stdint.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "kwelgram.h"
#include "tool_version.h"

static void usage_text(FILE *to)
{
  fprintf(to,
          "usage: kwelgram conflicts [--resolved] [--json] [--time-limit SECONDS] [--budget NODES] "
          "[--stats] GRAMMAR.y\n"
          "       kwelgram graph GRAMMAR.y [-o FILE.dot] [--depth N] [--all]\n"
          "       kwelgram html GRAMMAR.y -o FILE.html [--search-resolved] [--time-limit SECONDS] "
          "[--budget NODES]\n");
}

// A usage error: what is wrong, then the usage, on standard error.
[[noreturn]] static void bad_usage(const char *why, const char *what)
{
  fprintf(stderr, "kwelgram: %s%s\n", why, what ? what : "");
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

// Output is buffered, so a full disk may show only at the flush or the close. ferror catches a
// write that failed earlier. Standard output is flushed but left open.
static void close_out(FILE *f, const char *path)
{
  if (fflush(f) != 0 || ferror(f) || (f != stdout && fclose(f) != 0)) {
    fprintf(stderr, "kwelgram: cannot write %s\n", path);
    exit(2);
  }
}

// Runs Graphviz's dot on the graph file, without a shell. Returns "" when
// it wrote the picture, else what happened: "not installed" (no picture
// and no error: the DOT file is the output), or how dot failed.
static std::string run_dot(const char *dot_file, const std::string &svg)
{
#ifdef _WIN32
  std::string out = "\"" + svg + "\"", in = std::string("\"") + dot_file + "\"";
  errno = 0;
  intptr_t st = _spawnlp(_P_WAIT, "dot", "dot", "-Tsvg", "-o", out.c_str(), in.c_str(), (char *)0);
  if (st == -1) return errno == ENOENT ? "not installed" : "could not be started";
  if (st != 0) return "failed with exit status " + std::to_string((long)st);
  return "";
#else
  int ready[2];
  if (pipe(ready) != 0) return "could not be started";
  pid_t pid = fork();
  if (pid < 0) return "could not be started";
  if (pid == 0) {
    // The pipe closes on exec; a byte on it says exec failed.
    close(ready[0]);
    fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    execlp("dot", "dot", "-Tsvg", "-o", svg.c_str(), dot_file, (char *)0);
    char e = errno == ENOENT ? 'n' : 'x';
    (void)!write(ready[1], &e, 1);
    _exit(127);
  }
  close(ready[1]);
  char e = 0;
  ssize_t n;
  while ((n = read(ready[0], &e, 1)) < 0 && errno == EINTR) {}
  close(ready[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return "could not be waited for";
  if (n == 1) return e == 'n' ? "not installed" : "could not be started";
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "was stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "failed with exit status " + std::to_string(WEXITSTATUS(status));
  return "";
#endif
}

int main(int argc, char **argv)
{
  myname = "kwelgram";
  if (argc < 2) bad_usage("no command given", 0);
  const char *command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
    usage_text(stdout);
    return 0;
  }
  if (strcmp(command, "--version") == 0) {
    printf("kwelgram, version %s\n", KWEL_TOOLS_VERSION);
    return 0;
  }
  if (command[0] == '-') bad_usage("unknown option ", command);
  bool resolved = false, stats = false, json = false, search_resolved = false;
  graph_options graph_opts;
  search_options search;
  const char *grammar = 0, *output = 0;
  for (int i = 2; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--resolved") == 0) {
      resolved = true;
    } else if (strcmp(a, "--stats") == 0) {
      stats = true;
    } else if (strcmp(a, "--json") == 0) {
      json = true;
    } else if (strcmp(a, "--search-resolved") == 0) {
      search_resolved = true;
    } else if (strcmp(a, "--all") == 0) {
      graph_opts.all = true;
    } else if (strcmp(a, "--depth") == 0) {
      if (++i >= argc) bad_usage("option --depth needs N", 0);
      char *end;
      long n = strtol(argv[i], &end, 10);
      if (*end || end == argv[i] || n < 0 || n > 1000) bad_usage("bad depth ", argv[i]);
      graph_opts.depth = (int)n;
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
    } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      usage_text(stdout);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      printf("kwelgram, version %s\n", KWEL_TOOLS_VERSION);
      return 0;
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
    print_conflicts(stdout, resolved, search, stats, json);
    close_out(stdout, "standard output");
  } else if (graph) {
    FILE *f = output ? open_out(output) : stdout;
    print_dot(f, graph_opts);
    close_out(f, output ? output : "standard output");
    if (output) {
      std::string svg = output;
      size_t dot = svg.rfind('.');
      if (dot != std::string::npos && svg.find('/', dot) == std::string::npos) svg.resize(dot);
      svg += ".svg";
      std::string why = run_dot(output, svg);
      if (why == "not installed") {
        fprintf(stderr, "kwelgram: Graphviz (dot) is not installed: no %s written\n", svg.c_str());
      } else if (!why.empty()) {
        // What a failed or stopped dot left behind is no picture.
        remove(svg.c_str());
        fprintf(stderr, "kwelgram: dot %s: no %s written\n", why.c_str(), svg.c_str());
        return 1;
      }
    }
  } else {
    FILE *f = open_out(output);
    const char *base = strrchr(grammar, '/');
    print_html(f, base ? base + 1 : grammar, search, search_resolved);
    close_out(f, output);
  }
  return 0;
}
