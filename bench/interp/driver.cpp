// In-process benchmark driver: assembles each program given on the command
// line, loads it into the runtime and times the interpreter alone.
// Prints "name result seconds" per program.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fail.h"
#include "gc_ctrl.h"
#include "interp.h"
#include "kwelasm.h"
#include "memory.h"
#include "prims.h"

// Turns the program's node list into runtime values in two passes and returns the one at
// prog.root. made[i] holds the value of node i, so the fields of a block can name nodes by index.
static value build(const kwelasm::Program &prog, code_t code)
{
  std::vector<value> made(prog.nodes.size(), 0);
  for (size_t i = 0; i < prog.nodes.size(); i++) {
    const kwelasm::Node &n = prog.nodes[i];
    switch (n.kind) {
    case kwelasm::NodeKind::Int:
      made[i] = value_of_int(n.ival);
      break;
    case kwelasm::NodeKind::Block:
      if (n.fields.empty()) {
        // A block without fields shares the table's atom for its tag, so main must fill
        // kwel_atom_table first.
        made[i] = atom(n.tag);
      } else {
        made[i] = kwel_alloc_shr(n.fields.size(), n.tag);
        for (size_t f = 0; f < n.fields.size(); f++) block_field(made[i], f) = VALUE_UNIT;
      }
      break;
    case kwelasm::NodeKind::String: {
      word_count_t w = string_words_for(n.bytes.size());
      value s = kwel_alloc_shr(w, TAG_STRING);
      // Zeroing the last word before the copy leaves the padding zero; done afterwards it would
      // wipe the string's tail. The final byte then encodes the length: with w = 2 and 5 bytes it
      // holds 8 - 1 - 5 = 2.
      block_field(s, w - 1) = 0;
      memcpy(string_bytes(s), n.bytes.data(), n.bytes.size());
      string_ubytes(s)[w * 4 - 1] = (unsigned char)(w * 4 - 1 - n.bytes.size());
      made[i] = s;
      break;
    }
    case kwelasm::NodeKind::Double:
      made[i] = kwel_alloc_shr(2, TAG_DOUBLE);
      kwel_store_double_val(made[i], n.dval);
      break;
    case kwelasm::NodeKind::CodePointer:
      made[i] = (value)(code + n.code_offset);
      break;
    default:
      fprintf(stderr, "driver: unsupported global data\n");
      exit(2);
    }
  }
  // Fields are linked only once every node has its value, so a block may refer to a later node or
  // to itself.
  for (size_t i = 0; i < prog.nodes.size(); i++) {
    const kwelasm::Node &n = prog.nodes[i];
    if (n.kind == kwelasm::NodeKind::Block)
      for (size_t f = 0; f < n.fields.size(); f++)
        block_field(made[i], f) = made[(size_t)n.fields[f]];
  }
  return made[(size_t)prog.root];
}

int main(int argc, char **argv)
{
  for (int i = 0; i < 256; i++) kwel_atom_table[i] = make_header(0, i, COLOUR_WHITE);
  kwel_init_gc(262144, 61440, 61440, 80, 500);
  kwel_init_stack(1048576);
  kwel_interprete(nullptr, 0);
  kwel_build_primitive_table_builtin();
  for (int a = 1; a < argc; a++) {
    kwelasm::Program prog = kwelasm::assemble_file(argv[a]);
    if (!prog.ok()) {
      fprintf(stderr, "%s", prog.error_text().c_str());
      return 2;
    }
    byte_count_t size = prog.code.size() * sizeof(code_word_t);
    code_t code = (code_t)kwel_stat_alloc(size);
    memcpy(code, prog.code.data(), size);
    kwel_thread_code(code, size);
    kwel_start_code = code;
    kwel_code_size = size;
    // The exception set-up comes after this because it draws on the global data.
    kwel_global_data = build(prog, code);
    kwel_init_exceptions();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    value res = kwel_interprete(code, size);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    const char *base = strrchr(argv[a], '/');
    base = base != nullptr ? base + 1 : argv[a];
    // An uncaught exception is reported as that program's result, and the loop goes on; only an
    // assembly error stops it.
    if (Is_exception_result(res)) {
      printf("%s exception %.3f\n", base, secs);
    } else {
      printf("%s %ld %.3f\n", base, (long)int_of_value(res), secs);
    }
  }
  return 0;
}
