// Marshaling: exact bytes of the writer, round trips through strings,
// buffers, malloc'd areas and channels, and the reader's rejection of
// malformed messages. Every test runs with the default and the smallest
// minor heap, with the heap checked after every collection.
#include <gtest/gtest.h>

#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "test_host.h"
#include <vector>

#include "custom.h"
#include "fail.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "gc_support.h"
#include "raise_support.h"
#include "interp.h"
#include "intext.h"
#include "ints.h"
#include "io.h"
#include "memory.h"
#include "minor_gc.h"
#include "roots.h"
#include "value.h"

namespace {

typedef std::vector<unsigned char> bytes;

// ---- harness: heap, predefined exceptions, catching raises ----

// Values the tests keep across allocations.
value R[8];

void setup_runtime(uintptr_t minor_words)
{
  static bool done = false;
  raise_support_init(minor_words);
  gc_test_set_check(1);
  if (done) return;
  done = true;
  for (value &r : R) {
    r = VALUE_UNIT;
    kwel_register_global_root(&r);
  }
}

// The outcome of running native code that may raise.
typedef raise_outcome outcome;
typedef void (*thunk)(void *);

// Runs fn(arg) as an interpreter activation would: a raise lands here.
outcome catching(thunk fn, void *arg) { return raise_catching_thunk(fn, arg); }

template <typename F>
outcome catching_lambda(F &f)
{
  return catching([](void *p) { (*(F *)p)(); }, &f);
}

#define EXPECT_RAISES(body, exn_name, message) \
  do {                                         \
    auto fn_ = [&]() { body; };                \
    outcome o_ = catching_lambda(fn_);         \
    EXPECT_TRUE(o_.raised);                    \
    EXPECT_EQ(o_.exn, exn_name);               \
    EXPECT_EQ(o_.msg, message);                \
  } while (0)

// ---- building values ----

value mk_block(tag_t tag, std::initializer_list<value> fields)
{
  // Fields may be young: fill through a rooted copy.
  std::vector<value> fs(fields);
  value *arr = fs.data();
  ROOTS_PUSH_ARRAY(arr, (intptr_t)fs.size());
  value b = kwel_alloc(fs.size(), tag);
  for (size_t i = 0; i < fs.size(); i++) kwel_modify(&block_field(b, i), fs[i]);
  ROOTS_POP();
  return b;
}

value mk_string(const std::string &s)
{
  value v = kwel_alloc_string(s.size());
  memcpy(string_bytes(v), s.data(), s.size());
  return v;
}

value mk_double(double d)
{
  value v = kwel_alloc(DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(v, d);
  return v;
}

value list_of_flags(std::initializer_list<int> fl)
{
  value l = VALUE_UNIT;
  R[7] = VALUE_UNIT;
  for (int f : fl) {
    R[7] = l;
    l = mk_block(0, {value_of_int(f), R[7]});
  }
  return l;
}

const int NO_SHARING = 0, CLOSURES = 1; // constructor numbers of the flags

bytes to_bytes(value s)
{
  const unsigned char *p = string_ubytes(s);
  return bytes(p, p + kwel_string_len_inline(s));
}

value bytes_to_string(const bytes &b)
{
  value v = kwel_alloc_string(b.size());
  if (!b.empty()) memcpy(string_bytes(v), b.data(), b.size());
  return v;
}

// Marshals v to a string with flags; fails the test on a raise.
bytes marshal(value v, value flags = VALUE_UNIT)
{
  R[5] = v;
  R[6] = flags;
  value s = VALUE_UNIT;
  auto fn = [&]() { s = kwel_output_value_to_string(R[5], R[6]); };
  outcome o = catching_lambda(fn);
  EXPECT_FALSE(o.raised) << o.exn << " " << o.msg;
  if (o.raised) return bytes();
  return to_bytes(s);
}

// The encoding after the 20-byte header.
bytes body(const bytes &msg) { return bytes(msg.begin() + MARSHAL_HEADER_SIZE, msg.end()); }

uint32_t be32(const bytes &b, size_t at)
{
  return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) |
         b[at + 3];
}

void put32(bytes &b, uint32_t x)
{
  for (int k = 3; k >= 0; k--) b.push_back((unsigned char)(x >> (8 * k)));
}

// A whole message around an encoding.
bytes message(const bytes &enc, uint32_t objects, uint32_t words32, uint32_t words64 = 0)
{
  bytes m;
  put32(m, MARSHAL_MAGIC);
  put32(m, (uint32_t)enc.size());
  put32(m, objects);
  put32(m, words32);
  put32(m, words64 ? words64 : words32);
  m.insert(m.end(), enc.begin(), enc.end());
  return m;
}

// Unmarshals from a string; result in *res unless it raised.
outcome unmarshal(const bytes &msg, value *res)
{
  R[4] = bytes_to_string(msg);
  auto fn = [&]() { *res = kwel_input_val_from_string(R[4], 0); };
  outcome o = catching_lambda(fn);
  R[4] = VALUE_UNIT;
  return o;
}

value round_trip(value v, value flags = VALUE_UNIT)
{
  bytes m = marshal(v, flags);
  value res = VALUE_UNIT;
  outcome o = unmarshal(m, &res);
  EXPECT_FALSE(o.raised) << o.msg;
  return res;
}

double dbl(value v) { return kwel_double_val(v); }

class Marshal : public ::testing::TestWithParam<uintptr_t> {
 protected:
  void SetUp() override { setup_runtime(GetParam()); }
  void TearDown() override
  {
    for (value &r : R) r = VALUE_UNIT;
    EXPECT_EQ(gc_test_check_heap(), 0);
  }
};

INSTANTIATE_TEST_SUITE_P(MinorHeap, Marshal,
                         ::testing::Values((uintptr_t)GC_TEST_MINOR_DEFAULT,
                                           (uintptr_t)GC_TEST_MINOR_SMALLEST));

// ---- writer: exact bytes ----

TEST_P(Marshal, IntegerAndStringCodes)
{
  struct {
    intptr_t n;
    bytes enc;
  } ints[] = {
      {0, {0x40}},
      {63, {0x7F}},
      {-1, {0x00, 0xFF}},
      {64, {0x00, 0x40}},
      {-128, {0x00, 0x80}},
      {128, {0x01, 0x00, 0x80}},
      {-32768, {0x01, 0x80, 0x00}},
      {32768, {0x02, 0x00, 0x00, 0x80, 0x00}},
      {KWEL_MIN_INT, {0x02, 0xC0, 0x00, 0x00, 0x00}},
  };
  for (auto &c : ints) {
    bytes m = marshal(value_of_int(c.n));
    EXPECT_EQ(body(m), c.enc) << c.n;
    EXPECT_EQ(be32(m, 8), 0u);  // nothing recorded
    EXPECT_EQ(be32(m, 12), 0u); // nothing allocated
  }
  struct {
    size_t len;
    bytes prefix;
  } strs[] = {
      {0, {0x20}},
      {31, {0x3F}},
      {32, {0x09, 0x20}},
      {255, {0x09, 0xFF}},
      {256, {0x0A, 0x00, 0x00, 0x01, 0x00}},
  };
  for (auto &c : strs) {
    bytes m = marshal(mk_string(std::string(c.len, 'x')));
    bytes b = body(m);
    ASSERT_EQ(b.size(), c.prefix.size() + c.len);
    EXPECT_EQ(bytes(b.begin(), b.begin() + c.prefix.size()), c.prefix) << c.len;
    EXPECT_EQ(be32(m, 8), 1u);
    EXPECT_EQ(be32(m, 12), 1 + (c.len + 4) / 4);
    EXPECT_EQ(be32(m, 16), 1 + (c.len + 8) / 8);
  }
}

TEST_P(Marshal, PairIsTheWholeDocumentedMessage)
{
  bytes m = marshal(mk_block(0, {value_of_int(1), value_of_int(2)}));
  bytes want = {0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 3, 0,    0,    0,   1,
                0,    0,    0,    3,    0, 0, 0, 3, 0xA0, 0x41, 0x42};
  EXPECT_EQ(m, want);
}

TEST_P(Marshal, FloatsAndFloatArrays)
{
  bytes m = marshal(mk_double(1.0));
  EXPECT_EQ(body(m), (bytes{0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(be32(m, 12), 3u);
  EXPECT_EQ(be32(m, 16), 2u);
  for (size_t n : {1u, 255u, 256u}) {
    value a = kwel_alloc(n * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
    for (size_t i = 0; i < n; i++) kwel_store_double_field(a, i, (double)i + 0.5);
    bytes b = body(marshal(a));
    if (n < 256)
      EXPECT_EQ((bytes{b[0], b[1]}), (bytes{0x0E, (unsigned char)n}));
    else
      EXPECT_EQ((bytes{b[0], b[1], b[2], b[3], b[4]}), (bytes{0x07, 0, 0, 1, 0}));
    EXPECT_EQ(b.size(), (n < 256 ? 2 : 5) + 8 * n);
  }
}

TEST_P(Marshal, SharingWritesBackReferencesAndRestoresTheGraph)
{
  R[0] = mk_string("shared");
  R[1] = mk_block(0, {R[0], R[0]});
  bytes b = body(marshal(R[1]));
  // Block, the string once, then a back-reference over one object.
  bytes want = {0xA0, 0x26, 's', 'h', 'a', 'r', 'e', 'd', 0x04, 0x01};
  EXPECT_EQ(b, want);
  // First fields and colours are as before.
  EXPECT_EQ(block_field(R[1], 0), R[0]);
  EXPECT_EQ(std::string(string_bytes(R[0])), "shared");
  EXPECT_NE(block_colour(R[1]), (unsigned)COLOUR_FREE);
  EXPECT_NE(block_colour(R[0]), (unsigned)COLOUR_FREE);
  // Without sharing the string is written twice and nothing is recorded.
  bytes m = marshal(R[1], list_of_flags({NO_SHARING}));
  EXPECT_EQ(be32(m, 8), 0u);
  EXPECT_EQ(body(m).size(), 1u + 2 * 7);
}

TEST_P(Marshal, ForwardingBlocks)
{
  // Short-circuited when the target is an ordinary block.
  R[0] = mk_block(0, {value_of_int(5)});
  R[1] = mk_block(TAG_FORWARD, {R[0]});
  EXPECT_EQ(body(marshal(R[1])), (bytes{0x90, 0x45}));
  // Kept when the target is a float; the second occurrence is shared.
  R[0] = mk_double(1.0);
  R[1] = mk_block(TAG_FORWARD, {R[0]});
  R[2] = mk_block(0, {R[1], R[1]});
  bytes b = body(marshal(R[2]));
  bytes want = {0xA0, 0x08, 0x00, 0x00, 0x04, 0xFA, 0x0C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x04, 0x02};
  EXPECT_EQ(b, want);
  value back = round_trip(R[2]);
  EXPECT_EQ(block_field(back, 0), block_field(back, 1));
  EXPECT_EQ(block_tag(block_field(back, 0)), (tag_t)TAG_FORWARD);
  EXPECT_EQ(dbl(block_field(block_field(back, 0), 0)), 1.0);
}

TEST_P(Marshal, ForwardingChainLosesALinkPerRoundTrip)
{
  // A minor collection would short-circuit the young chain itself, so none
  // may run here: forced ones are off and the minor heap starts empty.
  gc_test_no_forced_gc guard;
  kwel_minor_collection();
  // Only the last link is short-circuited: a forward to a forward is kept.
  R[0] = mk_block(0, {value_of_int(5)});
  R[1] = mk_block(TAG_FORWARD, {R[0]});
  R[2] = mk_block(TAG_FORWARD, {R[1]});
  EXPECT_EQ(body(marshal(R[2])), (bytes{0x08, 0x00, 0x00, 0x04, 0xFA, 0x90, 0x45}));
  R[3] = round_trip(R[2]);
  ASSERT_EQ(block_tag(R[3]), (tag_t)TAG_FORWARD);
  EXPECT_EQ(block_tag(block_field(R[3], 0)), (tag_t)0);
  EXPECT_EQ(body(marshal(R[3])), (bytes{0x90, 0x45}));
}

TEST_P(Marshal, AtomsAreNotRecorded)
{
  R[0] = mk_block(0, {atom(3), atom(200), atom(3)});
  bytes m = marshal(R[0]);
  EXPECT_EQ(body(m), (bytes{0xB0, 0x83, 0x08, 0x00, 0x00, 0x00, 0xC8, 0x83}));
  EXPECT_EQ(be32(m, 8), 1u);
  EXPECT_EQ(be32(m, 12), 4u);
  value back = round_trip(R[0]);
  EXPECT_EQ(block_field(back, 0), atom(3));
  EXPECT_EQ(block_field(back, 1), atom(200));
}

TEST_P(Marshal, WriterFailuresRestoreTheGraph)
{
  // A string shared before the failing field, so the failure happens with
  // marked objects.
  R[0] = mk_string("abc");
  R[1] = kwel_alloc(1, TAG_ABSTRACT);
  block_field(R[1], 0) = 12;
  R[2] = mk_block(0, {R[0], R[0], R[1]});
  EXPECT_RAISES(kwel_output_value_to_string(R[2], VALUE_UNIT), "Invalid_argument",
                "output_value: abstract value (Abstract)");
  EXPECT_EQ(block_field(R[2], 0), R[0]);
  EXPECT_EQ(std::string(string_bytes(R[0])), "abc");
  EXPECT_NE(block_colour(R[2]), (unsigned)COLOUR_FREE);
  EXPECT_NE(block_colour(R[0]), (unsigned)COLOUR_FREE);

  static int outside[2] = {0, 0};
  R[3] = mk_block(0, {(value)&outside[1]});
  EXPECT_RAISES(kwel_output_value_to_string(R[3], VALUE_UNIT), "Invalid_argument",
                "output_value: abstract value (outside heap)");

  static struct custom_operations opaque = {"_opaque", nullptr, nullptr, nullptr, nullptr, nullptr};
  R[4] = kwel_alloc_custom(&opaque, 4, 0, 1);
  EXPECT_RAISES(kwel_output_value_to_string(R[4], VALUE_UNIT), "Invalid_argument",
                "output_value: abstract value (Custom)");
}

TEST_P(Marshal, ToBufferLimits)
{
  R[0] = mk_block(0, {value_of_int(1), value_of_int(2)});
  R[1] = kwel_alloc_string(40);
  memset(string_bytes(R[1]), '.', 40);
  EXPECT_RAISES(
      kwel_output_value_to_buffer(R[1], value_of_int(10), value_of_int(22), R[0], VALUE_UNIT),
      "Failure", "Marshal.to_buffer: buffer overflow");
  EXPECT_EQ(block_field(R[0], 0), value_of_int(1));
  value n = VALUE_UNIT;
  auto ok = [&]() {
    n = kwel_output_value_to_buffer(R[1], value_of_int(10), value_of_int(23), R[0], VALUE_UNIT);
  };
  EXPECT_FALSE(catching_lambda(ok).raised);
  EXPECT_EQ(n, value_of_int(23));
  EXPECT_EQ(string_ubytes(R[1])[10], 0x84);
  EXPECT_EQ(string_ubytes(R[1])[32], 0x42);
  EXPECT_EQ(string_ubytes(R[1])[33], '.');
  value back = VALUE_UNIT;
  auto rd = [&]() { back = kwel_input_value_from_string(R[1], value_of_int(10)); };
  EXPECT_FALSE(catching_lambda(rd).raised);
  EXPECT_EQ(block_field(back, 1), value_of_int(2));
  // A window outside the string is refused before anything is written.
  EXPECT_RAISES(
      kwel_output_value_to_buffer(R[1], value_of_int(30), value_of_int(23), R[0], VALUE_UNIT),
      "Invalid_argument", "Marshal.to_buffer: substring out of bounds");
}

TEST_P(Marshal, HeaderLengthMatchesEveryOutput)
{
  // Large enough to span several output blocks.
  R[0] = VALUE_UNIT;
  for (int i = 0; i < 3000; i++) {
    R[1] = mk_string("element " + std::to_string(i));
    R[0] = mk_block(0, {R[1], R[0]});
  }
  bytes m = marshal(R[0]);
  EXPECT_EQ(be32(m, 4) + MARSHAL_HEADER_SIZE, m.size());
  EXPECT_GT(m.size(), 3u * 8100);
  char *buf = nullptr;
  long len = 0;
  auto fn = [&]() { kwel_output_value_to_malloc(R[0], VALUE_UNIT, &buf, &len); };
  EXPECT_FALSE(catching_lambda(fn).raised);
  ASSERT_EQ((size_t)len, m.size());
  EXPECT_EQ(memcmp(buf, m.data(), m.size()), 0);
  std::vector<char> area(m.size());
  long n = 0;
  auto fn2 = [&]() {
    n = kwel_output_value_to_block(R[0], VALUE_UNIT, area.data(), (long)area.size());
  };
  EXPECT_FALSE(catching_lambda(fn2).raised);
  EXPECT_EQ((size_t)n, m.size());
  EXPECT_EQ(memcmp(area.data(), m.data(), m.size()), 0);
  // The malloc'd copy reads back through the reader that owns its block.
  char *owned = (char *)kwel_stat_alloc(m.size() + 3);
  memcpy(owned + 3, m.data(), m.size());
  value back = VALUE_UNIT;
  auto rd = [&]() { back = kwel_input_value_from_malloc(owned, 3); };
  EXPECT_FALSE(catching_lambda(rd).raised);
  EXPECT_EQ(std::string(string_bytes(block_field(back, 0))), "element 2999");
  free(buf);
}

// ---- round trips ----

TEST_P(Marshal, RoundTripOfEveryKindOfValue)
{
  R[0] = mk_string("hello, world: a string longer than thirty-one bytes");
  R[1] = mk_double(-2.5e300);
  R[2] = kwel_alloc(3 * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
  for (int i = 0; i < 3; i++) kwel_store_double_field(R[2], i, i * 1.25);
  R[3] = mk_block(200, {value_of_int(-70000), value_of_int(KWEL_MAX_INT), mk_string("")});
  R[4] = mk_string(std::string(300, 'z'));
  R[3] = mk_block(7, {R[0], R[1], R[2], R[3], value_of_int(-1), atom(0), R[0], R[4]});
  value b = round_trip(R[3]);
  ASSERT_TRUE(is_block(b));
  EXPECT_EQ(block_tag(b), 7u);
  EXPECT_EQ(block_size(b), 8u);
  EXPECT_STREQ(string_bytes(block_field(b, 0)), string_bytes(R[0]));
  EXPECT_EQ(block_field(b, 0), block_field(b, 6));
  EXPECT_EQ(dbl(block_field(b, 1)), -2.5e300);
  value a = block_field(b, 2);
  EXPECT_EQ(block_tag(a), (tag_t)TAG_DOUBLE_ARRAY);
  EXPECT_EQ(double_array_length(a), 3u);
  EXPECT_EQ(kwel_double_field(a, 2), 2.5);
  value inner = block_field(b, 3);
  EXPECT_EQ(block_tag(inner), 200u);
  EXPECT_EQ(block_field(inner, 0), value_of_int(-70000));
  EXPECT_EQ(block_field(inner, 1), value_of_int(KWEL_MAX_INT));
  EXPECT_EQ(kwel_string_len_inline(block_field(inner, 2)), 0u);
  EXPECT_EQ(block_field(b, 4), value_of_int(-1));
  EXPECT_EQ(block_field(b, 5), atom(0));
  EXPECT_EQ(kwel_string_len_inline(block_field(b, 7)), 300u);
}

TEST_P(Marshal, CyclesAndLongLists)
{
  R[0] = mk_block(0, {value_of_int(1), VALUE_UNIT});
  R[1] = mk_block(0, {value_of_int(2), R[0]});
  kwel_modify(&block_field(R[0], 1), R[1]);
  value c = round_trip(R[0]);
  EXPECT_EQ(block_field(c, 0), value_of_int(1));
  value d = block_field(c, 1);
  EXPECT_EQ(block_field(d, 0), value_of_int(2));
  EXPECT_EQ(block_field(d, 1), c);
  // A list of 100000 cells: the last field is followed without recursion.
  R[2] = VALUE_UNIT;
  {
    gc_test_bulk_build bulk; // checking the growing list at every collection is quadratic
    for (int i = 0; i < 100000; i++) R[2] = mk_block(0, {value_of_int(i), R[2]});
  }
  value l = round_trip(R[2]);
  long n = 0;
  for (; l != VALUE_UNIT; l = block_field(l, 1)) n++;
  EXPECT_EQ(n, 100000);
}

TEST_P(Marshal, DeepNestingInFirstFields)
{
  // 200000 blocks nested through field 0: both directions use explicit
  // stacks, so the native stack depth does not grow with it.
  R[0] = value_of_int(0);
  {
    gc_test_bulk_build bulk;
    for (int i = 0; i < 200000; i++) R[0] = mk_block(1, {R[0], value_of_int(i)});
  }
  value v = round_trip(R[0]);
  long depth = 0;
  while (is_block(v)) {
    EXPECT_EQ(block_field(v, 1), value_of_int(199999 - depth));
    if (block_field(v, 1) != value_of_int(199999 - depth)) break;
    v = block_field(v, 0);
    depth++;
  }
  EXPECT_EQ(depth, 200000);
}

TEST_P(Marshal, FloatsOfBothByteOrders)
{
  double x = -1234.0625;
  unsigned char le[8];
  memcpy(le, &x, 8);
  bytes enc_le = {MCODE_DOUBLE_LE}, enc_be = {MCODE_DOUBLE_BE};
  for (int i = 0; i < 8; i++) enc_le.push_back(le[i]);
  for (int i = 7; i >= 0; i--) enc_be.push_back(le[i]);
  for (auto &enc : {enc_le, enc_be}) {
    value v = VALUE_UNIT;
    EXPECT_FALSE(unmarshal(message(enc, 1, 3), &v).raised);
    EXPECT_EQ(dbl(v), x);
  }
  // Float arrays: 1-byte and 4-byte counts, both byte orders.
  for (int code : {MCODE_DOUBLE_ARRAY8_LE, MCODE_DOUBLE_ARRAY8_BE, MCODE_DOUBLE_ARRAY32_LE,
                   MCODE_DOUBLE_ARRAY32_BE}) {
    bool big = code == MCODE_DOUBLE_ARRAY8_BE || code == MCODE_DOUBLE_ARRAY32_BE;
    bool wide = code == MCODE_DOUBLE_ARRAY32_LE || code == MCODE_DOUBLE_ARRAY32_BE;
    bytes enc = {(unsigned char)code};
    if (wide)
      put32(enc, 2);
    else
      enc.push_back(2);
    for (double d : {x, 0.5}) {
      unsigned char b[8];
      memcpy(b, &d, 8);
      for (int i = 0; i < 8; i++) enc.push_back(b[big ? 7 - i : i]);
    }
    value v = VALUE_UNIT;
    EXPECT_FALSE(unmarshal(message(enc, 1, 5), &v).raised) << code;
    EXPECT_EQ(block_tag(v), (tag_t)TAG_DOUBLE_ARRAY);
    EXPECT_EQ(kwel_double_field(v, 0), x) << code;
    EXPECT_EQ(kwel_double_field(v, 1), 0.5) << code;
  }
}

TEST_P(Marshal, ReaderAllocationPlaces)
{
  // The integer 0 allocates nothing.
  char *before = kwel_young_ptr;
  value v = VALUE_UNIT;
  EXPECT_FALSE(unmarshal(message({0x40}, 0, 0), &v).raised);
  EXPECT_EQ(v, value_of_int(0));
  // (The string holding the message was allocated by the test itself.)
  R[0] = bytes_to_string(message({0xA0, 0x41, 0x42}, 1, 3));
  before = kwel_young_ptr;
  auto rd = [&]() { v = kwel_input_val_from_string(R[0], 0); };
  EXPECT_FALSE(catching_lambda(rd).raised);
  EXPECT_TRUE(is_young(v));
  if (kwel_young_ptr < before) {
    EXPECT_EQ(before - kwel_young_ptr, 3 * 4);
  }
  EXPECT_EQ(block_size(v), 2u);
  EXPECT_EQ(block_field(v, 0), value_of_int(1));
  EXPECT_EQ(block_field(v, 1), value_of_int(2));
  // A result larger than 256 words comes from the major heap.
  R[1] = mk_string(std::string(2000, 'q'));
  value s = round_trip(R[1]);
  EXPECT_TRUE(is_in_heap(s));
  EXPECT_EQ(kwel_string_len_inline(s), 2000u);
}

TEST_P(Marshal, HugeResultGoesToAFreshChunk)
{
  // Two strings of 8.4 MB: more words than the largest block.
  const uint32_t len = 8400000;
  bytes enc = {0xA0};
  for (int k = 0; k < 2; k++) {
    enc.push_back(MCODE_STRING32);
    put32(enc, len);
    enc.insert(enc.end(), len, (unsigned char)('a' + k));
  }
  uint32_t words = 3 + 2 * (1 + (len + 4) / 4);
  ASSERT_GT(words, MAX_BLOCK_WORDS + 1);
  uintptr_t chunks = kwel_stat_heap_chunks;
  uintptr_t heap_bytes = kwel_stat_heap_size, allocated = kwel_allocated_words;
  value v = VALUE_UNIT;
  bytes m = message(enc, 3, words);
  auto rd = [&]() { v = kwel_input_value_from_block((const char *)m.data(), (long)m.size()); };
  EXPECT_FALSE(catching_lambda(rd).raised);
  EXPECT_EQ(kwel_stat_heap_chunks, chunks + 1);
  // The chunk is the area rounded up to pages, starting with the graph,
  // which counts as allocated; the rest of the chunk is one white block
  // that the next sweep gives to the free list.
  uintptr_t chunk_words = (kwel_stat_heap_size - heap_bytes) / sizeof(value);
  EXPECT_EQ(chunk_words, ((uintptr_t)words * sizeof(value) + 4095) / 4096 * 4096 / sizeof(value));
  EXPECT_EQ(kwel_allocated_words - allocated, (uintptr_t)words);
  header *tail = (header *)hp_of_value(v) + words;
  EXPECT_EQ(*tail, make_header(chunk_words - words - 1, 0, COLOUR_WHITE));
  EXPECT_TRUE(is_in_heap(v));
  EXPECT_EQ(kwel_string_len_inline(block_field(v, 1)), len);
  EXPECT_EQ(string_bytes(block_field(v, 1))[len - 1], 'b');
  R[0] = v;
  EXPECT_EQ(gc_test_check_heap(), 0);
  gc_test_full_major();
  EXPECT_EQ(string_bytes(block_field(R[0], 0))[5], 'a');
}

TEST_P(Marshal, NoMemoryForAHugeResult)
{
  // The header asks for a chunk of 20 MB that the system refuses.
  bytes m = message({0xA0, 0x41, 0x42}, 1, 5000000);
  uintptr_t chunks = kwel_stat_heap_chunks;
  gc_test_fail_alloc_at(1, 0);
  value v = VALUE_UNIT;
  auto rd = [&]() { v = kwel_input_value_from_block((const char *)m.data(), (long)m.size()); };
  outcome o = catching_lambda(rd);
  gc_test_fail_off();
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.exn, "Out_of_memory");
  EXPECT_EQ(kwel_stat_heap_chunks, chunks);
  // With memory, the same header is refused as not matching its contents,
  // and the chunk is given back.
  o = catching_lambda(rd);
  EXPECT_EQ(o.msg, "input_value: ill-formed message");
  EXPECT_EQ(kwel_stat_heap_chunks, chunks);
}

// ---- custom blocks and code pointers ----

// A kind exercising every serialization call.
struct probe {
  int32_t a;
  int64_t b;
  float f;
  double d;
  int16_t s2[2];
  int32_t s4[2];
  int64_t s8[1];
  double fd[2];
  unsigned char raw[3];
};

void probe_serialize(value v, unsigned long *w32, unsigned long *w64)
{
  probe *p = (probe *)custom_data_of(v);
  kwel_serialize_int_1(p->raw[0]);
  kwel_serialize_int_2(p->s2[0]);
  kwel_serialize_int_4(p->a);
  kwel_serialize_int_8(p->b);
  kwel_serialize_float_4(p->f);
  kwel_serialize_float_8(p->d);
  kwel_serialize_block_1(p->raw, 3);
  kwel_serialize_block_2(p->s2, 2);
  kwel_serialize_block_4(p->s4, 2);
  kwel_serialize_block_8(p->s8, 1);
  kwel_serialize_block_float_8(p->fd, 2);
  *w32 = *w64 = sizeof(probe);
}

unsigned long probe_deserialize(void *dst)
{
  probe *p = (probe *)dst;
  memset(p, 0, sizeof *p);
  unsigned r0 = kwel_deserialize_uint_1();
  int s0 = kwel_deserialize_sint_2();
  p->a = kwel_deserialize_sint_4();
  p->b = kwel_deserialize_sint_8();
  p->f = kwel_deserialize_float_4();
  p->d = kwel_deserialize_float_8();
  kwel_deserialize_block_1(p->raw, 3);
  kwel_deserialize_block_2(p->s2, 2);
  kwel_deserialize_block_4(p->s4, 2);
  kwel_deserialize_block_8(p->s8, 1);
  kwel_deserialize_block_float_8(p->fd, 2);
  if (r0 != p->raw[0] || s0 != p->s2[0]) kwel_deserialize_error("probe: inconsistent payload");
  return sizeof(probe);
}

struct custom_operations probe_ops = {"_probe", nullptr,         nullptr,
                                      nullptr,  probe_serialize, probe_deserialize};

TEST_P(Marshal, CustomBlocksUseTheirKindsSerialization)
{
  static bool registered = false;
  if (!registered) kwel_register_custom_operations(&probe_ops);
  registered = true;
  R[0] = kwel_alloc_custom(&probe_ops, sizeof(probe), 0, 1);
  probe *p = (probe *)custom_data_of(R[0]);
  memset(p, 0, sizeof *p);
  *p = probe{-5,          -1234567890123LL, 1.5f,         -0.1,        {-2, 300},
             {-70000, 7}, {INT64_MIN + 3},  {3.25, -8.0}, {0xFE, 1, 2}};
  R[1] = mk_block(0, {R[0], R[0]});
  bytes m = marshal(R[1]);
  bytes b = body(m);
  // Code, identifier with its NUL, then the payload: 1 + 2 + 4 + 8 + 4 + 8
  // + 3 + 4 + 8 + 8 + 16 bytes; a back-reference for the second field.
  const char id[] = "_probe";
  ASSERT_GE(b.size(), 2 + sizeof id + 66 + 2);
  EXPECT_EQ(b[1], MCODE_CUSTOM);
  EXPECT_EQ(memcmp(&b[2], id, sizeof id), 0);
  size_t pl = 2 + sizeof id;
  EXPECT_EQ(b[pl], 0xFE);
  EXPECT_EQ((bytes{b[pl + 1], b[pl + 2]}), (bytes{0xFF, 0xFE})); // -2 big-endian
  EXPECT_EQ(be32(b, pl + 3), (uint32_t)-5);
  EXPECT_EQ(b.size(), 2 + sizeof id + 66 + 2);
  // The whole payload: integers and singles big-endian, doubles least
  // significant byte first.
  bytes payload = {
      0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFB,       // int_1 0xFE, int_2 -2, int_4 -5
      0xFF, 0xFF, 0xFE, 0xE0, 0x8E, 0x04, 0xFB, 0x35, // int_8 -1234567890123
      0x3F, 0xC0, 0x00, 0x00,                         // float_4 1.5
      0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF, // float_8 -0.1
      0xFE, 0x01, 0x02,                               // block_1
      0xFF, 0xFE, 0x01, 0x2C,                         // block_2 -2, 300
      0xFF, 0xFE, 0xEE, 0x90, 0x00, 0x00, 0x00, 0x07, // block_4 -70000, 7
      0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, // block_8 INT64_MIN + 3
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x40, // block_float_8 3.25
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0xC0, //               -8.0
  };
  EXPECT_EQ(bytes(b.begin() + pl, b.begin() + pl + 66), payload);
  EXPECT_EQ(be32(m, 12), 3u + 2 + (sizeof(probe) + 3) / 4);
  value back = round_trip(R[1]);
  value c = block_field(back, 0);
  EXPECT_EQ(c, block_field(back, 1));
  EXPECT_EQ(block_tag(c), (tag_t)TAG_CUSTOM);
  EXPECT_EQ(custom_ops_of(c), &probe_ops);
  probe *q = (probe *)custom_data_of(c);
  EXPECT_EQ(q->a, -5);
  EXPECT_EQ(q->b, -1234567890123LL);
  EXPECT_EQ(q->f, 1.5f);
  EXPECT_EQ(q->d, -0.1);
  EXPECT_EQ(q->s2[1], 300);
  EXPECT_EQ(q->s4[0], -70000);
  EXPECT_EQ(q->s8[0], INT64_MIN + 3);
  EXPECT_EQ(q->fd[1], -8.0);
  EXPECT_EQ(q->raw[2], 2);
  // A deserialize operation that reports an error fails the whole read.
  bytes bad = m;
  bad[MARSHAL_HEADER_SIZE + pl] = 0x01;
  value v = VALUE_UNIT;
  outcome o = unmarshal(bad, &v);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.msg, "probe: inconsistent payload");
}

// A kind whose operations raise by themselves, not through the marshaler.
void rude_serialize(value, unsigned long *, unsigned long *)
{
  kwel_failwith("rude: cannot write");
}
unsigned long rude_deserialize(void *) { kwel_failwith("rude: cannot read"); }
struct custom_operations rude_ops = {"_rude", nullptr,        nullptr,
                                     nullptr, rude_serialize, rude_deserialize};

TEST_P(Marshal, OperationsThatRaiseLeaveNothingBehind)
{
  static bool registered = false;
  if (!registered) kwel_register_custom_operations(&rude_ops);
  registered = true;
  R[0] = mk_string("before");
  R[1] = kwel_alloc_custom(&rude_ops, 4, 0, 1);
  R[2] = mk_block(0, {R[0], R[1]});
  EXPECT_RAISES(kwel_output_value_to_string(R[2], VALUE_UNIT), "Failure", "rude: cannot write");
  EXPECT_EQ(block_field(R[2], 0), R[0]);
  EXPECT_NE(block_colour(R[2]), (unsigned)COLOUR_FREE);
  EXPECT_NE(block_colour(R[0]), (unsigned)COLOUR_FREE);
  // Reading: a block in the major heap holding the custom block last.
  bytes enc = {MCODE_BLOCK32, 0, 0x04, 0xB0, 0}; // 300 fields of tag 0
  for (int i = 0; i < 299; i++) enc.push_back(0x41);
  enc.push_back(MCODE_CUSTOM);
  for (char c : std::string("_rude")) enc.push_back((unsigned char)c);
  enc.push_back(0);
  value v = VALUE_UNIT;
  outcome o = unmarshal(message(enc, 2, 301 + 3), &v);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.msg, "rude: cannot read");
  EXPECT_EQ(gc_test_check_heap(), 0);
  gc_test_full_major();
  // The next run starts clean.
  EXPECT_EQ(body(marshal(value_of_int(1))), (bytes{0x41}));
}

// A code area with a known digest for code pointers.
struct fake_code {
  code_word_t words[16];
  code_t saved_start;
  byte_count_t saved_size;
  unsigned char saved_md5[16];
  fake_code()
  {
    saved_start = kwel_start_code;
    saved_size = kwel_code_size;
    memcpy(saved_md5, kwel_code_md5, 16);
    kwel_start_code = words;
    kwel_code_size = sizeof words;
    for (int i = 0; i < 16; i++) kwel_code_md5[i] = (unsigned char)(0xA0 + i);
  }
  ~fake_code()
  {
    kwel_start_code = saved_start;
    kwel_code_size = saved_size;
    memcpy(kwel_code_md5, saved_md5, 16);
  }
};

TEST_P(Marshal, CodePointersAndInfixPointers)
{
  fake_code code;
  // A group of two closures: code, infix header, code, environment.
  R[0] =
      mk_block(TAG_CLOSURE, {(value)&code.words[2], (value)make_header(2, TAG_INFIX, COLOUR_WHITE),
                             (value)&code.words[8], value_of_int(99)});
  R[1] = (value)&block_field(R[0], 2); // the second closure of the group
  R[2] = mk_block(0, {R[0], R[1]});
  value closures = list_of_flags({CLOSURES});
  R[3] = closures;

  EXPECT_RAISES(kwel_output_value_to_string(R[2], VALUE_UNIT), "Invalid_argument",
                "output_value: functional value");
  EXPECT_EQ(block_field(R[2], 0), R[0]); // restored
  EXPECT_EQ(block_field(R[0], 0), (value)&code.words[2]);
  EXPECT_NE(block_colour(R[2]), (unsigned)COLOUR_FREE);
  EXPECT_NE(block_colour(R[0]), (unsigned)COLOUR_FREE);

  bytes m = marshal(R[2], R[3]);
  bytes b = body(m);
  // The pair, the closure's 32-bit block header, then its code pointer:
  // offset 8 and the digest.
  EXPECT_EQ(b[1], MCODE_BLOCK32);
  EXPECT_EQ(be32(b, 2), (uint32_t)make_header(4, TAG_CLOSURE, 0));
  EXPECT_EQ(b[6], MCODE_CODEPOINTER);
  EXPECT_EQ(be32(b, 7), 8u);
  EXPECT_EQ(b[11], 0xA0);
  value back = VALUE_UNIT;
  ASSERT_FALSE(unmarshal(m, &back).raised);
  value clo = block_field(back, 0);
  EXPECT_EQ(block_tag(clo), (tag_t)TAG_CLOSURE);
  EXPECT_EQ(block_field(clo, 0), (value)&code.words[2]);
  EXPECT_EQ(block_field(clo, 2), (value)&code.words[8]);
  EXPECT_EQ(block_field(back, 1), (value)&block_field(clo, 2));
  EXPECT_EQ(block_tag(block_field(back, 1)), (tag_t)TAG_INFIX);

  // Another program's digest.
  kwel_code_md5[0] ^= 1;
  outcome o = unmarshal(m, &back);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.msg, "input_value: code mismatch");
  kwel_code_md5[0] ^= 1;
  for (value &r : R) r = VALUE_UNIT;
  kwel_minor_collection();
}

// From a run's first custom block on, objects are recorded outside the heap:
// the same graph behind a custom block and behind an integer encodes to the
// same bytes, back-references of every width included.
TEST_P(Marshal, SharingIsTheSameBeforeAndAfterACustomBlock)
{
  static bool registered = false;
  if (!registered) kwel_register_custom_operations(&kwel_int64_ops);
  registered = true;
  const int nstrings = 300, ncells = 3000;
  R[0] = kwel_alloc(nstrings, 0);
  for (int i = 0; i < nstrings; i++) {
    std::string name = "s";
    name += std::to_string(i);
    value str = mk_string(name);
    kwel_modify(&block_field(R[0], i), str);
  }
  R[1] = VALUE_UNIT;
  for (int i = 0; i < ncells; i++) {
    R[2] = mk_block(0, {block_field(R[0], (i * 7) % nstrings), R[1]});
    R[1] = mk_block(0, {R[2], R[0]});
  }
  // The array and its strings are written before the custom block, the
  // list that shares them after it. A 3-byte string in its place is one
  // recorded object too, so every index stays the same.
  R[2] = kwel_copy_int64(-2);
  R[3] = mk_block(0, {R[0], R[2], R[1]});
  R[2] = mk_string("abc");
  R[4] = mk_block(0, {R[0], R[2], R[1]});
  bytes with_custom = body(marshal(R[3]));
  bytes with_string = body(marshal(R[4]));
  size_t k = 0;
  while (k < with_custom.size() && k < with_string.size() && with_custom[k] == with_string[k]) k++;
  ASSERT_LT(k, with_string.size());
  EXPECT_EQ(with_custom[k], MCODE_CUSTOM);
  EXPECT_EQ(with_string[k], MPREFIX_SMALL_STRING + 3);
  const size_t custom_len = 1 + 3 + 8; // code, "_j" and its NUL, the payload
  ASSERT_GT(with_custom.size(), k + custom_len);
  EXPECT_EQ(bytes(with_custom.begin() + k + custom_len, with_custom.end()),
            bytes(with_string.begin() + k + 4, with_string.end()));
  // Distances of one and two bytes both occur after it.
  bytes tail(with_string.begin() + k + 4, with_string.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), (unsigned char)MCODE_SHARED8), tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), (unsigned char)MCODE_SHARED16), tail.end());
  // The copy shares as the original: the array of strings, and its strings.
  value back = round_trip(R[3]);
  value head = block_field(back, 2), arr = block_field(back, 0);
  EXPECT_EQ(block_field(head, 1), arr);
  value pair = block_field(head, 0);
  EXPECT_EQ(block_field(block_field(pair, 1), 1), arr);
  EXPECT_EQ(block_field(pair, 0), block_field(arr, ((ncells - 1) * 7) % nstrings));
}

// A kind whose serialize allocates before writing its key, as foreign code
// may: what it does is chosen by serialize_alloc_mode.
gc_test_alloc_action serialize_alloc_mode;

void allocating_serialize(value v, unsigned long *s32, unsigned long *s64)
{
  int32_t key = *(int32_t *)custom_data_of(v); // v is not rooted here
  gc_test_foreign_alloc(serialize_alloc_mode);
  kwel_serialize_int_4(key);
  *s32 = *s64 = 4;
}
struct custom_operations allocating_ser_ops = {"_allocating",        nullptr, nullptr, nullptr,
                                               allocating_serialize, nullptr};

// Objects written before and between custom blocks whose serialize collects
// are still found by identity afterwards, and the pending fields are still
// the graph's: the bytes are those of a run that does not allocate.
TEST_P(Marshal, ASerializeThatAllocatesKeepsSharingAndPendingFields)
{
  // Built after an emptied minor heap, so the blocks are young and lie where
  // the operation's first allocation after a collection goes: an array of
  // strings, then (array, c1, cells sharing the strings and the array, c2).
  kwel_minor_collection();
  const int nstrings = 40, ncells = 60;
  R[0] = kwel_alloc(nstrings, 0);
  for (int i = 0; i < nstrings; i++) {
    std::string name = "s";
    name += std::to_string(i);
    value str = mk_string(name);
    kwel_modify(&block_field(R[0], i), str);
  }
  R[1] = VALUE_UNIT;
  for (int i = 0; i < ncells; i++) {
    R[2] = mk_block(0, {block_field(R[0], (i * 7) % nstrings), R[1]});
    R[1] = mk_block(0, {R[2], R[0]});
  }
  R[2] = kwel_alloc_custom(&allocating_ser_ops, 4, 0, 1);
  *(int32_t *)custom_data_of(R[2]) = 11;
  R[3] = kwel_alloc_custom(&allocating_ser_ops, 4, 0, 1);
  *(int32_t *)custom_data_of(R[3]) = 22;
  R[4] = mk_block(0, {R[0], R[2], R[1], R[3], R[2], block_field(R[0], 3)});
  for (int sharing = 0; sharing < 2; sharing++) {
    SCOPED_TRACE(sharing ? "sharing" : "no sharing");
    serialize_alloc_mode = GC_TEST_NO_ALLOC;
    bytes want = marshal(R[4], sharing ? VALUE_UNIT : list_of_flags({NO_SHARING}));
    ASSERT_FALSE(want.empty());
    const gc_test_alloc_action actions[] = {GC_TEST_ALLOC_THREE_WORDS,
                                            GC_TEST_ALLOC_TWO_MINOR_HEAPS, GC_TEST_ALLOC_COMPACT};
    for (gc_test_alloc_action a : actions) {
      R[6] = sharing ? VALUE_UNIT : list_of_flags({NO_SHARING});
      // Full, so that the operation's first allocation collects.
      gc_test_fill_minor_heap();
      serialize_alloc_mode = a;
      EXPECT_EQ(marshal(R[4], R[6]), want) << "action " << a;
    }
    serialize_alloc_mode = GC_TEST_NO_ALLOC;
  }
  EXPECT_EQ(gc_test_check_heap(), 0);
}

// A kind whose payload is 64 bytes: enough to overflow a small buffer from
// inside its serialize.
void wordy_serialize(value, unsigned long *s32, unsigned long *s64)
{
  unsigned char b[64];
  memset(b, 'w', sizeof b);
  kwel_serialize_block_1(b, sizeof b);
  *s32 = *s64 = sizeof b;
}
struct custom_operations wordy_ops = {"_wordy", nullptr,         nullptr,
                                      nullptr,  wordy_serialize, nullptr};

// Every raise during the walk, with the minor heap full: the exception's
// allocation collects, and the collection must meet no marked object and
// no half-decoded block.
TEST_P(Marshal, RaisesDuringTheWalkMeetACollection)
{
  static bool registered = false;
  if (!registered) kwel_register_custom_operations(&rude_ops);
  registered = true;
  fake_code code;
  enum { RUDE, WORDY, ABSTRACT, CODE, LONG_STRING };
  struct {
    int kind;
    bool to_buffer;
    const char *exn, *msg;
  } cases[] = {
      {RUDE, false, "Failure", "rude: cannot write"},
      {RUDE, true, "Failure", "rude: cannot write"},
      {WORDY, true, "Failure", "Marshal.to_buffer: buffer overflow"},
      {LONG_STRING, true, "Failure", "Marshal.to_buffer: buffer overflow"},
      {ABSTRACT, false, "Invalid_argument", "output_value: abstract value (Abstract)"},
      {CODE, false, "Invalid_argument", "output_value: functional value"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.msg);
    R[0] = mk_string("shared");
    switch (c.kind) {
    case RUDE:
      R[1] = kwel_alloc_custom(&rude_ops, 4, 0, 1);
      break;
    case WORDY:
      R[1] = kwel_alloc_custom(&wordy_ops, 64, 0, 1);
      break;
    case ABSTRACT:
      R[1] = kwel_alloc(1, TAG_ABSTRACT);
      block_field(R[1], 0) = VALUE_UNIT;
      break;
    case CODE:
      R[1] = mk_block(TAG_CLOSURE, {(value)&code.words[2]});
      break;
    case LONG_STRING:
      R[1] = mk_string(std::string(100, 'l'));
      break;
    }
    R[2] = mk_block(0, {R[0], R[0], R[1]});
    R[3] = kwel_alloc_string(60); // header, the block, the string, the back-reference fit
    EXPECT_RAISES(
        {
          gc_test_fill_minor_heap();
          if (c.to_buffer)
            kwel_output_value_to_buffer(R[3], value_of_int(0), value_of_int(60), R[2], VALUE_UNIT);
          else
            kwel_output_value_to_string(R[2], VALUE_UNIT);
        },
        c.exn, c.msg);
    EXPECT_EQ(block_field(R[2], 0), R[0]);
    EXPECT_EQ(block_field(R[2], 1), R[0]);
    EXPECT_EQ(block_field(R[2], 2), R[1]);
    EXPECT_EQ(std::string(string_bytes(R[0])), "shared");
    EXPECT_NE(block_colour(R[2]), (unsigned)COLOUR_FREE);
    EXPECT_NE(block_colour(R[0]), (unsigned)COLOUR_FREE);
    EXPECT_EQ(gc_test_check_heap(), 0);
  }
  for (value &r : R) r = VALUE_UNIT;

  // Reading: a deserialize that raises, the area in the major heap holding
  // a half-decoded block (300 fields, the custom block last).
  bytes enc = {MCODE_BLOCK32, 0, 0x04, 0xB0, 0};
  for (int i = 0; i < 299; i++) enc.push_back(0x41);
  enc.push_back(MCODE_CUSTOM);
  for (char ch : std::string("_rude")) enc.push_back((unsigned char)ch);
  enc.push_back(0);
  R[4] = bytes_to_string(message(enc, 2, 301 + 3));
  auto rd = [&]() {
    gc_test_fill_minor_heap();
    kwel_input_val_from_string(R[4], 0);
  };
  outcome o = catching_lambda(rd);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.msg, "rude: cannot read");
  EXPECT_EQ(gc_test_check_heap(), 0);
  gc_test_full_major();
  EXPECT_EQ(body(marshal(value_of_int(1))), (bytes{0x41}));
}

// ---- channels ----

struct temp_file {
  char path[64];
  int fd;
  temp_file()
  {
    strcpy(path, "/tmp/marshal_testXXXXXX");
    fd = make_temp_file(path);
  }
  ~temp_file() { unlink(path); }
};

TEST_P(Marshal, ChannelRoundTripAndErrors)
{
  temp_file tf;
  ASSERT_GE(tf.fd, 0);
  struct channel *out = kwel_open_descriptor_out(tf.fd);
  R[0] = mk_block(0, {mk_string("on a channel"), value_of_int(-3)});
  auto wr = [&]() {
    kwel_output_val(out, R[0], VALUE_UNIT);
    kwel_output_val(out, value_of_int(77), VALUE_UNIT);
    kwel_flush(out);
  };
  ASSERT_FALSE(catching_lambda(wr).raised);
  int fd2 = open(tf.path, O_RDONLY | O_BINARY);
  struct channel *in = kwel_open_descriptor_in(fd2);
  value a = VALUE_UNIT, b = VALUE_UNIT;
  auto rd = [&]() {
    a = kwel_input_val(in);
    R[1] = a;
    b = kwel_input_val(in);
  };
  ASSERT_FALSE(catching_lambda(rd).raised);
  EXPECT_STREQ(string_bytes(block_field(R[1], 0)), "on a channel");
  EXPECT_EQ(b, value_of_int(77));
  // At the end of the file, inside the header: End_of_file.
  auto rd2 = [&]() { kwel_input_val(in); };
  outcome o = catching_lambda(rd2);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.exn, "End_of_file");

  // Text mode is refused before anything is read or written.
  kwel_fd_set_binary(fd2, 0);
  kwel_seek_in(in, 0);
  EXPECT_RAISES(kwel_input_val(in), "Failure", "input_value: not a binary channel");
  EXPECT_EQ(kwel_pos_in(in), 0);
  kwel_fd_set_binary(fd2, 1);
  kwel_fd_set_binary(tf.fd, 0);
  EXPECT_RAISES(kwel_output_val(out, VALUE_UNIT, VALUE_UNIT), "Failure",
                "output_value: not a binary channel");
  kwel_fd_set_binary(tf.fd, 1);
  kwel_close_channel(in);
  kwel_close_channel(out);
}

int locks, unlocks;
void count_lock(struct channel *) { locks++; }
void count_unlock(struct channel *) { unlocks++; }

TEST_P(Marshal, PrimitivesHoldTheChannelLock)
{
  temp_file tf;
  R[0] = kwel_alloc_channel(kwel_open_descriptor_out(tf.fd));
  int fd2 = open(tf.path, O_RDONLY | O_BINARY);
  R[1] = kwel_alloc_channel(kwel_open_descriptor_in(fd2));
  locks = unlocks = 0;
  kwel_channel_mutex_lock = count_lock;
  kwel_channel_mutex_unlock = count_unlock;
  value v = VALUE_UNIT;
  auto fn = [&]() {
    kwel_output_value(R[0], value_of_int(5), VALUE_UNIT);
    kwel_flush(channel_of(R[0]));
    v = kwel_input_value(R[1]);
  };
  outcome o = catching_lambda(fn);
  kwel_channel_mutex_lock = nullptr;
  kwel_channel_mutex_unlock = nullptr;
  EXPECT_FALSE(o.raised) << o.msg;
  EXPECT_EQ(v, value_of_int(5));
  EXPECT_EQ(locks, 2);
  EXPECT_EQ(unlocks, 2);
}

TEST_P(Marshal, ChannelEndingEarly)
{
  bytes m = marshal(mk_string("twelve bytes"));
  struct {
    size_t keep;
    const char *exn;
    const char *msg;
  } cases[] = {
      {10, "End_of_file", ""},                                    // inside the header
      {m.size() - 1, "Failure", "input_value: truncated object"}, // inside the data
  };
  for (auto &c : cases) {
    temp_file tf;
    ASSERT_EQ(write(tf.fd, m.data(), c.keep), (ssize_t)c.keep);
    lseek(tf.fd, 0, SEEK_SET);
    struct channel *in = kwel_open_descriptor_in(tf.fd);
    EXPECT_RAISES(kwel_input_val(in), c.exn, c.msg);
    kwel_close_channel(in);
  }
  // A header announcing far more data than the file holds.
  bytes lie = m;
  lie[4] = 0x7F;
  temp_file tf;
  ASSERT_EQ(write(tf.fd, lie.data(), lie.size()), (ssize_t)lie.size());
  lseek(tf.fd, 0, SEEK_SET);
  struct channel *in = kwel_open_descriptor_in(tf.fd);
  EXPECT_RAISES(kwel_input_val(in), "Failure", "input_value: truncated object");
  kwel_close_channel(in);
}

// ---- runs nested in an allocation ----

// Language code (finalisers after a minor collection, signal handlers in a
// blocking read or write) may run wherever the marshaler allocates in the
// heap or waits on a channel, and may marshal and unmarshal by itself.
void (*outer_gc_hook)(int);
int nested_runs;
const bytes nested_message = {0x84, 0x95, 0xA6, 0xBE, 0, 0, 0, 4, 0,    0,    0,    2,
                              0,    0,    0,    5,    0, 0, 0, 5, 0xA0, 0x20, 0x04, 0x01};

void nested_marshal(int event)
{
  outer_gc_hook(event);
  if (event != GC_EVENT_MINOR) return;
  kwel_gc_event_hook = outer_gc_hook;
  nested_runs++;
  auto fn = [&]() {
    kwel_output_value_to_string(value_of_int(5), VALUE_UNIT);
    kwel_input_value_from_block((const char *)nested_message.data(), (long)nested_message.size());
  };
  EXPECT_FALSE(catching_lambda(fn).raised);
}

// Makes the next allocation in the minor heap collect, with the nested
// runs in the collection's event hook.
void arm_nested_runs()
{
  gc_test_fill_minor_heap();
  outer_gc_hook = kwel_gc_event_hook;
  kwel_gc_event_hook = nested_marshal;
}

TEST_P(Marshal, NestedRunsDuringAllocationOrIO)
{
  R[0] = mk_string("twice");
  R[0] = mk_block(0, {R[0], R[0], value_of_int(70000)});
  bytes want = marshal(R[0]);
  ASSERT_EQ(be32(want, 8), 2u);

  // Writing to a string: the string is allocated after marshaling.
  nested_runs = 0;
  arm_nested_runs();
  bytes got = marshal(R[0]);
  kwel_gc_event_hook = outer_gc_hook;
  EXPECT_EQ(nested_runs, 1);
  EXPECT_EQ(got, want);

  // Reading: the destination area is allocated after the header is read.
  auto check = [&](value v) {
    ASSERT_TRUE(is_block(v));
    EXPECT_EQ(block_field(v, 0), block_field(v, 1));
    EXPECT_STREQ(string_bytes(block_field(v, 0)), "twice");
    EXPECT_EQ(block_field(v, 2), value_of_int(70000));
  };
  R[1] = bytes_to_string(want);
  nested_runs = 0;
  arm_nested_runs();
  value v = VALUE_UNIT;
  auto rs = [&]() { v = kwel_input_val_from_string(R[1], 0); };
  outcome o = catching_lambda(rs);
  kwel_gc_event_hook = outer_gc_hook;
  EXPECT_EQ(nested_runs, 1);
  ASSERT_FALSE(o.raised) << o.msg;
  check(v);

  char *owned = (char *)kwel_stat_alloc(want.size());
  memcpy(owned, want.data(), want.size());
  nested_runs = 0;
  arm_nested_runs();
  auto rm = [&]() { v = kwel_input_value_from_malloc(owned, 0); };
  o = catching_lambda(rm);
  kwel_gc_event_hook = outer_gc_hook;
  EXPECT_EQ(nested_runs, 1);
  ASSERT_FALSE(o.raised) << o.msg;
  check(v);

  temp_file tf;
  ASSERT_EQ(write(tf.fd, want.data(), want.size()), (ssize_t)want.size());
  lseek(tf.fd, 0, SEEK_SET);
  struct channel *in = kwel_open_descriptor_in(tf.fd);
  nested_runs = 0;
  arm_nested_runs();
  auto rc = [&]() { v = kwel_input_val(in); };
  o = catching_lambda(rc);
  kwel_gc_event_hook = outer_gc_hook;
  EXPECT_EQ(nested_runs, 1);
  ASSERT_FALSE(o.raised) << o.msg;
  check(v);
  kwel_close_channel(in);
}

// ---- malformed messages ----

TEST_P(Marshal, MalformedMessagesAreRejected)
{
  struct {
    const char *what;
    bytes msg;
    const char *error;
  } cases[] = {
      {"64-bit integer", message({0x03, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0),
       "input_value: integer too large"},
      {"64-bit block", message({0x13, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2),
       "input_value: data block too large"},
      {"invalid code", message({0x14}, 0, 0), "input_value: ill-formed message"},
      {"invalid code in a field", message({0x90, 0x1F}, 1, 2), "input_value: ill-formed message"},
      {"unknown custom kind", message({0x12, 'n', 'o', 'p', 'e', 0, 1, 2, 3, 4}, 1, 3),
       "input_value: unknown custom block identifier"},
      {"custom name without its NUL", message({0x12, '_', 'p', 'r'}, 1, 3),
       "input_value: truncated object"},
      {"empty input", message({}, 0, 0), "input_value: truncated object"},
      {"string longer than the input", message({0x09, 0x10, 'a', 'b'}, 1, 5),
       "input_value: truncated object"},
      {"huge string length", message({0x0A, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}, 1, 5),
       "input_value: truncated object"},
      {"missing field", message({0xA0, 0x41}, 1, 3), "input_value: truncated object"},
      {"truncated int32", message({0x02, 0, 1}, 0, 0), "input_value: truncated object"},
      {"truncated double", message({0x0C, 0, 0, 0}, 1, 3), "input_value: truncated object"},
      {"float array count beyond input", message({0x07, 0x00, 0x10, 0, 0, 1, 2}, 1, 3),
       "input_value: truncated object"},
      {"empty float array", message({0x0E, 0x00}, 1, 1), "input_value: ill-formed message"},
      {"back-reference without table", message({0xA0, 0x41, 0x04, 0x01}, 0, 3),
       "input_value: ill-formed message"},
      {"back-reference of distance 0", message({0xA0, 0x41, 0x04, 0x00}, 1, 3),
       "input_value: ill-formed message"},
      {"back-reference too far", message({0xA0, 0x41, 0x04, 0x02}, 1, 3),
       "input_value: ill-formed message"},
      {"more objects than announced", message({0xA0, 0x20, 0x20}, 1, 7),
       "input_value: ill-formed message"},
      {"object count beyond input", message({0x40}, 1000, 0), "input_value: ill-formed message"},
      {"area too small", message({0xA0, 0x41, 0x42}, 1, 2), "input_value: ill-formed message"},
      {"area too large", message({0xA0, 0x41, 0x42}, 1, 9), "input_value: ill-formed message"},
      {"area for an integer", message({0x41}, 0, 1), "input_value: ill-formed message"},
      {"no area for a block", message({0x90, 0x41}, 1, 0), "input_value: ill-formed message"},
      {"custom tag in a block code", message({0x08, 0, 0, 0x04, 0xFF, 0x41}, 1, 2),
       "input_value: ill-formed message"},
      {"string tag in a block code", message({0x08, 0, 0, 0x04, 0xFC, 0x41}, 1, 2),
       "input_value: ill-formed message"},
      {"forwarding block of two fields", message({0x08, 0, 0, 0x08, 0xFA, 0x41, 0x42}, 1, 3),
       "input_value: ill-formed message"},
      {"infix tag in a block code", message({0x08, 0, 0, 0x04, 0xF9, 0x41}, 1, 2),
       "input_value: ill-formed message"},
      {"infix pointer to an integer", message({0x11, 0, 0, 0, 8, 0x41}, 0, 0),
       "input_value: ill-formed message"},
      {"infix pointer without infix header",
       message({0x11, 0, 0, 0, 8, 0x08, 0, 0, 0x0C, 0xF7, 0x41, 0x42, 0x43}, 1, 4),
       "input_value: ill-formed message"},
      {"infix header with a colour",
       message({0x11, 0, 0, 0, 8, 0x08, 0, 0, 0x10, 0xF7, 0x41, 0x02, 0, 0, 0x05, 0x7C, 0x41, 0x41},
               1, 5),
       "input_value: ill-formed message"},
      {"odd infix offset",
       message({0x11, 0, 0, 0, 3, 0x08, 0, 0, 0x0C, 0xF7, 0x41, 0x42, 0x43}, 1, 4),
       "input_value: ill-formed message"},
      {"code pointer with no code loaded",
       message({0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0),
       "input_value: ill-formed message"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes saved_md5(kwel_code_md5, kwel_code_md5 + 16);
    memset(kwel_code_md5, 0, 16);
    value v = VALUE_UNIT;
    outcome o = unmarshal(c.msg, &v);
    memcpy(kwel_code_md5, saved_md5.data(), 16);
    EXPECT_TRUE(o.raised);
    EXPECT_EQ(o.exn, "Failure");
    EXPECT_EQ(o.msg, c.error);
    // Whatever was half built is unreachable and the heap is sound.
    EXPECT_EQ(gc_test_check_heap(), 0);
  }
  gc_test_full_major();
}

TEST_P(Marshal, EntryPointChecks)
{
  bytes good = marshal(mk_block(0, {value_of_int(1), value_of_int(2)}));
  bytes bad_magic = good;
  bad_magic[0] = 0x85;
  value v = VALUE_UNIT;
  auto blk = [&](const bytes &b, long len) {
    v = kwel_input_value_from_block((const char *)b.data(), len);
  };

  EXPECT_RAISES(blk(bad_magic, (long)bad_magic.size()), "Failure",
                "input_value_from_block: bad object");
  EXPECT_RAISES(blk(good, (long)good.size() - 1), "Failure",
                "input_value_from_block: bad block length");
  EXPECT_RAISES(blk(good, 12), "Failure", "input_value_from_block: bad block length");
  auto ok = [&]() { blk(good, (long)good.size()); };
  EXPECT_FALSE(catching_lambda(ok).raised);
  EXPECT_EQ(block_field(v, 1), value_of_int(2));

  char *owned = (char *)kwel_stat_alloc(bad_magic.size());
  memcpy(owned, bad_magic.data(), bad_magic.size());
  EXPECT_RAISES(kwel_input_value_from_malloc(owned, 0), "Failure",
                "input_value_from_malloc: bad object");

  R[0] = bytes_to_string(bad_magic);
  EXPECT_RAISES(kwel_marshal_data_size(R[0], value_of_int(0)), "Failure",
                "Marshal.data_size: bad object");
  EXPECT_RAISES(kwel_input_value_from_string(R[0], value_of_int(0)), "Failure",
                "input_value: bad object");
  R[0] = bytes_to_string(good);
  value n = VALUE_UNIT;
  auto ds = [&]() { n = kwel_marshal_data_size(R[0], value_of_int(0)); };
  EXPECT_FALSE(catching_lambda(ds).raised);
  EXPECT_EQ(n, value_of_int(3));
  EXPECT_RAISES(kwel_marshal_data_size(R[0], value_of_int(10)), "Failure",
                "Marshal.data_size: bad object");
  // A string shorter than the header or than its data length.
  EXPECT_RAISES(kwel_input_value_from_string(R[0], value_of_int(5)), "Failure",
                "input_value: truncated object");
  R[0] = bytes_to_string(bytes(good.begin(), good.end() - 1));
  EXPECT_RAISES(kwel_input_value_from_string(R[0], value_of_int(0)), "Failure",
                "input_value: truncated object");
}

} // namespace
