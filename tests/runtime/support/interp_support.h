// interp_support.h: running assembled programs in the test process.
//
// interp_test_init(minor_words) sets up the heap (through gc_support), the
// interpreter stack and the handler table once, then only resizes the minor
// heap. interp_load(text) assembles text, copies and threads its code,
// builds the primitive table from its PRIM names (test primitives first,
// then the built-in ones), builds its global data in the major heap and
// installs it as kwel_global_data. interp_run() runs the loaded code from
// its first word and returns acc or an exception result.
#ifndef INTERP_SUPPORT_H
#define INTERP_SUPPORT_H

#include <stdint.h>

#include <map>
#include <string>

#include "interp.h"
#include "value.h"

void interp_test_init(uintptr_t minor_words);
// Heap check after every collection (through gc_support when present).
void interp_set_heap_check(int on);

// Primitives that tests define, found by name before the built-in ones.
void interp_register_test_prim(const char *name, void *fn);

struct interp_loaded {
  code_t code = nullptr;                     // threaded code (owned by the support, never freed)
  byte_count_t size = 0;                     // bytes
  std::string error;                         // assembly errors, empty when loaded
  long label(const std::string &name) const; // word offset, -1 if undefined
  std::map<std::string, uint32_t> *labels = nullptr;
};

// Assembles and loads text; on failure error holds the messages.
interp_loaded interp_load(const std::string &text);
// Runs the code last loaded by interp_load.
value interp_run();
// Runs from a label of the program last loaded.
value interp_run_at(const std::string &label);

// Builds a value of the global-data description of the program last loaded
// (exposed for tests of the builder itself): slot i of the global data.
value interp_global(int slot);

// The identity held in a predefined exception slot of the global data.
value interp_exn_identity(int slot);

// count (n, a, b) = if n = 0 then a + b else count (n - 1) (a + 1) b + 0, a
// closure calling itself with three arguments as compiled recursive
// functions do: the inner call through PUSH_LOAD_SIBLING_0, CALL_3, the
// last one (n = 1) as a tail call. at_entry goes right after its
// CHECK_ARITY.
inline std::string self_calls_of_three(const std::string &at_entry)
{
  return "RESUME_PARTIAL\ncount: CHECK_ARITY 2\n" + at_entry + R"(LOAD_STACK_0
        JUMP_IF_NE 0 rec
        LOAD_STACK_1
        PUSH
        LOAD_STACK_3
        INT_ADD
        RETURN 3
rec:    LOAD_STACK_0
        JUMP_IF_NE 1 inner
        LOAD_STACK_2
        PUSH_LOAD_STACK 2
        INT_ADD_CONST 1
        PUSH_LOAD_STACK 2
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        TAIL_CALL_3 6
inner:  LOAD_STACK_2
        PUSH_LOAD_STACK 2
        INT_ADD_CONST 1
        PUSH_LOAD_STACK 2
        INT_ADD_CONST -1
        PUSH_LOAD_SIBLING_0
        CALL_3
        RETURN 3
)";
}

#endif

// Loads and runs text; on an assembly error returns 0 and sets *error.
value interp_run_text(const std::string &text, std::string *error);
