// Channel values in the collected heap: the list of output channels built
// under a tiny minor heap with the heap check on, and records freed when
// their last handle is collected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "custom.h"
#include "gc_support.h"
#include "io.h"
#include "roots.h"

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
  int fd = open("/dev/null", O_WRONLY);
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
  int fd = open("/dev/null", O_RDONLY);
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
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor stays open";
  close(fd);
}

} // namespace
