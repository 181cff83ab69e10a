// kweldump: prints a bytecode executable readably: the trailer and section
// table, the primitive names, DLLS and DLPT, the code disassembled with labels,
// and the global data as a value tree with its sharing. Anything that is wrong
// with the file is reported plainly; the tool reads only inside the file's bytes.
//
//   kweldump FILE
// Exit status: 0 for a well-formed executable, 1 when problems were found
// (they are printed, with whatever could still be shown), 2 when FILE cannot be read.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instructions.h"
#include "kwelasm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Running count behind the closing summary and the exit status. Some callers raise it directly
// instead of calling problem(), when the error text is already part of a listing line.
int problems = 0;

// Reports go to stdout through printf, so an error appears in the dump at the point where it was
// found, and the dump can carry on after it.
void problem(const std::string &msg)
{
  printf("error: %s\n", msg.c_str());
  problems++;
}

// Reads the big-endian numbers of the trailer, section table, marshal header and DBUG offsets;
// CODE words are little-endian and are assembled in dump(). The casts matter: without them a first
// byte of 0x80 or more would be shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p)
{
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Makes bytes from the file printable on one line. The limit counts input bytes, not output
// characters, so with the default the 201st byte is replaced by "..." even when earlier ones grew
// into escapes.
std::string quote(const std::string &s, size_t limit = 200)
{
  std::string out = "\"";
  size_t n = 0;
  // The loop variable is unsigned so that bytes from 0x80 up satisfy c >= 127 and print as two hex
  // digits; a signed char would be negative and sign-extend in the %02x.
  for (unsigned char c : s) {
    if (n++ >= limit) {
      out += "...";
      break;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 32 || c >= 127) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Tries 1 to 17 significant digits and keeps the first text that strtod turns back into the same
// value: 0.1 stops at one digit, while 17 digits are enough for a finite IEEE double.
std::string fmt_double(double d)
{
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same.
  for (int prec = 1; prec <= 17; prec++) {
    char b2[64];
    snprintf(b2, sizeof b2, "%.*g", prec, d);
    if (strtod(b2, nullptr) == d) {
      snprintf(buf, sizeof buf, "%s", b2);
      break;
    }
  }
  std::string s = buf;
  // Keeps floats distinguishable from integers in the value tree: 3 becomes "3.0", while "0.5" and
  // "1e+20" already contain one of the searched characters.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// ===== Sections =====

struct SectionInfo {
  std::string name;
  uint32_t length;
  uint64_t offset; // from the start of the file
};

// A table entry's name field is four bytes wide and need not be NUL-terminated, so the copy stops
// at a NUL or after the fourth byte, whichever comes first.
std::string section_name(const uint8_t *p)
{
  std::string s;
  for (int k = 0; k < 4 && p[k]; k++) s += char(p[k]);
  return s;
}

// The last entry of that name wins, as in the runtime's lookup.
const SectionInfo *find_section(const std::vector<SectionInfo> &secs, const char *name)
{
  // Counts down with the test before the decrement, so the unsigned index reaches 0 without
  // wrapping and an empty table skips the loop.
  for (size_t k = secs.size(); k-- > 0;)
    if (secs[k].name == name) return &secs[k];
  return nullptr;
}

// Splits a section at its NUL bytes: "a\0b\0" gives a and b. An empty name between two NULs is
// kept, because a primitive's number is its position in the list. Indexing is in bounds because
// dump() has already placed the section inside the file.
std::vector<std::string> string_list(const Bytes &file, const SectionInfo &s, bool *unterminated)
{
  std::vector<std::string> out;
  std::string cur;
  *unterminated = false;
  for (uint32_t k = 0; k < s.length; k++) {
    char c = char(file[s.offset + k]);
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Bytes left after the last NUL still become an entry, so "a\0b" also lists b, and the flag lets
  // the caller report the missing terminator.
  if (!cur.empty()) {
    out.push_back(cur);
    *unterminated = true;
  }
  return out;
}

// ===== Disassembly =====

struct Instr {
  // Both this offset and the targets count 32-bit words from the start of CODE, which is also the
  // number in a printed label: L3 is byte 12.
  uint32_t at; // word offset
  int op;      // -1: not an instruction
  // For op -1 this holds the one raw word and targets stays empty; otherwise args and targets grow
  // together, so the same index can be used in both.
  std::vector<int32_t> args;
  std::vector<long> targets; // per argument: target word, or -1
  bool truncated = false;
};

// Walks the words linearly from 0 without following jumps. An unknown word takes up just itself
// and decoding resumes at the next one. If operands run out, the partial instruction is still
// returned, marked truncated, and it is the last one.
std::vector<Instr> decode_code(const std::vector<int32_t> &w)
{
  std::vector<Instr> out;
  uint32_t n = uint32_t(w.size());
  uint32_t pc = 0;
  while (pc < n) {
    Instr in;
    in.at = pc;
    int32_t word = w[pc++];
    in.op = (word >= 0 && word < kwelasm::INSTRUCTION_COUNT) ? word : -1;
    if (in.op < 0) {
      in.args.push_back(word);
      out.push_back(in);
      continue;
    }
    uint64_t count;
    uint32_t base = 0;
    if (in.op == KWEL_I_JUMP_TABLE) {
      if (pc >= n) {
        in.truncated = true;
        out.push_back(in);
        break;
      }
      uint32_t sizes = uint32_t(w[pc]);
      // The first operand packs two counts, integer cases in the low 16 bits and tag cases in the
      // high 16. For 0x00020003 that is 3 and 2, so count is 1 + 3 + 2 = 6 operands including the
      // packed word itself.
      count = 1 + uint64_t(sizes & 0xFFFF) + (sizes >> 16);
      // Table offsets are all relative to the word after the packed counts, not to the word that
      // holds each offset.
      base = pc + 1;
    } else if (in.op == KWEL_I_MAKE_REC_CLOSURES) {
      if (pc >= n) {
        in.truncated = true;
        out.push_back(in);
        break;
      }
      uint32_t nf = uint32_t(w[pc]);
      // Two leading words, the first being the function count, and then one offset per function.
      // The 64-bit sum keeps a count near 2^32 from wrapping to a tiny operand list.
      count = 2 + uint64_t(nf);
      // Offsets here are relative to the first offset word, which lies two words after the
      // opcode's successor.
      base = pc + 2;
    } else {
      count = uint64_t(kwelasm::instruction_operands(in.op));
    }
    // The count comes from the file and may be huge; the test against n on each pass bounds both
    // the work and the memory by the size of the code.
    for (uint64_t k = 0; k < count; k++) {
      if (pc >= n) {
        in.truncated = true;
        break;
      }
      // Remembered before pc advances, since an ordinary offset operand is relative to its own
      // position: the value 5 stored in word 10 targets word 15.
      uint32_t here = pc;
      int32_t a = w[pc++];
      in.args.push_back(a);
      long target = -1;
      if (kwelasm::operand_kind(in.op, int(k)) == kwelasm::OperandKind::Offset) {
        uint32_t from =
            (in.op == KWEL_I_JUMP_TABLE || in.op == KWEL_I_MAKE_REC_CLOSURES) ? base : here;
        target = long(int64_t(from) + a);
      }
      in.targets.push_back(target);
    }
    out.push_back(in);
    if (in.truncated) break;
  }
  return out;
}

// Works in two passes over the decoded instructions, because a label must be known before its line
// is printed and a forward jump is met before its target. The extra labels are the code positions
// that DATA points to.
void print_code(const std::vector<int32_t> &w, const std::vector<std::string> &prims,
                const std::set<uint32_t> &extra_labels)
{
  std::vector<Instr> code = decode_code(w);
  std::set<uint32_t> starts, labels = extra_labels;
  for (const Instr &in : code) starts.insert(in.at);
  for (const Instr &in : code)
    for (long t : in.targets)
      if (t >= 0 && t < long(w.size())) labels.insert(uint32_t(t));
  int bad_targets = 0;
  // Turns a target into its label text and counts those outside the code as a side effect. Calling
  // it twice for one operand would count a bad target twice.
  auto label_of = [&](long t) {
    if (t < 0 || t >= long(w.size())) {
      bad_targets++;
      return std::string("?") + std::to_string(t) + " (outside the code)";
    }
    std::string s = "L" + std::to_string(t);
    // The target is a word in range but not the start of a decoded instruction, so no label line
    // will be printed for it; the note tells the reader not to look for one.
    if (!starts.count(uint32_t(t))) s += " (inside an instruction)";
    return s;
  };
  for (const Instr &in : code) {
    if (labels.count(in.at)) printf("L%u:\n", in.at);
    if (in.op < 0) {
      printf("  %6u  .word %" PRId32 "            ; not an instruction (runs as HALT)\n", in.at,
             in.args[0]);
      continue;
    }
    std::string line = kwelasm::instruction_name(in.op);
    std::string comment;
    if (in.op == KWEL_I_JUMP_TABLE && !in.args.empty()) {
      uint32_t sizes = uint32_t(in.args[0]);
      uint32_t ni = sizes & 0xFFFF;
      line += " [";
      // Argument 0 holds the packed counts, so integer cases are arguments 1 to ni and tag cases
      // follow. With ni = 3 the bracket changes at k = 4; with ni = 0 it changes at once and gives
      // an empty first list, "[] [".
      for (size_t k = 1; k < in.args.size(); k++) {
        if (k == ni + 1)
          line += "] [";
        else if (k > 1)
          line += ", ";
        line += label_of(in.targets[k]);
      }
      if (in.args.size() <= ni + 1 && !in.truncated && (sizes >> 16) > 0) line += "] [";
      line += "]";
      comment =
          std::to_string(ni) + " integer cases, " + std::to_string(sizes >> 16) + " tag cases";
    } else if (in.op == KWEL_I_MAKE_REC_CLOSURES && !in.args.empty()) {
      // A truncated instruction may hold the function count and nothing else, so the second word
      // is tested for before it is printed.
      line += " " + (in.args.size() > 1 ? std::to_string(in.args[1]) : std::string("?")) + " [";
      for (size_t k = 2; k < in.args.size(); k++) {
        if (k > 2) line += ", ";
        line += label_of(in.targets[k]);
      }
      line += "]";
      comment = std::to_string(in.args[0]) + " functions";
    } else {
      for (size_t k = 0; k < in.args.size(); k++) {
        line += k ? ", " : " ";
        kwelasm::OperandKind kind = kwelasm::operand_kind(in.op, int(k));
        if (kind == kwelasm::OperandKind::Offset) {
          line += label_of(in.targets[k]);
        } else if (kind == kwelasm::OperandKind::Prim) {
          int32_t p = in.args[k];
          // The negative test comes first because the cast to size_t would turn -1 into a huge
          // number. Without a PRIM section the list is empty and each primitive operand is
          // reported here.
          if (p >= 0 && size_t(p) < prims.size()) {
            line += prims[size_t(p)];
          } else {
            line += std::to_string(p);
            comment = "error: primitive number outside the PRIM section";
            problems++;
          }
        } else {
          line += std::to_string(in.args[k]);
        }
      }
    }
    // Runs last so that this message replaces a case count or primitive error already placed in
    // the comment; a primitive error replaced this way has still been counted.
    if (in.truncated) {
      comment = "error: operands run past the end of the code";
      problems++;
    }
    if (comment.empty())
      printf("  %6u  %s\n", in.at, line.c_str());
    else
      printf("  %6u  %-36s ; %s\n", in.at, line.c_str(), comment.c_str());
  }
  // Bad targets are marked on their own lines but add a single problem in total, which keeps one
  // damaged table from flooding the count.
  if (bad_targets)
    problem(std::to_string(bad_targets) + " jump target" + (bad_targets == 1 ? "" : "s") +
            " outside the code");
}

// ===== Global data =====
//
// The decoder keeps its own stack of partly filled blocks, so deep or long
// data does not deepen native recursion, and never reads past the message.

enum DKind { D_INT, D_OBJ, D_ATOM, D_CODE, D_INFIX };

// A decoded value or a reference to an object. Heap objects are referred to by index into
// Decoder::objs rather than by pointer, so references stay valid while that vector grows and
// shared or cyclic data needs no ownership.
struct DVal {
  DKind kind = D_INT;
  int64_t num = 0; // integer; atom tag; code byte offset; infix byte offset
  int obj = -1;    // D_OBJ, D_INFIX: the object
  bool digest_ok = true;
};

enum OKind { O_BLOCK, O_STRING, O_DOUBLE, O_DARRAY };

// The kind selects the member in use: tag and fields for a block, bytes for a string, doubles for
// floats, where a lone float is doubles[0].
struct DObj {
  OKind kind = O_BLOCK;
  uint32_t tag = 0;
  std::vector<DVal> fields;
  std::string bytes;
  std::vector<double> doubles;
};

// Decodes one message per instance: pos, objs and the size counters accumulate and are not reset.
// It borrows p, so the file's bytes must outlive it. When run() fails, error says why.
struct Decoder {
  const uint8_t *p = nullptr;
  size_t len = 0;
  size_t pos = 0;
  std::vector<DObj> objs;
  std::string error;
  Bytes digest;
  // Heap words the value would occupy on each word size, one header word per object included, for
  // comparison with the two sizes in the marshal header.
  uint64_t size_32 = 0, size_64 = 0;

  // Must succeed before rd() or rd_double(), which do no checks of their own. Subtracting from
  // len, which pos does not exceed, avoids the overflow that pos + n could have. The 20 in the
  // message counts the marshal header.
  bool need(size_t n)
  {
    if (len - pos < n) {
      error = "truncated: the data ends inside a value at byte " + std::to_string(20 + len);
      return false;
    }
    return true;
  }
  uint64_t rd(int n)
  {
    uint64_t v = 0;
    for (int k = 0; k < n; k++) v = v << 8 | p[pos++];
    return v;
  }
  // Assembles the bits by shifting, so the result does not depend on the host's byte order, and
  // copies them with memcpy because reading the integer through a double pointer would break
  // aliasing rules.
  double rd_double(bool little)
  {
    uint64_t u = 0;
    for (int k = 0; k < 8; k++) {
      uint64_t b = p[pos++];
      u |= little ? b << (8 * k) : b << (8 * (7 - k));
    }
    double d;
    memcpy(&d, &u, 8);
    return d;
  }

  struct Frame {
    int obj;     // -1: the result slot
    size_t next; // the next field to fill
  };

  // Reads one value's code; blocks with fields are returned unfilled and
  // pushed so that their fields are read next.
  bool read(DVal &v, std::vector<Frame> &stack)
  {
    if (!need(1)) return false;
    uint32_t code = uint32_t(rd(1));
    auto make_block = [&](uint32_t tag, uint64_t size) {
      // An empty block is an atom and not a heap object: it gets no number, so back-references do
      // not count it, and it adds nothing to the sizes.
      if (size == 0) {
        v.kind = D_ATOM;
        v.num = tag;
        return true;
      }
      // Has to come before the resize below: a four-byte header can claim up to 4194303 fields,
      // and this keeps the allocation in proportion to the bytes actually present.
      if (size > len - pos) { // every field takes at least one byte
        error = "block of " + std::to_string(size) + " fields is longer than the data";
        return false;
      }
      DObj o;
      o.tag = tag;
      o.fields.reserve(size_t(size));
      o.fields.resize(size_t(size));
      // Recorded before its fields are read, which fixes the numbering (a block precedes its
      // contents) and lets a field refer back to the block that encloses it, so the data may
      // contain cycles.
      objs.push_back(std::move(o));
      v.kind = D_OBJ;
      v.obj = int(objs.size() - 1);
      size_32 += 1 + size;
      size_64 += 1 + size;
      stack.push_back({v.obj, 0});
      return true;
    };
    auto make_string = [&](uint64_t n) {
      if (!need(size_t(n))) return false;
      DObj o;
      o.kind = O_STRING;
      o.bytes.assign(reinterpret_cast<const char *>(p + pos), size_t(n));
      pos += size_t(n);
      objs.push_back(std::move(o));
      v.kind = D_OBJ;
      v.obj = int(objs.size() - 1);
      // Strings are padded with at least one byte to a whole word. On 32 bits, 3 bytes need 1 +
      // 7/4 = 2 words with the header, and 4 bytes need 1 + 8/4 = 3.
      size_32 += 1 + (n + 4) / 4;
      size_64 += 1 + (n + 8) / 8;
      return true;
    };
    auto make_darray = [&](uint64_t n, bool little) {
      // Dividing the remaining bytes, instead of multiplying n by 8, cannot overflow, and it
      // covers the unchecked rd_double() calls in the loop below.
      if (n > (len - pos) / 8) {
        error = "float array of " + std::to_string(n) + " elements is longer than the data";
        return false;
      }
      DObj o;
      o.kind = O_DARRAY;
      for (uint64_t k = 0; k < n; k++) o.doubles.push_back(rd_double(little));
      objs.push_back(std::move(o));
      v.kind = D_OBJ;
      v.obj = int(objs.size() - 1);
      size_32 += 1 + 2 * n;
      size_64 += 1 + n;
      return true;
    };
    // One byte holds a small block: bits 4 to 6 are the field count and the low four bits the tag,
    // so 0xA1 is a block of 2 fields with tag 1.
    if (code >= 0x80) return make_block(code & 0x0F, (code >> 4) & 7);
    // Codes 0x40 to 0x7F carry the integers 0 to 63 in the code itself; 0x45 is 5. Below them,
    // 0x20 to 0x3F carry a string length of 0 to 31.
    if (code >= 0x40) {
      v.kind = D_INT;
      v.num = code - 0x40;
      return true;
    }
    if (code >= 0x20) return make_string(code - 0x20);
    switch (code) {
    case 0x00:
      if (!need(1)) return false;
      // The narrowing cast restores the sign that rd() does not extend: byte 0xFF becomes -1, not
      // 255. The kind is left at its default, D_INT.
      v.num = int8_t(rd(1));
      return true;
    case 0x01:
      if (!need(2)) return false;
      v.num = int16_t(rd(2));
      return true;
    case 0x02:
      if (!need(4)) return false;
      v.num = int32_t(rd(4));
      return true;
    case 0x03:
      error = "64-bit integer code (0x03) at byte " + std::to_string(20 + pos - 1) +
              ", not readable on this host";
      return false;
    case 0x04:
    case 0x05:
    case 0x06: {
      int n = code == 0x04 ? 1 : code == 0x05 ? 2 : 4;
      if (!need(size_t(n))) return false;
      uint64_t d = rd(n);
      // Recorded objects are exactly those decoded so far, in order.
      if (d == 0 || d > objs.size()) {
        error = "bad back-reference (distance " + std::to_string(d) + ", " +
                std::to_string(objs.size()) + " objects so far) at byte " +
                std::to_string(20 + pos - 1 - n);
        return false;
      }
      v.kind = D_OBJ;
      v.obj = int(objs.size() - d);
      return true;
    }
    case 0x07:
    case 0x0F:
      if (!need(4)) return false;
      return make_darray(rd(4), code == 0x07);
    case 0x0D:
    case 0x0E:
      if (!need(1)) return false;
      return make_darray(rd(1), code == 0x0E);
    case 0x08: {
      if (!need(4)) return false;
      uint32_t hd = uint32_t(rd(4));
      // The low 8 bits are the tag, the next two are ignored, and the upper 22 are the field
      // count: 0x8F7 is tag 247 with 2 fields.
      return make_block(hd & 0xFF, hd >> 10);
    }
    case 0x09:
      if (!need(1)) return false;
      return make_string(rd(1));
    case 0x0A:
      if (!need(4)) return false;
      return make_string(rd(4));
    case 0x0B:
    case 0x0C: {
      if (!need(8)) return false;
      DObj o;
      o.kind = O_DOUBLE;
      o.doubles.push_back(rd_double(code == 0x0C));
      objs.push_back(std::move(o));
      v.kind = D_OBJ;
      v.obj = int(objs.size() - 1);
      size_32 += 3;
      size_64 += 2;
      return true;
    }
    case 0x10: {
      if (!need(20)) return false;
      v.kind = D_CODE;
      v.num = int64_t(rd(4));
      // The 16 bytes after the offset are compared with the MD5 of CODE. Without a CODE section
      // the digest is empty, the size test fails and the pointer is marked as not matching.
      v.digest_ok = digest.size() == 16 && memcmp(p + pos, digest.data(), 16) == 0;
      pos += 16;
      return true;
    }
    // Reads just the offset; run() sees this kind and reads the closure that must come next in the
    // stream.
    case 0x11:
      if (!need(4)) return false;
      v.kind = D_INFIX;
      v.num = int64_t(rd(4));
      return true;
    case 0x12: {
      std::string id;
      while (pos < len && p[pos]) id += char(p[pos++]);
      // The layout of the payload depends on the custom type, so there is no way to find where the
      // next value begins and decoding has to stop.
      error = "custom block " + quote(id) + " (code 0x12): its payload cannot be decoded here";
      return false;
    }
    case 0x13:
      error = "64-bit block code (0x13), not readable on this host";
      return false;
    default: {
      char buf[64];
      snprintf(buf, sizeof buf, "invalid code 0x%02x at byte %zu", code, 20 + pos - 1);
      error = buf;
      return false;
    }
    }
  }

  // Fills slots depth first: each pass takes the next empty field of the top frame, and if read()
  // pushes a new block, that block's fields are filled before the parent continues. This matches
  // the order in which the values are stored.
  bool run(DVal &result)
  {
    std::vector<Frame> stack;
    stack.push_back({-1, 0});
    while (!stack.empty()) {
      Frame &f = stack.back();
      if (f.obj >= 0 && f.next >= objs[size_t(f.obj)].fields.size()) {
        stack.pop_back();
        continue;
      }
      // The bottom frame stands for the result, a single slot, so it is finished once its counter
      // has left 0.
      if (f.obj < 0 && f.next > 0) {
        stack.pop_back();
        continue;
      }
      // The slot to fill: a field, or the result.
      int owner = f.obj;
      // Owner and index are copied, and the counter advanced, before read() is called: read() may
      // push a frame and reallocate the stack, which would leave f dangling.
      size_t index = f.next++;
      DVal v;
      if (!read(v, stack)) return false;
      if (v.kind == D_INFIX) {
        // The enclosing closure follows: read it in place of the infix pointer.
        DVal clos;
        // If this closure is a new block, its frame is now on the stack and its fields are read on
        // the next passes; v needs just the object number.
        if (!read(clos, stack)) return false;
        if (clos.kind != D_OBJ) {
          error = "infix pointer whose closure is not a block";
          return false;
        }
        v.obj = clos.obj;
      }
      if (owner >= 0)
        objs[size_t(owner)].fields[index] = v;
      else
        result = v;
    }
    // The value must use up the announced length exactly; leftover bytes make the whole message
    // count as bad, so its tree is not printed.
    if (pos != len) {
      error = std::to_string(len - pos) + " bytes left after the value";
      return false;
    }
    return true;
  }
};

// Walks the tree with its own stack, for the same reason as the decoder. Marking an object as
// printed before its fields are visited is what makes the walk end on cyclic data.
void print_data(const Decoder &d, const DVal &root, uint32_t code_bytes_len)
{
  // Objects are numbered in recording order; the first time an object is met
  // in this walk it is printed whole, later it is "-> #n".
  std::vector<bool> printed(d.objs.size(), false);
  struct Item {
    DVal v;
    std::string prefix;
    int depth;
    bool in_closure; // a field of a closure block, where infix headers live
  };
  std::vector<Item> stack;
  stack.push_back({root, "", 0, false});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    // Indentation stops growing at 40 levels and the depth is written out instead, so a long
    // linked list does not produce ever wider lines.
    std::string indent(size_t(std::min(it.depth, 40) * 2), ' ');
    if (it.depth > 40) indent += "(depth " + std::to_string(it.depth) + ") ";
    std::string line = indent + it.prefix;
    const DVal &v = it.v;
    switch (v.kind) {
    case D_INT: {
      // Rebuilds the tagged machine word, 2n + 1, because infix headers inside a closure are
      // stored as integers. For 1148 the word is 2297 = 2 * 1024 + 249: the low ten bits are 249,
      // the infix tag, and the offset is 2.
      uint32_t word = uint32_t(v.num) * 2 + 1;
      if (it.in_closure && (word & 0x3FF) == 249)
        printf("%s%" PRId64 " (infix header, offset %u)\n", line.c_str(), v.num, word >> 10);
      else
        printf("%s%" PRId64 "\n", line.c_str(), v.num);
      continue;
    }
    case D_ATOM:
      printf("%satom %" PRId64 "\n", line.c_str(), v.num);
      continue;
    case D_CODE: {
      std::string extra;
      // Code pointers are byte offsets while labels count words, so byte 12 is shown as L3. One
      // that is unaligned or past the end has no label.
      if (v.num % 4 != 0 || uint64_t(v.num) >= code_bytes_len)
        extra = " (outside the code)";
      else
        extra = " = L" + std::to_string(v.num / 4);
      printf("%scode pointer byte %" PRId64 "%s%s\n", line.c_str(), v.num, extra.c_str(),
             v.digest_ok ? "" : " (code digest does not match CODE)");
      continue;
    }
    case D_INFIX:
    case D_OBJ:
      break;
    }
    if (v.kind == D_INFIX) line += "infix +" + std::to_string(v.num) + " into ";
    int o = v.obj;
    if (printed[size_t(o)]) {
      printf("%s-> #%d\n", line.c_str(), o);
      continue;
    }
    printed[size_t(o)] = true;
    const DObj &obj = d.objs[size_t(o)];
    switch (obj.kind) {
    case O_STRING:
      printf("%s#%d string %s\n", line.c_str(), o, quote(obj.bytes).c_str());
      break;
    case O_DOUBLE:
      printf("%s#%d float %s\n", line.c_str(), o, fmt_double(obj.doubles[0]).c_str());
      break;
    case O_DARRAY: {
      std::string s;
      for (size_t k = 0; k < obj.doubles.size(); k++) {
        if (k) s += ", ";
        // Long float arrays show their first 16 elements and then the total count.
        if (k == 16) {
          s += "... (" + std::to_string(obj.doubles.size()) + " elements)";
          break;
        }
        s += fmt_double(obj.doubles[k]);
      }
      printf("%s#%d floats (%s)\n", line.c_str(), o, s.c_str());
      break;
    }
    case O_BLOCK: {
      const char *what = obj.tag == 247   ? " (closure)"
                         : obj.tag == 248 ? " (object)"
                         : obj.tag == 246 ? " (lazy)"
                                          : "";
      printf("%s#%d block tag %u, %zu field%s%s\n", line.c_str(), o, obj.tag, obj.fields.size(),
             obj.fields.size() == 1 ? "" : "s", what);
      // Pushed in reverse so that field 0 is popped first, and its whole subtree is printed before
      // field 1.
      for (size_t k = obj.fields.size(); k-- > 0;)
        stack.push_back(
            {obj.fields[k], "[" + std::to_string(k) + "] ", it.depth + 1, obj.tag == 247});
      break;
    }
    }
  }
}

// Decodes one marshaled message of at most avail bytes at m; reports problems
// under the name what; *used is the message's whole length.
bool decode_message(const uint8_t *m, uint64_t avail, const std::string &what, const Bytes &digest,
                    Decoder &d, DVal &root, std::string &header, uint64_t *used)
{
  if (avail < 20) {
    problem(what + ": " + std::to_string(avail) + " bytes, too short for the marshal header");
    return false;
  }
  if (be32(m) != 0x8495A6BE) {
    char buf[96];
    snprintf(buf, sizeof buf, ": bad marshal magic 0x%08x (expected 0x8495a6be)", be32(m));
    problem(what + buf);
    return false;
  }
  uint32_t dlen = be32(m + 4), nobj = be32(m + 8), s32 = be32(m + 12), s64 = be32(m + 16);
  char buf[160];
  snprintf(buf, sizeof buf, "%u data bytes, %u objects, %u words (32-bit), %u words (64-bit)", dlen,
           nobj, s32, s64);
  header = buf;
  // The sum is made in 64 bits so that a length near 2^32 cannot wrap and pass the test. Once it
  // holds, the decoder's range lies wholly inside the bytes the caller owns.
  if (uint64_t(dlen) + 20 > avail) {
    problem(what + ": the header announces " + std::to_string(dlen) + " data bytes but only " +
            std::to_string(avail - 20) + " follow");
    return false;
  }
  *used = uint64_t(dlen) + 20;
  d.p = m + 20;
  d.len = dlen;
  d.digest = digest;
  if (!d.run(root)) {
    problem(what + ": bad marshal data: " + d.error);
    return false;
  }
  // Mismatched counts or sizes are reported, yet the function still succeeds: the value itself
  // decoded completely and is worth printing.
  if (d.objs.size() != nobj)
    problem(what + ": the header counts " + std::to_string(nobj) + " objects, the data has " +
            std::to_string(d.objs.size()));
  if (d.size_32 != s32 || d.size_64 != s64)
    problem(what + ": the header's sizes (" + std::to_string(s32) + ", " + std::to_string(s64) +
            ") differ from the data's (" + std::to_string(d.size_32) + ", " +
            std::to_string(d.size_64) + ")");
  return true;
}

// The DBUG section: a unit count, then per unit a code offset and a message.
void print_debug(const Bytes &file, const SectionInfo &s, const Bytes &digest, uint32_t code_len)
{
  printf("\nDBUG (%u bytes):\n", s.length);
  const uint8_t *p = file.data() + s.offset;
  uint64_t left = s.length;
  if (left < 4) {
    problem("DBUG: too short for the unit count");
    return;
  }
  uint32_t n = be32(p);
  p += 4;
  left -= 4;
  printf("%u unit%s\n", n, n == 1 ? "" : "s");
  for (uint32_t k = 0; k < n; k++) {
    if (left < 4) {
      problem("DBUG: the section ends before unit " + std::to_string(k));
      return;
    }
    uint32_t orig = be32(p);
    p += 4;
    left -= 4;
    // A fresh decoder for each unit, since back-references and object numbers start over with each
    // message.
    Decoder d;
    DVal root;
    std::string header;
    uint64_t used = 0;
    std::string what = "DBUG unit " + std::to_string(k);
    // Stops at the first bad message, because where the next unit starts is known only from this
    // one's length.
    if (!decode_message(p, left, what, digest, d, root, header, &used)) return;
    printf("unit %u: code offset %u bytes%s (%s):\n", k, orig,
           orig % 4 == 0 && orig < code_len ? (" = L" + std::to_string(orig / 4)).c_str()
                                            : " (outside the code)",
           header.c_str());
    print_data(d, root, code_len);
    // The pointer and the remaining count move together; left is what bounds the next unit, so
    // changing one without the other would break the bounds check.
    p += used;
    left -= used;
  }
  if (left) problem("DBUG: " + std::to_string(left) + " bytes after the last unit");
}

// Works from the end of the file: trailer, then section table, then section positions. Errors in
// these return at once, since nothing can be located without them; later errors are counted and
// the dump continues.
int dump(const Bytes &file, const std::string &path)
{
  printf("file %s: %zu bytes\n", path.c_str(), file.size());
  if (file.size() < 16) {
    problem("not a bytecode executable: the file is too short for the trailer (" +
            std::to_string(file.size()) + " bytes, 16 needed)");
    return 1;
  }
  // The trailer is the last 16 bytes, a four-byte section count followed by twelve bytes of magic.
  const uint8_t *tr = file.data() + file.size() - 16;
  std::string magic(reinterpret_cast<const char *>(tr + 4), 12);
  if (magic != "Kwel1999X008") {
    problem("not a bytecode executable: bad trailer magic " + quote(magic) +
            " (expected \"Kwel1999X008\")");
    return 1;
  }
  uint32_t n = be32(tr);
  printf("trailer: %u sections, magic \"Kwel1999X008\"\n", n);
  uint64_t table_bytes = uint64_t(n) * 8;
  // The product is 64-bit and cannot wrap. The test also limits n by the file size before a vector
  // of n entries is allocated.
  if (table_bytes > file.size() - 16) {
    problem("section table of " + std::to_string(n) + " entries (" + std::to_string(table_bytes) +
            " bytes) does not fit in the file");
    return 1;
  }
  uint64_t table = file.size() - 16 - table_bytes;
  std::vector<SectionInfo> secs(n);
  uint64_t end = table;
  // The table stores lengths but no offsets; sections lie back to back and end where the table
  // begins, so positions are found from last to first. In a 1000-byte file with 2 sections the
  // table starts at 968; a last section of 100 bytes starts at 868, and one of 300 before it at
  // 568.
  for (uint32_t k = n; k-- > 0;) {
    const uint8_t *e = file.data() + table + 8 * k;
    secs[k].name = section_name(e);
    secs[k].length = be32(e + 4);
    // This test is what keeps each section inside the file, and the later readers index by offset
    // and length relying on it.
    if (secs[k].length > end) {
      problem("section " + std::to_string(k) + " " + quote(secs[k].name) + " (" +
              std::to_string(secs[k].length) + " bytes) extends before the start of the file");
      // Offsets are not known for the entries still to be placed, so the raw names and lengths are
      // read again from the table and shown without them.
      for (uint32_t j = 0; j < n; j++) {
        const uint8_t *ej = file.data() + table + 8 * j;
        printf("  %-4s %10u bytes\n", section_name(ej).c_str(), be32(ej + 4));
      }
      return 1;
    }
    end -= secs[k].length;
    secs[k].offset = end;
  }
  // After the loop, end is the start of the first section, so anything before it belongs to no
  // section.
  if (end > 0)
    printf("prefix: %" PRIu64 " bytes%s\n", end,
           file.size() >= 2 && file[0] == '#' && file[1] == '!' ? " (a \"#!\" script line)" : "");
  printf("\nsections:\n");
  for (const SectionInfo &s : secs)
    printf("  %-6s %10u bytes at offset %" PRIu64 "\n", quote(s.name).c_str(), s.length, s.offset);

  for (const char *req : {"CODE", "PRIM", "DATA"})
    if (!find_section(secs, req)) problem(std::string("required section ") + req + " is missing");

  std::vector<std::string> prims;
  for (const char *name : {"PRIM", "DLLS", "DLPT"}) {
    const SectionInfo *s = find_section(secs, name);
    if (!s) continue;
    bool unterminated;
    std::vector<std::string> list = string_list(file, *s, &unterminated);
    printf("\n%s (%zu entr%s):\n", name, list.size(), list.size() == 1 ? "y" : "ies");
    for (size_t k = 0; k < list.size(); k++) printf("  %4zu  %s\n", k, quote(list[k]).c_str());
    if (unterminated)
      problem(std::string("section ") + name + ": the last name has no terminating NUL byte");
    // Kept for print_code(), which replaces primitive numbers with these names.
    if (std::string(name) == "PRIM") prims = list;
  }

  std::vector<int32_t> words;
  Bytes digest;
  uint32_t code_len = 0;
  const SectionInfo *code = find_section(secs, "CODE");
  if (code) {
    code_len = code->length;
    const uint8_t *c = file.data() + code->offset;
    // Words are assembled from little-endian bytes whatever the host. One to three bytes at the
    // end that do not fill a word are left out here and mentioned in the CODE heading.
    for (uint32_t k = 0; k + 4 <= code->length; k += 4)
      words.push_back(int32_t(uint32_t(c[k]) | uint32_t(c[k + 1]) << 8 | uint32_t(c[k + 2]) << 16 |
                              uint32_t(c[k + 3]) << 24));
    // Taken over all the bytes of the section, including any trailing ones, and needed before DATA
    // is decoded because code pointers are checked against it as they are read.
    digest = kwelasm::md5(Bytes(c, c + code->length));
  }

  // Decode the data first: its code pointers become labels of the listing.
  Decoder d;
  DVal root;
  bool data_ok = false;
  std::string data_header;
  const SectionInfo *data = find_section(secs, "DATA");
  std::set<uint32_t> code_labels;
  if (data) {
    uint64_t used = 0;
    data_ok = decode_message(file.data() + data->offset, data->length, "DATA", digest, d, root,
                             data_header, &used);
    if (data_ok && used < data->length)
      problem("DATA: " + std::to_string(data->length - used) + " bytes after the marshaled value");
    if (data_ok)
      for (const DObj &o : d.objs)
        for (const DVal &f : o.fields)
          if (f.kind == D_CODE && f.num % 4 == 0 && uint64_t(f.num) < code_len)
            code_labels.insert(uint32_t(f.num / 4));
  }

  if (code) {
    printf("\nCODE (%zu words", words.size());
    if (code->length % 4) printf(", %u trailing bytes not in any word", code->length % 4);
    printf("):\n");
    print_code(words, prims, code_labels);
  }
  if (data && data_ok) {
    printf("\nDATA (%s):\n", data_header.c_str());
    print_data(d, root, code_len);
    // The kind is tested first, since obj is -1 for an integer or atom root and must not be used
    // as an index.
    if (root.kind != D_OBJ || d.objs[size_t(root.obj)].kind != O_BLOCK)
      problem("DATA: the global data is not a block");
    else if (d.objs[size_t(root.obj)].fields.size() < 10)
      problem("DATA: the global data block has fewer than the 10 exception slots");
  }
  const SectionInfo *dbug = find_section(secs, "DBUG");
  if (dbug) print_debug(file, *dbug, digest, code_len);
  // Shows the start of the sections that have no printer of their own. DBUG is excluded by address
  // rather than by name, so an earlier duplicate that find_section() passed over still appears
  // here.
  for (const SectionInfo &s : secs)
    if (s.name != "CODE" && s.name != "DATA" && s.name != "PRIM" && s.name != "DLLS" &&
        s.name != "DLPT" && &s != dbug) {
      printf("\n%s (%u bytes, not read by the runtime at start-up):\n", s.name.c_str(), s.length);
      uint32_t show = s.length < 64 ? s.length : 64;
      printf(" ");
      for (uint32_t k = 0; k < show; k++) printf(" %02x", file[s.offset + k]);
      printf("%s\n", show < s.length ? " ..." : "");
    }
  if (problems) printf("\n%d problem%s found\n", problems, problems == 1 ? "" : "s");
  // Any reported problem gives status 1, even when the whole file could be shown.
  return problems ? 1 : 0;
}

} // namespace

// The whole decoder on a file's bytes, as main runs it (fuzz targets call it).
int kweldump_bytes(const std::vector<uint8_t> &file, const std::string &path)
{
  // The counter is global, so without this reset a second call in the same process would include
  // the problems of the first.
  problems = 0;
  return dump(file, path);
}

#ifndef KWELDUMP_NO_MAIN
#include "tool_cli.h"

static std::string more_than_one_file(const char *const *files, const char *extra)
{
  return std::string("more than one file: ") + files[0] + " and " + extra;
}

static const ToolCommandLine COMMAND_LINE = {
    "kweldump", "usage: kweldump FILE\n",
    "  Prints the sections, code, primitives and global data of the bytecode\n"
    "  executable FILE and checks them as the runtime's loader would.\n"
    "  --version   print the version\n"
    "  Exit status: 0 no problem found, 1 problems found, 2 usage or file error.\n",
    1, more_than_one_file};

int main(int argc, char **argv)
{
  const char *path = nullptr;
  int count;
  int status = read_tool_command_line(COMMAND_LINE, argc, argv, &path, &count);
  // A status of 0 or more means the command line has already settled the outcome and the program
  // exits with it; a negative one means carry on and read the file.
  if (status >= 0) return status;
  if (count == 0) return tool_usage_error(COMMAND_LINE, "no file given");
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "kweldump: cannot open %s: %s\n", path, strerror(errno));
    return 2;
  }
  Bytes file;
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + got);
  // fread returns 0 both at the end of the file and on failure, so the stream's error flag tells
  // them apart, and it must be read before fclose.
  bool err = ferror(f);
  fclose(f);
  if (err) {
    fprintf(stderr, "kweldump: cannot read %s\n", path);
    return 2;
  }
  return dump(file, path);
}
#endif
