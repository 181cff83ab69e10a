// The executable format: trailer checks, #! scripts, the section table and
// section lookup from the end of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "memory.h"
#include "startup.h"

namespace {

// The bytes are stored as they are, but only the first 4 characters of the name reach the file.
struct Sec {
  std::string name;
  std::string bytes;
};

// Most significant byte first: 300 gives the bytes 00 00 01 2C.
std::string be32(uint32_t v)
{
  std::string s(4, 0);
  s[0] = (char)(v >> 24);
  s[1] = (char)(v >> 16);
  s[2] = (char)(v >> 8);
  s[3] = (char)v;
  return s;
}

// prefix, the sections, their table and the trailer.
std::string executable(const std::string &prefix, const std::vector<Sec> &secs,
                       const std::string &magic = "Kwel1999X008")
{
  std::string out = prefix;
  for (const Sec &s : secs) out += s.bytes;
  // A table entry is 8 bytes, 4 of name and 4 of length, so a name needs at least 4 characters. No
  // offset is stored: a section is found by adding up lengths back from the end, which is why any
  // prefix may come first.
  for (const Sec &s : secs) out += s.name.substr(0, 4) + be32((uint32_t)s.bytes.size());
  // The trailer is 16 bytes, the section count followed by the 12 characters of the magic string.
  out += be32((uint32_t)secs.size()) + magic;
  return out;
}

class ExeFile : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override
  {
    // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array. Each test
    // gets a directory of its own.
    char tmpl[] = "/tmp/startup_exe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override
  {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const std::string &name, const std::string &bytes)
  {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // The size is passed explicitly because the big-endian numbers contain zero bytes. An existing
    // file of the same name is replaced.
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  // kwel_attempt_open on path; the trailer is left in *trail.
  int open_exe(const std::string &path, int scripts, bytecode_trailer *trail)
  {
    char *name = strdup(path.c_str());
    // The call replaces the pointer in name, so the original is kept to be freed on its own. Both
    // strings are freed whatever the result, each with the function that matches its allocation.
    char *orig = name;
    int fd = kwel_attempt_open(&name, trail, scripts);
    free(orig);
    kwel_stat_free(name);
    return fd;
  }
  std::string read_at(int fd, int32_t len)
  {
    // Reads from the current position, so a seek to the section has to come first, and leaves the
    // descriptor just after the bytes read.
    std::string s(len, 0);
    EXPECT_EQ(read(fd, &s[0], len), len);
    return s;
  }
};

TEST_F(ExeFile, AcceptsAnyPrefixAndFindsSectionsFromTheEnd)
{
  std::string path = write(
      "a.kwx",
      executable("#!/bin/kwelrun\nany prefix",
                 {{"CODE", "code-bytes"}, {"DATA", "data"}, {"XTRA", std::string(300, 'x')}}));
  bytecode_trailer trail;
  int fd = open_exe(path, 1, &trail);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(trail.num_sections, 3u);
  // Fills trail.section, which the seeks below use and the test must free with kwel_stat_free.
  kwel_read_section_descriptors(fd, &trail);
  EXPECT_EQ(trail.section[2].len, 300u);
  // The seek returns the section's length and leaves the descriptor at its first byte. Here CODE
  // starts 16 + 24 + 300 + 4 + 10 = 354 bytes before the end: trailer, table, then the three
  // sections.
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "CODE"), 10);
  EXPECT_EQ(read_at(fd, 10), "code-bytes");
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "DATA"), 4);
  EXPECT_EQ(read_at(fd, 4), "data");
  off_t before = lseek(fd, 0, SEEK_CUR);
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "DBUG"), -1);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), before) << "a missing section moves nothing";
  kwel_stat_free(trail.section);
  close(fd);
}

TEST_F(ExeFile, TrailerAndScriptChecks)
{
  bytecode_trailer trail;
  std::vector<Sec> secs = {{"CODE", "x"}};
  // The same bytes starting with #! are refused when scripts is 0 and accepted when it is 1. The
  // last case has 14 bytes, two fewer than a trailer, so its correct magic string does not help.
  struct Case {
    const char *what;
    std::string bytes;
    int scripts;
    bool accepted;
  } cases[] = {
      {"valid", executable("", secs), 0, true},
      {"one magic letter changed", executable("", secs, "Kwel1999X009"), 1, false},
      {"one byte, scripts not allowed", "K", 0, false},
      {"one byte, scripts allowed", "K", 1, false},
      {"#! script as the running program", executable("#!/x\n", secs), 0, false},
      {"#! script named on the command line", executable("#!/x\n", secs), 1, true},
      {"shorter than a trailer", "#!Kwel1999X008", 1, false},
  };
  for (const Case &c : cases) {
    std::string path = write("t.kwx", c.bytes);
    int fd = open_exe(path, c.scripts, &trail);
    if (c.accepted) {
      // EXPECT rather than ASSERT, so that one failing case does not stop the others; hence the
      // check before closing.
      EXPECT_GE(fd, 0) << c.what;
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(fd, NOT_BYTECODE) << c.what;
    }
  }
  // A file that cannot be opened is reported differently from one that opens but is not bytecode.
  EXPECT_EQ(open_exe(dir + "/missing.kwx", 1, &trail), OPEN_FAILED);
}

TEST_F(ExeFile, AttemptOpenReplacesTheNameByTheFoundPath)
{
  std::string path = write("n.kwx", executable("", {{"CODE", "x"}}));
  // The steps of open_exe are repeated here because name has to be examined before it is freed.
  char *name = strdup(path.c_str());
  char *orig = name;
  bytecode_trailer trail;
  int fd = kwel_attempt_open(&name, &trail, 0);
  ASSERT_GE(fd, 0);
  // Compares the pointers, not the text: the path is the same but must be in a new string.
  EXPECT_NE(name, orig);
  EXPECT_STREQ(name, path.c_str());
  free(orig);
  kwel_stat_free(name);
  close(fd);
}

TEST_F(ExeFile, LaterSectionOfTheSameNameWinsAndLengthsAreBigEndian)
{
  std::string path = write(
      "d.kwx", executable("", {{"CODE", "first"}, {"CODE", std::string(256, 'L')}, {"PRIM", "p"}}));
  bytecode_trailer trail;
  int fd = open_exe(path, 0, &trail);
  ASSERT_GE(fd, 0);
  kwel_read_section_descriptors(fd, &trail);
  // Going back from the end, the search meets PRIM, then the second CODE, and stops there. Its
  // length is stored as 00 00 01 00; read in the opposite byte order it would be 65536.
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "CODE"), 256);
  EXPECT_EQ(read_at(fd, 256), std::string(256, 'L'));
  // A name is compared on at most 4 bytes.
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "PRIMX"), 1);
  kwel_stat_free(trail.section);
  close(fd);
}

TEST_F(ExeFile, ZeroSectionsPassTheTrailerCheckButCodeIsMissing)
{
  // This file is nothing but a trailer, 16 bytes with a count of zero.
  std::string path = write("z.kwx", executable("", {}));
  bytecode_trailer trail;
  int fd = open_exe(path, 0, &trail);
  ASSERT_GE(fd, 0);
  kwel_read_section_descriptors(fd, &trail);
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "CODE"), -1);
  // The optional seek reports a missing section with -1, while this one ends the process.
  // EXPECT_EXIT runs it in a child process, so the test goes on and can still free and close.
  EXPECT_EXIT(kwel_seek_section(fd, &trail, "CODE"), ::testing::ExitedWithCode(2),
              "^Fatal_error: section `CODE' is missing\n$");
  kwel_stat_free(trail.section);
  close(fd);
}

TEST_F(ExeFile, SectionTableBeyondTheFileIsFatal)
{
  // A trailer claiming 1000 sections in a 40-byte file.
  std::string path = write("big.kwx", "garbage-bytes-here!!!!!!" + be32(1000) + "Kwel1999X008");
  bytecode_trailer trail;
  int fd = open_exe(path, 1, &trail);
  // Opening succeeds because the trailer itself is well formed. The table it claims would take
  // 1000 * 8 = 8000 bytes, and only reading it shows that they are not there.
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(kwel_read_section_descriptors(fd, &trail), ::testing::ExitedWithCode(2),
              "^Fatal error: cannot read section table\n$");
  // The descriptors were read only in the child process, so there is no section table to free
  // here.
  close(fd);
}

TEST_F(ExeFile, SectionLongerThanTheFileReadsShort)
{
  std::string path = write("long.kwx", "CODE" + be32(0x7FFFFFF0) + be32(1) + "Kwel1999X008");
  bytecode_trailer trail;
  int fd = open_exe(path, 1, &trail);
  ASSERT_GE(fd, 0);
  kwel_read_section_descriptors(fd, &trail);
  // The length comes straight from the table and is not checked against the file, which has only
  // 24 bytes and no section content.
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "CODE"), 0x7FFFFFF0);
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0) << "positioned at the end of the file";
  kwel_stat_free(trail.section);
  close(fd);
}

// An executable larger than 2 GiB (a sparse prefix of 3 GiB): opened and its
// sections found with 64-bit offsets. Skipped where sparse files are not
// available.
TEST_F(ExeFile, ExecutableLargerThanTwoGiB)
{
  std::string path = dir + "/big.kwx";
  int wfd = open(path.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE, 0600);
  ASSERT_GE(wfd, 0);
  // The cast comes before the shift because 3 << 30, or 3221225472, does not fit in a 32-bit int.
  const int64_t prefix = (int64_t)3 << 30;
  // The prefix is left empty since the hole in the file plays its part; only 10 + 4 + 16 + 16 = 46
  // bytes are really written.
  std::string exe = executable("", {{"CODE", "code-bytes"}, {"DATA", "data"}});
  struct stat64 st;
  // st_blocks counts units of 512 bytes. Less than 1 MiB in use shows that the 3 GiB were left as
  // a hole and not written to disk.
  bool sparse = ftruncate64(wfd, prefix) == 0 &&
                pwrite64(wfd, exe.data(), exe.size(), prefix) == (ssize_t)exe.size() &&
                fstat64(wfd, &st) == 0 && (int64_t)st.st_blocks * 512 < (1 << 20);
  close(wfd);
  if (!sparse) GTEST_SKIP() << "no sparse files of 3 GiB here";
  bytecode_trailer trail;
  int fd = open_exe(path, 1, &trail);
  ASSERT_GE(fd, 0) << "a large file opens";
  kwel_read_section_descriptors(fd, &trail);
  EXPECT_EQ(kwel_seek_optional_section(fd, &trail, "CODE"), 10);
  // CODE is the first section, so it starts exactly where the prefix ends, at an offset that 32
  // signed bits cannot hold.
  EXPECT_EQ(lseek64(fd, 0, SEEK_CUR), prefix);
  EXPECT_EQ(read_at(fd, 10), "code-bytes");
  kwel_stat_free(trail.section);
  close(fd);
}

} // namespace
