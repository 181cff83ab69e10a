// Channel values in the collected heap: the list of output channels built
// under a tiny minor heap with the heap check on, and records freed when
// their last handle is collected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_host.h"

#include "custom.h"
#include "gc_support.h"
#include "ints.h"
#include "memory.h"
#include "io.h"
#include "raise_support.h"
#include "roots.h"
#include "sys.h"

namespace {

bool listed(struct channel *ch)
{
  for (struct channel *p = kwel_all_opened_channels; p != nullptr; p = p->next)
    if (p == ch) return true;
  return false;
}

TEST(ChannelHeap, OutChannelsListUnderCollections)
{
  gc_test_init(GC_TEST_MINOR_SMALLEST);
  gc_test_set_check(1);
  int fd = open(NULL_DEVICE, O_WRONLY);
  ASSERT_GE(fd, 0);
  std::set<struct channel *> outs;
  for (int i = 0; i < 300; i++) {
    outs.insert(kwel_open_descriptor_out(fd));
    kwel_open_descriptor_in(fd);
  }
  struct channel *closed = kwel_open_descriptor_out(dup(fd));
  value cv = kwel_alloc_channel(closed);
  kwel_ml_close_channel(cv);

  value l = kwel_ml_out_channels_list(VALUE_UNIT);
  kwel_register_global_root(&l);
  // Collections may run between the allocations of the list; afterwards
  // every cell must still be a channel value of one of our records.
  gc_test_full_major();
  std::set<struct channel *> seen;
  for (value p = l; is_block(p); p = block_field(p, 1)) {
    value c = block_field(p, 0);
    ASSERT_EQ(block_tag(c), (tag_t)TAG_CUSTOM);
    EXPECT_STREQ(custom_ops_of(c)->identifier, "_chan");
    seen.insert(channel_of(c));
  }
  for (struct channel *ch : outs) EXPECT_EQ(seen.count(ch), 1u);
  EXPECT_EQ(seen.count(closed), 0u) << "a closed output channel is no output channel";
  kwel_remove_global_root(&l);
  gc_test_set_check(0);
}

TEST(ChannelHeap, LastHandleCollectedFreesTheRecord)
{
  gc_test_init(GC_TEST_MINOR_DEFAULT);
  int fd = open(NULL_DEVICE, O_RDONLY);
  struct channel *ch = kwel_open_descriptor_in(fd);
  value keep = kwel_alloc_channel(ch);
  kwel_register_global_root(&keep);
  kwel_alloc_channel(ch); // a second handle, dropped at once
  gc_test_full_major();
  EXPECT_TRUE(listed(ch));
  EXPECT_EQ(ch->refcount, 1);
  kwel_remove_global_root(&keep);
  gc_test_full_major();
  EXPECT_FALSE(listed(ch));
  EXPECT_TRUE(fd_is_open(fd)) << "the descriptor stays open";
  close(fd);
}

int64_t int64_of(value v)
{
  int64_t i;
  memcpy(&i, custom_data_of(v), sizeof i);
  return i;
}

value cons_int(intptr_t head, value tail)
{
  ROOTS_PUSH(tail);
  value c = kwel_alloc_small(2, 0);
  block_field(c, 0) = value_of_int(head);
  block_field(c, 1) = tail;
  ROOTS_POP();
  return c;
}

// Files past 4 GiB through the 64-bit primitives: a descriptor from
// kwel_sys_open must accept writes there (large-file open), and the size and
// positions come back exactly. Skipped where sparse files are not available.
#ifndef _WIN32 // sparse files through mkstemp64 and st_blocks
TEST(ChannelHeap, SparseFilePastFourGiB)
{
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kwel_big_XXXXXX";
  int probe = mkstemp64(&path[0]); // a large-file descriptor for the probe
  ASSERT_GE(probe, 0);
  const int64_t past = ((int64_t)1 << 32) + 5; // 4 GiB + 5
  struct stat64 st;
  bool sparse = ftruncate64(probe, past + 1) == 0 && fstat64(probe, &st) == 0 &&
                st.st_size == past + 1 && (int64_t)st.st_blocks * 512 < (1 << 20);
  close(probe);
  unlink(path.c_str());
  if (!sparse) GTEST_SKIP() << "no sparse files of 4 GiB here";

  gc_test_init(GC_TEST_MINOR_SMALLEST);
  value name = kwel_copy_string(path.c_str()), flags = VALUE_UNIT, chan = VALUE_UNIT;
  kwel_register_global_root(&name);
  kwel_register_global_root(&flags);
  kwel_register_global_root(&chan);
  flags = cons_int(4, value_of_int(0));
  flags = cons_int(3, flags);
  flags = cons_int(1, flags); // [wronly; creat; trunc]
  value fd = kwel_sys_open(name, flags, value_of_int(0600));
  chan = kwel_ml_open_descriptor_out(fd);
  value pos = kwel_copy_int64(past); // before chan is read: allocating may move it
  kwel_ml_seek_out_64(chan, pos);
  kwel_ml_output_char(chan, value_of_int('X'));
  EXPECT_EQ(int64_of(kwel_ml_pos_out_64(chan)), past + 1);
  kwel_ml_flush(chan);
  EXPECT_EQ(int64_of(kwel_ml_channel_size_64(chan)), past + 1);
  EXPECT_EQ(int64_of(kwel_ml_pos_out_64(chan)), past + 1) << "size leaves the position";
  kwel_ml_close_channel(chan);
  EXPECT_EQ(kwel_sys_file_exists(name), VALUE_TRUE) << "the status of a large file is read";
  EXPECT_EQ(kwel_sys_is_directory(name), VALUE_FALSE);

  flags = cons_int(0, value_of_int(0)); // [rdonly]
  fd = kwel_sys_open(name, flags, value_of_int(0));
  chan = kwel_ml_open_descriptor_in(fd);
  EXPECT_EQ(int64_of(kwel_ml_channel_size_64(chan)), past + 1);
  pos = kwel_copy_int64(past);
  kwel_ml_seek_in_64(chan, pos);
  EXPECT_EQ(int64_of(kwel_ml_pos_in_64(chan)), past);
  EXPECT_EQ(kwel_ml_input_char(chan), value_of_int('X'));
  EXPECT_EQ(int64_of(kwel_ml_pos_in_64(chan)), past + 1);
  pos = kwel_copy_int64(past - 4096); // a hole reads as zeros
  kwel_ml_seek_in_64(chan, pos);
  EXPECT_EQ(kwel_ml_input_char(chan), value_of_int(0));
  kwel_ml_close_channel(chan);
  unlink(path.c_str());
  kwel_remove_global_root(&chan);
  kwel_remove_global_root(&flags);
  kwel_remove_global_root(&name);
}
#endif

// Seeking to a negative position fails with the system error, -1 included
// (which the system call also returns on failure).
TEST(ChannelHeap, NegativeSeeksFail)
{
  raise_support_init();
  for (int64_t dest : {(int64_t)-1, (int64_t)-5}) {
    char path[] = "/tmp/kwel_seek_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    struct channel *out = kwel_open_descriptor_out(fd);
    struct channel *in = kwel_open_descriptor_in(dup(fd));
    raise_outcome r = raise_catching([&] { kwel_seek_out(out, dest); });
    EXPECT_TRUE(r.raised) << "seek_out " << dest;
    EXPECT_EQ(r.exn, "Sys_error");
    EXPECT_EQ(r.msg, "Invalid argument");
    r = raise_catching([&] { kwel_seek_in(in, dest); });
    EXPECT_TRUE(r.raised) << "seek_in " << dest;
    EXPECT_EQ(r.exn, "Sys_error");
    kwel_close_channel(in);
    kwel_close_channel(out);
  }
}

} // namespace
