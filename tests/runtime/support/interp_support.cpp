// Running assembled programs in the test process: heap and interpreter
// set-up, in-process loading of code, primitives and global data.
#include "interp_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fail.h"
#include "gc_ctrl.h"
#include "gc_support.h"
#include "kwelasm.h"
#include "memory.h"
#include "misc.h"
#include "prims.h"

// Assembles program text, builds its global data in the heap and runs the code on the interpreter
// inside the test process. interp_test_init has to come first, because loading allocates in the
// heap and looks up primitives. interp_load installs the program as the runtime's current one and
// keeps its code, size and labels in statics; interp_run and interp_run_at take no handle and
// start whatever was loaded last.
void interp_set_heap_check(int on) { gc_test_set_check(on); }

static bool interp_ready = false;
static std::map<std::string, void *> &test_prims()
{
  static std::map<std::string, void *> prims;
  return prims;
}
static code_t last_code = nullptr;
static byte_count_t last_size = 0;
static std::map<std::string, uint32_t> last_labels;

void interp_test_init(uintptr_t minor_words)
{
  gc_test_init(minor_words);
  if (!interp_ready) {
    kwel_init_builtin_primitives();
    kwel_init_stack(1048576);
    kwel_interprete(nullptr, 0);
    interp_ready = true;
  }
}

// Names are looked up while a program is loaded, so register before interp_load; registering a
// name again replaces its function.
void interp_register_test_prim(const char *name, void *fn) { test_prims()[name] = fn; }

long interp_loaded::label(const std::string &name) const
{
  if (labels == nullptr) return -1;
  auto it = labels->find(name);
  return it == labels->end() ? -1 : (long)it->second;
}

// Builds the global-data graph in the major heap: every block first, then
// the fields, so that sharing and cycles need no order.
static value build_global_data(const kwelasm::Program &prog, code_t code)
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
        made[i] = atom(n.tag);
      } else {
        made[i] = kwel_alloc_shr(n.fields.size(), n.tag);
        // Unit in every field keeps the block well formed until the last pass stores the real
        // values.
        for (size_t f = 0; f < n.fields.size(); f++) block_field(made[i], f) = VALUE_UNIT;
      }
      break;
    case kwelasm::NodeKind::String: {
      word_count_t w = string_words_for(n.bytes.size());
      value s = kwel_alloc_shr(w, TAG_STRING);
      // Zeroing the last word first leaves zeros between the text and the final byte. That byte
      // encodes the length: 5 bytes in one 8-byte word give 8 - 1 - 5 = 2, from which a reader
      // gets back 7 - 2 = 5.
      block_field(s, w - 1) = 0;
      memcpy(string_bytes(s), n.bytes.data(), n.bytes.size());
      string_ubytes(s)[w * sizeof(value) - 1] =
          (unsigned char)(w * sizeof(value) - 1 - n.bytes.size());
      made[i] = s;
      break;
    }
    case kwelasm::NodeKind::Double:
      made[i] = kwel_alloc_shr(DOUBLE_WORDS, TAG_DOUBLE);
      kwel_store_double_val(made[i], n.dval);
      break;
    case kwelasm::NodeKind::DoubleArray:
      if (n.darray.empty()) {
        made[i] = atom(0);
      } else {
        made[i] = kwel_alloc_shr(n.darray.size() * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
        for (size_t e = 0; e < n.darray.size(); e++)
          kwel_store_double_field(made[i], e, n.darray[e]);
      }
      break;
    case kwelasm::NodeKind::CodePointer:
      made[i] = (value)(code + n.code_offset);
      break;
    case kwelasm::NodeKind::Ref:
    case kwelasm::NodeKind::Infix:
      break; // resolved once every block exists
    }
  }
  for (size_t i = 0; i < prog.nodes.size(); i++) {
    const kwelasm::Node &n = prog.nodes[i];
    if (n.kind == kwelasm::NodeKind::Ref) {
      // A Ref shares its target's value and gets no block of its own. If node 3 refers to node 2
      // and that to block 0, made[3] becomes made[0]; a chain has to end at another kind of node.
      size_t t = (size_t)n.target;
      while (prog.nodes[t].kind == kwelasm::NodeKind::Ref) t = (size_t)prog.nodes[t].target;
      made[i] = made[t];
    }
  }
  // A function of a closure group after the first: a pointer into the group.
  for (size_t i = 0; i < prog.nodes.size(); i++) {
    const kwelasm::Node &n = prog.nodes[i];
    if (n.kind == kwelasm::NodeKind::Infix)
      made[i] = (value)&block_field(made[(size_t)n.target], n.ival);
  }
  // Every block exists by now, so a field may name a later block or its own. None of the values is
  // in the minor heap, so plain stores are enough.
  for (size_t i = 0; i < prog.nodes.size(); i++) {
    const kwelasm::Node &n = prog.nodes[i];
    if (n.kind == kwelasm::NodeKind::Block)
      for (size_t f = 0; f < n.fields.size(); f++)
        block_field(made[i], f) = made[(size_t)n.fields[f]];
  }
  return made[(size_t)prog.root];
}

interp_loaded interp_load(const std::string &text)
{
  interp_loaded res;
  kwelasm::Program prog = kwelasm::assemble(text, "test.kwasm");
  // Returns before any runtime state is touched, so the former program stays loaded.
  if (!prog.ok()) {
    res.error = prog.error_text();
    return res;
  }
  // Primitive table: test primitives, then built-in ones.
  if (kwel_prim_table.contents != nullptr) kwel_ext_table_free(&kwel_prim_table, 0);
  kwel_ext_table_init(&kwel_prim_table, 0x180);
  // Entries follow the order of prog.prims, so a primitive's index in the table is its position
  // there. A test primitive hides a built-in one of the same name.
  for (const std::string &name : prog.prims) {
    void *fn = nullptr;
    auto it = test_prims().find(name);
    if (it != test_prims().end()) {
      fn = it->second;
    } else {
      for (int i = 0; kwel_names_of_builtin_cprim[i] != nullptr; i++)
        if (name == kwel_names_of_builtin_cprim[i]) fn = (void *)kwel_builtin_cprim[i];
    }
    if (fn == nullptr) {
      res.error = "unknown primitive " + name;
      return res;
    }
    kwel_ext_table_add(&kwel_prim_table, fn);
  }
  // The code lives for the whole process: closures and code pointers in
  // the heap may outlive the test that made them.
  byte_count_t size = prog.code.size() * sizeof(code_word_t);
  static std::vector<code_t> *all_code = new std::vector<code_t>; // never destroyed
  // One word more than the program, for the halt; it is threaded too, but kwel_code_size leaves it
  // out.
  code_t code = (code_t)malloc(size + sizeof(code_word_t));
  all_code->push_back(code);
  memcpy(code, prog.code.data(), size);
  code[prog.code.size()] = KWEL_I_HALT; // a run past the end halts
  kwel_thread_code(code, size + sizeof(code_word_t));
  kwel_start_code = code;
  kwel_code_size = size;
  // Needs the code at its final address, since code pointer nodes point into it.
  kwel_global_data = build_global_data(prog, code);
  kwel_init_exceptions();
  last_code = code;
  last_size = size;
  last_labels = prog.labels;
  res.code = code;
  res.size = size;
  res.labels = &last_labels;
  return res;
}

value interp_run() { return kwel_interprete(last_code, last_size); }

value interp_run_at(const std::string &label)
{
  auto it = last_labels.find(label);
  if (it == last_labels.end()) {
    fprintf(stderr, "interp_support: undefined label %s\n", label.c_str());
    abort();
  }
  // Labels are offsets in code words, so one is added to the code pointer without scaling.
  return kwel_interprete(last_code + it->second, last_size);
}

value interp_global(int slot) { return block_field(kwel_global_data, slot); }

value interp_exn_identity(int slot) { return block_field(kwel_global_data, slot); }

value interp_run_text(const std::string &text, std::string *error)
{
  interp_loaded l = interp_load(text);
  if (!l.error.empty()) {
    if (error != nullptr) *error = l.error;
    // Zero stands for a failed load; when error is null it is the only sign.
    return 0;
  }
  if (error != nullptr) error->clear();
  return interp_run();
}
