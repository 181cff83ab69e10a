// Fuzz target of kwelyacc's grammar reader: any byte string is read as a
// grammar file. The reader must either accept it or stop with a diagnostic
// (done() is intercepted and returns here); it must never crash, and the
// state reset between inputs must release everything.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "defs.h"

// The reader's sources are compiled into this target, so that they get the
// fuzzer's coverage instrumentation (the generator's library is built
// without it); the library then supplies only what these do not define.
#include "../generator/diagnostics.cpp"
#include "../generator/driver.cpp"
#include "../generator/pack.cpp"
#include "../generator/reader.cpp"
#include "../generator/scanner.cpp"
#include "../generator/symbols.cpp"
#include "../generator/text_copy.cpp"

static jmp_buf done_jump;

static void done_to_fuzzer(int status) { longjmp(done_jump, 1); }

static FILE *sink(void) { return fopen("/dev/null", "w"); }

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  // Diagnostics go to a fully buffered stderr: one message per input would
  // otherwise cost a write each. Sanitizer reports bypass the buffer.
  static char buffer[1 << 16];
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FILE *in = size ? fmemopen((void *)data, size, "r") : fopen("/dev/null", "r");
  if (in == 0) return 0;
  myname = "kwelyacc";
  input_file_name = (char *)"fuzz.y";
  input_file = in;
  vflag = 1;
  action_file = sink();
  entry_file = sink();
  text_file = sink();
  verbose_file = sink();
  output_file = code_file = sink();
  interface_file = sink();
  done_hook = done_to_fuzzer;
  if (setjmp(done_jump) == 0) reader();
  reset_generator_state();
  return 0;
}
