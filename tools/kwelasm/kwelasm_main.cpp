// kwelasm_main.cpp: the kwelasm program.
//   kwelasm [--shebang PATH] INPUT.kwasm -o OUTPUT
// Exit status: 0 written, 1 assembly errors (listed on standard error),
// 2 usage or file errors.
#include <cstdio>
#include <cstring>
#include <string>

#include "kwelasm.h"

// Turns the command line into one run of the assembler: main collects the options, assembles the
// input into a Program, attaches the optional script line and writes the executable. Each stage
// returns its exit status on failure, so the output is not written until assembly has succeeded.
// The usage helper returns 2 so that main can return its result directly.
static int usage()
{
  fprintf(stderr,
          "usage: kwelasm [--shebang PATH] INPUT.kwasm -o OUTPUT\n"
          "  -o OUTPUT        write the bytecode executable to OUTPUT\n"
          "  --shebang PATH   start the file with the line \"#!PATH\"\n");
  return 2;
}

int main(int argc, char **argv)
{
  std::string input, output, shebang;
  bool have_shebang = false;
  for (int k = 1; k < argc; k++) {
    const char *a = argv[k];
    if (strcmp(a, "-o") == 0) {
      if (++k >= argc) return usage();
      output = argv[k];
    } else if (strcmp(a, "--shebang") == 0) {
      if (++k >= argc) return usage();
      shebang = argv[k];
      have_shebang = true;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      // The 2 from usage() is dropped here: help that was asked for exits with 0.
      usage();
      return 0;
    } else if (a[0] == '-' && a[1] != 0) {
      fprintf(stderr, "kwelasm: unknown option %s\n", a);
      return usage();
    } else if (input.empty()) {
      // A lone "-" is not an option and lands here as a file name.
      input = a;
    } else {
      fprintf(stderr, "kwelasm: more than one input file\n");
      return usage();
    }
  }
  if (input.empty() || output.empty()) return usage();
  if (have_shebang && (shebang.empty() || shebang.find('\n') != std::string::npos)) {
    fprintf(stderr, "kwelasm: bad --shebang path\n");
    return 2;
  }

  kwelasm::Program p = kwelasm::assemble_file(input);
  if (!p.ok()) {
    fputs(p.error_text().c_str(), stderr);
    bool io = p.errors.size() == 1 && p.errors[0].line == 0;
    return io ? 2 : 1;
  }
  if (have_shebang) p.shebang = shebang;
  std::string err;
  if (!kwelasm::write_executable_file(p, output, &err)) {
    fprintf(stderr, "kwelasm: %s\n", err.c_str());
    return 2;
  }
  return 0;
}
