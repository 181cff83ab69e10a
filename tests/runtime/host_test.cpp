// The host layer: path decomposition and searches, command-line expansion
// (response files, patterns), directory listing, shared libraries, signal
// installation and the signal pipe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "memory.h"
#include "misc.h"
#include "signals.h"

namespace {

// Runs the host layer against the real system: files in a temporary directory, the process's PATH
// and current directory, its signal actions and a pipe. The path and command-line tests build a
// small file tree, call the layer and compare copies of the returned strings. Calls that should
// end the process run inside EXPECT_EXIT, which checks how a child process died. PATH, the current
// directory, signal actions and the pending-signal flags are shared by the whole process, so tests
// that change them put them back for the next one.
typedef std::vector<std::string> strings;

// A scratch directory, removed with its contents.
struct scratch_dir {
  std::string path;
  scratch_dir()
  {
    char tmpl[] = "/tmp/host_testXXXXXX";
    // mkdtemp writes the unique name over the X's, so tmpl has to be a writable array; path keeps
    // a copy after tmpl is gone.
    path = mkdtemp(tmpl);
  }
  ~scratch_dir()
  {
    std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
  }
  // The name may hold a subdirectory, as in "b/lib.txt", but that directory must already exist. An
  // existing file is overwritten, which lets a loop reuse one name for each case.
  std::string file(const std::string &name, const std::string &contents = "") const
  {
    std::string p = path + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    if (f) {
      fwrite(contents.data(), 1, contents.size(), f);
      fclose(f);
    }
    return p;
  }
  std::string dir(const std::string &name) const
  {
    std::string p = path + "/" + name;
    mkdir(p.c_str(), 0700);
    return p;
  }
};

// Copies the entries, so the result stays valid after the table and its strings are freed.
strings table_strings(const ext_table &t)
{
  strings r;
  for (int i = 0; i < t.size; i++) r.push_back((const char *)t.contents[i]);
  return r;
}

TEST(HostPath, DecomposeKeepsEmptyComponents)
{
  // One part more than there are colons: "a::b" has two and gives three parts, and the empty path
  // gives a single empty part.
  struct {
    const char *path;
    strings parts;
  } cases[] = {
      {"", {""}},
      {"/usr/lib", {"/usr/lib"}},
      {"a:b", {"a", "b"}},
      {"a::b", {"a", "", "b"}},
      {":a:", {"", "a", ""}},
  };
  for (auto &c : cases) {
    ext_table t;
    kwel_ext_table_init(&t, 2);
    char *copy = kwel_decompose_path(&t, c.path);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(table_strings(t), c.parts) << c.path;
    kwel_ext_table_free(&t, 0);
    kwel_stat_free(copy);
  }
  ext_table t;
  kwel_ext_table_init(&t, 2);
  // A null path returns null and adds nothing, so there is no copy to free here.
  EXPECT_EQ(kwel_decompose_path(&t, nullptr), nullptr);
  EXPECT_EQ(t.size, 0);
  kwel_ext_table_free(&t, 0);
}

// Looks up name in dirs and returns the result as an owned string. The table only borrows the
// c_str() pointers, which dirs keeps alive for the length of the call.
std::string search(const strings &dirs, const char *name, bool dll = false)
{
  ext_table t;
  kwel_ext_table_init(&t, 4);
  for (auto &d : dirs) kwel_ext_table_add(&t, (void *)d.c_str());
  char *r = dll ? kwel_search_dll_in_path(&t, name) : kwel_search_in_path(&t, name);
  std::string s = r;
  kwel_stat_free(r);
  // The flag is 0 because the entries belong to dirs; the directory tests pass 1 for entries that
  // the listing allocated.
  kwel_ext_table_free(&t, 0);
  return s;
}

TEST(HostPath, SearchInPathOrder)
{
  scratch_dir s;
  std::string a = s.dir("a"), b = s.dir("b"), c = s.dir("c");
  s.file("b/lib.txt");
  s.file("c/lib.txt");
  mkdir((a + "/lib.txt").c_str(), 0700); // a directory does not count
  s.file("c/libx.so");
  EXPECT_EQ(search({a, b, c}, "lib.txt"), b + "/lib.txt");
  // The same two files with the directories swapped: the first match in table order wins.
  EXPECT_EQ(search({a, c, b}, "lib.txt"), c + "/lib.txt");
  EXPECT_EQ(search({a}, "lib.txt"), "lib.txt"); // not found: the name itself
  EXPECT_EQ(search({}, "lib.txt"), "lib.txt");
  // A name with a directory part is not searched.
  EXPECT_EQ(search({b}, "x/lib.txt"), "x/lib.txt");
  EXPECT_EQ(search({a, b, c}, "libx", true), c + "/libx.so");
  // When a library is not found, the result still carries the added suffix.
  EXPECT_EQ(search({a, b}, "libx", true), "libx.so");
}

TEST(HostPath, SearchExeInPath)
{
  scratch_dir s;
  std::string d1 = s.dir("d1"), d2 = s.dir("d2");
  s.file("d2/prog", "#!");
  // Copied into a string at once, because the setenv below may invalidate the pointer that getenv
  // returned.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The search has to get past two empty components and then d1, which has no such file, before it
  // reaches d2.
  setenv("PATH", ("::" + d1 + ":" + d2).c_str(), 1);
  char *r = kwel_search_exe_in_path("prog");
  // The scratch file is created without execute permission, so this also shows that the search
  // does not ask for it.
  EXPECT_STREQ(r, (d2 + "/prog").c_str());
  kwel_stat_free(r);
  r = kwel_search_exe_in_path("no-such-program-here");
  EXPECT_STREQ(r, "no-such-program-here");
  kwel_stat_free(r);
  r = kwel_search_exe_in_path("./prog"); // a path is taken as given
  EXPECT_STREQ(r, "./prog");
  kwel_stat_free(r);
  // The current directory comes before PATH.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  s.file("prog", "here");
  ASSERT_EQ(chdir(s.path.c_str()), 0);
  r = kwel_search_exe_in_path("prog");
  // PATH still leads to d2/prog, so the bare name can only mean that the file in the current
  // directory was taken.
  EXPECT_STREQ(r, "prog");
  kwel_stat_free(r);
  // The current directory belongs to the whole process: go back before the scratch directory is
  // removed and other tests run.
  ASSERT_EQ(chdir(cwd), 0);
  setenv("PATH", old_path.c_str(), 1);
}

// A program file of 3 GiB (sparse) is found on PATH like any other.
TEST(HostPath, SearchFindsFilesOfTwoGiBAndMore)
{
  scratch_dir s;
  std::string d = s.dir("big");
  std::string big = d + "/bigprog";
  // 3 GiB is 3221225472 bytes, above the 2147483647 that a signed 32-bit file offset can hold,
  // hence the explicit large-file flag and the 64-bit truncate.
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE, 0755);
  ASSERT_GE(fd, 0);
  bool sparse = ftruncate64(fd, 3LL << 30) == 0;
  close(fd);
  // Skipping returns from the test before PATH is changed, so nothing needs restoring; the scratch
  // directory still removes the file.
  if (!sparse) GTEST_SKIP() << "no sparse files of 3 GiB here";
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", d.c_str(), 1);
  char *r = kwel_search_exe_in_path("bigprog");
  EXPECT_STREQ(r, big.c_str());
  kwel_stat_free(r);
  setenv("PATH", old_path.c_str(), 1);
  unlink(big.c_str());
}

TEST(HostDirectory, ListsEntriesButDotAndDotDot)
{
  scratch_dir s;
  s.file("one");
  s.file(".hidden");
  s.dir("sub");
  ext_table t;
  kwel_ext_table_init(&t, 1);
  EXPECT_EQ(kwel_read_directory(s.path.c_str(), &t), 0);
  strings names = table_strings(t);
  // The system lists entries in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (strings{".hidden", "one", "sub"}));
  kwel_ext_table_free(&t, 1);
  kwel_ext_table_init(&t, 1);
  // An absent directory counts as an empty one and returns 0, while a path that exists but is a
  // plain file returns -1.
  EXPECT_EQ(kwel_read_directory((s.path + "/absent").c_str(), &t), 0);
  EXPECT_EQ(t.size, 0);
  EXPECT_EQ(kwel_read_directory(s.file("plain").c_str(), &t), -1);
  kwel_ext_table_free(&t, 1);
}

// ---- command-line expansion ----

strings expand(const strings &args)
{
  // Both vectors and what they point to live as long as the process.
  static std::vector<char **> *kept = new std::vector<char **>;
  // One slot more than the arguments, for the closing null pointer. The strings are duplicated so
  // that the expansion gets writable memory, as from a real command line.
  char **v = new char *[args.size() + 1];
  for (size_t i = 0; i < args.size(); i++) v[i] = strdup(args[i].c_str());
  v[args.size()] = nullptr;
  kept->push_back(v);
  int argc = (int)args.size();
  char **argv = v;
  kwel_expand_command_line(&argc, &argv);
  kept->push_back(argv);
  strings r;
  for (int i = 0; i < argc; i++) r.push_back(argv[i]);
  // The expanded vector must end in a null pointer as the original did.
  EXPECT_EQ(argv[argc], nullptr);
  return r;
}

TEST(HostCommandLine, PlainArgumentsPassThrough)
{
  // Empty arguments and arguments with spaces stay whole: text is split into words only when it
  // comes from a response file.
  EXPECT_EQ(expand({"prog", "", "a b", "-x"}), (strings{"prog", "", "a b", "-x"}));
  // More than the initial 16 entries.
  strings many;
  for (int i = 0; i < 40; i++) many.push_back("arg" + std::to_string(i));
  EXPECT_EQ(expand(many), many);
}

TEST(HostCommandLine, Patterns)
{
  scratch_dir s;
  s.file("x1.txt");
  s.file("x2.txt");
  s.file("y.dat");
  // Both patterns match the same two files, so each file is expected twice: matches are sorted
  // within a pattern but duplicates are kept. The last pattern matches nothing and stays as
  // written.
  strings r = expand({"prog", s.path + "/*.txt", s.path + "/x?.txt", s.path + "/*.none"});
  EXPECT_EQ(r, (strings{"prog", s.path + "/x1.txt", s.path + "/x2.txt", s.path + "/x1.txt",
                        s.path + "/x2.txt", s.path + "/*.none"}));
}

TEST(HostCommandLine, ResponseFiles)
{
  scratch_dir s;
  s.file("pat1.c");
  std::string inner = s.file("inner.rsp", "  x\t\"y z\"\n");
  // Inside quotes, backslashes count only when a quote follows them: each pair gives one
  // backslash, and an odd one left over makes the quote literal. Three backslashes and a quote
  // thus give one backslash and a quote, while two give one backslash and end the quoted part.
  struct {
    const char *contents;
    strings args;
  } cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a \"b c", {"a", "b c"}}, // an unterminated quote runs to the end
      {"  lead\n\ttrail  \n", {"lead", "trail"}},
      {"x\"y\"z", {"xyz"}},           // quotes inside a word
      {"\"a\\\"b\"", {"a\"b"}},       // backslash, quote inside quotes
      {"\"a\\\\\" b", {"a\\", "b"}},  // two backslashes, quote: one backslash, closes
      {"\"a\\\\\\\"b\"", {"a\\\"b"}}, // three backslashes, quote: backslash, quote
      {"\"a\\b\"", {"a\\b"}},         // a lone backslash is kept
      {"a\\\"b", {"a\\b"}},           // outside quotes a quote still opens one
      {"", {}},
  };
  for (auto &c : cases) {
    std::string f = s.file("r.rsp", c.contents);
    strings want = {"prog"};
    // An empty response file adds no argument at all, not an empty one, so only the program name
    // is left.
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(expand({"prog", "@" + f}), want) << c.contents;
  }
  // Nested response files and patterns inside a response file.
  std::string outer = s.file("outer.rsp", "first @" + inner + " " + s.path + "/pat*.c last");
  // The words of the inner file take the place of its @ word, between "first" and the pattern, so
  // the order of the arguments is kept.
  EXPECT_EQ(expand({"prog", "@" + outer}),
            (strings{"prog", "first", "x", "y z", s.path + "/pat1.c", "last"}));
}

TEST(HostCommandLineDeathTest, MissingResponseFile)
{
  EXPECT_EXIT(expand({"prog", "@/nonexistent/file.rsp"}), ::testing::ExitedWithCode(2),
              "^Cannot open file /nonexistent/file.rsp\n$");
}

TEST(HostCommandLineDeathTest, SelfReferencingResponseFile)
{
  scratch_dir s;
  std::string f = s.path + "/self.rsp";
  // The file names itself, so expansion would never end by itself; the nesting limit has to stop
  // it with a message.
  s.file("self.rsp", "a @" + f);
  EXPECT_EXIT(expand({"prog", "@" + f}), ::testing::ExitedWithCode(2), "nested too deeply");
}

// ---- shared libraries ----

TEST(HostLibraries, OpenLookUpClose)
{
  void *h = kwel_dlopen("libm.so.6", 1);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(kwel_dlsym(h, "cos"), nullptr);
  EXPECT_EQ(kwel_dlsym(h, "no_such_symbol_here"), nullptr);
  kwel_dlclose(h);
  EXPECT_EQ(kwel_dlopen("/nonexistent/libnothing.so", 0), nullptr);
  // Finding the library's name in the text shows that it describes this failed open and not the
  // failed symbol lookup before it. Reading the message also clears it, as the next call shows.
  std::string err = kwel_dlerror();
  EXPECT_NE(err.find("libnothing.so"), std::string::npos) << err;
  EXPECT_STREQ(kwel_dlerror(), "unknown error"); // nothing failed since
}

// ---- signals ----

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

TEST(HostSignals, InstallReturnsThePreviousAction)
{
  // Each call returns the action that the call before it installed, so the order of the calls is
  // part of the test; null stands for the default action.
  EXPECT_EQ(kwel_win32_signal(SIGUSR1, on_usr1), nullptr); // was the default
  // raise returns only after the handler has run, so the count can be checked without waiting.
  raise(SIGUSR1);
  EXPECT_EQ(usr1_seen, 1);
  raise(SIGUSR1); // stays installed
  EXPECT_EQ(usr1_seen, 2);
  EXPECT_EQ(kwel_win32_signal(SIGUSR1, KWEL_SIG_IGNORE), on_usr1);
  raise(SIGUSR1);
  EXPECT_EQ(usr1_seen, 2);
  EXPECT_EQ(kwel_win32_signal(SIGUSR1, nullptr), KWEL_SIG_IGNORE);
  // The system lets no process catch SIGKILL, so this must report an error.
  EXPECT_EQ(kwel_win32_signal(SIGKILL, on_usr1), KWEL_SIG_ERROR);
}

TEST(HostSignals, IgnoredInterruptDoesNothing)
{
  kwel_sighandler old = kwel_win32_signal(SIGINT, KWEL_SIG_IGNORE);
  raise(SIGINT);
  EXPECT_EQ(kwel_win32_signal(SIGINT, old), KWEL_SIG_IGNORE);
}

TEST(HostSignalsDeathTest, DefaultInterruptEndsTheProcess)
{
  EXPECT_EXIT(
      {
        kwel_win32_signal(SIGINT, nullptr);
        raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// Starts the signal-pipe thread on a fresh pipe; returns the write end.
int start_signal_thread()
{
  int fds[2];
  if (pipe(fds) != 0) return -1;
  char hex[16];
  // The thread learns its read end from the environment, in hexadecimal: descriptor 10 becomes
  // "a". The variable must be set before the thread starts.
  snprintf(hex, sizeof hex, "%x", fds[0]);
  setenv("KWELSIGPIPE", hex, 1);
  pthread_t th;
  pthread_create(&th, nullptr, kwel_signal_thread, nullptr);
  pthread_detach(th);
  return fds[1];
}

volatile sig_atomic_t term_seen = 0;
void on_term(int) { term_seen = term_seen + 1; }

TEST(HostSignalPipe, InterruptRequestIsRecorded)
{
  kwel_pending_signals[SIGINT] = 0;
  int w = start_signal_thread();
  ASSERT_GE(w, 0);
  // The 'x' is a byte with no meaning here: it must be passed over without ending the thread, so
  // that the 'C' after it is still handled.
  ASSERT_EQ(write(w, "xC", 2), 2);
  // The flag is set by another thread, so poll for it, for about 2 seconds at most.
  for (int i = 0; i < 2000 && !kwel_pending_signals[SIGINT]; i++) usleep(1000);
  EXPECT_EQ(kwel_pending_signals[SIGINT], 1);
  EXPECT_NE(kwel_something_to_do, 0);
  // Clear the recorded interrupt, or later runtime code in this process could act on it.
  kwel_pending_signals[SIGINT] = 0;
  kwel_signals_are_pending = 0;
  kwel_something_to_do = 0;
  // 'T' sends SIGTERM to the process (caught here) and ends the thread.
  term_seen = 0;
  // Must be installed before 'T' is written, since the default action of SIGTERM would kill the
  // test process.
  kwel_win32_signal(SIGTERM, on_term);
  ASSERT_EQ(write(w, "T", 1), 1);
  for (int i = 0; i < 5000 && !term_seen; i++) usleep(1000);
  EXPECT_EQ(term_seen, 1);
  kwel_win32_signal(SIGTERM, nullptr);
  // Closed only after 'T' has been handled: a thread still reading would take the closed pipe as
  // the end of the program and exit.
  close(w);
}

TEST(HostSignalPipeDeathTest, TerminateRequestActsAsSigterm)
{
  // The sleep gives the thread time to act. If it does nothing, exit(0) ends the child normally
  // and the expected death by signal is not met.
  EXPECT_EXIT(
      {
        int w = start_signal_thread();
        (void)!write(w, "T", 1);
        sleep(5);
        exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(HostSignalPipeDeathTest, ClosedPipeEndsTheProgram)
{
  // With the only write end closed, the thread's read reports end of file, which must end the
  // whole process with status 2.
  EXPECT_EXIT(
      {
        int w = start_signal_thread();
        close(w);
        sleep(5);
        exit(0);
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(HostRandom, SeedVariesWithTime)
{
  int a = kwel_win32_random_seed();
  // A pause of 3 ms must be enough to change the seed, so it cannot be based on whole seconds
  // alone.
  usleep(3000);
  int b = kwel_win32_random_seed();
  EXPECT_NE(a, b);
}

} // namespace
