// kweldump on assembled files: the golden listing of a small program, and a
// clear report (never a crash) for files that are not valid executables.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kwelasm.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Result of one child process, filled by dump and by shell. status starts at -1, so a command that
// popen could not start cannot pass for an exit with 0, 1 or 2. out holds standard output and
// standard error merged, because the commands redirect 2>&1.
struct DumpRun {
  int status = -1; // exit status, or -1 when killed by a signal
  std::string out;
};

// Gives an empty string when the variable is unset, since building a std::string from a null
// pointer is undefined. The fixture's SetUp takes the empty result as its cue to skip.
std::string bin_dir()
{
  const char *b = getenv("KWEL_BIN");
  return b ? b : "";
}

// The process id keeps test programs that run at the same time out of each other's files. Inside
// one process the same name gives the same path again, so a caller must be done with a file before
// it reuses the name.
std::string temp_path(const std::string &name)
{
  return testing::TempDir() + "kweldump_" + std::to_string(getpid()) + "_" + name;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function: the
// caller goes on and runs its command on a file that is not there.
void write_file(const std::string &path, const Bytes &bytes)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // An empty vector may have a null data(), so fwrite is skipped. fopen has already created the
  // file, which is how the "empty" case gets one of zero length.
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Writes the bytes to a temporary file, runs kweldump on it through the shell, and removes the
// file once the output and the status are in.
DumpRun dump(const Bytes &bytes, const std::string &name)
{
  std::string path = temp_path(name);
  write_file(path, bytes);
  // A sanitizer report must not pass for the ordinary "problems found" status 1.
  std::string cmd = "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 '" + bin_dir() +
                    "/kweldump' '" + path + "' 2>&1";
  DumpRun r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe is read to its end before this call. Waiting first could hang or break a child whose
  // output is larger than the pipe's buffer.
  int st = pclose(p);
  // The status is that of the shell popen starts. A tool killed by a signal shows as -1 if the
  // shell replaced itself with the tool, or as 128 plus the signal number if the shell waited for
  // it; neither is 0 or 1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  unlink(path.c_str());
  return r;
}

// Output without the first line (which names the temporary file).
std::string body(const std::string &out)
{
  size_t nl = out.find('\n');
  return nl == std::string::npos ? "" : out.substr(nl + 1);
}

// Uses EXPECT rather than ASSERT because the function returns a value; after an assembly error the
// test is marked failed but still runs on.
Bytes assembled(const std::string &src)
{
  kwelasm::Program p = kwelasm::assemble(src, "d.kwasm");
  EXPECT_TRUE(p.ok()) << p.error_text();
  return kwelasm::write_executable(p);
}

// Appends v with the most significant byte first, the order of the section table and the marshal
// header: 5000 is 0x1388 and becomes 00 00 13 88.
void put_be32(Bytes &b, uint32_t v)
{
  for (int k = 3; k >= 0; k--) b.push_back(uint8_t(v >> (8 * k)));
}

// An executable with the given sections, laid out by hand.
Bytes exe(const std::vector<std::pair<std::string, Bytes>> &secs,
          const std::string &magic = "Kwel1999X008")
{
  // Section bodies come first, then an 8-byte table entry for each (name and length), then the
  // entry count and the 12-byte magic. No offsets are stored, so a reader finds sections by
  // counting back from the end. CODE of 4 bytes plus an empty PRIM gives 4 + 16 + 16 = 36 bytes.
  // Names must have four characters; this is not checked here.
  Bytes f;
  for (auto &s : secs) f.insert(f.end(), s.second.begin(), s.second.end());
  for (auto &s : secs) {
    f.insert(f.end(), s.first.begin(), s.first.end());
    put_be32(f, uint32_t(s.second.size()));
  }
  put_be32(f, uint32_t(secs.size()));
  f.insert(f.end(), magic.begin(), magic.end());
  return f;
}

// A DATA section: the marshal header for the given body.
Bytes message(const Bytes &body, uint32_t objects, uint32_t s32, uint32_t s64)
{
  // The header takes 20 bytes: magic, data length, object count, and the sizes in words for 32 and
  // 64 bits. The length comes from the body, but the other three are written as given, so that a
  // case can make them disagree with the data.
  Bytes m = {0x84, 0x95, 0xA6, 0xBE};
  put_be32(m, uint32_t(body.size()));
  put_be32(m, objects);
  put_be32(m, s32);
  put_be32(m, s64);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Covers the forms whose listing is easy to get wrong: $s is shared, $c contains itself, z and o
// label the same word, and the raw word 146 is no instruction. The jump table takes five words
// (opcode, sizes, three targets), which is why z lands on word 15 when the table starts at 10.
const char *GOLDEN_SRC =
    ".dll libprims.so\n"
    ".globals 3\n"
    ".global 0 = $s = \"hi\\n\"\n"
    ".global 1 = ($s, closure f (7), floats (0.5, -1), float 2, block 3 (), -5)\n"
    ".global 2 = $c = block 1 (1, $c)\n"
    "start:  PUSH_RETURN_FRAME back\n"
    "        LOAD_INT 1\n"
    "        PUSH\n"
    "        LOAD_GLOBAL 1\n"
    "        LOAD_FIELD_1\n"
    "        CALL 1\n"
    "back:   JUMP_TABLE [z, o] [t]\n"
    "z: o:   CALL_PRIM_2 kwel_add\n"
    "t:      JUMP_IF_LT 3 back\n"
    "        .word 146\n"
    "f:      HALT\n";

// The numbers follow from the source. 22 words make 88 bytes of CODE, and DATA is 20 header bytes
// plus 69. The word counts differ by 3 because of the floats: the pair takes 5 words on 32 bits
// and 3 on 64, the single one 3 and 2. A second visit to an object prints as an arrow to its
// number, which also ends the cycle in #6.
const char *GOLDEN_OUT = R"(trailer: 4 sections, magic "Kwel1999X008"

sections:
  "CODE"         88 bytes at offset 0
  "DLLS"         12 bytes at offset 88
  "PRIM"          9 bytes at offset 100
  "DATA"         89 bytes at offset 109

PRIM (1 entry):
     0  "kwel_add"

DLLS (1 entry):
     0  "libprims.so"

CODE (22 words):
       0  PUSH_RETURN_FRAME L10
       2  LOAD_INT 1
       4  PUSH
       5  LOAD_GLOBAL 1
       7  LOAD_FIELD_1
       8  CALL 1
L10:
      10  JUMP_TABLE [L15, L15] [L17]          ; 2 integer cases, 1 tag cases
L15:
      15  CALL_PRIM_2 kwel_add
L17:
      17  JUMP_IF_LT 3, L10
      20  .word 146            ; not an instruction (runs as HALT)
L21:
      21  HALT

DATA (69 data bytes, 7 objects, 27 words (32-bit), 24 words (64-bit)):
#0 block tag 0, 3 fields
  [0] #1 string "hi\n"
  [1] #2 block tag 0, 6 fields
    [0] -> #1
    [1] #3 block tag 247, 2 fields (closure)
      [0] code pointer byte 84 = L21
      [1] 7
    [2] #4 floats (0.5, -1.0)
    [3] #5 float 2.0
    [4] atom 3
    [5] -5
  [2] #6 block tag 1, 2 fields
    [0] 1
    [1] -> #6
error: DATA: the global data block has fewer than the 10 exception slots

1 problem found
)";

} // namespace

// Base of the tests here, which run the built command line tools and so depend on KWEL_BIN.
class AsmDump : public testing::Test {
 protected:
  void SetUp() override
  {
    // A skip in SetUp also keeps the test body from running; otherwise the commands would look for
    // the tools in the root directory.
    if (bin_dir().empty()) GTEST_SKIP() << "KWEL_BIN is not set";
  }
};

TEST_F(AsmDump, GoldenListing)
{
  // The comparison is exact, so a change in spacing or numbering fails it. Only the first line is
  // left out, because the temporary path contains the process id.
  DumpRun r = dump(assembled(GOLDEN_SRC), "golden");
  EXPECT_EQ(r.status, 1); // the short global block is reported
  EXPECT_EQ(body(r.out), GOLDEN_OUT);
}

TEST_F(AsmDump, ValidProgramHasNoProblem)
{
  // Using slots 10 and 11 leaves 0 to 9 for the exceptions that the assembler supplies, so the
  // short global block complaint does not appear. The second closure, g, starts at field 2 of the
  // shared block, hence the infix reference at +8, two 4-byte words in.
  DumpRun r = dump(assembled(".shebang \"/bin/kwelrun\"\n.global 10 = $g = recclosures (f, g)\n"
                             ".global 11 = infix $g 2\nf: LOAD_INT 0\ng: HALT\n"),
                   "valid");
  EXPECT_NE(r.out.find("  [10] #21 block tag 247, 3 fields (closure)\n"
                       "    [0] code pointer byte 0 = L0\n"
                       "    [1] 1148 (infix header, offset 2)\n"
                       "    [2] code pointer byte 8 = L2\n"
                       "  [11] infix +8 into -> #21\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("L0:\n       0  LOAD_INT 0\nL2:\n       2  HALT\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // The script line is "#!", the 12 characters of the path and a newline: 15 bytes placed before
  // the first section.
  EXPECT_NE(r.out.find("prefix: 15 bytes (a \"#!\" script line)"), std::string::npos) << r.out;
  // Each exception takes two object numbers, its block and its name. With #0 for the global block,
  // slot 6 is 1 + 6 * 2 = #13, and by the same count slot 10 above is #21.
  EXPECT_NE(r.out.find("[6] #13 block tag 0, 1 field\n    [0] #14 string \"Not_found\""),
            std::string::npos);
  EXPECT_EQ(r.out.find("error:"), std::string::npos);
}

TEST_F(AsmDump, DebugSection)
{
  DumpRun r = dump(
      assembled(".debug here list ((0, 0, ($p = (\"a.ml\", 3, 10, 12), $p)))\nHALT\nhere: HALT\n"),
      "dbug");
  EXPECT_EQ(r.status, 0) << r.out;
  // 45 bytes are the unit count (4), the code offset (4), the marshal header (20) and 17 data
  // bytes. The sizes differ by one word because "a.ml" fills a 4-byte word completely and its
  // padding needs another on 32 bits, while one 8-byte word holds both.
  const char *want =
      "DBUG (45 bytes):\n"
      "1 unit\n"
      "unit 0: code offset 4 bytes = L1 (17 data bytes, 5 objects, 18 words (32-bit), 17 words "
      "(64-bit)):\n"
      "#0 block tag 0, 2 fields\n"
      "  [0] #1 block tag 0, 3 fields\n"
      "    [0] 0\n"
      "    [1] 0\n"
      "    [2] #2 block tag 0, 2 fields\n"
      "      [0] #3 block tag 0, 4 fields\n"
      "        [0] #4 string \"a.ml\"\n"
      "        [1] 3\n"
      "        [2] 10\n"
      "        [3] 12\n"
      "      [1] -> #3\n"
      "  [1] 0\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  // The DBUG section announces two units but ends after the code offset of the first, so nothing
  // is left for that unit's marshal header.
  Bytes bad = exe({{"CODE", {143, 0, 0, 0}},
                   {"PRIM", {}},
                   {"DATA", message({0x90, 0x40}, 1, 2, 2)},
                   {"DBUG", {0, 0, 0, 2, 0, 0, 0, 0}}});
  r = dump(bad, "dbugbad");
  EXPECT_NE(r.out.find("error: DBUG unit 0: 0 bytes, too short for the marshal header"),
            std::string::npos)
      << r.out;
}

// Each case breaks one thing and expects the message that names it. The text is the real check:
// the one-slot global block used in many cases is already a problem by itself and gives status 1.
TEST_F(AsmDump, WhatIsWrongWithABadFile)
{
  Bytes good_data = message({0x90, 0x40}, 1, 2, 2);
  // Code words have their least significant byte first, unlike the lengths in the table and
  // headers. In "badtarget" the operand 100 counts from its own position, word 1, so the listing
  // shows 101.
  Bytes code = {143, 0, 0, 0};
  struct Case {
    const char *name;
    Bytes file;
    const char *error;
  } cases[] = {
      {"empty",
       {},
       "error: not a bytecode executable: the file is too short for the trailer (0 bytes, 16 "
       "needed)"},
      {"magic", exe({}, "Kwel1999X007"),
       "error: not a bytecode executable: bad trailer magic \"Kwel1999X007\""},
      {"table",
       [] {
         Bytes f;
         // The file is just the 16-byte trailer, so the magic is accepted and the size of the
         // table, 1000 * 8 bytes, is what must be refused.
         put_be32(f, 1000);
         std::string m = "Kwel1999X008";
         f.insert(f.end(), m.begin(), m.end());
         return f;
       }(),
       "error: section table of 1000 entries (8000 bytes) does not fit in the file"},
      {"long",
       [] {
         Bytes f = {'C', 'O', 'D', 'E'};
         // The table itself fits, but no bytes come before it, so a 5000-byte section would begin
         // before the file does.
         put_be32(f, 5000);
         put_be32(f, 1);
         std::string m = "Kwel1999X008";
         f.insert(f.end(), m.begin(), m.end());
         return f;
       }(),
       "error: section 0 \"CODE\" (5000 bytes) extends before the start of the file"},
      {"nodata", exe({{"CODE", code}, {"PRIM", {}}}), "error: required section DATA is missing"},
      {"nosec", exe({}), "error: required section CODE is missing"},
      {"shortmsg", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", {0x84, 0x95}}}),
       "error: DATA: 2 bytes, too short for the marshal header"},
      {"datamagic", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", Bytes(24, 0)}}),
       "error: DATA: bad marshal magic 0x00000000 (expected 0x8495a6be)"},
      {"datalen",
       exe({{"CODE", code},
            {"PRIM", {}},
            {"DATA",
             [&] {
               Bytes m = good_data;
               // Bytes 4 to 7 hold the data length; changing the lowest from 2 to 9 leaves the two
               // data bytes as they are.
               m[7] = 9;
               return m;
             }()}}),
       "error: DATA: the header announces 9 data bytes but only 2 follow"},
      {"truncated", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0xA0, 0x41}, 1, 3, 3)}}),
       "error: DATA: bad marshal data: block of 2 fields is longer than the data"},
      {"truncated2",
       exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0xA0, 0x41, 0x01}, 1, 3, 3)}}),
       "error: DATA: bad marshal data: truncated: the data ends inside a value at byte 23"},
      {"badcode", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x90, 0x14}, 1, 2, 2)}}),
       "error: DATA: bad marshal data: invalid code 0x14 at byte 21"},
      {"backref",
       exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0xA0, 0x04, 0x02, 0x40}, 1, 3, 3)}}),
       "error: DATA: bad marshal data: bad back-reference (distance 2, 1 objects so far) at byte "
       "21"},
      {"int64", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x03}, 0, 0, 0)}}),
       "error: DATA: bad marshal data: 64-bit integer code (0x03)"},
      {"custom",
       exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x12, '_', 'j', 0, 1, 2}, 0, 0, 0)}}),
       "error: DATA: bad marshal data: custom block \"_j\" (code 0x12): its payload cannot be "
       "decoded here"},
      {"hugeblock",
       exe({{"CODE", code},
            {"PRIM", {}},
            {"DATA", message({0x08, 0xFF, 0xFF, 0xFC, 0x00}, 1, 0, 0)}}),
       "error: DATA: bad marshal data: block of 4194303 fields is longer than the data"},
      {"hugestring",
       exe({{"CODE", code},
            {"PRIM", {}},
            {"DATA", message({0x0A, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 0)}}),
       "error: DATA: bad marshal data: truncated: the data ends inside a value at byte 25"},
      {"counts", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x90, 0x40}, 5, 7, 2)}}),
       "error: DATA: the header counts 5 objects, the data has 1"},
      {"sizes", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x90, 0x40}, 1, 7, 2)}}),
       "error: DATA: the header's sizes (7, 2) differ from the data's (2, 2)"},
      {"tail", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x90, 0x40, 0x40}, 1, 2, 2)}}),
       "error: DATA: bad marshal data: 1 bytes left after the value"},
      {"notblock", exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message({0x40}, 0, 0, 0)}}),
       "error: DATA: the global data is not a block"},
      {"primnul", exe({{"CODE", code}, {"PRIM", {'a', 'b'}}, {"DATA", good_data}}),
       "error: section PRIM: the last name has no terminating NUL byte"},
      {"truncinstr", exe({{"CODE", {87, 0, 0, 0, 3, 0, 0, 0}}, {"PRIM", {}}, {"DATA", good_data}}),
       "; error: operands run past the end of the code"},
      {"badtarget", exe({{"CODE", {84, 0, 0, 0, 100, 0, 0, 0}}, {"PRIM", {}}, {"DATA", good_data}}),
       "       0  JUMP ?101 (outside the code)\nerror: 1 jump target outside the code"},
      {"badprim", exe({{"CODE", {93, 0, 0, 0, 0, 0, 0, 0}}, {"PRIM", {}}, {"DATA", good_data}}),
       "CALL_PRIM_1 0                        ; error: primitive number outside the PRIM section"},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const Case &c : cases) {
    DumpRun r = dump(c.file, c.name);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST_F(AsmDump, DeepDataAndMutatedFilesNeverCrash)
{
  // 20000 nested one-field blocks: decoded and printed without native recursion.
  Bytes deep(20000, 0x90);
  // The innermost field, the integer 0. Each of the 20000 blocks around it is one object of two
  // words, a header and a field, which gives the 40000 in both sizes.
  deep.push_back(0x40);
  Bytes code = {143, 0, 0, 0};
  DumpRun r = dump(
      exe({{"CODE", code}, {"PRIM", {}}, {"DATA", message(deep, 20000, 40000, 40000)}}), "deep");
  EXPECT_EQ(r.status, 1); // fewer than 10 slots
  EXPECT_NE(r.out.find("(depth 20000) [0] 0"), std::string::npos);

  // Deterministic byte mutations of a valid file: status 0 or 1, never a crash.
  Bytes base = assembled(GOLDEN_SRC);
  uint32_t seed = 12345;
  // Advances the seed by a linear congruential step, with unsigned wraparound. The fixed start
  // makes all 60 rounds the same on each run, so a reported round can be repeated.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 60; round++) {
    Bytes f = base;
    int flips = 1 + int(next() % 4);
    // One draw picks the position and another the new value, taken from higher bits because the
    // low bits of such a generator repeat quickly. Positions may coincide, so up to four bytes
    // change.
    for (int k = 0; k < flips; k++) f[next() % f.size()] = uint8_t(next() >> 16);
    // Every tenth round also cuts the file, to a length from 0 to one less than its size.
    if (round % 10 == 9) f.resize(next() % f.size());
    DumpRun m = dump(f, "mut");
    // Sanitizer reports exit with 99 and signals give other values too, so both fail here. ASSERT
    // stops at the first bad round and prints its output.
    ASSERT_TRUE(m.status == 0 || m.status == 1)
        << "round " << round << " status " << m.status << "\n"
        << m.out;
  }
}

TEST_F(AsmDump, UsageAndUnreadableFile)
{
  // Built by appending: "literal" + std::string trips a false -Wrestrict of GCC 12.
  std::string cmd = "'";
  cmd += bin_dir() + "/kweldump' /nonexistent/file 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int st = pclose(p);
  // An unreadable file has its own status, 2, apart from the 1 used for problems found inside a
  // file.
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(std::string(buf, n),
            "kweldump: cannot open /nonexistent/file: No such file or directory\n");
}

namespace {

// Runs a command as dump does, but without sanitizer settings. The redirection is appended at the
// end, so in a list of commands it would apply to the last one only.
DumpRun shell(const std::string &cmd)
{
  DumpRun r;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened gives an empty vector, so a missing output shows up as a failed
// comparison with the expected bytes.
Bytes read_file(const std::string &path)
{
  Bytes b;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return b;
  // An int, not a char, so that a 0xFF byte stays distinct from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
  fclose(f);
  return b;
}

} // namespace

TEST_F(AsmDump, KwelasmProgram)
{
  std::string src = temp_path("p.kwasm"), out = temp_path("p.kwx"), bad = temp_path("bad.kwasm");
  std::string text = ".prim kwel_ml_flush\nLOAD_INT 1\nHALT\n";
  write_file(src, Bytes(text.begin(), text.end()));
  // Built by appending: "literal" + std::string trips a false -Wrestrict of GCC 12.
  std::string asm_ = "'";
  asm_ += bin_dir() + "/kwelasm' ";

  DumpRun r = shell(asm_ + "'" + src + "' -o '" + out + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // The tool must write exactly the bytes that the library produces in this process from the same
  // text.
  EXPECT_EQ(read_file(out), kwelasm::write_executable(kwelasm::assemble(text, src)));

  r = shell(asm_ + "--shebang /usr/local/bin/kwelrun '" + src + "' -o '" + out + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  Bytes f = read_file(out);
  // "#!", the 22 characters of the path and a newline make 25.
  EXPECT_EQ(std::string(f.begin(), f.begin() + 25), "#!/usr/local/bin/kwelrun\n");
  EXPECT_EQ(access(out.c_str(), X_OK), 0);
  // Needed for the check below that a failed run writes nothing; the file from this run would
  // still be there.
  unlink(out.c_str());

  std::string btext = "HALT\nJUMP nowhere\nFOO 1\n";
  write_file(bad, Bytes(btext.begin(), btext.end()));
  r = shell(asm_ + "'" + bad + "' -o '" + out + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bad + ":2: error: undefined label 'nowhere'\n" + bad +
                       ":3: error: unknown instruction 'FOO'\n");
  EXPECT_NE(access(out.c_str(), F_OK), 0); // nothing written

  // Command lines that end before anything is written, with the start of the output they must
  // give. Status 2 covers bad arguments and files that cannot be opened; errors in the source gave
  // 1 above.
  struct Usage {
    std::string args;
    int status;
    const char *first_line;
  } usages[] = {
      {"", 2, "kwelasm: no input file given\nusage: kwelasm"},
      {"'" + src + "'", 2, "kwelasm: no output file given (-o OUTPUT)\nusage: kwelasm"},
      {"'" + src + "' -o", 2, "kwelasm: option -o needs an OUTPUT file\nusage: kwelasm"},
      {"-x '" + src + "' -o x", 2, "kwelasm: unknown option -x"},
      {"a b -o x", 2, "kwelasm: more than one input file"},
      {"/nonexistent/in.kwasm -o x", 2,
       "/nonexistent/in.kwasm: error: cannot open file: No such file or directory"},
      {"'" + src + "' -o /nonexistent/dir/out", 2,
       "kwelasm: cannot open /nonexistent/dir/out for writing"},
      {"--help", 0, "usage: kwelasm"},
  };
  for (const Usage &u : usages) {
    DumpRun ur = shell(asm_ + u.args);
    EXPECT_EQ(ur.status, u.status) << u.args << "\n" << ur.out;
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the usage text is left open.
    EXPECT_EQ(ur.out.rfind(u.first_line, 0), 0u) << u.args << "\n" << ur.out;
  }
  // Removed only now because several of the command lines above name this file as their input.
  unlink(src.c_str());
  unlink(bad.c_str());
}
