// kwelparse: tries sentences of token names on the tables of a parser
// module written by kwelyacc, through the runtime's parser engine, and
// prints the parse tree of each sentence or where it failed.
//
//   kwelparse grammar.ml [--entry NAME] [--trace] [--positions] [--names]
//             [FILE]
//
// Sentences are read one per line from FILE or standard input; blank lines
// and lines starting with "#" are skipped.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_driver.h"
#include "engines.h"
#include "tool_version.h"

// Turns a command line and a stream of text lines into parse results on standard output, with
// command and file errors on standard error. main settles the options first, then loads the
// grammar, because both the rule names and the entry lookup need a loaded engine_grammar. Each
// line then goes through engine_read_sentence and engine_parse, and the fields of the
// engine_result decide what is printed. A rejected sentence doesn't stop the run: it sets the exit
// status to 1 and the loop goes on, while a failure to load, open or read ends it with 2.
static const char USAGE[] =
    "usage: kwelparse GRAMMAR.ml [--entry NAME] [--trace] [--positions] [--names] [FILE]\n";

static void usage(FILE *to)
{
  fprintf(to,
          "%s"
          "  Parses each line of FILE (or standard input) as a sentence of token\n"
          "  names, NAME or NAME(argument), and prints its parse tree.\n"
          "  FILE \"-\" is standard input. --version prints the version. Exit status:\n"
          "  0 all accepted, 1 a sentence rejected or unreadable, 2 usage error or a\n"
          "  module that does not load.\n",
          USAGE);
}

// A usage error: what is wrong, then the usage line, on standard error.
static int bad_usage(const char *what, const char *arg)
{
  fprintf(stderr, "kwelparse: %s%s\n%s", what, arg ? arg : "", USAGE);
  return 2;
}

int main(int argc, char **argv)
{
  const char *grammar = nullptr, *input = nullptr, *entry = nullptr;
  bool trace = false, names = false;
  engine_options opts;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--entry") == 0) {
      if (i + 1 >= argc) return bad_usage("option --entry needs a NAME", nullptr);
      // Takes the next argument whatever it looks like, so a NAME that starts with a dash isn't
      // read as an option.
      entry = argv[++i];
    } else if (strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else if (strcmp(argv[i], "--positions") == 0) {
      opts.positions = true;
    } else if (strcmp(argv[i], "--names") == 0) {
      names = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("kwelparse, version %s\n", KWEL_TOOLS_VERSION);
      // A lone "-" fails this test and falls through to the positional arguments, where it can
      // name standard input.
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      return bad_usage("unknown option ", argv[i]);
    } else if (grammar == nullptr) {
      grammar = argv[i];
    } else if (input == nullptr) {
      input = argv[i];
    } else {
      return bad_usage("unexpected argument ", argv[i]);
    }
  }
  if (grammar == nullptr) return bad_usage("no GRAMMAR.ml given", nullptr);

  engine_grammar g;
  std::string error;
  if (!engine_load_grammar_file(grammar, &g, &error)) {
    fprintf(stderr, "kwelparse: %s\n", error.c_str());
    return 2;
  }
  if (names) {
    // The report kwelyacc -v wrote beside the module: GRAMMAR.output.
    std::string report = grammar;
    // The suffix is dropped only when something precedes it: calc.ml gives calc.output, while a
    // name without .ml just gets .output added.
    if (report.size() > 3 && report.compare(report.size() - 3, 3, ".ml") == 0)
      report.resize(report.size() - 3);
    report += ".output";
    FILE *f = fopen(report.c_str(), "rb");
    if (f == nullptr) {
      fprintf(stderr, "kwelparse: cannot open %s (written by kwelyacc -v): %s\n", report.c_str(),
              strerror(errno));
      return 2;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    if (!engine_read_rule_names(text, &g, &error)) {
      fprintf(stderr, "kwelparse: %s: %s\n", report.c_str(), error.c_str());
      return 2;
    }
  }
  // Without --entry, opts.entry keeps its default 0, the first entry function of the module.
  if (entry != nullptr) {
    opts.entry = engine_find_entry(g, entry);
    if (opts.entry < 0) {
      fprintf(stderr, "kwelparse: %s has no entry point %s (it has:", grammar, entry);
      for (auto &e : g.entries) fprintf(stderr, " %s", e.name.c_str());
      fprintf(stderr, ")\n");
      return 2;
    }
  }

  FILE *in = stdin;
  // Clearing input for "-" leaves in as stdin and makes a later read error say "standard input".
  if (input != nullptr && strcmp(input, "-") == 0) input = nullptr;
  if (input != nullptr && (in = fopen(input, "r")) == nullptr) {
    fprintf(stderr, "kwelparse: cannot open %s: %s\n", input, strerror(errno));
    return 2;
  }
  kwel_parser_trace = trace ? 1 : 0;

  int status = 0, read_errno = 0;
  long lineno = 0;
  std::string line;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    while ((c = getc(in)) != EOF && c != '\n') line.push_back((char)c);
    // errno is saved at once, since the parsing and printing that follow may change it before the
    // message after the loop.
    if (c == EOF && ferror(in)) read_errno = errno;
    // A last line without a newline is still parsed, and more ends the loop afterwards; only an
    // empty remainder is dropped.
    if (c == EOF) {
      more = false;
      if (line.empty()) break;
    }
    // Counted before the skip below, so blank and comment lines keep the printed numbers equal to
    // those of the input.
    lineno++;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;

    std::vector<engine_input_token> tokens;
    if (!engine_read_sentence(g, line, &tokens, &error)) {
      printf("%ld: %s\n", lineno, error.c_str());
      status = 1;
      fflush(stdout);
      continue;
    }
    if (trace) {
      fprintf(stderr, "-- line %ld\n", lineno);
      fflush(stderr);
    }
    engine_result r = engine_parse(g, tokens, opts);
    fflush(stderr);
    // Syntax errors are listed even when the parse recovered and was accepted; such a sentence
    // leaves status unchanged.
    for (int at : r.errors)
      printf("%ld: syntax error at %s\n", lineno, engine_describe_token(g, tokens, at).c_str());
    // With 5 tokens and tokens_used 3, the tree is printed, then tokens 3 and 4 as left over, and
    // the sentence counts as rejected.
    if (r.accepted && r.tokens_used < (int)tokens.size()) {
      // The entry's rule was reduced without a lookahead: the parse ended
      // with tokens of the sentence still unread.
      printf("%ld: %s\n", lineno, r.tree.c_str());
      int left = (int)tokens.size() - r.tokens_used;
      printf("%ld: the parse ended before the end of the sentence: %d token%s left:", lineno, left,
             left == 1 ? "" : "s");
      for (int i = r.tokens_used; i < (int)tokens.size(); i++) {
        std::string name = g.tokens[tokens[i].kind].name;
        if (tokens[i].has_arg) name += "(" + tokens[i].arg + ")";
        printf(" %s", name.c_str());
      }
      printf("\n%ld: rejected\n", lineno);
      status = 1;
    } else if (r.accepted) {
      printf("%ld: %s\n", lineno, r.tree.c_str());
    } else {
      // The reason is left out when the last reported syntax error is at the same token: errors
      // {2} with failed_at 2 prints just "rejected", but failed_at 4 prints the failure too.
      if (r.errors.empty() || r.failed_at != r.errors.back())
        printf("%ld: %s\n", lineno, r.failure.c_str());
      printf("%ld: rejected\n", lineno);
      status = 1;
    }
    fflush(stdout);
  }
  if (ferror(in)) {
    fprintf(stderr, "kwelparse: error while reading %s: %s\n", input ? input : "standard input",
            strerror(read_errno));
    return 2;
  }
  if (in != stdin) fclose(in);
  return status;
}
