// MD5 against the RFC 1321 test suite, incremental updates, and the two
// digest primitives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "io.h"
#include "md5.h"
#include "memory.h"
#include "roots.h"
#include "value.h"

namespace {

// Gives 32 lowercase hex digits for 16 digest bytes. Each snprintf writes two digits and a NUL
// that the next call overwrites; the last NUL lands at index 32, hence 33 bytes.
std::string hex(const unsigned char *d)
{
  char buf[33];
  for (int i = 0; i < 16; i++) snprintf(buf + 2 * i, 3, "%02x", d[i]);
  return buf;
}

// Feeds s in pieces of at most chunk bytes: 80 bytes with chunk 63 go in as 63 and 17. An empty s
// makes no update call. chunk must not be 0, or i would never advance.
std::string digest(const std::string &s, size_t chunk)
{
  struct MD5Context ctx;
  kwel_MD5Init(&ctx);
  for (size_t i = 0; i < s.size(); i += chunk)
    kwel_MD5Update(&ctx, (const unsigned char *)s.data() + i, std::min(chunk, s.size() - i));
  unsigned char d[16];
  kwel_MD5Final(d, &ctx);
  return hex(d);
}

TEST(Md5Test, Rfc1321Suite)
{
  struct {
    std::string msg;
    const char *md5;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"a", "0cc175b9c0f1b6a831c399e269772661"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
               {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
               {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"}};
  for (auto &c : cases) {
    // One update, and the same bytes split at every awkward boundary.
    for (size_t chunk : {(size_t)100000, (size_t)1, (size_t)7, (size_t)63, (size_t)64})
      EXPECT_EQ(digest(c.msg, chunk), c.md5) << c.msg << " in chunks of " << chunk;
  }
}

TEST(Md5Test, PaddingBoundaries)
{
  // Lengths around the 56-byte padding limit agree in every split.
  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120}) {
    std::string s(n, 'x');
    // With n as the chunk there is a single update, which serves as the reference for the
    // byte-by-byte run.
    EXPECT_EQ(digest(s, 1), digest(s, n)) << n;
  }
}

class Md5PrimTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    ASSERT_EQ(interp_load("HALT\n").error, "");
  }
};

std::string bytes_of(value s) { return std::string(string_bytes(s), kwel_string_length(s)); }

TEST_F(Md5PrimTest, StringPrimitiveUsesOffsetAndLength)
{
  // Offset 2 and length 3 select abc, so the suite's digest for abc must come back, as 16 raw
  // bytes.
  value s = kwel_copy_string("xxabcyy");
  value d = kwel_md5_string(s, value_of_int(2), value_of_int(3));
  ASSERT_EQ(kwel_string_length(d), 16u);
  EXPECT_EQ(hex(string_ubytes(d)), "900150983cd24fb0d6963f7d28e17f72");
}

// A channel over a temporary file holding bytes, given to bytecode through
// a test primitive.
static value test_channel = 0;
// Ignores its argument and reads test_channel at each call, so the test can switch channels
// without reloading the program.
static value prim_channel(value) { return test_channel; }

value open_channel_on(const std::string &contents)
{
  FILE *f = tmpfile();
  fwrite(contents.data(), 1, contents.size(), f);
  fflush(f);
  // The duplicate keeps the temporary file open after fclose.
  int fd = dup(fileno(f));
  fclose(f);
  // The duplicate shares the file offset, which the write left at the end; without the rewind the
  // channel would start at end of file.
  lseek(fd, 0, SEEK_SET);
  return kwel_alloc_channel(kwel_open_descriptor_in(fd));
}

TEST_F(Md5PrimTest, ChannelPrimitive)
{
  interp_register_test_prim("test_channel", (void *)prim_channel);
  kwel_register_global_root(&test_channel);
  std::string data;
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. All 256 byte values occur, NUL
  // included.
  for (int i = 0; i < 10000; i++) data += (char)(i * 7);
  // The length is pushed first; the channel that test_channel returns then becomes the first
  // argument of kwel_md5_chan. Length -1 reads to the end of the channel.
  const char *prog = R"(
        .global 10 = 0
whole:  LOAD_INT -1
        PUSH
        CALL_PRIM_1 test_channel
        CALL_PRIM_2 kwel_md5_chan
        HALT
ten:    PUSH_HANDLER eof
        LOAD_INT 10
        PUSH
        CALL_PRIM_1 test_channel
        CALL_PRIM_2 kwel_md5_chan
        POP_HANDLER
        HALT
eof:    LOAD_FIELD_0
        PUSH
        LOAD_GLOBAL 4
        CMP_EQ
        HALT
)";
  ASSERT_EQ(interp_load(prog).error, "");
  test_channel = open_channel_on(data);
  value d = interp_run_at("whole");
  ASSERT_TRUE(is_block(d));
  value s = kwel_alloc_string(data.size());
  memcpy(string_bytes(s), data.data(), data.size());
  EXPECT_EQ(bytes_of(d), bytes_of(kwel_md5_string(s, value_of_int(0), value_of_int(10000))));
  // At end of file: the digest of the empty message.
  d = interp_run_at("whole");
  EXPECT_EQ(hex(string_ubytes(d)), "d41d8cd98f00b204e9800998ecf8427e");
  // Ten bytes asked, five left: End_of_file.
  test_channel = open_channel_on("12345");
  EXPECT_EQ(interp_run_at("ten"), VALUE_TRUE);
  // Thirteen bytes are available, so the digest must stop after the first ten.
  test_channel = open_channel_on("0123456789abc");
  d = interp_run_at("ten");
  EXPECT_EQ(hex(string_ubytes(d)), digest("0123456789", 10));
  kwel_remove_global_root(&test_channel);
}

} // namespace
