// The Win32 host layer: path decomposition and searches with backslashes,
// SearchPathA, LoadLibraryExA and FormatMessageA, _findfirst listings and
// patterns, response files, the signal pipe over a pipe handle, the console
// control handler's actions, text-mode descriptors and the "I64" formats.
#include <gtest/gtest.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "ints.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "raise_support.h"
#include "signals.h"
#include "sys.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Runs the Windows host layer against real files, libraries, pipes and console actions. Most tests
// build a scratch directory below the current one, call the layer with names inside it and compare
// copied results; the directory is deleted when the test leaves its scope. The signal tests pass a
// pipe handle through the environment to the reader thread and watch the runtime's pending flags,
// which they clear afterwards. Signal actions are shared by the whole process too, so later tests
// rely on earlier ones having restored the defaults.
extern "C" value kwel_int64_format(value fmt, value x);

namespace {

typedef std::vector<std::string> strings;

// A scratch directory below the current one, with a Windows-style name.
struct scratch_dir {
  std::string path;
  explicit scratch_dir(const char *name)
  {
    char tmpl[64];
    // The buffer must be writable, as _mktemp replaces the X's in place, and name must be short
    // enough to leave them room in 64 bytes.
    snprintf(tmpl, sizeof tmpl, "%s_XXXXXX", name);
    // _mktemp only makes up an unused name; the directory itself is created by the next call. The
    // path is relative to the current directory.
    path = _mktemp(tmpl);
    _mkdir(path.c_str());
  }
  ~scratch_dir() { remove_all(path); }
  // Deletes depth first, because _rmdir removes only empty directories.
  static void remove_all(const std::string &dir)
  {
    struct _finddata_t e;
    intptr_t h = _findfirst((dir + "\\*").c_str(), &e);
    if (h != -1) {
      do {
        std::string n = e.name;
        // Without this test the recursion would enter the same directory again, or climb into its
        // parent and delete files there.
        if (n == "." || n == "..") continue;
        if (e.attrib & _A_SUBDIR)
          remove_all(dir + "\\" + n);
        else
          _unlink((dir + "\\" + n).c_str());
      } while (_findnext(h, &e) == 0);
      // The search has to be closed before _rmdir, since an open search handle keeps the directory
      // in use.
      _findclose(h);
    }
    _rmdir(dir.c_str());
  }
  // Written in binary mode, so the line ends in a response file reach the disk exactly as the test
  // gives them.
  std::string file(const std::string &name, const std::string &contents = "") const
  {
    std::string p = path + "\\" + name;
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
    return p;
  }
  std::string dir(const std::string &name) const
  {
    std::string p = path + "\\" + name;
    _mkdir(p.c_str());
    return p;
  }
};

strings table_strings(const ext_table &t)
{
  strings r;
  for (int i = 0; i < t.size; i++) r.push_back((const char *)t.contents[i]);
  return r;
}

strings expand(strings args)
{
  std::vector<char *> v;
  for (auto &a : args) v.push_back(strdup(a.c_str()));
  v.push_back(nullptr);
  int argc = (int)args.size();
  char **argv = v.data();
  // The call may replace argv or leave it pointing into v, so the arguments are copied out before
  // v goes away.
  kwel_expand_command_line(&argc, &argv);
  strings r;
  for (int i = 0; i < argc; i++) r.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  return r;
}

// Takes over a string that the layer allocated: copies it, then frees it. It must not be null.
std::string take(char *s)
{
  std::string r = s;
  kwel_stat_free(s);
  return r;
}

TEST(HostWin32, DecomposePathAtSemicolons)
{
  // Three semicolons make four parts, so "a;;b;" gives an empty part in the middle and another at
  // the end.
  struct {
    const char *path;
    strings want;
  } cases[] = {
      {"C:\\a", {"C:\\a"}},
      {"", {""}},
      {"a;;b;", {"a", "", "b", ""}},
      {"C:/x:y;d", {"C:/x:y", "d"}}, // a colon is no separator here
  };
  for (auto &c : cases) {
    ext_table t;
    kwel_ext_table_init(&t, 4);
    char *copy = kwel_decompose_path(&t, c.path);
    EXPECT_EQ(table_strings(t), c.want) << c.path;
    kwel_ext_table_free(&t, 0);
    // Freed last, after the table that was filled from the same call.
    kwel_stat_free(copy);
  }
  ext_table t;
  kwel_ext_table_init(&t, 4);
  EXPECT_EQ(kwel_decompose_path(&t, nullptr), nullptr);
  EXPECT_EQ(t.size, 0);
  kwel_ext_table_free(&t, 0);
}

TEST(HostWin32, SearchInPathJoinsWithABackslash)
{
  scratch_dir d("srch");
  std::string one = d.dir("one"), two = d.dir("two");
  d.file("two\\lib.dll");
  d.dir("one\\lib.dll"); // a directory of that name is not a match
  ext_table t;
  kwel_ext_table_init(&t, 4);
  kwel_ext_table_add(&t, (void *)one.c_str());
  kwel_ext_table_add(&t, (void *)two.c_str());
  // The name gets ".dll" added, and the directory called lib.dll in the first place searched is
  // passed over for the real file in the second.
  EXPECT_EQ(take(kwel_search_dll_in_path(&t, "lib")), two + "\\lib.dll");
  EXPECT_EQ(take(kwel_search_in_path(&t, "missing")), "missing");
  // A name with a separator is taken as it is, even if a search would find it.
  EXPECT_EQ(take(kwel_search_in_path(&t, "x/lib.dll")), "x/lib.dll");
  // A backslash counts as a separator just as a slash does, so neither name is looked up in the
  // table's directories.
  EXPECT_EQ(take(kwel_search_in_path(&t, "x\\lib.dll")), "x\\lib.dll");
  kwel_ext_table_free(&t, 0);
}

TEST(HostWin32, SearchExeAddsTheExeExtension)
{
  scratch_dir d("exe");
  std::string exe = d.file("prog.exe", "MZ");
  char full[MAX_PATH];
  // The scratch path is relative, but the search is expected to return a full path, so the
  // expected text is worked out by the system.
  ASSERT_NE(GetFullPathNameA(exe.c_str(), sizeof full, full, nullptr), 0u);
  EXPECT_EQ(take(kwel_search_exe_in_path((d.path + "\\prog").c_str())), full);
  // A program that is not found comes back under the name asked for, without the extension.
  EXPECT_EQ(take(kwel_search_exe_in_path("no_such_program_here")), "no_such_program_here");
}

TEST(HostWin32, LibrariesAndTheSystemsErrorText)
{
  EXPECT_EQ(kwel_dlopen("no_such_library_anywhere.dll", 1), nullptr);
  char want[256];
  // The message depends on the language of the system, so the expected text is fetched and not
  // written out. Inserts are ignored because no arguments are supplied for them.
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_MOD_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), want,
                           sizeof want, nullptr),
            0u);
  EXPECT_STREQ(kwel_dlerror(), want);
  const char *lib = getenv("KWEL_LIB");
  // The test library is found through this variable, so the test can run only where KWEL_LIB is
  // set.
  ASSERT_NE(lib, nullptr);
  std::string path = std::string(lib) + "/interp_testlib.dll";
  // The library must open with either value of the flag, and a missing symbol must give null in
  // both cases.
  for (int for_execution : {0, 1}) {
    void *h = kwel_dlopen(path.c_str(), for_execution);
    ASSERT_NE(h, nullptr) << for_execution;
    EXPECT_EQ(kwel_dlsym(h, "no_such_symbol"), nullptr);
    kwel_dlclose(h);
  }
  SetLastError(0x20000001); // an application error code: no system text
  // With no system message for the code, the layer falls back to a fixed text.
  EXPECT_STREQ(kwel_dlerror(), "unknown error");
}

TEST(HostWin32, ReadDirectoryPatterns)
{
  scratch_dir d("lst");
  d.file("a.txt");
  d.file("b");
  d.dir("sub");
  // The three spellings must list the same entries: a separator at the end of the name, of either
  // kind, makes no difference.
  for (std::string name : {d.path, d.path + "\\", d.path + "/"}) {
    ext_table t;
    kwel_ext_table_init(&t, 8);
    EXPECT_EQ(kwel_read_directory(name.c_str(), &t), 0) << name;
    strings got = table_strings(t);
    // The order of a listing depends on the file system, so sort before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (strings{"a.txt", "b", "sub"})) << name;
    kwel_ext_table_free(&t, 1);
  }
  ext_table t;
  kwel_ext_table_init(&t, 8);
  EXPECT_EQ(kwel_read_directory((d.path + "\\absent").c_str(), &t), 0);
  // An absent directory is no error: the call returns 0 and the table stays empty.
  EXPECT_EQ(t.size, 0);
  kwel_ext_table_free(&t, 1);
}

TEST(HostWin32, PatternsKeepTheirDirectoryPart)
{
  scratch_dir d("pat");
  d.file("x1.txt");
  d.file("x2.txt");
  d.file("y.dat");
  strings got = expand({"prog", d.path + "\\x*.txt", "plain", ""});
  // Stops the test on a wrong count, because the sort below needs the two matches at positions 1
  // and 2.
  ASSERT_EQ(got.size(), 5u);
  // Only the two matches are sorted, as their order is the file system's; the arguments around
  // them must already be in place.
  std::sort(got.begin() + 1, got.begin() + 3);
  EXPECT_EQ(got, (strings{"prog", d.path + "\\x1.txt", d.path + "\\x2.txt", "plain", ""}));
  // No match: the pattern itself. A slash is a directory separator too.
  EXPECT_EQ(expand({d.path + "\\*.none"}), (strings{d.path + "\\*.none"}));
  got = expand({d.path + "/y.?at"});
  // The directory part is kept as it was typed, with its slash, and is not rewritten with a
  // backslash.
  EXPECT_EQ(got, (strings{d.path + "/y.dat"}));
  // "." and ".." are not dropped from a pattern's matches.
  d.dir("s");
  got = expand({d.path + "\\s\\*"});
  std::sort(got.begin(), got.end());
  // The directory is empty, so the two dot entries are the whole result; kwel_read_directory would
  // leave them out.
  EXPECT_EQ(got, (strings{d.path + "\\s\\.", d.path + "\\s\\.."}));
}

TEST(HostWin32, ResponseFilesQuotesAndNesting)
{
  scratch_dir d("rsp");
  // Before a quote inside quotes, backslashes go in pairs: three give one backslash and a literal
  // quote, two give one backslash and close the quoted part. A quote can also open in the middle
  // of a word, and the end of the file closes it.
  struct {
    const char *text;
    strings want;
  } cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"  one\r\n\ttwo  \n", {"one", "two"}},
      {"x\"unterminated rest", {"xunterminated rest"}},
      {"\"q\\\\\\\"e\"", {"q\\\"e"}},   // backslash x3, quote: backslash, quote
      {"\"b\\\\\" c", {"b\\", "c"}},    // backslash x2, quote: one backslash, closes
      {"\"in\\\"side\"", {"in\"side"}}, // backslash, quote: a quote
      {"\"lone\\ back\"", {"lone\\ back"}},
      {"", {}},
  };
  for (auto &c : cases) {
    std::string f = d.file("r.rsp", c.text);
    // The expansion must leave the program name in front; an empty file adds nothing after it.
    strings want = {"prog"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(expand({"prog", "@" + f}), want) << c.text;
  }
  std::string inner = d.file("inner.rsp", "i1 i2");
  std::string outer = d.file("outer.rsp", "o1 @" + inner + " o2");
  // Here the response file is the first argument, so position 0 is expanded like the others.
  EXPECT_EQ(expand({"@" + outer, "last"}), (strings{"o1", "i1", "i2", "o2", "last"}));
  // More arguments than the first vector holds.
  std::string many;
  for (int i = 0; i < 40; i++) many += "w" + std::to_string(i) + " ";
  // The text ends in a space, so a count of 40 also shows that trailing blanks do not make an
  // extra empty argument.
  EXPECT_EQ(expand({"@" + d.file("many.rsp", many)}).size(), 40u);
}

TEST(HostWin32DeathTest, MissingResponseFile)
{
  EXPECT_EXIT(expand({"prog", "@no_such_response_file"}), ::testing::ExitedWithCode(2),
              "Cannot open file no_such_response_file");
}

// The signal pipe: a pipe handle named in hexadecimal by KWELSIGPIPE.
static volatile LONG term_seen = 0;
// The handler can run on a thread other than the one that reads the flag, hence the interlocked
// write.
static void on_term(int) { InterlockedExchange(&term_seen, 1); }

struct sig_pipe {
  HANDLE rd = nullptr, wr = nullptr;
  sig_pipe()
  {
    EXPECT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
    char hex[32];
    // Windows handles carry no more than 32 significant bits, so an unsigned long can hold the
    // value.
    snprintf(hex, sizeof hex, "%lx", (unsigned long)(uintptr_t)rd);
    // Each new pipe overwrites the variable, so a reader thread must be started while its own pipe
    // is the latest one.
    _putenv_s("KWELSIGPIPE", hex);
  }
  void send(const char *bytes)
  {
    DWORD n;
    // The length comes from strlen, so the closing zero byte is not sent.
    EXPECT_TRUE(WriteFile(wr, bytes, (DWORD)strlen(bytes), &n, nullptr));
  }
};

// Adapts the layer's thread function to the signature that _beginthreadex requires. Returning from
// it ends the thread, which the test waits for.
static unsigned __stdcall signal_thread_body(void *)
{
  kwel_signal_thread(nullptr);
  return 0;
}

TEST(HostWin32, SignalPipeRecordsAndTerminates)
{
  raise_support_init();
  sig_pipe p;
  // Must be in place before "T" is sent, since the default action would end the test process.
  signal(SIGTERM, on_term);
  kwel_pending_signals[SIGINT] = 0;
  kwel_something_to_do = 0;
  // _beginthreadex leaves the handle open until CloseHandle, so it can still be waited on after
  // the thread has finished.
  HANDLE th = (HANDLE)_beginthreadex(nullptr, 4096, signal_thread_body, nullptr, 0, nullptr);
  ASSERT_NE(th, nullptr);
  p.send("xC");
  // The reader runs on its own thread, so allow it up to 500 short sleeps to record the interrupt;
  // the unknown byte 'x' must not stop it.
  for (int i = 0; i < 500 && !kwel_pending_signals[SIGINT]; i++) Sleep(2);
  EXPECT_EQ(kwel_pending_signals[SIGINT], 1);
  EXPECT_EQ(kwel_something_to_do, 1);
  // An interrupt request is only recorded: it must not have raised SIGTERM.
  EXPECT_EQ(term_seen, 0);
  // "T" raises SIGTERM in the process and ends the thread.
  p.send("T");
  EXPECT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
  // Checked after the thread has ended, by which time the handler must have run.
  EXPECT_EQ(term_seen, 1);
  CloseHandle(th);
  // The test of the signal actions expects to find SIGTERM at its default.
  signal(SIGTERM, SIG_DFL);
  kwel_pending_signals[SIGINT] = 0;
  kwel_something_to_do = 0;
}

TEST(HostWin32DeathTest, SignalPipeEndExitsWithStatus2)
{
  // The reader runs directly on the child's main thread. Its only writer is already closed, so the
  // first read fails and the process must exit with status 2.
  EXPECT_EXIT(
      {
        sig_pipe p;
        CloseHandle(p.wr);
        kwel_signal_thread(nullptr);
      },
      ::testing::ExitedWithCode(2), "");
}

// SIGINT is the console's: its action is kept by the layer, which returns
// the previous one; other numbers go to the run-time library's signal.
static void some_handler(int) {}

TEST(HostWin32, ConsoleInterruptActions)
{
  // Kept so that the fourth call can put it back. Each call returns what the one before installed,
  // with null for the default action.
  kwel_sighandler first = kwel_win32_signal(SIGINT, KWEL_SIG_IGNORE);
  EXPECT_EQ(kwel_win32_signal(SIGINT, some_handler), KWEL_SIG_IGNORE);
  EXPECT_EQ(kwel_win32_signal(SIGINT, nullptr), some_handler);
  EXPECT_EQ(kwel_win32_signal(SIGINT, first), nullptr);
  EXPECT_EQ(kwel_win32_signal(SIGTERM, some_handler), nullptr);
  EXPECT_EQ(kwel_win32_signal(SIGTERM, KWEL_SIG_IGNORE), some_handler);
  EXPECT_EQ(kwel_win32_signal(SIGTERM, nullptr), KWEL_SIG_IGNORE);
  // The run-time library knows no signal 5, so the call must report an error.
  EXPECT_EQ(kwel_win32_signal(5, some_handler), KWEL_SIG_ERROR); // no such signal
}

// Text mode: LF written, CR LF on disk, LF read back; binary mode: as is.
TEST(HostWin32, TextModeChannelsTranslateLineEnds)
{
  raise_support_init();
  scratch_dir d("txt");
  std::string path = d.path + "\\t.txt";
  // The same 4 bytes are written in both modes: text mode stores 6, a CR before each of the two
  // LFs, and binary mode stores 4.
  struct {
    int mode;
    const char *on_disk;
  } cases[] = {{_O_TEXT, "a\r\nb\r\n"}, {_O_BINARY, "a\nb\n"}};
  for (auto &c : cases) {
    // The second case reuses the path, so the file must be truncated first.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | c.mode, 0600);
    ASSERT_GE(fd, 0);
    struct channel *out = kwel_open_descriptor_out(fd);
    EXPECT_EQ(kwel_channel_binary_mode(out), c.mode == _O_BINARY);
    kwel_putblock(out, "a\nb\n", 4);
    kwel_flush(out);
    kwel_close_channel(out);
    // Opened in binary mode, or the C library would turn CR LF back into LF and hide the
    // difference.
    FILE *f = fopen(path.c_str(), "rb");
    char raw[16] = {0};
    size_t n = fread(raw, 1, sizeof raw - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(raw, n), c.on_disk) << c.mode;
    fd = _open(path.c_str(), _O_RDONLY | c.mode);
    struct channel *in = kwel_open_descriptor_in(fd);
    char back[16] = {0};
    int got = kwel_getblock(in, back, sizeof back - 1);
    EXPECT_EQ(std::string(back, got), "a\nb\n") << c.mode;
    // Asking for the mode leaves a text descriptor in text mode.
    EXPECT_EQ(kwel_channel_binary_mode(in), c.mode == _O_BINARY);
    // Returns the mode that was in force before the call, and the channel, which shares the
    // descriptor, is binary from then on.
    EXPECT_EQ(kwel_fd_set_binary(fd, 1), c.mode == _O_BINARY);
    EXPECT_EQ(kwel_channel_binary_mode(in), 1);
    kwel_close_channel(in);
  }
  // A bad descriptor gives -1, distinct from the 0 and 1 that stand for a mode.
  EXPECT_EQ(kwel_fd_set_binary(-1, 1), -1);
}

TEST(HostWin32, Int64FormatsUseI64)
{
  raise_support_init();
  // 2^40 has 32 zero low bits, so a 32-bit conversion would print 0. In the last case the width of
  // 8 includes the sign: a minus and seven digits.
  struct {
    const char *fmt;
    int64_t x;
    const char *want;
  } cases[] = {
      {"%d", (int64_t)1 << 40, "1099511627776"},
      {"%x", -1, "ffffffffffffffff"},
      {"%+08d", -42, "-0000042"},
  };
  for (auto &c : cases) {
    value fmt = kwel_copy_string(c.fmt);
    ROOTS_PUSH(fmt);
    value r = kwel_int64_format(fmt, kwel_copy_int64(c.x));
    ROOTS_POP();
    EXPECT_STREQ(string_bytes(r), c.want) << c.fmt;
  }
}

} // namespace
