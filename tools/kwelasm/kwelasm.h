// kwelasm.h: the bytecode assembler as a library.
//
// assemble() turns assembly text (docs/assembly.md) into a Program: the CODE
// words, the primitive names, the DLLS and DLPT entries, the global data as a
// node graph and as marshaled bytes, and the list of errors. write_executable()
// lays a Program out as a complete bytecode executable. The runtime's tests use
// the Program directly (in-process) and the kwelasm program writes files.
//
// This is tool code: std containers are used freely. The interface only grows.
#ifndef KWELASM_H
#define KWELASM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kwelasm {

// One diagnostic: "file:line: error: message" when printed by text() (line 0:
// about the whole file, "file: error: message").
struct Error {
  std::string file;
  int line = 0;
  std::string message;
  std::string text() const;
};

// Kinds of nodes of the global-data graph.
enum class NodeKind {
  Int,         // a tagged integer; value in ival (untagged)
  Block,       // a block with tag and fields (node indices); no fields = the atom of the tag
  String,      // a string; its bytes in bytes
  Double,      // a boxed float; value in dval
  DoubleArray, // a float array; elements in darray
  CodePointer, // a pointer into the code; code_offset in words from the start of CODE
  Ref,         // stands for node target (kept for graphs built by hand;
               // assemble() never produces one: a shared or cyclic value is
               // the same node index appearing in several fields)
  Infix,       // a pointer to field ival of the closure block target (a
               // function of a recursive closure group after the first)
};

// One node of the global-data graph. Only the members of its kind matter.
struct Node {
  NodeKind kind = NodeKind::Int;
  int32_t ival = 0;           // Int
  int tag = 0;                // Block
  std::vector<int> fields;    // Block: indices into Program::nodes
  std::string bytes;          // String
  double dval = 0.0;          // Double
  std::vector<double> darray; // DoubleArray
  uint32_t code_offset = 0;   // CodePointer, in words
  int target = -1;            // Ref, Infix
};

// An extra raw section written verbatim (for example DBUG, or test sections).
struct Section {
  std::string name; // 4 characters
  std::vector<uint8_t> bytes;
};

// One mention of a primitive by name: in a primitive-calling instruction
// (args = the number of arguments it passes; for CALL_PRIM_N its count
// operand, -1 when that is not a plain integer) or in .prim (args = -1).
struct PrimUse {
  std::string name;
  int line = 0;
  std::string instruction; // "CALL_PRIM_1" ... "CALL_PRIM_N", or ".prim"
  int args = -1;
};

// The result of assembling one source text.
struct Program {
  std::vector<int32_t> code;           // CODE words, unthreaded (host order; written little-endian)
  std::vector<std::string> prims;      // PRIM names, in primitive-number order
  std::vector<std::string> dlls;       // DLLS entries, in order
  std::vector<std::string> dlpt;       // DLPT entries, in order
  bool has_dlls = false;               // write a DLLS section (also when empty)
  bool has_dlpt = false;               // write a DLPT section (also when empty)
  std::vector<Node> nodes;             // the global-data graph
  int root = -1;                       // index of the global data block in nodes
  std::vector<uint8_t> data;           // DATA section: the graph in marshal format
  std::vector<Section> extra_sections; // written after the standard ones, in order
  std::map<std::string, uint32_t> labels; // label -> code offset in words
  std::string shebang;                    // "#!" line for the file prefix ("" = none)
  std::vector<std::string> omit_sections; // standard sections not to write (to test loaders)
  std::vector<PrimUse> prim_uses;         // primitives named, in source order
  std::vector<Error> errors;              // empty when assembly succeeded

  bool ok() const { return errors.empty(); }
  // All errors, one "file:line: error: message" line each.
  std::string error_text() const;
  // Code offset of a label in words; -1 when undefined.
  long label(const std::string &name) const;
  // Index of primitive name in prims; -1 when absent.
  int prim_index(const std::string &name) const;
};

// Assemble text; file_name is used in error messages. Never throws on bad input:
// errors are collected in Program::errors (the other members are then partial).
Program assemble(const std::string &text, const std::string &file_name);

// Read and assemble a file; a file that cannot be read gives one error.
Program assemble_file(const std::string &path);

// Number of arguments of the runtime's built-in primitive name (from
// runtime/prim_list.h); -1 when name is not built in.
int builtin_primitive_arity(const std::string &name);

// Checks the primitives a program names against the runtime's built-in
// ones and adds its findings to program.errors (kept in line order):
// a built-in primitive called with another number of arguments than it
// takes, and, when the program names no .dll, a name that is not built in
// (the runtime would refuse to load it). With a .dll named, other names
// may come from those libraries, which are found only at run time, so they
// are not checked. Calls through raw primitive numbers are not checked.
// Returns true when nothing was found.
bool check_primitives(Program &program, const std::string &file_name);

// The CODE section bytes: each word little-endian.
std::vector<uint8_t> code_bytes(const std::vector<int32_t> &code);

// The 16-byte MD5 digest of bytes (used for code pointers in the global data).
std::vector<uint8_t> md5(const std::vector<uint8_t> &bytes);

// Marshal the graph rooted at root into a message (20-byte header then the value),
// with sharing and cycles as back-references. code_digest (16 bytes) follows every
// code pointer. On an ill-formed graph (bad index, Ref cycle) returns an empty
// vector and sets *error when error is not null.
std::vector<uint8_t> marshal(const std::vector<Node> &nodes, int root,
                             const std::vector<uint8_t> &code_digest, std::string *error = nullptr);

// The whole executable: shebang line (if any), then the sections CODE, DLPT (if
// any), DLLS (if any), PRIM, DATA, then the extra sections, then the section
// table and the trailer "Kwel1999X008".
std::vector<uint8_t> write_executable(const Program &program);

// Write write_executable(program) to path (and make it executable when it has a
// shebang line). Returns false and sets *error on failure.
bool write_executable_file(const Program &program, const std::string &path,
                           std::string *error = nullptr);

// Instruction set queries, from runtime/instructions.h.
constexpr int INSTRUCTION_COUNT = 146;
const char *instruction_name(int number);        // nullptr outside 0..145
int instruction_number(const std::string &name); // -1 when unknown
int instruction_operands(int number);            // -1 for JUMP_TABLE / MAKE_REC_CLOSURES

// Operand kinds, for the disassembler.
enum class OperandKind { Int, Offset, Prim };
OperandKind operand_kind(int number, int operand_index);

// The names of the standard exceptions of global-data slots 0..9.
extern const char *const STANDARD_EXCEPTIONS[10];

} // namespace kwelasm

#endif
