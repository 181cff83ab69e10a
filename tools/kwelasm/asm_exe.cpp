// asm_exe.cpp: instruction-set queries and the executable file layout
// (prefix, sections, section table, trailer).
#include "kwelasm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <unordered_map>

#include "instructions.h"

namespace kwelasm {

// The index is the global slot number: resolve() gives slot k below 10 the name at position k when
// the program sets no value there. Reordering the names would change which exception each slot
// stands for.
const char *const STANDARD_EXCEPTIONS[10] = {
    "Out_of_memory",    "Sys_error", "Failure",       "Invalid_argument", "End_of_file",
    "Division_by_zero", "Not_found", "Match_failure", "Stack_overflow",   "Sys_blocked_io"};

namespace {

struct InstrInfo {
  const char *name;
  int operands;
};

// Each row drops the listed number, so an entry's position in KWEL_INSTRUCTIONS has to equal its
// opcode for the lookups below to work.
#define KWELASM_INSTR_ROW(name, number, operands) {#name, operands},
const InstrInfo instr_table[INSTRUCTION_COUNT] = {KWEL_INSTRUCTIONS(KWELASM_INSTR_ROW)};
#undef KWELASM_INSTR_ROW

// With fewer rows than INSTRUCTION_COUNT the rest of the table would hold null names, and
// instruction_number() would build a string from a null pointer.
static_assert(KWEL_INSTRUCTION_COUNT == INSTRUCTION_COUNT, "instruction list size");

// High byte first, as used in the section table and trailer; code words go the other way, in
// code_bytes().
void put_be32(std::vector<uint8_t> &out, uint32_t v)
{
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Each name ends with a zero byte, so {"a", "bc"} gives a 0 b c 0, and an empty list gives an
// empty section body.
std::vector<uint8_t> string_list(const std::vector<std::string> &names)
{
  std::vector<uint8_t> out;
  for (const std::string &s : names) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  return out;
}

} // namespace

std::string Error::text() const
{
  std::string out = file;
  if (line > 0) {
    out += ':';
    out += std::to_string(line);
  }
  out += ": error: ";
  out += message;
  return out;
}

std::string Program::error_text() const
{
  std::string out;
  for (const Error &e : errors) out += e.text() + "\n";
  return out;
}

// The result counts 32-bit code words, not bytes; -1 means the label is not defined.
long Program::label(const std::string &name) const
{
  auto it = labels.find(name);
  return it == labels.end() ? -1 : long(it->second);
}

int Program::prim_index(const std::string &name) const
{
  for (size_t i = 0; i < prims.size(); i++)
    if (prims[i] == name) return int(i);
  return -1;
}

const char *instruction_name(int number)
{
  if (number < 0 || number >= INSTRUCTION_COUNT) return nullptr;
  return instr_table[number].name;
}

int instruction_number(const std::string &name)
{
  // The map is built once, on the first call, from the same table the number lookups use, so both
  // directions agree.
  static const std::unordered_map<std::string, int> by_name = [] {
    std::unordered_map<std::string, int> m;
    for (int i = 0; i < INSTRUCTION_COUNT; i++) m[instr_table[i].name] = i;
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? -1 : it->second;
}

int instruction_operands(int number)
{
  // An unknown number gives 0, just like an instruction without operands, so a caller has to check
  // the number first.
  if (number < 0 || number >= INSTRUCTION_COUNT) return 0;
  return instr_table[number].operands;
}

OperandKind operand_kind(int number, int index)
{
  switch (number) {
  case KWEL_I_PUSH_RETURN_FRAME:
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_IF_TRUE:
  case KWEL_I_JUMP_IF_FALSE:
  case KWEL_I_PUSH_HANDLER:
    return index == 0 ? OperandKind::Offset : OperandKind::Int;
  case KWEL_I_MAKE_CLOSURE:
  case KWEL_I_JUMP_IF_EQ:
  case KWEL_I_JUMP_IF_NE:
  case KWEL_I_JUMP_IF_LT:
  case KWEL_I_JUMP_IF_LE:
  case KWEL_I_JUMP_IF_GT:
  case KWEL_I_JUMP_IF_GE:
  case KWEL_I_JUMP_IF_ULT:
  case KWEL_I_JUMP_IF_UGE:
    return index == 1 ? OperandKind::Offset : OperandKind::Int;
  case KWEL_I_CALL_PRIM_1:
  case KWEL_I_CALL_PRIM_2:
  case KWEL_I_CALL_PRIM_3:
  case KWEL_I_CALL_PRIM_4:
  case KWEL_I_CALL_PRIM_5:
    return index == 0 ? OperandKind::Prim : OperandKind::Int;
  case KWEL_I_CALL_PRIM_N:
    return index == 1 ? OperandKind::Prim : OperandKind::Int;
  // Operand 0 is the word with the packed case counts; each word after it is a case offset.
  case KWEL_I_JUMP_TABLE:
    return index == 0 ? OperandKind::Int : OperandKind::Offset;
  case KWEL_I_MAKE_REC_CLOSURES:
    // The function count and nvars come first, then one offset per function.
    return index < 2 ? OperandKind::Int : OperandKind::Offset;
  default:
    return OperandKind::Int;
  }
}

// Low byte first: the word 1 becomes 1 0 0 0. The MD5 digest passed to marshal() is taken over
// these same bytes, so a change of byte order changes the digest too.
std::vector<uint8_t> code_bytes(const std::vector<int32_t> &code)
{
  std::vector<uint8_t> out;
  out.reserve(code.size() * 4);
  for (int32_t w : code) {
    uint32_t u = uint32_t(w);
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u >> 16));
    out.push_back(uint8_t(u >> 24));
  }
  return out;
}

std::vector<uint8_t> write_executable(const Program &p)
{
  std::vector<Section> sections;
  sections.push_back({"CODE", code_bytes(p.code)});
  // The flag keeps a section that was asked for with no entries, while the second test covers a
  // Program filled in without the flag.
  if (p.has_dlpt || !p.dlpt.empty()) sections.push_back({"DLPT", string_list(p.dlpt)});
  if (p.has_dlls || !p.dlls.empty()) sections.push_back({"DLLS", string_list(p.dlls)});
  sections.push_back({"PRIM", string_list(p.prims)});
  sections.push_back({"DATA", p.data});
  // Omission runs before the extra sections are added, so ".omit DATA" with ".section DATA ..."
  // replaces the built-in section. Walking backwards keeps the remaining indexes valid after an
  // erase.
  for (const std::string &name : p.omit_sections)
    for (size_t k = sections.size(); k-- > 0;)
      if (sections[k].name == name) sections.erase(sections.begin() + long(k));
  for (const Section &s : p.extra_sections) sections.push_back(s);

  std::vector<uint8_t> out;
  if (!p.shebang.empty()) {
    out.push_back('#');
    out.push_back('!');
    out.insert(out.end(), p.shebang.begin(), p.shebang.end());
    out.push_back('\n');
  }
  for (const Section &s : sections) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  // The table repeats the order of the bodies and stores lengths only, so a section's position
  // follows from summing the lengths. Both loops must keep the same order.
  for (const Section &s : sections) {
    // Short names are padded with zero bytes and longer ones cut to four.
    char name[4] = {0, 0, 0, 0};
    memcpy(name, s.name.data(), s.name.size() < 4 ? s.name.size() : 4);
    out.insert(out.end(), name, name + 4);
    put_be32(out, uint32_t(s.bytes.size()));
  }
  put_be32(out, uint32_t(sections.size()));
  const char *magic = "Kwel1999X008";
  out.insert(out.end(), magic, magic + 12);
  return out;
}

bool write_executable_file(const Program &program, const std::string &path, std::string *error)
{
  std::vector<uint8_t> bytes = write_executable(program);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = "cannot open " + path + " for writing: " + strerror(errno);
    return false;
  }
  size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
  bool ok = n == bytes.size();
  // Buffered bytes may only reach the disk in fclose(), so its failure counts as a failed write.
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    // The message is built before remove(), which could overwrite errno; removing the file leaves
    // no partial output behind.
    if (error) *error = "cannot write " + path + ": " + strerror(errno);
    remove(path.c_str());
    return false;
  }
  if (!program.shebang.empty()) chmod(path.c_str(), 0755);
  return true;
}

} // namespace kwelasm
