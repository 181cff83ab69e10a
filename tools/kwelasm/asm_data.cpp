// asm_data.cpp: the global-data graph in marshal format, and the MD5 digest
// that guards code pointers in it.
#include "kwelasm.h"

#include <cstring>

namespace kwelasm {

// ===== MD5 (RFC 1321) =====

namespace {

// Turns the assembler's node graph into the marshaled byte image of the global data, and provides
// the MD5 digest written after every code pointer. The caller runs md5() over the code bytes and
// hands the 16 bytes to marshal() with the graph and a root index. marshal() first writes a
// 20-byte header with empty size fields, then appends the objects while counting them, and at the
// end goes back to fill in the header. No state outlives a call.
struct Md5State {
  uint32_t a, b, c, d;
};

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md5_block(Md5State &st, const uint8_t *p)
{
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t m[16];
  // Words are built by shifts, low byte first, so the result does not depend on the host's byte
  // order or on the alignment of p: bytes 01 02 03 04 give 0x04030201.
  for (int i = 0; i < 16; i++)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    // Each group of 16 rounds has its own mixing function and its own order of message words;
    // round 17, for example, reads word (5 * 17 + 1) % 16 = 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d must be saved first and c must take b before b changes, because the new b is
    // computed from the old one.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + m[g], S[i]);
    a = t;
  }
  st.a += a;
  st.b += b;
  st.c += c;
  st.d += d;
}

} // namespace

std::vector<uint8_t> md5(const std::vector<uint8_t> &bytes)
{
  Md5State st = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t n = bytes.size();
  size_t full = n / 64 * 64;
  for (size_t i = 0; i < full; i += 64) md5_block(st, bytes.data() + i);
  uint8_t tail[128];
  memset(tail, 0, sizeof tail);
  size_t rest = n - full;
  if (rest) memcpy(tail, bytes.data() + full, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8-byte bit length need 9 bytes: 55 left-over bytes still fill one
  // block exactly, while 56 need a second.
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t(n) * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
  md5_block(st, tail);
  if (tail_len == 128) md5_block(st, tail + 64);
  std::vector<uint8_t> out(16);
  uint32_t w[4] = {st.a, st.b, st.c, st.d};
  for (int i = 0; i < 16; i++) out[i] = uint8_t(w[i / 4] >> (8 * (i % 4)));
  return out;
}

// ===== Marshal writer over the node graph =====
//
// The same encoding as the runtime's writer: depth-first, fields in order,
// every block with fields, string, float and float array recorded for sharing
// in writing order, later occurrences written as back-references. The walk uses
// an explicit stack, so deep or long structures do not deepen native recursion.

namespace {

void put8(std::vector<uint8_t> &o, uint32_t v) { o.push_back(uint8_t(v)); }
void put16(std::vector<uint8_t> &o, uint32_t v)
{
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t> &o, uint32_t v)
{
  o.push_back(uint8_t(v >> 24));
  o.push_back(uint8_t(v >> 16));
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void put_double_le(std::vector<uint8_t> &o, double d)
{
  uint64_t u;
  memcpy(&u, &d, 8);
  for (int i = 0; i < 8; i++) o.push_back(uint8_t(u >> (8 * i)));
}

} // namespace

// A success holds at least the 20 header bytes, so an empty result means failure; error may be
// null.
std::vector<uint8_t> marshal(const std::vector<Node> &nodes, int root,
                             const std::vector<uint8_t> &code_digest, std::string *error)
{
  auto fail = [&](const std::string &msg) {
    if (error) *error = msg;
    return std::vector<uint8_t>();
  };
  const int count = int(nodes.size());
  // Follow Ref nodes to the node they stand for; -1 on a bad index or a cycle.
  auto resolve = [&](int i) {
    // A chain without a cycle reaches its end within count nodes, so running out of steps proves a
    // cycle.
    for (int steps = 0; steps <= count; steps++) {
      if (i < 0 || i >= count) return -1;
      if (nodes[i].kind != NodeKind::Ref) return i;
      i = nodes[i].target;
    }
    return -1;
  };
  if (code_digest.size() != 16) return fail("code digest must have 16 bytes");

  std::vector<uint8_t> out;
  out.reserve(64);
  uint32_t magic = 0x8495A6BE;
  put32(out, magic);
  for (int i = 0; i < 16; i++) out.push_back(0);

  // The writing-order number of each object already written, or -1.
  std::vector<long> recorded(nodes.size(), -1);
  uint32_t obj_counter = 0, size_32 = 0, size_64 = 0;
  std::vector<int> stack;
  stack.push_back(root);
  while (!stack.empty()) {
    int ref = stack.back();
    stack.pop_back();
    int i = resolve(ref);
    if (i < 0) return fail("bad node reference " + std::to_string(ref));
    const Node &n = nodes[i];
    if (recorded[i] >= 0) {
      // A distance counted back from the next number: with five objects written, the last one
      // (number 4) is at 5 - 4 = 1, written 04 01.
      uint32_t d = obj_counter - uint32_t(recorded[i]);
      if (d < 256) {
        put8(out, 0x04);
        put8(out, d);
      } else if (d < 65536) {
        put8(out, 0x05);
        put16(out, d);
      } else {
        put8(out, 0x06);
        put32(out, d);
      }
      continue;
    }
    switch (n.kind) {
    case NodeKind::Int: {
      int32_t v = n.ival;
      if (v < -(1 << 30) || v >= (1 << 30)) return fail("integer out of range");
      if (v >= 0 && v <= 63) {
        put8(out, 0x40 + v);
      } else if (v >= -128 && v <= 127) {
        put8(out, 0x00);
        put8(out, uint32_t(v));
      } else if (v >= -32768 && v <= 32767) {
        put8(out, 0x01);
        put16(out, uint32_t(v));
      } else {
        put8(out, 0x02);
        put32(out, uint32_t(v));
      }
      break;
    }
    case NodeKind::Block: {
      size_t size = n.fields.size();
      if (n.tag < 0 || n.tag > 255) return fail("block tag out of range");
      // The size must fit in the 22 bits above the 10 low bits of the header word; 4194303 is 2^22
      // - 1.
      if (size > 4194303) return fail("block too large");
      uint32_t hd = uint32_t(size) << 10 | uint32_t(n.tag);
      // An empty block is neither counted nor recorded, so it takes no number and is written again
      // at each use.
      if (size == 0) {
        if (n.tag < 16)
          put8(out, 0x80 + n.tag);
        else {
          put8(out, 0x08);
          put32(out, hd);
        }
        break;
      }
      // The one-byte form packs both numbers: tag 0 with 2 fields is 0x80 + 0 + 32 = 0xA0, and tag
      // 15 with 7 fields reaches 0xFF.
      if (n.tag < 16 && size < 8) {
        put8(out, 0x80 + n.tag + 16 * uint32_t(size));
      } else {
        put8(out, 0x08);
        put32(out, hd);
      }
      size_32 += 1 + uint32_t(size);
      size_64 += 1 + uint32_t(size);
      // Recorded before the fields are written, so a cycle back to this block becomes a
      // back-reference instead of endless output.
      recorded[i] = obj_counter++;
      // Pushed last to first, so that field 0 is popped and written first.
      for (size_t f = size; f-- > 0;) stack.push_back(n.fields[f]);
      break;
    }
    case NodeKind::String: {
      uint32_t len = uint32_t(n.bytes.size());
      if (len < 32)
        put8(out, 0x20 + len);
      else if (len < 256) {
        put8(out, 0x09);
        put8(out, len);
      } else {
        put8(out, 0x0A);
        put32(out, len);
      }
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
      // One header word plus the bytes and at least one byte of padding, rounded up: 4 bytes take
      // 1 + 2 words of 32 bits but 1 + 1 of 64.
      size_32 += 1 + (len + 4) / 4;
      size_64 += 1 + (len + 8) / 8;
      recorded[i] = obj_counter++;
      break;
    }
    case NodeKind::Double:
      put8(out, 0x0C);
      put_double_le(out, n.dval);
      size_32 += 3;
      size_64 += 2;
      recorded[i] = obj_counter++;
      break;
    case NodeKind::DoubleArray: {
      uint32_t len = uint32_t(n.darray.size());
      if (len == 0) { // a float array of no element is the atom of its tag
        put8(out, 0x08);
        put32(out, 254);
        break;
      }
      if (len < 256) {
        put8(out, 0x0E);
        put8(out, len);
      } else {
        put8(out, 0x07);
        put32(out, len);
      }
      for (double d : n.darray) put_double_le(out, d);
      size_32 += 1 + 2 * len;
      size_64 += 1 + len;
      recorded[i] = obj_counter++;
      break;
    }
    case NodeKind::CodePointer:
      put8(out, 0x10);
      put32(out, n.code_offset * 4);
      out.insert(out.end(), code_digest.begin(), code_digest.end());
      break;
    case NodeKind::Infix: {
      int t = resolve(n.target);
      if (t < 0 || nodes[t].kind != NodeKind::Block || n.ival < 1 ||
          size_t(n.ival) >= nodes[t].fields.size())
        return fail("infix pointer into something other than a field of a block");
      put8(out, 0x11);
      put32(out, uint32_t(n.ival) * 4);
      // The enclosing block must follow its infix offset directly; being on top of the stack, it
      // is written next, in full or as a back-reference.
      stack.push_back(t);
      break;
    }
    case NodeKind::Ref:
      return fail("unresolved reference");
    }
  }
  // The header values are known only now; the length leaves out the 20 header bytes, and the four
  // values go big-endian to offsets 4, 8, 12 and 16.
  uint32_t len = uint32_t(out.size() - 20);
  uint32_t fields[4] = {len, obj_counter, size_32, size_64};
  for (int f = 0; f < 4; f++)
    for (int b = 0; b < 4; b++) out[4 + 4 * f + b] = uint8_t(fields[f] >> (24 - 8 * b));
  return out;
}

} // namespace kwelasm
