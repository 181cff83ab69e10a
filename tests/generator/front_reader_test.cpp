// Unit tests of kwelyacc's front half: command line and file names, the
// symbol table, the reader's declarations and rules, the rewritten action
// text, entry points and the packed grammar model. Each test runs in a fresh
// temporary directory, because the temporaries are created in the current
// directory; done() is intercepted through done_hook.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "defs.h"

namespace {

// Armed by setjmp in guarded_run, in guarded_read_into_full or directly in a test. It is valid
// only while the function that armed it is still running, so code that calls done() after
// guarded_run has returned must arm it again first.
jmp_buf done_jump;
// Has static storage, so the value stored just before the longjmp can be read reliably after it.
// It keeps the last status until done() is called again.
int done_status;

// Installed as done_hook, this replaces the end of the process. It never returns to done(), so
// control resumes at the latest setjmp, which then yields 1.
void done_to_harness(int status)
{
  done_status = status;
  longjmp(done_jump, 1);
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const char *path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows symbolic links and also answers true for a directory, which matters in tests that put a
// link or a directory in place of an output file.
bool exists(const char *path) { return access(path, F_OK) == 0; }

// The command line, then (with read) opening the files and reading the
// grammar, in a frame without C++ objects, since done() longjmps out of it.
// Returns done's status, or -1 when the reader returned.
int guarded_run(int argc, char **argv, bool read)
{
  // A call to done() anywhere below comes back here with a nonzero value, and its status becomes
  // the result. The first, direct return of setjmp is 0 and falls through to the run.
  if (setjmp(done_jump) != 0) return done_status;
  getargs(argc, argv);
  // With read false only the command line is interpreted and no grammar is needed, so option and
  // file name tests can name files that do not exist.
  if (read) {
    open_files();
    reader();
  }
  // The statuses expected from done() in these tests are 0, 1 and 2, so -1 cannot be mistaken for
  // one of them.
  return -1;
}

// The outcome of one run: status -1 when the reader returned normally.
struct Outcome {
  int status;
  std::string err;
};

class Front : public ::testing::Test {
 protected:
  // Must be writable and hold the whole template, because mkdtemp replaces the six X characters in
  // place. TearDown reads the resulting path again.
  char dir[64];
  char old_dir[4096];

  // The old directory is saved before the change, since TearDown has to return there. The hook
  // goes in last, before any test body can reach done().
  void SetUp() override
  {
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    strcpy(dir, "/tmp/kwelyacc_front_XXXXXX");
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    done_hook = done_to_harness;
  }

  void TearDown() override
  {
    reset_generator_state();
    done_hook = nullptr;
    // The process leaves the temporary directory before deleting it. If the return fails, the
    // assertion ends TearDown and nothing is deleted.
    ASSERT_EQ(chdir(old_dir), 0);
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Replaces an existing file of that name. The stream is closed when the function returns, so a
  // following run reads the complete text. Inside the fixture this name hides the POSIX write().
  void write(const char *name, const std::string &text)
  {
    std::ofstream out(name, std::ios::binary);
    out << text;
  }

  // Runs the command line, then (unless stopped) opens the files and reads
  // the grammar. The streams are flushed so that the files can be read.
  Outcome run_args(std::vector<std::string> args, bool read = true)
  {
    // Static so that the argument strings outlive this call: tests look at input_file_name and
    // call create_file_names() after run_args has returned. The next call replaces the strings, so
    // a pointer kept from one run must not be used after another has begun.
    static std::vector<std::string> keep;
    keep = args;
    keep.insert(keep.begin(), "kwelyacc");
    std::vector<char *> argv;
    // The addresses are taken only once keep has its final size, because inserting an element may
    // move the strings and leave earlier pointers dangling.
    for (auto &a : keep) argv.push_back(&a[0]);
    // Ends the array as main's argv ends. The count passed below comes from keep and so leaves
    // this entry out.
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    Outcome o;
    // Called as a separate function because a longjmp must not skip the destructors of C++
    // objects. The jump lands inside guarded_run, so this frame returns normally and the capture
    // is ended on both paths.
    o.status = guarded_run((int)keep.size(), argv.data(), read);
    o.err = testing::internal::GetCapturedStderr();
    // A run that stopped early may not have opened every stream, hence the null test below. The
    // result of the flush is ignored, so a failed write does not show up here.
    for (FILE *f : {action_file, entry_file, text_file, output_file, interface_file, verbose_file})
      if (f) fflush(f);
    return o;
  }

  Outcome run(const std::string &grammar, std::vector<std::string> opts = {})
  {
    write("g.y", grammar);
    // The grammar name goes last because options are recognized only before it: UsageErrors
    // expects "g.y -v" to be refused.
    opts.push_back("g.y");
    return run_args(opts);
  }

  // Searches the packed table by canonical name, so a literal must be given with its quotes, as in
  // '\001'. Returns -1 for an unknown name, which must not be used as an index.
  int symbol_number(const char *name)
  {
    for (int i = 0; i < nsyms; ++i)
      if (strcmp(symbol_name[i], name) == 0) return i;
    return -1;
  }

  // The right-hand side of rule r as symbol names.
  std::string rule_text(int r)
  {
    // Needs the packed model, so it works only after a run that returned -1.
    std::string s = symbol_name[rlhs[r]];
    s += " :";
    // The items of a rule are symbol indices starting at rrhs[r], and the first negative item ends
    // them. An empty rule therefore gives just "e :".
    for (int k = rrhs[r]; ritem[k] >= 0; ++k) s += std::string(" ") + symbol_name[ritem[k]];
    return s;
  }
};

// A grammar with one typed entry point around the given declarations and rules.
std::string with_entry(const std::string &decls, const std::string &rules)
{
  return decls + "%start s\n%type <int> s\n%%\n" + rules;
}

// ---------------------------------------------------------------------------
// Command line and file names

TEST_F(Front, FileNamesFollowTheLastDot)
{
  // The suffix replaces everything from the last dot of the whole path, even a dot in a directory
  // part: "../g" has its last dot at index 1, leaves "." as prefix and yields "..ml". A prefix
  // given with -b is used whole, so "dir/x.y" becomes "dir/x.y.ml". Reading standard input uses
  // "stdin" even when -b is present.
  struct {
    std::vector<std::string> args;
    const char *ml, *mli, *report;
  } cases[] = {
      {{"g.y"}, "g.ml", "g.mli", "g.output"},
      {{"g"}, "g.ml", "g.mli", "g.output"},
      {{"a.b.y"}, "a.b.ml", "a.b.mli", "a.b.output"},
      {{"g."}, "g.ml", "g.mli", "g.output"},
      {{"../g"}, "..ml", "..mli", "..output"},
      {{"-bout", "g.y"}, "out.ml", "out.mli", "out.output"},
      {{"-b", "out", "g.y"}, "out.ml", "out.mli", "out.output"},
      {{"-b", "dir/x.y", "g.y"}, "dir/x.y.ml", "dir/x.y.mli", "dir/x.y.output"},
      {{"--", "g.y"}, "g.ml", "g.mli", "g.output"},
      {{"-"}, "stdin.ml", "stdin.mli", "stdin.output"},
      {{"-bfoo", "-"}, "stdin.ml", "stdin.mli", "stdin.output"},
  };
  for (auto &c : cases) {
    Outcome o = run_args(c.args, false);
    ASSERT_EQ(o.status, -1) << c.args[0] << o.err;
    // Called by hand because open_files() is not run with read set to false. It works from the
    // input name and prefix left by the command line.
    create_file_names();
    EXPECT_STREQ(output_file_name, c.ml);
    EXPECT_STREQ(code_file_name, c.ml);
    EXPECT_STREQ(interface_file_name, c.mli);
    EXPECT_STREQ(verbose_file_name, c.report);
    EXPECT_STREQ(action_file_name, "yacc.a");
    EXPECT_STREQ(entry_file_name, "yacc.e");
    EXPECT_STREQ(text_file_name, "yacc.t");
    // Clears the prefix and names of this case, so that the next row is judged on its own
    // arguments.
    reset_generator_state();
  }
}

TEST_F(Front, OptionsSetFlags)
{
  // Single letters may be grouped in either order and repeated: "-vv" still gives 1, not 2. The
  // "--x" row sets neither flag and leaves the next argument as the input file.
  struct {
    std::vector<std::string> args;
    int v, q;
  } cases[] = {
      {{"g.y"}, 0, 0},
      {{"-v", "g.y"}, 1, 0},
      {{"-q", "g.y"}, 0, 1},
      {{"-vq", "g.y"}, 1, 1},
      {{"-qv", "g.y"}, 1, 1},
      {{"-vv", "g.y"}, 1, 0},
      {{"-v", "-q", "g.y"}, 1, 1},
      {{"--x", "g.y"}, 0, 0},
  };
  for (auto &c : cases) {
    Outcome o = run_args(c.args, false);
    EXPECT_EQ(o.status, -1) << c.args[0];
    EXPECT_EQ(vflag, c.v) << c.args[0];
    EXPECT_EQ(qflag, c.q) << c.args[0];
    EXPECT_STREQ(input_file_name, "g.y");
    reset_generator_state();
  }
}

TEST_F(Front, UsageErrors)
{
  // Several rows would be valid under a looser parser. In "-qb x g.y" the letter b is refused
  // inside a group, although x could have been its prefix. "-bq" takes q as the prefix and then
  // has no file name. "-ver" is neither a group of known letters nor the full word "-version".
  std::vector<std::vector<std::string>> cases = {
      {},
      {"a.y", "b.y"},
      {"g.y", "-v"},
      {"-b"},
      {"-vx", "g.y"},
      {"-ver", "g.y"},
      {"-x", "g.y"},
      {"-", "extra"},
      {"--"},
      {"--", "a", "b"},
      {"-bq"},
      {"-qb", "x", "g.y"},
      {"-v", "-b"},
  };
  for (auto &args : cases) {
    Outcome o = run_args(args, false);
    // The first row has no arguments, so args[0] may be read only after the test for empty.
    EXPECT_EQ(o.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(o.err, "usage: kwelyacc [-v] [-q] [-b file_prefix] filename\n");
    reset_generator_state();
  }
}

TEST_F(Front, VersionEndsTheRunAtOnce)
{
  // Arguments are handled from left to right: in the last row "-version" ends the run before "-zz"
  // could cause a usage error. Extra operands after it do not matter either. Standard output is
  // captured here and standard error inside run_args, so the two captures do not overlap.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-version", "x", "y"}, {"-v", "-version", "-zz"}}) {
    testing::internal::CaptureStdout();
    Outcome o = run_args(args, false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(out, "The Kwel parser generator, version 3.10.1\n");
    EXPECT_EQ(o.err, "");
    reset_generator_state();
  }
}

TEST_F(Front, GrammarErrorRemovesModuleAndInterfaceButKeepsReport)
{
  // The rules section is empty, which is an error with status 1. The -v option makes the run
  // create a report, the one file that must survive.
  Outcome o = run("%token A\n%%\n", {"-v"});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(exists("g.ml"));
  EXPECT_FALSE(exists("g.mli"));
  EXPECT_FALSE(exists("yacc.a"));
  EXPECT_FALSE(exists("yacc.e"));
  EXPECT_FALSE(exists("yacc.t"));
  EXPECT_TRUE(exists("g.output"));
}

TEST_F(Front, TemporariesAreRemovedAfterSuccess)
{
  Outcome o = run(with_entry("", "s : { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  // The reader leaves its temporaries in place when it returns. Removing them is the task of
  // done(), which this test therefore calls itself.
  EXPECT_TRUE(exists("yacc.a"));
  // The jump buffer armed in guarded_run died with that function, so it is armed again in this
  // frame. Only frames below this one are skipped, so the local objects here stay usable.
  if (setjmp(done_jump) == 0) done(0);
  EXPECT_EQ(done_status, 0);
  EXPECT_FALSE(exists("yacc.a"));
  EXPECT_FALSE(exists("yacc.e"));
  EXPECT_FALSE(exists("yacc.t"));
  EXPECT_TRUE(exists("g.ml"));
  EXPECT_TRUE(exists("g.mli"));
}

TEST_F(Front, FailedWriteIsNoSuccess)
{
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // /dev/full can be opened, but data written to it fails with "no space left". The link makes the
  // interface file the only output that fails.
  ASSERT_EQ(symlink("/dev/full", "g.mli"), 0);
  Outcome o = run(with_entry("", "s : { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  testing::internal::CaptureStderr();
  // Success is requested, but the status that reaches the hook must be 2. The reader had already
  // returned normally and run_args ignored its flush results, so done() itself has to notice the
  // failed write and remove g.ml as well.
  if (setjmp(done_jump) == 0) done(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kwelyacc: f - cannot write \"g.mli\"\n");
  EXPECT_EQ(done_status, 2);
  EXPECT_FALSE(exists("g.ml"));
  EXPECT_FALSE(exists("yacc.a"));
}

// Opens the files for "g.y", puts the temporary stream *which on a full
// device, and reads. Same frame rules as guarded_run.
int guarded_read_into_full(char **argv, FILE **which)
{
  if (setjmp(done_jump) != 0) return done_status;
  // The count is 2, the program name and the grammar file, so the callers may not pass options.
  getargs(2, argv);
  open_files();
  // The stream variable belongs to the generator, so replacing what it points to redirects
  // everything the reader writes from here on. This has to come after open_files(), which would
  // otherwise set the variable again.
  fclose(*which);
  *which = fopen("/dev/full", "w");
  // Nothing after this call checks the stream. The reader itself must flush the temporary, see the
  // error and end through done(), otherwise the result is -1 and the test fails.
  reader();
  return -1;
}

// A temporary that cannot be written completely would leave actions, entry
// functions or text out of the module: the run fails with status 2.
TEST_F(Front, FailedWriteOfATemporaryIsNoSuccess)
{
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // The header block gives the text file some content, the action and the typed start symbol give
  // content to the other two. A temporary without output could not show a write error.
  write("g.y", "%{ let x = 1 %}\n" + with_entry("", "s : { 1 }\n"));
  struct {
    FILE **stream;
    const char *name;
  } cases[] = {{&action_file, "yacc.a"}, {&entry_file, "yacc.e"}, {&text_file, "yacc.t"}};
  for (auto &c : cases) {
    // Local arrays rather than literals, because argv needs pointers to modifiable characters.
    char prog[] = "kwelyacc", file[] = "g.y";
    char *argv[] = {prog, file, nullptr};
    testing::internal::CaptureStderr();
    int status = guarded_read_into_full(argv, c.stream);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("kwelyacc: f - cannot write \"") + c.name + "\"\n");
    EXPECT_EQ(status, 2) << c.name;
    EXPECT_FALSE(exists("g.ml"));
    EXPECT_FALSE(exists("g.mli"));
    reset_generator_state();
  }
}

TEST_F(Front, TemporaryPlantedAsSymlinkIsNotFollowed)
{
  write("victim", "keep me\n");
  // The temporary must not be opened through an existing link: the run ends with status 2 and the
  // target keeps its text. yacc.a, already opened at that point, is removed again. The final
  // outputs behave differently, as FailedWriteIsNoSuccess relies on g.mli being followed.
  ASSERT_EQ(symlink("victim", "yacc.e"), 0);
  Outcome o = run(with_entry("", "s : { 1 }\n"));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "kwelyacc: f - cannot open \"yacc.e\"\n");
  EXPECT_EQ(slurp("victim"), "keep me\n");
  EXPECT_FALSE(exists("yacc.a"));
  EXPECT_FALSE(exists("g.ml"));
}

// Messages prefixed with the program name: files that cannot be opened and
// grammar errors without a position. Each case also says which files the
// run leaves behind.
TEST_F(Front, FatalAndUnpositionedErrors)
{
  // The rows also fix the order of opening. With g.ml blocked, g.output already exists, so the
  // report is opened before the module; with g.mli blocked, g.ml has to be cleaned up. A blocker
  // is a directory because it cannot be opened for writing, whoever runs the test. The blocked
  // name itself is not listed in gone.
  struct {
    std::vector<std::string> args;
    const char *blocker; // a directory created under this name first
    std::string grammar;
    int status;
    const char *err;
    std::vector<const char *> left, gone;
  } cases[] = {
      {{"nope.y"},
       nullptr,
       "",
       2,
       "kwelyacc: f - cannot open \"nope.y\"\n",
       {},
       {"yacc.a", "nope.ml"}},
      {{"--", "-v"}, nullptr, "", 2, "kwelyacc: f - cannot open \"-v\"\n", {}, {"yacc.a"}},
      {{"-v", "-b", "nodir/out", "g.y"},
       nullptr,
       "%%\n",
       2,
       "kwelyacc: f - cannot open \"nodir/out.output\"\n",
       {},
       {"yacc.a", "yacc.e", "yacc.t"}},
      {{"g.y"},
       "yacc.t",
       "%%\n",
       2,
       "kwelyacc: f - cannot open \"yacc.t\"\n",
       {},
       {"yacc.a", "yacc.e", "g.ml", "g.mli"}},
      {{"-v", "g.y"},
       "g.ml",
       "%%\n",
       2,
       "kwelyacc: f - cannot open \"g.ml\"\n",
       {"g.output"},
       {"yacc.a", "g.mli"}},
      {{"g.y"},
       "g.mli",
       "%%\n",
       2,
       "kwelyacc: f - cannot open \"g.mli\"\n",
       {},
       {"yacc.a", "g.ml"}},
      {{"-v", "g.y"},
       nullptr,
       "%token A\n%%\ns : A { 1 }\n",
       1,
       "kwelyacc: e - the start symbol `%entry%' is undefined\n",
       {"g.output"},
       {"g.ml", "g.mli", "yacc.a"}},
      {{"g.y"},
       nullptr,
       with_entry("", "s : t { 1 }\n"),
       1,
       "kwelyacc: e - the symbol `t' is undefined\n",
       {},
       {"g.ml", "g.mli"}},
      {{"g.y"},
       nullptr,
       with_entry("", "s : %prec NOPREC { 1 }\n"),
       1,
       "kwelyacc: e - the symbol `NOPREC' is undefined\n",
       {},
       {"g.ml"}},
  };
  for (auto &c : cases) {
    if (c.blocker) {
      ASSERT_EQ(mkdir(c.blocker, 0700), 0);
    }
    // An empty grammar means that g.y is not created at all, which the rows with a missing input
    // file use.
    if (!c.grammar.empty()) write("g.y", c.grammar);
    Outcome o = run_args(c.args);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.err, c.err);
    for (auto f : c.left) EXPECT_TRUE(exists(f)) << c.err << f;
    for (auto f : c.gone) EXPECT_FALSE(exists(f)) << c.err << f;
    reset_generator_state();
    // Clears reports and blocker directories so that the next row can create the same names again.
    // With -f an already empty directory is no error.
    ASSERT_EQ(system("rm -rf ./*"), 0);
  }
}

TEST_F(Front, LaterPhaseMessages)
{
  // No command line is read in this test, so the program name that starts each message is set by
  // hand.
  myname = "kwelyacc";
  struct {
    const char *text;
    const char *err;
  } fatals[] = {{"too many states", "kwelyacc: f - too many states\n"},
                {"too many gotos", "kwelyacc: f - too many gotos\n"},
                {"maximum table size exceeded", "kwelyacc: f - maximum table size exceeded\n"}};
  for (auto &f : fatals) {
    testing::internal::CaptureStderr();
    // fatal() ends through done(), so every call needs its own armed jump. Without it the longjmp
    // would use a stale buffer.
    if (setjmp(done_jump) == 0) fatal(f.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.err);
    EXPECT_EQ(done_status, 2);
  }
  testing::internal::CaptureStderr();
  if (setjmp(done_jump) == 0) no_space();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kwelyacc: f - out of space\n");
  EXPECT_EQ(done_status, 2);

  // A count of zero leaves its part out, one takes the singular, and the two kinds of conflict
  // share a line separated by a comma. The line about unused rules ends without a full stop, the
  // conflict line with one.
  struct {
    int unused, sr, rr;
    const char *err;
  } summaries[] = {
      {0, 0, 0, ""},
      {1, 0, 0, "1 rule never reduced\n"},
      {3, 1, 0, "3 rules never reduced\n1 shift/reduce conflict.\n"},
      {0, 2, 1, "2 shift/reduce conflicts, 1 reduce/reduce conflict.\n"},
      {0, 0, 4, "4 reduce/reduce conflicts.\n"},
  };
  for (auto &s : summaries) {
    testing::internal::CaptureStderr();
    // These two only print and return, so no jump is armed for them.
    report_unused_rules(s.unused);
    report_conflicts(s.sr, s.rr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.err);
  }
}

// ---------------------------------------------------------------------------
// Symbol table

TEST_F(Front, SymbolTableChainsCollidingNames)
{
  // "Aa" and "BB" hash alike (31*65+97 == 31*66+66); so do longer names
  // built from these pairs.
  EXPECT_EQ(hash("Aa"), hash("BB"));
  // Each of the two pairs is worth 2112 (31*65+97 and 31*66+66), so exchanging one for the other
  // inside a longer name leaves its hash unchanged.
  EXPECT_EQ(hash("AaAa"), hash("BBBB"));
  EXPECT_EQ(hash("AaBB"), hash("BBAa"));
  // No grammar is read here, so the table has to be created before the first lookup.
  create_symbol_table();
  const char *names[] = {"AaAa", "AaBB", "BBAa", "BBBB", "aaaa", "AAAA", "error"};
  symbol_record *recs[7];
  // The first pass creates the records and the second must find the same ones. The first four
  // names share a hash, so they can be told apart only by comparing the names along the chain.
  for (int i = 0; i < 7; ++i) recs[i] = lookup(names[i]);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(lookup(names[i]), recs[i]) << names[i];
    EXPECT_STREQ(recs[i]->name, names[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(recs[i], recs[j]);
  }
  // "error" is the predefined first record; the others follow in order.
  EXPECT_EQ(recs[6], first_symbol);
  EXPECT_EQ(recs[6]->symbol_class, CLASS_TERMINAL);
  symbol_record *bp = first_symbol->next_symbol;
  // Six steps, because "error" already heads the list. The null pointer checked afterwards proves
  // that the repeated lookups added no record.
  for (int i = 0; i < 6; ++i, bp = bp->next_symbol) EXPECT_EQ(bp, recs[i]);
  EXPECT_EQ(bp, nullptr);
  EXPECT_EQ(recs[0]->token_number, VALUE_UNDEFINED);
}

// ---------------------------------------------------------------------------
// Literals and token numbers

TEST_F(Front, CanonicalLiteralNames)
{
  // The name is rebuilt from the characters, not copied from the source: one character gives
  // single quotes, none or several give double quotes. '\xff' is 255 and is written in octal as
  // '\377', '\7' has the letter escape '\a', and an unknown escape such as '\q' is just q. A
  // backslash before a newline joins the lines and adds nothing.
  struct {
    const char *source, *name;
    int number; // -2: an automatic number (> 256)
  } cases[] = {
      {"'A'", "'A'", 65},           {"\"\\101\"", "'A'", 65},     {"\"\\x41\"", "'A'", 65},
      {"\"ab\"", "\"ab\"", -2},     {"'ab'", "\"ab\"", -2},       {"'\\n'", "'\\n'", 10},
      {"\"\\t\"", "'\\t'", 9},      {"'\\''", "'\\''", 39},       {"\"'\"", "'\\''", 39},
      {"'\"'", "'\"'", 34},         {"'a\"b'", "\"a\\\"b\"", -2}, {"\"\\\\\"", "'\\\\'", 92},
      {"\"\"", "\"\"", -2},         {"'\\002'", "'\\002'", 2},    {"'\\q'", "'q'", 113},
      {"'\\xff'", "'\\377'", 255},  {"'\\7'", "'\\a'", 7},        {"'\\r\\v'", "\"\\r\\v\"", -2},
      {"\"a\\\nb\"", "\"ab\"", -2}, {"'\\200'", "'\\200'", 128},  {"'\\x7f'", "'\\177'", 127},
  };
  for (auto &c : cases) {
    std::string g = std::string("%token ") + c.source +
                    "\n%start s\n%type <int> s\n%%\ns : " + c.source + " { 1 }\n";
    Outcome o = run(g);
    ASSERT_EQ(o.status, -1) << c.source << "\n" << o.err;
    EXPECT_EQ(ntokens, 4) << c.source; // $end, error, the literal, the entry token
    // Index 2 is the first free place after $end and error, so the declared literal must be there.
    EXPECT_STREQ(symbol_name[2], c.name) << c.source;
    // A one-character literal is numbered by its character code. Other literals take the first
    // automatic number, 257, because 256 belongs to error.
    if (c.number == -2)
      EXPECT_EQ(symbol_value[2], 257) << c.source;
    else
      EXPECT_EQ(symbol_value[2], c.number) << c.source;
    reset_generator_state();
  }
}

TEST_F(Front, SameCharactersAreOneSymbolWhateverTheQuotes)
{
  // Octal 101 is 65, the letter A, and hexadecimal 61 and 62 are a and b, so the five declared
  // literals make only two symbols. Octal 142 in the rule is b again. Ab and AB stay apart because
  // case counts.
  Outcome o = run(with_entry("%token 'A' \"\\101\" 'ab' \"ab\" \"\\x61\\x62\" Ab AB\n",
                             "s : 'A' \"A\" \"ab\" 'a\\142' Ab AB { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  // $end error 'A' "ab" Ab AB '\001'
  EXPECT_EQ(ntokens, 7);
  EXPECT_STREQ(symbol_name[2], "'A'");
  EXPECT_STREQ(symbol_name[3], "\"ab\"");
  EXPECT_STREQ(symbol_name[4], "Ab");
  EXPECT_STREQ(symbol_name[5], "AB");
}

TEST_F(Front, TokenNumbering)
{
  // A number belongs to the name before it, so 300 is for B only. D claims 257, which pushes A to
  // 258 and C to 259. EOF gets 0 without being given a number, and 'x' is first seen in the rule
  // and takes its code, 120.
  Outcome o = run(with_entry("%token A B 300 C\n%token D 257\n%token EOF\n%token E 5\n",
                             "s : A B C D EOF E 'x' { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  struct {
    const char *name;
    int value;
  } want[] = {{"$end", 0}, {"error", 256}, {"A", 258}, {"B", 300},   {"C", 259},
              {"D", 257},  {"EOF", 0},     {"E", 5},   {"'x'", 120}, {"'\\001'", 1}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(symbol_name[i], want[i].name);
    EXPECT_EQ(symbol_value[i], want[i].value) << want[i].name;
  }
  EXPECT_EQ(ntokens, 10);
  // Terminals fill the indices below start_symbol and nonterminals start there, so it equals
  // ntokens.
  EXPECT_EQ(start_symbol, 10);
}

TEST_F(Front, AutomaticNumbersSkipEveryTakenNumber)
{
  // Explicit numbers count wherever they appear, even after the names that need automatic ones.
  // With 257, 258 and 260 taken, A gets 259 and B 261. The 256 given up by error is not handed
  // out, and D and F may share 260.
  Outcome o = run(with_entry("%token error 258\n%token A B C 257\n%token D 260 F 260\n",
                             "s : A B C D F { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(symbol_value[symbol_number("error")], 258);
  EXPECT_EQ(symbol_value[symbol_number("A")], 259);
  EXPECT_EQ(symbol_value[symbol_number("B")], 261);
  EXPECT_EQ(symbol_value[symbol_number("C")], 257);
  EXPECT_EQ(symbol_value[symbol_number("D")], 260);
  EXPECT_EQ(symbol_value[symbol_number("F")], 260);
}

// ---------------------------------------------------------------------------
// Declarations

TEST_F(Front, TokenDeclarations)
{
  // Names may be separated by commas or semicolons. In a type tag the > of an arrow and the >
  // right after an opening bracket do not end the tag, so "(int -> int) list" and "[> `A | `B ] *
  // a" arrive complete.
  Outcome o =
      run(with_entry("%token A, B; D\n%left PLUS MINUS\n%left TIMES\n%right POW\n"
                     "%nonassoc EQ\n%token <int> INT 300\n%token INT 301\n"
                     "%type <(int -> int) list> f\n%type <[> `A | `B ] * a> h\n",
                     "s : A B D PLUS MINUS TIMES POW EQ INT f h { 1 }\n"
                     "f : { [] }\nh : { (`A, 1) }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.err, "File \"g.y\", line 7: warning: the value of `INT' has been redeclared\n");
  // Each precedence line opens a new level, from 1 for PLUS and MINUS to 4 for EQ. Names
  // introduced only by such a line are terminals but do not count as declared.
  struct {
    const char *name;
    int prec, assoc;
    const char *tag;
    int declared;
  } want[] = {
      {"A", 0, ASSOC_TOKEN, nullptr, 1},
      {"B", 0, ASSOC_TOKEN, nullptr, 1},
      {"D", 0, ASSOC_TOKEN, nullptr, 1},
      {"PLUS", 1, ASSOC_LEFT, nullptr, 0},
      {"MINUS", 1, ASSOC_LEFT, nullptr, 0},
      {"TIMES", 2, ASSOC_LEFT, nullptr, 0},
      {"POW", 3, ASSOC_RIGHT, nullptr, 0},
      {"EQ", 4, ASSOC_NONASSOC, nullptr, 0},
      {"INT", 0, ASSOC_TOKEN, "int", 1},
      {"f", 0, ASSOC_TOKEN, "(int -> int) list", 0},
      {"h", 0, ASSOC_TOKEN, "[> `A | `B ] * a", 0},
  };
  for (auto &w : want) {
    int i = symbol_number(w.name);
    ASSERT_GE(i, 0) << w.name;
    // Precedence, associativity and the declared mark are compared for terminals only. For the
    // nonterminals f and h just the tag is checked.
    if (i < start_symbol) {
      EXPECT_EQ(symbol_prec[i], w.prec) << w.name;
      EXPECT_EQ(symbol_assoc[i], w.assoc) << w.name;
      EXPECT_EQ(symbol_true_token[i], w.declared) << w.name;
    }
    if (w.tag)
      EXPECT_STREQ(symbol_tag[i], w.tag) << w.name;
    else
      EXPECT_EQ(symbol_tag[i], nullptr) << w.name;
  }
  EXPECT_EQ(symbol_value[symbol_number("INT")], 301);
}

TEST_F(Front, RedeclarationWarnings)
{
  Outcome o =
      run(with_entry("%token <int> A 300\n%token <string> A 300\n%left A\n%right A\n"
                     "%type <int> s\n%type <bool> s\n",
                     "s : A { true }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.err,
            "File \"g.y\", line 2: warning: the type of `A' has been redeclared\n"
            "File \"g.y\", line 4: warning: the precedence of `A' has been redeclared\n"
            "File \"g.y\", line 6: warning: the type of `s' has been redeclared\n"
            "File \"g.y\", line 8: warning: the type of `s' has been redeclared\n");
  int a = symbol_number("A");
  EXPECT_STREQ(symbol_tag[a], "string");
  EXPECT_EQ(symbol_assoc[a], ASSOC_RIGHT);
  EXPECT_EQ(symbol_prec[a], 2);
  EXPECT_STREQ(symbol_tag[symbol_number("s")], "int");
}

TEST_F(Front, TokenTypeInBothFiles)
{
  Outcome o =
      run(with_entry("%token <int> INT\n%token PLUS\n%left MINUS\n%token <string * int> S\n",
                     "s : INT PLUS MINUS S { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  // MINUS is known only from %left and gets no constructor. The types are put in parentheses, so
  // that "string * int" stays a single argument.
  const char *type = "type token =\n  | INT of (int)\n  | PLUS\n  | S of (string * int)\n\n";
  EXPECT_EQ(slurp("g.ml"), type);
  EXPECT_EQ(slurp("g.mli"),
            std::string(type) + "val s :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int\n");
  // Counts the lines written to the module so far: the heading, three constructors and the blank
  // line.
  EXPECT_EQ(outline, 5);
}

TEST_F(Front, StoredTextAndIdent)
{
  // A closing mark inside a string or comment does not end the block, and the quote character in
  // '"' does not open a string. Text that starts on the line after the opening mark is numbered
  // from that line, so the first block is marked 2 and not 1.
  Outcome o =
      run("%{\nlet x = \"%}\" (* %} *)\n%}\n"
          "%{ let y = 1 %}\n"
          "%{ let c = '\"' %}\n"
          "%ident \"v1\"\n%ident \"open\n"
          "%union { int i; char *s; }\n" +
          with_entry("", "s : { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(slurp("yacc.t"),
            "# 2 \"g.y\"\n"
            "let x = \"%}\" (* %} *)\n"
            "# 4 \"g.y\"\n"
            " let y = 1 \n"
            "# 5 \"g.y\"\n"
            " let c = '\"' \n"
            "# 8 \"g.y\"\n"
            "typedef union { int i; char *s; } YYSTYPE;\n");
  // The %ident lines go to the module, ahead of the token type, and not to the text file. The
  // unclosed string is given its closing quote. The two lines take 12 and 14 characters, so 29
  // reaches three characters into the type.
  EXPECT_EQ(slurp("g.ml").substr(0, 29), "#ident \"v1\"\n#ident \"open\"\ntyp");
}

// A block whose last line holds only a string, a character literal, a
// comment or parentheses still ends with a newline, so that the directive
// written after it starts a line of its own.
TEST_F(Front, StoredTextBlockAlwaysEndsItsLine)
{
  Outcome o = run("%{\"x\"%}\n%{'a'%}\n%{(*c*)%}\n%{(%}\n%{ a (* b\n*)%}\n%{\nlet z = 2\n%}\n" +
                  with_entry("", "s : { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(slurp("yacc.t"),
            "# 1 \"g.y\"\n\"x\"\n"
            "# 2 \"g.y\"\n'a'\n"
            "# 3 \"g.y\"\n(*c*)\n"
            "# 4 \"g.y\"\n(\n"
            "# 5 \"g.y\"\n a (* b\n*)\n"
            "# 8 \"g.y\"\nlet z = 2\n");
}

TEST_F(Front, StartNamedTwiceKeepsTheLaterNumber)
{
  // Entry numbers are given out per mention: a gets 1, b gets 2, and the second a gets 3, which
  // replaces its first. The functions must therefore pass 3 and 2.
  Outcome o = run("%start a b a\n%type <int> a b\n%%\na : b { 1 }\nb : { 2 }\n");
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(slurp("yacc.e"),
            "let a (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n"
            "   (Parsing.yyparse yytables 3 lexfun lexbuf : int)\n"
            "let b (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n"
            "   (Parsing.yyparse yytables 2 lexfun lexbuf : int)\n");
  EXPECT_EQ(symbol_value[symbol_number("'\\003'")], 3);
  EXPECT_EQ(symbol_value[symbol_number("'\\002'")], 2);
}

TEST_F(Front, LineDirectivesRenumberAndRename)
{
  Outcome o = run("%token <y> A\n# 40 \"gen.y\"\n#7\n%token <x> A\n%%\n%%\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "File \"gen.y\", line 7: warning: the type of `A' has been redeclared\n"
            "File \"gen.y\", line 9: no grammar has been specified\n");
}

// ---------------------------------------------------------------------------
// Rules and actions

TEST_F(Front, ActionTextForTypedUntypedAndLiteralSymbols)
{
  Outcome o =
      run("%token <int> INT\n%token PLUS\n%token <string> 'q'\n%start e\n%type <int> e\n%%\n"
          "e : e PLUS INT '+' 'q' f { $1 + $3 }\n"
          "f :\n  = 0 }\n");
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(slurp("yacc.a"),
            "; (fun __kwel_parser_env ->\n"
            "    let _1 = (Parsing.peek_val __kwel_parser_env 5 : int) in\n"
            "    let _3 = (Parsing.peek_val __kwel_parser_env 3 : int) in\n"
            "    let _5 = (Parsing.peek_val __kwel_parser_env 1 : string) in\n"
            "    let _6 = (Parsing.peek_val __kwel_parser_env 0 : 'f) in\n"
            "    Obj.repr(\n"
            "# 7 \"g.y\"\n"
            "                         ( _1 + _3 )\n"
            "# 0\n"
            "               : int))\n"
            "; (fun __kwel_parser_env ->\n"
            "    Obj.repr(\n"
            "# 9 \"g.y\"\n"
            "  ( 0 )\n"
            "# 0\n"
            "               : 'f))\n"
            "(* Entry e *)\n"
            "; (fun __kwel_parser_env -> raise (Parsing.YYexit (Parsing.peek_val "
            "__kwel_parser_env 0)))\n");
}

TEST_F(Front, ActionIndentedToTheBraceColumn)
{
  Outcome o =
      run("%token PLUS\n%start expr\n%type <int> expr\n%%\n"
          "expr : expr PLUS expr { $1 + $3 }\n     | { 0 }\n");
  ASSERT_EQ(o.status, -1) << o.err;
  std::string a = slurp("yacc.a");
  // The search starts at 5 to pass the heading at position 0, so the comparison covers the first
  // action alone. Its brace stands at column 22, counted from zero, and the opening parenthesis is
  // written at that same column.
  EXPECT_EQ(a.substr(0, a.find("; (fun", 5)),
            "; (fun __kwel_parser_env ->\n"
            "    let _1 = (Parsing.peek_val __kwel_parser_env 2 : int) in\n"
            "    let _3 = (Parsing.peek_val __kwel_parser_env 0 : int) in\n"
            "    Obj.repr(\n"
            "# 5 \"g.y\"\n"
            "                      ( _1 + _3 )\n"
            "# 0\n"
            "               : int))\n");
}

TEST_F(Front, ActionBodyCopiesWordsStringsCommentsAndCharsUnchanged)
{
  // Only a free-standing $ with a number is rewritten. $$ and x$1 stay, as do numbers inside the
  // string and the comment. Braces in strings, comments and character literals do not count
  // towards the end of the action, while the nested pair after 'a does, and its $1 is replaced.
  Outcome o = run(with_entry("%type <int> a\n",
                             "s : a a { $$ x$1 $2 \"$1 }\\\" \\\n{\" (* $1 } *) '}' '\\'' "
                             "'\\123' 'a { $1 } }\n"
                             "a : { 0 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  std::string a = slurp("yacc.a");
  std::string want =
      "      ( $$ x$1 _2 \"$1 }\\\" \\\n{\" (* $1 } *) '}' '\\'' '\\123' 'a { _1 } )\n# 0\n";
  EXPECT_NE(a.find(want), std::string::npos) << a;
}

TEST_F(Front, RulesAndPackedModel)
{
  // The double bar counts as a single separator and adds no empty rule. After the semicolon, e is
  // taken up again and its new rule joins the earlier ones.
  Outcome o =
      run("%token NUM\n%left PLUS\n%left TIMES\n%token UNUSED_PREC\n%start main\n%type <int> main\n"
          "%%\n"
          "main : e { $1 }\n"
          "e : e PLUS e { 0 } | e TIMES e { 0 }\n"
          "  || NUM { 0 }\n"
          "  | PLUS e %prec TIMES { 0 }\n"
          "  | e PLUS e %prec UNUSED_PREC { 0 }\n"
          "  | { 0 }\n"
          "  ;\n"
          "e : TIMES NUM { 0 }\n",
          {"-v"});
  ASSERT_EQ(o.status, -1) << o.err;
  // $end error NUM PLUS TIMES UNUSED_PREC '\001' | $accept %entry% main e
  EXPECT_EQ(ntokens, 7);
  EXPECT_EQ(nsyms, 11);
  EXPECT_EQ(nvars, 4);
  EXPECT_STREQ(symbol_name[start_symbol], "$accept");
  EXPECT_EQ(symbol_value[start_symbol], -1);
  EXPECT_STREQ(symbol_tag[start_symbol], "");
  EXPECT_STREQ(symbol_tag[0], "");
  EXPECT_STREQ(symbol_name[start_symbol + 1], "%entry%");
  EXPECT_EQ(symbol_value[start_symbol + 1], 0);
  EXPECT_STREQ(symbol_name[start_symbol + 2], "main");
  EXPECT_EQ(symbol_value[start_symbol + 2], 1);
  EXPECT_EQ(symbol_value[start_symbol + 3], 2);
  const char *rules[] = {
      "$accept : %entry% $end", "main : e", "e : e PLUS e",
      "e : e TIMES e",          "e : NUM",  "e : PLUS e",
      "e : e PLUS e",           "e :",      "e : TIMES NUM",
      "%entry% : '\\001' main",
  };
  // Rules are numbered from 2, with $accept first, so ten rules end at 11 and rule r is compared
  // with entry r - 2.
  ASSERT_EQ(nrules, 12);
  for (int r = 2; r < nrules; ++r) EXPECT_EQ(rule_text(r), rules[r - 2]) << r;
  EXPECT_EQ(ritem[0], -1);
  // The slot before the next rule's first item holds the negated rule number, which is how a
  // position in ritem leads back to its rule. rrhs has one extra entry at nrules, so this holds
  // for the last rule too.
  for (int r = 2; r < nrules; ++r) EXPECT_EQ(ritem[rrhs[r + 1] - 1], -r);
  EXPECT_EQ(rrhs[nrules], nitems);
  // Precedence: the last terminal's, a %prec, a %prec naming a symbol
  // without precedence (0), none for a rule without terminal.
  int want_prec[] = {0, 0, 1, 2, 0, 2, 0, 0, 0, 0};
  // Runs parallel to the list of rules above. "e : TIMES NUM" gets nothing although TIMES has
  // level 2, because only the last terminal counts and NUM has no precedence.
  int want_assoc[] = {0, 0, ASSOC_LEFT, ASSOC_LEFT, 0, ASSOC_LEFT, 0, 0, 0, 0};
  for (int r = 2; r < nrules; ++r) {
    EXPECT_EQ(rprec[r], want_prec[r - 2]) << r;
    EXPECT_EQ(rassoc[r], want_assoc[r - 2]) << r;
  }
  // The report shows r - 2, so $accept is rule 0. Consecutive rules with the same left side share
  // one group, and the rule added after the semicolon still falls into it.
  EXPECT_EQ(slurp("g.output"),
            "   0  $accept : %entry% $end\n"
            "\n"
            "   1  main : e\n"
            "\n"
            "   2  e : e PLUS e\n"
            "   3    | e TIMES e\n"
            "   4    | NUM\n"
            "   5    | PLUS e\n"
            "   6    | e PLUS e\n"
            "   7    |\n"
            "   8    | TIMES NUM\n"
            "\n"
            "   9  %entry% : '\\001' main\n");
}

#ifdef KWEL_DEBUG_CHECKS
// The index checks of the debug and sanitize builds: a packed model broken
// on purpose stops the rule listing at the check instead of reading past
// symbol_name or running on into the next rule.
TEST_F(Front, BrokenPackedModelFailsItsChecks)
{
  Outcome o = run(with_entry("%token A\n", "s : A { 1 }\n  | s A { 2 }\n"), {"-v"});
  ASSERT_EQ(o.status, -1) << o.err;
  // Rules 3 and 4 are the two alternatives of s. Each row damages one cell: a symbol index one
  // past the last, a terminal as left side, and an end mark of -5 where rule 4 needs -4. The check
  // texts are regular expressions, hence the escaped brackets.
  struct {
    short *cell;
    short bad;
    const char *check;
  } cases[] = {
      {&ritem[rrhs[3]], (short)nsyms, "ritem\\[k\\] < nsyms"},
      {&rlhs[4], 1, "rlhs\\[i\\] >= start_symbol"},
      {&ritem[rrhs[4] - 1], -5, "ritem\\[k\\] == -i"},
  };
  for (auto &c : cases) {
    short saved = *c.cell;
    *c.cell = c.bad;
    // The listing runs in a child process, so its abort does not end the test. The damage is done
    // in the parent, however, and has to be undone before the next row.
    EXPECT_DEATH(print_grammar(), std::string("internal check failed: ") + c.check) << c.check;
    *c.cell = saved;
  }
}
#endif

TEST_F(Front, ConflictingPrecWarns)
{
  // The second %prec replaces the first, so the rule gets the level of B, which is 2. It is rule 3
  // because rule 2 is $accept.
  Outcome o = run(with_entry("%left A\n%left B\n", "s : A %prec A %prec B { 1 }\n"));
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.err, "File \"g.y\", line 6: warning: conflicting %prec specifiers\n");
  EXPECT_EQ(rprec[3], 2);
}

// ---------------------------------------------------------------------------
// Entry points

TEST_F(Front, EntryRulesFollowAppearanceNotStartOrder)
{
  // The order of %start fixes the entry numbers, 1 for expr and 2 for main. The order in which the
  // names first appear, main before expr, fixes the order of the entry rules and of the generated
  // functions.
  Outcome o =
      run("%type <int> main\n%type <string list> expr\n%start expr main\n%%\n"
          "main : expr { 1 }\nexpr : { [] }\n");
  ASSERT_EQ(o.status, -1) << o.err;
  ASSERT_EQ(nrules, 7);
  EXPECT_EQ(rule_text(5), "%entry% : '\\002' main");
  EXPECT_EQ(rule_text(6), "%entry% : '\\001' expr");
  EXPECT_EQ(slurp("yacc.e"),
            "let main (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n"
            "   (Parsing.yyparse yytables 2 lexfun lexbuf : int)\n"
            "let expr (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n"
            "   (Parsing.yyparse yytables 1 lexfun lexbuf : string list)\n");
  EXPECT_EQ(slurp("g.mli"),
            "type token =\n\n"
            "val main :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int\n"
            "val expr :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> string list\n");
  std::string a = slurp("yacc.a");
  EXPECT_NE(a.find("(* Entry main *)\n; (fun __kwel_parser_env -> raise (Parsing.YYexit "
                   "(Parsing.peek_val __kwel_parser_env 0)))\n(* Entry expr *)\n"),
            std::string::npos);
  EXPECT_EQ(symbol_value[symbol_number("'\\001'")], 1);
  EXPECT_EQ(symbol_value[symbol_number("'\\002'")], 2);
}

TEST_F(Front, PolymorphicTags)
{
  // A quote starts a type variable unless it follows a letter, including the Latin-1 letter \xe9,
  // where it is part of a name; after a digit it still counts. A # counts too, and so does a
  // bracket followed by < or >, with blanks allowed between them. The closed "[ `A ]" and the open
  // object type do not count.
  struct {
    const char *tag;
    int poly;
  } cases[] = {
      {"int", 0},
      {"'a list", 1},
      {"t'", 0},
      {"t' list", 0},
      {"#obj", 1},
      {"[< `A ]", 1},
      {"[ \t\n> `A ]", 1},
      {"[ `A ]", 0},
      {"< m : int; .. >", 0},
      {"(int -> int) list", 0},
      {"a * 'b", 1},
      {"x'y", 0},
      {"\xe9t\xe9'", 0},
      {"1'", 1},
      {"[[<", 1},
  };
  for (auto &c : cases) EXPECT_EQ(is_polymorphic(c.tag), c.poly) << c.tag;
}

TEST_F(Front, EntryPointErrors)
{
  struct {
    const char *decl;
    const char *err;
  } cases[] = {
      {"%type <'a list> s", "kwelyacc: e - the start symbol `s' has a polymorphic type\n"},
      {"%type <[> `A] > s", "kwelyacc: e - the start symbol `s' has a polymorphic type\n"},
      {"", "kwelyacc: e - no type has been declared for the start symbol `s'\n"},
  };
  for (auto &c : cases) {
    Outcome o = run(std::string("%start s\n") + c.decl + "\n%%\ns : { 1 }\n");
    EXPECT_EQ(o.status, 1) << c.decl;
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(exists("g.ml"));
    reset_generator_state();
  }
  // In t' the quote belongs to the type name, so the type is not polymorphic and the entry point
  // is accepted.
  Outcome o = run("%start s\n%type <t'> s\n%%\ns : { 1 }\n");
  EXPECT_EQ(o.status, -1) << o.err;
}

// ---------------------------------------------------------------------------
// Robustness: the reader runs again and again in one process, on input that
// ends anywhere, without leaking and without crashing.

TEST_F(Front, EveryPrefixOfAGrammarIsHandled)
{
  std::string g =
      "%{ let x = \"a\" (* c *) '\\n' %}\n%union { x }\n%ident \"i\"\n%token <int> A 300\n"
      "%left '+' \"--\"\n/* c */ // d\n%start s\n%type <int> s\n%%\n"
      "s : s '+' A { $1 + (* } *) \"}\" } | A %prec '+' { $1 }\n%%\ntrailer\n";
  // The bound is inclusive, so both the empty file and the whole grammar are tried. Cuts fall
  // inside strings, comments, tags and actions, and each must end normally or as a grammar error;
  // status 2 is not accepted.
  for (size_t n = 0; n <= g.size(); ++n) {
    Outcome o = run(g.substr(0, n));
    EXPECT_TRUE(o.status == -1 || o.status == 1) << n << ": " << o.err;
    reset_generator_state();
  }
}

TEST_F(Front, BinaryInputIsRefusedCleanly)
{
  // The length is passed explicitly, because a string built from the literal alone would end at
  // the embedded null character.
  std::string nul("%token A\0B\n%%\n", 15);
  Outcome o = run(nul);
  EXPECT_EQ(o.status, 1);
  // Bytes that cannot be printed are shown as question marks, one for each byte, so the caret
  // still stands under the offending one.
  EXPECT_EQ(o.err, "File \"g.y\", line 1: illegal character\n%token A?B\n        ^\n");
  reset_generator_state();
  o = run("%token \xff\xfe\n%%\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "File \"g.y\", line 1: syntax error\n%token ??\n       ^\n");
  reset_generator_state();
  std::string long_name(100000, 'a');
  o = run(with_entry("%token " + long_name + "\n", "s : " + long_name + " { 1 }\n"));
  EXPECT_EQ(o.status, -1) << o.err.substr(0, 200);
  EXPECT_EQ(strlen(symbol_name[2]), 100000u);
}

// One long line holding tens of thousands of literals, comments and
// strings is read in one pass (the line is not copied per construct), and
// an error at its end still shows the line and the caret.
TEST_F(Front, ManyConstructsOnOneLongLine)
{
  std::string decl = "%token";
  for (int i = 0; i < 30000; ++i) decl += " 'a' /**/";
  std::string rule = "s :";
  for (int i = 0; i < 10000; ++i) rule += " 'a'";
  rule += " {";
  for (int i = 0; i < 30000; ++i) rule += " \"x\" (* y *) 'c'";
  Outcome o = run(with_entry(decl + "\n", rule + " }\n"));
  ASSERT_EQ(o.status, -1) << o.err.substr(0, 200);
  // The distance between two rule starts includes the end mark, so one is subtracted to get the
  // number of symbols.
  EXPECT_EQ(rrhs[4] - rrhs[3] - 1, 10000);
  reset_generator_state();
  o = run(decl + " \"open\n%%\n");
  EXPECT_EQ(o.status, 1);
  // The open quote follows the declaration and one blank, so the caret is indented by the length
  // of the declaration plus one.
  std::string want = "File \"g.y\", line 1: unterminated string\n" + decl + " \"open\n" +
                     std::string(decl.size() + 1, ' ') + "^\n";
  EXPECT_EQ(o.err, want);
}

TEST_F(Front, SixteenBitLimitsAreRefused)
{
  std::string names;
  // 33000 names exceed 32767, the largest signed 16-bit value.
  for (int i = 0; i < 33000; ++i) names += " T" + std::to_string(i);
  Outcome o = run(with_entry("%token" + names + "\n", "s :" + names + " { 1 }\n"));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "kwelyacc: f - too many symbols\n");
  EXPECT_FALSE(exists("g.ml"));
  // Rule numbers are written to the tables: 32768 rules are refused.
  reset_generator_state();
  std::string alternatives = "s : T0 { 1 }\n";
  // With the first line this makes 32766 alternatives. They are numbered from 3, so the last would
  // be rule 32768, one too many for a signed 16-bit number.
  for (int i = 0; i < 32765; ++i) alternatives += " | T0 { 1 }\n";
  o = run(with_entry("%token T0\n", alternatives));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "kwelyacc: f - too many items\n");
  // Item positions are not: two rules of 16500 symbols (over 33000 items) are
  // read (status -1: reading ended without a diagnostic).
  reset_generator_state();
  names.clear();
  for (int i = 0; i < 16500; ++i) names += " T" + std::to_string(i);
  o = run(with_entry("%token" + names + "\n", "s :" + names + " { 1 }\n |" + names + " { 2 }\n"));
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.err, "");
  EXPECT_GT(nitems, 32767);
  // Rule 4 ends beyond position 32767, so a start position cut to 16 bits would give a wrong
  // length here.
  EXPECT_EQ(rrhs[5] - rrhs[4] - 1, 16500);
  EXPECT_EQ(ritem[rrhs[5] - 1], -4);
}

} // namespace

// ---------------------------------------------------------------------------
// The program as a whole: the same grammar gives the same files whatever the
// locale, the time zone and the directory it runs in.

namespace {

TEST(FrontProgram, OutputIsReproducible)
{
  const char *yacc = getenv("KWELYACC");
  const char *data = getenv("KWEL_TEST_DATA");
  if (!yacc || !data) GTEST_SKIP() << "KWELYACC and KWEL_TEST_DATA are set by CTest";
  char dir[] = "/tmp/kwelyacc_repro_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  // With set -e the script stops at the first failing step. That matters for the final loop, whose
  // own status would be that of the last comparison alone. The generator is started from inside
  // each directory, under the same relative grammar name both times.
  std::string script = "set -e; cd " + d + "; mkdir one two; cp " + data +
                       "/../examples/calc.y one/;"
                       " cp one/calc.y two/;"
                       " (cd one && LC_ALL=C TZ=UTC " +
                       yacc +
                       " -v calc.y);"
                       " (cd two && LC_ALL=C.UTF-8 LANG=de_DE.UTF-8 TZ=Asia/Tokyo " +
                       yacc +
                       " -v calc.y);"
                       " for f in calc.ml calc.mli calc.output; do cmp one/$f two/$f; done";
  EXPECT_EQ(system(script.c_str()), 0);
  EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

} // namespace

// Warnings are reported but do not make the run fail: status 0, both
// outputs written, the temporaries gone.
TEST(FrontProgram, WarningsLeaveTheStatusAtZero)
{
  const char *yacc = getenv("KWELYACC");
  if (!yacc) GTEST_SKIP() << "KWELYACC is set by CTest";
  char dir[] = "/tmp/kwelyacc_warn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    // The inner block closes the file, so the complete grammar is on disk before the command
    // starts.
    std::ofstream g(d + "/g.y", std::ios::binary);
    g << "%token <int> A 300\n%token <string> A 301\n%left A\n%right A\n%left B\n"
         "%start s\n%type <int> s\n%%\ns : A %prec A %prec B { 1 }\n";
  }
  std::string cmd = "cd " + d + " && " + yacc + " g.y 2>err";
  // system() returns a wait status and not the exit code, so a normal exit is confirmed before the
  // code is taken from it.
  int st = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(slurp((d + "/err").c_str()),
            "File \"g.y\", line 2: warning: the type of `A' has been redeclared\n"
            "File \"g.y\", line 2: warning: the value of `A' has been redeclared\n"
            "File \"g.y\", line 4: warning: the precedence of `A' has been redeclared\n"
            "File \"g.y\", line 9: warning: conflicting %prec specifiers\n");
  EXPECT_TRUE(exists((d + "/g.ml").c_str()));
  EXPECT_TRUE(exists((d + "/g.mli").c_str()));
  EXPECT_FALSE(exists((d + "/yacc.a").c_str()));
  EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}
// Interrupt and termination end the run with status 1 and remove the
// temporaries and the partial outputs, but not the report; a signal that
// was ignored when the program started stays ignored.
namespace {

bool wait_for_file(const std::string &path)
{
  // Polls every 10 milliseconds for about five seconds at most, so a program that fails to start
  // makes the test fail instead of hang.
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

// Starts "kwelyacc -v -" in dir reading from a pipe that stays open; returns
// its pid once the last output file exists.
pid_t start_waiting_run(const std::string &dir, int *pipe_w, bool ignore_int)
{
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit, so it neither runs the exit handlers of the test program nor
    // flushes output buffers copied from it.
    if (chdir(dir.c_str()) != 0) _exit(99);
    dup2(fds[0], 0);
    close(fds[0]);
    // The child gives up its copy of the write end. Otherwise it would hold its own input open,
    // and closing the parent's end would not give end of file.
    close(fds[1]);
    // An ignored signal stays ignored across exec, unlike a handler, so the program starts with
    // SIGINT already ignored.
    if (ignore_int) signal(SIGINT, SIG_IGN);
    const char *yacc = getenv("KWELYACC");
    execl(yacc, "kwelyacc", "-v", "-", (char *)nullptr);
    // Reached only if exec fails. The status differs from the 1 that the test expects after a
    // signal.
    _exit(98);
  }
  close(fds[0]);
  *pipe_w = fds[1];
  // The partial first line keeps the reader waiting for more input.
  if (write(fds[1], "%token A\n%token", 15) != 15) return -1;
  // A signal sent before the outputs exist would leave nothing to clean up, so the pid is handed
  // out only after this file has appeared.
  if (!wait_for_file(dir + "/stdin.mli")) return -1;
  return pid;
}

TEST(FrontProgram, SignalsRemovePartialOutput)
{
  if (!getenv("KWELYACC")) GTEST_SKIP() << "KWELYACC is set by CTest";
  // The third case first sends an ignored SIGINT, which must have no effect, and then ends the run
  // with SIGTERM.
  struct {
    int sig;
    bool ignore_int;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGTERM, true}};
  for (auto &c : cases) {
    char dir[] = "/tmp/kwelyacc_signal_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    int w = -1;
    pid_t pid = start_waiting_run(d, &w, c.ignore_int);
    ASSERT_GT(pid, 0);
    if (c.ignore_int) {
      // Ignored SIGINT: the run goes on.
      kill(pid, SIGINT);
      // Gives the program time to end if it were going to. waitpid with WNOHANG then returns 0
      // only while the child is still running.
      usleep(100000);
      int st;
      EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);
    }
    kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Closed only after the child has been collected, so the signal and not the end of input is
    // what finished the run.
    close(w);
    // The program must catch the signal and exit by itself. Being killed by it would make this
    // false and leave the files behind.
    EXPECT_TRUE(WIFEXITED(status)) << c.sig;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.sig;
    for (const char *f : {"yacc.a", "yacc.e", "yacc.t", "stdin.ml", "stdin.mli"})
      EXPECT_FALSE(exists((d + "/" + f).c_str())) << f;
    EXPECT_TRUE(exists((d + "/stdin.output").c_str()));
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
  }
}

} // namespace
