/* tool_cli.h: the command line of a tool whose only options are --help (-h)
   and --version, all else being operands; "--" ends the options. */
#ifndef KWEL_TOOL_CLI_H
#define KWEL_TOOL_CLI_H

#include <cstdio>
#include <cstring>
#include <string>

#include "tool_version.h"

struct ToolCommandLine {
  const char *name;  // before every message, and in the --version line
  const char *usage; // the usage line, ending in a newline
  const char *help;  // what --help prints after the usage line
  int max_operands;
  // The message for an operand past the last one taken: the operands read
  // so far (max_operands of them) and the one too many.
  std::string (*too_many)(const char *const *operands, const char *extra);
};

// A usage error: what is wrong, then the usage line, on standard error.
inline int tool_usage_error(const ToolCommandLine &t, const std::string &what)
{
  fprintf(stderr, "%s: %s\n%s", t.name, what.c_str(), t.usage);
  return 2;
}

// Reads the arguments into operands (room for max_operands), their number
// into *count. Gives -1 when the tool goes on, else its exit status: 0 after
// --help or --version, 2 after a usage error (the first one met).
inline int read_tool_command_line(const ToolCommandLine &t, int argc, char **argv,
                                  const char **operands, int *count)
{
  bool options = true;
  *count = 0;
  for (int k = 1; k < argc; k++) {
    const char *a = argv[k];
    if (options && strcmp(a, "--") == 0) {
      options = false;
    } else if (options && (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)) {
      printf("%s%s", t.usage, t.help);
      return 0;
    } else if (options && strcmp(a, "--version") == 0) {
      printf("%s, version %s\n", t.name, KWEL_TOOLS_VERSION);
      return 0;
    } else if (options && a[0] == '-' && a[1] != 0) {
      return tool_usage_error(t, std::string("unknown option ") + a);
    } else if (*count == t.max_operands) {
      return tool_usage_error(t, t.too_many(operands, a));
    } else {
      operands[(*count)++] = a;
    }
  }
  return -1;
}

#endif
