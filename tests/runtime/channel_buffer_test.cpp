// Channels at the native level: buffering, positions, seeks, line scanning,
// binary words and the list of open channels, over files and pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_host.h"

#include "custom.h"
#include "io.h"

namespace {

// Each test gets its own empty temporary file, which is removed afterwards. Tests close the
// channels they open, and those that read back what they wrote flush before closing.
class ChannelTest : public ::testing::Test {
 protected:
  std::string path;
  void SetUp() override
  {
    // mkstemp replaces the X characters in place, so the template must be a writable array. The
    // descriptor is closed at once because the tests need just the name.
    char tmpl[] = "/tmp/channel_test_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }
  void fill(const std::string &bytes)
  {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // Asks the file system and not the channel, so bytes still in a channel's buffer are not
  // counted. Tests use this to tell buffered data from written data.
  off_t size_on_disk()
  {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_size;
  }
  struct channel *open_in()
  {
    return kwel_open_descriptor_in(open(path.c_str(), O_RDONLY | O_BINARY));
  }
  // Opening truncates, so anything stored earlier by fill() is lost.
  struct channel *open_out()
  {
    return kwel_open_descriptor_out(open(path.c_str(), O_WRONLY | O_TRUNC | O_BINARY));
  }
  void done(struct channel *ch) { kwel_close_channel(ch); }
};

TEST_F(ChannelTest, OutputIsWrittenWhenTheBufferFills)
{
  struct channel *ch = open_out();
  std::string data(8192, 'a');
  // The buffer holds 4096 bytes, so this leaves exactly one free.
  EXPECT_EQ(kwel_putblock(ch, data.data(), 4095), 4095);
  EXPECT_EQ(size_on_disk(), 0) << "fewer bytes than the buffer holds stay buffered";
  EXPECT_EQ(kwel_pos_out(ch), 4095);
  // One more byte fills the buffer exactly: written at once.
  EXPECT_EQ(kwel_putblock(ch, data.data(), 1), 1);
  EXPECT_EQ(size_on_disk(), 4096);
  EXPECT_EQ(ch->cur, ch->buffer);
  // A request larger than the free space is accepted in part.
  EXPECT_EQ(kwel_putblock(ch, data.data(), 100), 100);
  // With 100 bytes already buffered, 4096 - 100 = 3996 are accepted. That fills the buffer and
  // sends it out, giving 8192 on disk. A caller of kwel_putblock must look at the result and offer
  // the rest again.
  EXPECT_EQ(kwel_putblock(ch, data.data(), 5000), 3996);
  EXPECT_EQ(size_on_disk(), 8192);
  kwel_really_putblock(ch, data.data(), 10);
  EXPECT_EQ(kwel_pos_out(ch), 8202);
  kwel_flush(ch);
  EXPECT_EQ(size_on_disk(), 8202);
  EXPECT_EQ(kwel_channel_size(ch), 8202);
  done(ch);
}

TEST_F(ChannelTest, BinaryWordsMostSignificantByteFirst)
{
  struct channel *ch = open_out();
  // The first two words have the top bit set, so a reader that sign-extended or mixed up the byte
  // order would not return them unchanged. The third starts at byte 8 of the file.
  kwel_putword(ch, 0x80000001u);
  kwel_putword(ch, 0xFFFFFFFFu);
  kwel_putword(ch, 0x01020304u);
  kwel_flush(ch);
  done(ch);
  ch = open_in();
  unsigned char raw[12];
  ASSERT_EQ(kwel_getblock(ch, (char *)raw, 12), 12);
  EXPECT_EQ(raw[0], 0x80);
  EXPECT_EQ(raw[3], 0x01);
  EXPECT_EQ(raw[8], 0x01);
  EXPECT_EQ(raw[11], 0x04);
  kwel_seek_in(ch, 0);
  EXPECT_EQ(kwel_getword(ch), 0x80000001u);
  EXPECT_EQ(kwel_getword(ch), 0xFFFFFFFFu);
  EXPECT_EQ(kwel_getword(ch), 0x01020304u);
  done(ch);
}

TEST_F(ChannelTest, InputDeliversBufferedBytesBeforeReadingAgain)
{
  std::string data;
  // 4096 is not a multiple of 26, so data taken from the wrong buffer load would not match the
  // expected substring.
  for (int i = 0; i < 10000; i++) data += (char)('a' + i % 26);
  fill(data);
  struct channel *ch = open_in();
  char buf[8192];
  EXPECT_EQ(kwel_getblock(ch, buf, 100), 100);
  // The offset field is the descriptor's position after the read, not the reader's: 100 bytes are
  // consumed, but 4096 have been fetched.
  EXPECT_EQ(ch->offset, 4096) << "a read asks for a whole buffer";
  EXPECT_EQ(kwel_getblock(ch, buf, 5000), 3996) << "only the buffered bytes";
  EXPECT_EQ(kwel_getblock(ch, buf, 5000), 4096) << "one read of at most 4096 bytes";
  EXPECT_EQ(std::string(buf, 4096), data.substr(4096, 4096));
  EXPECT_EQ(kwel_pos_in(ch), 8192);
  // 10000 - 8192 = 1808 bytes remain, so this request ends exactly at the end of the file. After
  // that kwel_getblock reports 0, while kwel_really_getblock reports false because it cannot
  // deliver the full count.
  EXPECT_TRUE(kwel_really_getblock(ch, buf, 1808));
  EXPECT_EQ(kwel_getblock(ch, buf, 10), 0) << "end of file";
  EXPECT_FALSE(kwel_really_getblock(ch, buf, 1));
  done(ch);
}

TEST_F(ChannelTest, SeekInsideTheBufferMovesNoFilePointer)
{
  fill(std::string(10000, 'x') + "tail");
  struct channel *ch = open_in();
  char c;
  // Reading one byte loads the buffer with file bytes 0 to 4095, the window that the seeks below
  // are measured against.
  kwel_getblock(ch, &c, 1);
  ASSERT_EQ(ch->offset, 4096);
  kwel_seek_in(ch, 10);
  // lseek by 0 from the current position reports the descriptor's position without moving it.
  EXPECT_EQ(lseek(ch->fd, 0, SEEK_CUR), 4096);
  EXPECT_EQ(kwel_pos_in(ch), 10);
  kwel_seek_in(ch, 4096);
  EXPECT_EQ(lseek(ch->fd, 0, SEEK_CUR), 4096) << "the end of the buffered data is inside";
  EXPECT_EQ(kwel_pos_in(ch), 4096);
  kwel_seek_in(ch, 4097);
  EXPECT_EQ(lseek(ch->fd, 0, SEEK_CUR), 4097) << "one byte past the buffer seeks";
  // A real seek empties the buffer, since its bytes no longer belong to the new position.
  EXPECT_EQ(ch->cur, ch->buffer);
  EXPECT_EQ(ch->data_end, ch->buffer);
  kwel_seek_in(ch, 10000);
  char tail[4];
  EXPECT_EQ(kwel_getblock(ch, tail, 4), 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
  EXPECT_EQ(kwel_channel_size(ch), 10004);
  EXPECT_EQ(kwel_pos_in(ch), 10004) << "the size query leaves the position alone";
  done(ch);
}

TEST_F(ChannelTest, SeekOutFlushesFirst)
{
  struct channel *ch = open_out();
  kwel_really_putblock(ch, "hello world", 11);
  // The 11 bytes are still buffered here. Without the flush they would be written at position 6
  // instead of 0.
  kwel_seek_out(ch, 6);
  EXPECT_EQ(size_on_disk(), 11);
  kwel_really_putblock(ch, "W", 1);
  EXPECT_EQ(kwel_pos_out(ch), 7);
  kwel_flush(ch);
  done(ch);
  ch = open_in();
  char buf[11];
  kwel_getblock(ch, buf, 11);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  done(ch);
}

TEST_F(ChannelTest, ScanLine)
{
  // A positive result is the length of the line with its newline. A negative one is minus the
  // number of bytes available when no newline was found, either because the file ended or because
  // the buffer is full, as with 5000 z's giving -4096.
  struct Case {
    std::string contents;
    long first;
  } cases[] = {
      {"ab\ncd", 3}, {"\n", 1}, {"abc", -3}, {"", 0}, {std::string(5000, 'z') + "\n", -4096},
  };
  for (const Case &c : cases) {
    fill(c.contents);
    struct channel *ch = open_in();
    EXPECT_EQ(kwel_input_scan_line(ch), c.first) << c.contents.size() << " bytes";
    EXPECT_EQ(kwel_pos_in(ch), 0) << "scanning consumes nothing";
    done(ch);
  }
  // After a partial read the unread bytes move to the start of the buffer.
  fill(std::string(4000, 'a') + "\n" + std::string(200, 'b') + "\nrest");
  struct channel *ch = open_in();
  char buf[4001];
  EXPECT_EQ(kwel_input_scan_line(ch), 4001);
  kwel_getblock(ch, buf, 4001);
  // The first load held 4096 bytes, so 95 b's are left after the first line, with no newline among
  // them. Moving them down makes room to read the remaining 110 bytes, and the line of 200 b's and
  // a newline is found.
  EXPECT_EQ(kwel_input_scan_line(ch), 201);
  EXPECT_EQ(ch->cur, ch->buffer);
  EXPECT_EQ(kwel_pos_in(ch), 4001);
  kwel_getblock(ch, buf, 201);
  EXPECT_EQ(kwel_input_scan_line(ch), -4);
  done(ch);
}

TEST_F(ChannelTest, PipeHasNoOffsetAndPositionsFollowFromIt)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct channel *in = kwel_open_descriptor_in(p[0]);
  struct channel *out = kwel_open_descriptor_out(p[1]);
  // A pipe cannot seek, so the position query at opening gives -1 and later counts start from
  // there. Ten bytes written make -1 + 10 = 9, the same before and after the flush.
  EXPECT_EQ(in->offset, -1);
  EXPECT_EQ(out->offset, -1);
  kwel_really_putblock(out, "0123456789", 10);
  EXPECT_EQ(kwel_pos_out(out), 9);
  kwel_flush(out);
  EXPECT_EQ(kwel_pos_out(out), 9);
  char buf[4];
  EXPECT_EQ(kwel_getblock(in, buf, 4), 4);
  // The read fetched all ten bytes, putting the offset at 9; six are still unread, so the position
  // is 9 - 6 = 3.
  EXPECT_EQ(kwel_pos_in(in), 3);
  done(in);
  done(out);
}

TEST_F(ChannelTest, TextModeDescriptorsAreNotBinary)
{
  struct channel *ch = open_out();
  EXPECT_TRUE(kwel_channel_binary_mode(ch));
  // The call returns the previous mode, 1 for binary and 0 for text, or -1 for a bad descriptor.
  EXPECT_EQ(kwel_fd_set_binary(ch->fd, 0), 1) << "was binary";
  EXPECT_FALSE(kwel_channel_binary_mode(ch));
  EXPECT_EQ(kwel_fd_set_binary(ch->fd, 1), 0) << "was text";
  EXPECT_TRUE(kwel_channel_binary_mode(ch));
  EXPECT_EQ(kwel_fd_set_binary(-1, 1), -1);
  done(ch);
}

TEST_F(ChannelTest, ListOfChannelsNewestFirst)
{
  struct channel *a = open_in(), *b = open_in(), *c = open_in();
  EXPECT_EQ(kwel_all_opened_channels, c);
  EXPECT_EQ(c->next, b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(b->prev, c);
  // Closing the middle channel must join its two neighbours in both directions; closing c
  // afterwards covers removal at the head, where the list variable itself has to move.
  done(b);
  EXPECT_EQ(c->next, a);
  EXPECT_EQ(a->prev, c);
  done(c);
  EXPECT_EQ(kwel_all_opened_channels, a);
  EXPECT_EQ(a->prev, nullptr);
  done(a);
}

// A channel value built outside the heap: a custom block is a header, the
// operations pointer and the record's address.
struct FakeChannelValue {
  // The header must come directly before ops, because a value points at the first field and its
  // header is the word below. The size of 2 passed to make_header counts ops and ch.
  header hd;
  void *ops;
  struct channel *ch;
  value v() { return (value)&ops; }
};

TEST_F(ChannelTest, FinalisingTheLastHandleFreesTheRecord)
{
  struct channel *ch = open_in();
  // Kept in a local because the record is gone by the time the descriptor is checked and closed.
  int fd = ch->fd;
  FakeChannelValue h1 = {make_header(2, TAG_CUSTOM, COLOUR_WHITE), nullptr, ch};
  FakeChannelValue h2 = h1;
  // Set by hand, since these handles were built without the allocator. Each finalisation gives up
  // one reference, and the record leaves the list when the second does so.
  ch->refcount = 2;
  kwel_finalize_channel(h1.v());
  EXPECT_EQ(kwel_all_opened_channels, ch) << "one handle left";
  kwel_finalize_channel(h2.v());
  // Just the pointer value is compared here; the record must not be read any more.
  EXPECT_NE(kwel_all_opened_channels, ch);
  EXPECT_TRUE(fd_is_open(fd)) << "finalisation never closes the descriptor";
  close(fd);
}

TEST_F(ChannelTest, InputIntDropsBit31)
{
  // The explicit length is needed because the data contains zero bytes; without it the string
  // would end after the first byte.
  fill(std::string("\x80\x00\x00\x01\xFF\xFF\xFF\xFF\x40\x00\x00\x00", 12));
  struct channel *ch = open_in();
  FakeChannelValue h = {make_header(2, TAG_CUSTOM, COLOUR_WHITE), nullptr, ch};
  // The remaining 31 bits are read as signed, with bit 30 as the sign: 0x80000001 becomes 1,
  // 0xFFFFFFFF becomes -1 and 0x40000000 becomes -1073741824.
  EXPECT_EQ(int_of_value(kwel_ml_input_int(h.v())), 1);
  EXPECT_EQ(int_of_value(kwel_ml_input_int(h.v())), -1);
  EXPECT_EQ(int_of_value(kwel_ml_input_int(h.v())), -1073741824);
  done(ch);
}

// The hooks are plain function pointers that receive just the channel, so their counts live in
// globals, and the test resets them before installing the hooks.
int locks, unlocks, frees;
struct channel *last_locked;
void count_lock(struct channel *ch)
{
  locks++;
  last_locked = ch;
}
void count_unlock(struct channel *ch) { unlocks++; }
void count_free(struct channel *ch) { frees++; }

TEST_F(ChannelTest, LockHooksAroundPrimitivesAndBeforeFreeing)
{
  fill("abcd");
  struct channel *ch = open_in();
  FakeChannelValue h = {make_header(2, TAG_CUSTOM, COLOUR_WHITE), nullptr, ch};
  locks = unlocks = frees = 0;
  kwel_channel_mutex_lock = count_lock;
  kwel_channel_mutex_unlock = count_unlock;
  kwel_channel_mutex_free = count_free;
  EXPECT_EQ(int_of_value(kwel_ml_input_char(h.v())), 'a');
  EXPECT_EQ(int_of_value(kwel_ml_input_scan_line(h.v())), -3);
  kwel_ml_pos_in(h.v()); // positions do not lock
  EXPECT_EQ(locks, 2);
  EXPECT_EQ(unlocks, 2);
  EXPECT_EQ(last_locked, ch);
  done(ch);
  EXPECT_EQ(frees, 1);
  // The hooks are process-wide, so they are cleared to keep later tests from calling these
  // counters.
  kwel_channel_mutex_lock = nullptr;
  kwel_channel_mutex_unlock = nullptr;
  kwel_channel_mutex_free = nullptr;
}

#ifndef _WIN32 // msvcrt has no non-blocking pipes
// A write that the descriptor takes only in part: a non-blocking pipe with
// room for a few bytes refuses the whole request (would block), the retry
// writes one byte, and the unwritten rest moves to the start of the buffer
// while the output position still counts it.
TEST_F(ChannelTest, ShortWriteKeepsTheRestAtTheStartOfTheBuffer)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  // Fill the pipe but for 96 bytes of its last page.
  int cap = fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(cap, 96);
  std::string junk(4096, 'j');
  // Writes full 4096-byte pieces and then a shorter one, so that exactly 96 bytes stay free.
  for (int left = cap - 96; left > 0; left -= 4096)
    ASSERT_EQ(write(p[1], junk.data(), left < 4096 ? left : 4096), left < 4096 ? left : 4096);
  struct channel *out = kwel_open_descriptor_out(p[1]);
  std::string data;
  for (int i = 0; i < 3000; i++) data += (char)('a' + i % 26);
  // 3000 bytes fit in the channel's 4096-byte buffer, so nothing reaches the pipe before the
  // flush.
  kwel_really_putblock(out, data.data(), (long)data.size());
  file_offset before = kwel_pos_out(out);
  EXPECT_FALSE(kwel_flush_partial(out)) << "3000 bytes do not fit in 96";
  EXPECT_EQ(out->cur - out->buffer, 2999) << "the retry after would-block writes one byte";
  EXPECT_EQ(out->buffer[0], 'b') << "the unwritten tail starts the buffer";
  // One byte moves from the buffered count to the offset, so the sum is unchanged: -1 + 3000
  // before, 0 + 2999 after.
  EXPECT_EQ(kwel_pos_out(out), before);
  EXPECT_EQ(out->offset, -1 + 1);
  done(out);
  close(p[0]);
}
#endif

} // namespace
