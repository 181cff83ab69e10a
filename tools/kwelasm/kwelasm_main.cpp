// kwelasm_main.cpp: the kwelasm program.
//   kwelasm [--shebang PATH] INPUT.kwasm -o OUTPUT
// Exit status: 0 written, 1 assembly errors (listed on standard error),
// 2 usage or file errors.
#include <cstdio>
#include <cstring>
#include <string>

#include "kwelasm.h"
#include "tool_version.h"

// Reads the command line, assembles one source file, checks its primitives and writes the
// executable, stopping at the first stage that fails. The Program from assembly is passed along:
// the check adds to its errors, and only an empty error list lets the output be written.
static const char USAGE[] = "usage: kwelasm [--shebang PATH] INPUT.kwasm -o OUTPUT\n";

// A usage error: what is wrong, then the usage line, on standard error.
static int bad_usage(const std::string &what)
{
  fprintf(stderr, "kwelasm: %s\n%s", what.c_str(), USAGE);
  return 2;
}

int main(int argc, char **argv)
{
  std::string input, output, shebang;
  bool have_input = false, have_output = false, have_shebang = false;
  for (int k = 1; k < argc; k++) {
    const char *a = argv[k];
    if (strcmp(a, "-o") == 0) {
      // The next argument is taken whatever it looks like, so "-o --version" names a file
      // "--version". A repeated -o keeps the last name.
      if (++k >= argc) return bad_usage("option -o needs an OUTPUT file");
      output = argv[k];
      have_output = true;
    } else if (strcmp(a, "--shebang") == 0) {
      if (++k >= argc) return bad_usage("option --shebang needs a PATH");
      shebang = argv[k];
      have_shebang = true;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      printf(
          "%s"
          "  Assembles INPUT.kwasm and writes the bytecode executable OUTPUT.\n"
          "  -o OUTPUT        write the bytecode executable to OUTPUT\n"
          "  --shebang PATH   start the file with the line \"#!PATH\"\n"
          "  --version        print the version\n"
          "  Exit status: 0 written, 1 errors in the source, 2 usage or file error.\n",
          USAGE);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      printf("kwelasm, version %s\n", KWEL_TOOLS_VERSION);
      // A lone "-" is not an option and falls through to be the input name.
      return 0;
    } else if (a[0] == '-' && a[1] != 0) {
      return bad_usage(std::string("unknown option ") + a);
    } else if (!have_input) {
      input = a;
      have_input = true;
    } else {
      return bad_usage("more than one input file: " + input + " and " + a);
    }
  }
  if (!have_input) return bad_usage("no input file given");
  if (!have_output) return bad_usage("no output file given (-o OUTPUT)");
  if (input.empty() || output.empty()) return bad_usage("empty file name");
  // A newline in the path would end the "#!" line early and spill the rest into the file.
  if (have_shebang && (shebang.empty() || shebang.find('\n') != std::string::npos))
    return bad_usage("bad --shebang path");

  kwelasm::Program p = kwelasm::assemble_file(input);
  bool io = p.errors.size() == 1 && p.errors[0].line == 0;
  if (!io) kwelasm::check_primitives(p, input);
  if (!p.ok()) {
    fputs(p.error_text().c_str(), stderr);
    return io ? 2 : 1;
  }
  // Replaces any shebang already in the Program; without the option that one stays.
  if (have_shebang) p.shebang = shebang;
  std::string err;
  if (!kwelasm::write_executable_file(p, output, &err)) {
    fprintf(stderr, "kwelasm: %s\n", err.c_str());
    return 2;
  }
  return 0;
}
