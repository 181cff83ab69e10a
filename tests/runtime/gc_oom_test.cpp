// Allocation failure: the system allocator made to fail at the n-th call,
// once or from then on. Every path reports out-of-memory as specified (the
// exception, or a fatal message with exit status 2), never crashes and
// leaves a heap that passes the consistency check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backtrace.h"
#include "fail.h"
#include "gc.h"
#include "gc_support.h"

// Children of the death tests end by design with a fatal error, after
// abandoning a heap; leak reports at their exit would be noise.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

// The predefined exceptions need the global data: a major block whose
// slot 0 identifies Out_of_memory.
void init_exceptions_once()
{
  static bool done = false;
  if (done) return;
  done = true;
  value data = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(data, i), value_of_int(i));
  kwel_global_data = data;
  value id = kwel_copy_string("Out_of_memory");
  kwel_modify(&block_field(kwel_global_data, EXN_OUT_OF_MEMORY), id);
  kwel_init_exceptions();
}

typedef void (*action)(void);

// Runs f with a handler for raises: returns 1 when it raised Out_of_memory,
// 0 when it returned, -1 for any other exception.
int run_catching(action f)
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved = kwel_external_raise;
  local_roots_frame *roots = kwel_local_roots;
  kwel_external_raise = &ctx;
  if (_setjmp(ctx.buf) == 0) {
    f();
    kwel_external_raise = saved;
    return 0;
  }
  kwel_external_raise = saved;
  kwel_local_roots = roots;
  value id = block_field(kwel_global_data, EXN_OUT_OF_MEMORY);
  return block_field(kwel_exn_bucket, 0) == id ? 1 : -1;
}

class GcOom : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gc_test_init(GC_TEST_MINOR_DEFAULT);
    init_exceptions_once();
    kwel_verb_gc = 0;
  }
  void TearDown() override
  {
    gc_test_fail_off();
    kwel_verb_gc = 0;
    EXPECT_EQ(gc_test_check_heap(), 0);
  }
};

TEST_F(GcOom, StatAllocAndResizeRaise)
{
  gc_test_fail_alloc_at(1, 0);
  EXPECT_EQ(run_catching([] { kwel_stat_alloc(16); }), 1);
  // Failing once: the next call succeeds.
  gc_test_fail_alloc_at(1, 0);
  EXPECT_EQ(run_catching([] { kwel_stat_alloc(16); }), 1);
  EXPECT_EQ(run_catching([] { kwel_stat_free(kwel_stat_alloc(16)); }), 0);
  static void *p;
  gc_test_fail_alloc_at(2, 0);
  EXPECT_EQ(run_catching([] {
              p = kwel_stat_alloc(16);
              kwel_stat_resize(p, 64);
            }),
            1);
  kwel_stat_free(p); // a failed resize leaves the block as it was
  // A request of 0 bytes may return null without raising.
  gc_test_fail_alloc_at(1, 1);
  EXPECT_EQ(run_catching([] { kwel_stat_alloc(0); }), 0);
  EXPECT_EQ(run_catching([] { kwel_stat_resize(nullptr, 0); }), 0);
  gc_test_fail_off();
  // Resizing a block to 0 bytes may free it and return null: no raise.
  EXPECT_EQ(run_catching([] { kwel_stat_free(kwel_stat_resize(kwel_stat_alloc(16), 0)); }), 0);
}

TEST_F(GcOom, HeapGrowthFailureRaisesAndLeavesTheHeapSound)
{
  uintptr_t chunks = kwel_stat_heap_chunks, size = kwel_stat_heap_size;
  kwel_verb_gc = VERB_GC_HEAP;
  testing::internal::CaptureStderr();
  gc_test_fail_alloc_at(1, 1);
  EXPECT_EQ(run_catching([] { kwel_alloc(1000000, 0); }), 1);
  std::string err = testing::internal::GetCapturedStderr();
  kwel_verb_gc = 0;
  EXPECT_NE(err.find("No room for growing heap\n"), std::string::npos) << err;
  EXPECT_EQ(kwel_stat_heap_chunks, chunks);
  EXPECT_EQ(kwel_stat_heap_size, size);
  // Memory is back: the same request succeeds.
  gc_test_fail_off();
  EXPECT_EQ(run_catching([] { kwel_alloc(1000000, 0); }), 0);
  EXPECT_EQ(kwel_stat_heap_chunks, chunks + 1);
}

TEST_F(GcOom, PageTableGrowthFailureReleasesTheChunk)
{
  // The second system call of a growth is the page table, when the new
  // chunk lies outside the pages covered so far.
  uintptr_t chunks = kwel_stat_heap_chunks;
  kwel_verb_gc = VERB_GC_TABLES;
  testing::internal::CaptureStderr();
  gc_test_fail_alloc_at(2, 0);
  int r = run_catching([] { kwel_alloc(3000000, 0); });
  std::string err = testing::internal::GetCapturedStderr();
  if (r == 1) {
    EXPECT_NE(err.find("No room for growing page table\n"), std::string::npos) << err;
    EXPECT_EQ(kwel_stat_heap_chunks, chunks);
  } else {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err.find("No room"), std::string::npos) << err;
  }
}

TEST_F(GcOom, MinorHeapResizeFailureKeepsTheOldOne)
{
  char *young = kwel_young_start;
  for (uintptr_t n : {1u, 2u}) {
    gc_test_fail_alloc_at(n, 0);
    EXPECT_EQ(run_catching([] { kwel_set_minor_heap_size(8192); }), 1) << n;
    EXPECT_EQ(kwel_young_start, young);
    EXPECT_EQ(kwel_minor_heap_size, 4u * GC_TEST_MINOR_DEFAULT);
    value v = kwel_alloc_small(2, 0);
    block_field(v, 0) = block_field(v, 1) = VALUE_UNIT;
  }
}

TEST_F(GcOom, GlobalRootRegistrationFailureAddsNothing)
{
  static value slot = VALUE_UNIT;
  uintptr_t n = kwel_global_roots_count(nullptr);
  gc_test_fail_alloc_at(1, 0);
  EXPECT_EQ(run_catching([] { kwel_register_global_root(&slot); }), 1);
  EXPECT_EQ(kwel_global_roots_count(nullptr), n);
  kwel_remove_global_root(&slot);
  EXPECT_EQ(kwel_global_roots_count(nullptr), n);
}

TEST_F(GcOom, ExtTableGrowthRaises)
{
  static ext_table t;
  kwel_ext_table_init(&t, 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(kwel_ext_table_add(&t, nullptr), i);
  gc_test_fail_alloc_at(1, 0);
  EXPECT_EQ(run_catching([] { kwel_ext_table_add(&t, nullptr); }), 1);
  EXPECT_EQ(t.size, 8);
  EXPECT_EQ(t.capacity, 8);
  EXPECT_EQ(kwel_ext_table_add(&t, nullptr), 8);
  EXPECT_EQ(t.capacity, 16);
  kwel_ext_table_free(&t, 0);
}

TEST_F(GcOom, InitialHeapFailureIsFatal)
{
  // Calls of kwel_init_gc in this (already initialised) process: minor
  // area, reference table, first chunk, page table. The first two raise;
  // the chunk and the page table give the initial-heap message.
  for (uintptr_t n : {3u, 4u})
    EXPECT_EXIT(
        {
          gc_test_fail_alloc_at(n, 1);
          kwel_init_gc(4096, 61440, 61440, 80, 500);
          exit(0);
        },
        ::testing::ExitedWithCode(2), "^Fatal error: not enough memory for the initial heap.\n$")
        << n;
}

// Fills the free list so completely that the next major allocation needs a
// new chunk, with the system allocator failing from then on.
void exhaust_major_heap()
{
  static word_count_t s;
  gc_test_fail_alloc_at(1, 1);
  for (s = 1 << 20; s > 0; s /= 2)
    while (run_catching([] { kwel_alloc_shr(s, TAG_ABSTRACT); }) == 0) {}
}

TEST_F(GcOom, PromotionFailureIsFatal)
{
  EXPECT_EXIT(
      {
        value list = VALUE_UNIT;
        ROOTS_PUSH(list);
        for (int i = 0; i < 1000; i++) {
          value c = kwel_alloc_small(2, 0);
          block_field(c, 0) = value_of_int(i);
          block_field(c, 1) = list;
          list = c;
        }
        exhaust_major_heap();
        kwel_minor_collection();
        exit(0);
      },
      ::testing::ExitedWithCode(2), "Fatal error: out of memory.\n$");
}

TEST_F(GcOom, RefTableGrowthFailureIsFatal)
{
  EXPECT_EXIT(
      {
        value big = 0;
        ROOTS_PUSH(big);
        big = kwel_alloc(8000, 0);
        kwel_empty_minor_heap();
        value y = kwel_alloc_small(1, 0);
        block_field(y, 0) = VALUE_UNIT;
        gc_test_fail_alloc_at(1, 1);
        for (int i = 0; i < 8000; i++) kwel_modify(&block_field(big, i), y);
        exit(0);
      },
      ::testing::ExitedWithCode(2), "^Fatal error: ref_table overflow\n$");
}

// Every n: a workload under a failure at the n-th call (once, and from then
// on) ends normally, raises Out_of_memory, or ends with a fatal
// out-of-memory message; the heap is sound in the first two cases.
void workload()
{
  static value keep[8];
  static bool registered = false;
  if (!registered) {
    registered = true;
    for (value &k : keep) {
      k = VALUE_UNIT;
      kwel_register_global_root(&k);
    }
  }
  for (int round = 0; round < 40; round++) {
    value v = kwel_alloc(round % 3 == 0 ? 300 + round * 1000 : 5, 0);
    kwel_modify(&keep[round % 8], v);
    value s = kwel_alloc_string((byte_count_t)(round * 97));
    kwel_modify(&block_field(keep[round % 8], 0), s);
    static value extra;
    kwel_register_global_root(&extra);
    kwel_remove_global_root(&extra);
    if (round % 10 == 0) kwel_minor_collection();
    if (round % 20 == 0) kwel_finish_major_cycle();
  }
}

TEST_F(GcOom, FailureAtEveryCallOfAWorkload)
{
  int raised = 0, fatal = 0, completed = 0;
  for (int forever = 0; forever < 2; forever++)
    for (uintptr_t n = 1; n <= 60; n++) {
      fflush(stderr);
      char path[] = "/tmp/gc_oom_XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        dup2(fd, 2);
        gc_test_fail_alloc_at(n, forever);
        int r = run_catching(workload);
        gc_test_fail_off();
        _exit(r < 0 ? 4 : kwel_heap_check() != 0 ? 3 : r == 1 ? 1 : 0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      char buf[512] = {0};
      lseek(fd, 0, SEEK_SET);
      ssize_t got = read(fd, buf, sizeof buf - 1);
      (void)got;
      close(fd);
      unlink(path);
      ASSERT_TRUE(WIFEXITED(status)) << "n=" << n << " forever=" << forever << " crashed: " << buf;
      int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 1 || code == 2)
          << "n=" << n << " code " << code << ": " << buf;
      if (code == 2) {
        EXPECT_TRUE(strstr(buf, "Fatal error: out of memory.\n") != nullptr ||
                    strstr(buf, "Fatal error: ref_table overflow\n") != nullptr)
            << buf;
        fatal++;
      }
      if (code == 1) raised++;
      if (code == 0) completed++;
    }
  if (getenv("GC_OOM_VERBOSE"))
    fprintf(stderr, "raised %d fatal %d completed %d\n", raised, fatal, completed);
  EXPECT_GT(raised, 0);
  EXPECT_GT(completed + raised + fatal, 100);
}

} // namespace

// The uncaught-exception report names the exception also when no memory is
// left: its text is built without allocating.
static void report_with_no_memory_left()
{
  value name = 0, id = 0, bucket = 0;
  ROOTS_PUSH(name, id, bucket);
  name = kwel_copy_string("Not_found");
  id = kwel_alloc_small(1, 0);
  block_field(id, 0) = name;
  bucket = kwel_alloc_small(2, 0);
  block_field(bucket, 0) = id;
  block_field(bucket, 1) = value_of_int(7);
  gc_test_fail_alloc_at(1, 1);
  kwel_fatal_uncaught_exception(bucket);
}

TEST_F(GcOom, UncaughtExceptionReportNeedsNoMemory)
{
  EXPECT_EXIT(report_with_no_memory_left(), ::testing::ExitedWithCode(2),
              "^Fatal error: exception Not_found\\(7\\)\n$");
}
