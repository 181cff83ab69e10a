// The primitive table: built-in names and functions, lookup in shared
// libraries along the search path, its fatal errors, and the
// dynamic-loading primitives.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "callback.h"
#include "fail.h"
#include "gc_support.h"
#include "interp_support.h"
#include "md5.h"
#include "memory.h"
#include "prims.h"
#include "roots.h"
#include "value.h"

namespace {

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined. PrimTableTest refuses to run with an empty result.
std::string lib_dir()
{
  const char *d = getenv("KWEL_LIB");
  return d != nullptr ? d : "";
}

// A section: NUL-terminated strings followed by an empty one.
std::string section(std::initializer_list<const char *> items)
{
  // Two items "a" and "b" give the five bytes a, NUL, b, NUL, NUL; no items give a single NUL. The
  // returned string owns the bytes, so callers keep it in a variable while a build reads its
  // data().
  std::string s;
  for (const char *i : items) {
    s += i;
    // Appended as a char: the literal "\0" would count as an empty C string and add nothing.
    s += '\0';
  }
  s += '\0';
  return s;
}

TEST(PrimNamesTest, TableOrderAndGroups)
{
  // The name table carries no length, so its entries are counted up to the null that ends it.
  int n = 0;
  while (kwel_names_of_builtin_cprim[n] != nullptr) n++;
  EXPECT_EQ(n, 249);
  // Spot checks of fixed positions. A name added or dropped shifts all the entries after it, so
  // the first failing index shows roughly where: an extra name just after 26 leaves 0 to 26 right
  // and breaks 65 onwards.
  struct {
    int index;
    const char *name;
  } starts[] = {{0, "kwel_alloc_dummy"},
                {3, "kwel_array_get_addr"},
                {16, "kwel_compare"},
                {23, "kwel_output_value"},
                {26, "kwel_format_float"},
                {65, "kwel_gc_stat"},
                {75, "kwel_hash_univ_param"},
                {76, "kwel_input_value"},
                {79, "kwel_int_compare"},
                {149, "kwel_ml_open_descriptor_in"},
                {175, "kwel_lex_engine"},
                {177, "kwel_md5_string"},
                {179, "kwel_get_global_data"},
                {185, "kwel_static_alloc"},
                {198, "kwel_parse_engine"},
                {199, "kwel_install_signal_handler"},
                {200, "kwel_ml_string_length"},
                {215, "kwel_sys_exit"},
                {231, "kwel_terminfo_setup"},
                {235, "kwel_register_named_value"},
                {236, "kwel_weak_create"},
                {241, "kwel_final_register"},
                {243, "kwel_ensure_stack_capacity"},
                {244, "kwel_dynlink_open_lib"},
                {248, "kwel_dynlink_get_current_libs"}};
  for (auto &s : starts) EXPECT_STREQ(kwel_names_of_builtin_cprim[s.index], s.name) << s.index;
}

TEST(PrimNamesTest, EveryEntryIsCallableAndNullTerminated)
{
  // Run before kwel_builtin_cprim is read, here and in the other tests that look at that table
  // directly.
  kwel_init_builtin_primitives();
  for (int i = 0; i < 249; i++) EXPECT_NE(kwel_builtin_cprim[i], nullptr) << i;
  // The slot after the last of the 249 functions must be null, as in the table of names.
  EXPECT_EQ(kwel_builtin_cprim[249], nullptr);
  // Functions that exist are the entries themselves.
  EXPECT_EQ((void *)kwel_builtin_cprim[177], (void *)&kwel_md5_string);
  EXPECT_EQ((void *)kwel_builtin_cprim[235], (void *)&kwel_register_named_value);
  EXPECT_EQ((void *)kwel_builtin_cprim[244], (void *)&kwel_dynlink_open_lib);
}

TEST(PrimNamesTest, BuiltinTableForEmbeddedCode)
{
  kwel_init_builtin_primitives();
  kwel_build_primitive_table_builtin();
  // An assertion rather than an expectation, so that the loop below does not index contents past
  // its end when the size is wrong.
  ASSERT_EQ(kwel_prim_table.size, 249);
  for (int i = 0; i < 249; i++)
    EXPECT_EQ(kwel_prim_table.contents[i], (void *)kwel_builtin_cprim[i]);
}

// Entry i is the exported function of name i: names and functions come from
// one list, so no entry can be shifted against its name.
TEST(PrimNamesTest, EveryEntryIsTheFunctionOfItsName)
{
  // dlsym with RTLD_DEFAULT finds a function of the executable only if its symbol is exported to
  // the dynamic symbol table. A test binary linked without that gets null here and fails, even
  // when the tables agree.
  kwel_init_builtin_primitives();
  for (int i = 0; i < 249; i++)
    EXPECT_EQ((void *)kwel_builtin_cprim[i], dlsym(RTLD_DEFAULT, kwel_names_of_builtin_cprim[i]))
        << kwel_names_of_builtin_cprim[i];
}

// Gives each test a fresh interpreter and an empty temporary directory as the library directory,
// with the search path set through the environment. Tests that look at another source of
// directories first unset KWEL_LD_LIBRARY_PATH.
class PrimTableTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    interp_test_init(GC_TEST_MINOR_DEFAULT);
    ASSERT_NE(lib_dir(), "");
    // No ld.conf unless a test writes one.
    char tmpl[] = "/tmp/interp_prims_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable array and is copied
    // to stdlib_dir only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    stdlib_dir = tmpl;
    setenv("GKWELLIB", stdlib_dir.c_str(), 1);
    // Three components: a directory that does not exist, an empty one, and the real one last. The
    // search has to get past the first two to find the test library.
    setenv("KWEL_LD_LIBRARY_PATH", ("/nonexistent::" + lib_dir()).c_str(), 1);
  }
  void TearDown() override
  {
    // The file goes first because rmdir removes only empty directories. In tests that wrote no
    // ld.conf the unlink fails and its result is ignored.
    unlink((stdlib_dir + "/ld.conf").c_str());
    rmdir(stdlib_dir.c_str());
    // The environment belongs to the whole process, so both variables are cleared for the tests
    // that follow.
    unsetenv("GKWELLIB");
    unsetenv("KWEL_LD_LIBRARY_PATH");
  }
  std::string stdlib_dir;
};

TEST_F(PrimTableTest, BuiltinsThenLibraries)
{
  std::string libs = section({"interp_testlib"});
  // The library's function sits between two built-ins, which shows that table positions follow the
  // order of the request and not where a function was found.
  std::string prims = section({"kwel_md5_string", "interp_lib_add", "kwel_ensure_stack_capacity"});
  kwel_build_primitive_table(nullptr, libs.data(), prims.data());
  ASSERT_EQ(kwel_prim_table.size, 3);
  // The built-in wins over the library's function of the same name.
  EXPECT_EQ(kwel_prim_table.contents[0], (void *)&kwel_md5_string);
  EXPECT_EQ(kwel_prim_table.contents[2], (void *)&kwel_ensure_stack_capacity);
  // The table stores untyped pointers; the cast must match the C signature, here two values in and
  // one out.
  auto add = (value(*)(value, value))kwel_prim_table.contents[1];
  EXPECT_EQ(add(value_of_int(2), value_of_int(40)), value_of_int(42));
  // The opened library is reported by the dynlink primitive.
  value libsv = kwel_dynlink_get_current_libs(VALUE_UNIT);
  ASSERT_TRUE(is_block(libsv));
  // One library was opened, so the result is a block with one field.
  EXPECT_EQ(block_size(libsv), 1u);
  EXPECT_EQ(block_tag(block_field(libsv, 0)), (unsigned)TAG_ABSTRACT);
}

TEST_F(PrimTableTest, LibraryFoundThroughDlptAndLdConf)
{
  // With the variable gone, only the dlpt argument can lead to the library in the first build, and
  // only ld.conf in the second.
  unsetenv("KWEL_LD_LIBRARY_PATH");
  std::string libs = section({"interp_testlib"});
  std::string prims = section({"interp_lib_add"});
  // The temporary from lib_dir() lives until the end of this statement, which is long enough
  // because section copies the characters.
  std::string dlpt = section({"/nonexistent", lib_dir().c_str()});
  kwel_build_primitive_table(dlpt.data(), libs.data(), prims.data());
  EXPECT_EQ(kwel_prim_table.size, 1);
  // Through the loader configuration file: two lines, no final line feed.
  FILE *f = fopen((stdlib_dir + "/ld.conf").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "/nonexistent\n%s", lib_dir().c_str());
  // Closing flushes the buffered text, so it must happen before the build reads the file.
  fclose(f);
  kwel_build_primitive_table(nullptr, libs.data(), prims.data());
  // Still 1 and not 2: a second build replaces the table instead of adding to it.
  EXPECT_EQ(kwel_prim_table.size, 1);
}

// Directories start-up put in the search path beforehand (its -I option)
// are searched too; the path is empty after the build.
TEST_F(PrimTableTest, DirectoriesAddedBeforeTheBuildAreSearched)
{
  unsetenv("KWEL_LD_LIBRARY_PATH");
  std::string dir = lib_dir();
  // The table takes a bare pointer to the characters, so dir is a named variable that outlives the
  // build.
  kwel_ext_table_add(&kwel_shared_libs_path, (void *)dir.c_str());
  std::string libs = section({"interp_testlib"});
  std::string prims = section({"interp_lib_add"});
  kwel_build_primitive_table(nullptr, libs.data(), prims.data());
  EXPECT_EQ(kwel_prim_table.size, 1);
  EXPECT_EQ(kwel_shared_libs_path.size, 0);
}

TEST_F(PrimTableTest, OnlyBuiltinsNeedNoLibrary)
{
  std::string prims = section({"kwel_md5_string"});
  kwel_build_primitive_table(nullptr, nullptr, prims.data());
  EXPECT_EQ(kwel_prim_table.size, 1);
  // With no library opened the result is the zero-size atom, not a block with fields.
  EXPECT_EQ(kwel_dynlink_get_current_libs(VALUE_UNIT), atom(0));
}

TEST_F(PrimTableTest, FatalErrors)
{
  // Forked children share this test's temporary directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // No items, so just the terminating NUL: a valid empty list, used below both for libraries and
  // for primitives.
  std::string none = section({});
  std::string unknown = section({"kwel_no_such_primitive"});
  EXPECT_EXIT(kwel_build_primitive_table(nullptr, none.data(), unknown.data()),
              ::testing::ExitedWithCode(2),
              "^Fatal error: unknown C primitive `kwel_no_such_primitive'\n$");
  std::string nolib = section({"no_such_lib"});
  EXPECT_EXIT(kwel_build_primitive_table(nullptr, nolib.data(), none.data()),
              ::testing::ExitedWithCode(2),
              "^Fatal error: cannot load shared library no_such_lib\nReason: .+\n$");
  // A library is opened even when no primitive comes from it.
  std::string both = section({"interp_testlib", "no_such_lib"});
  std::string builtin = section({"kwel_md5_string"});
  EXPECT_EXIT(kwel_build_primitive_table(nullptr, both.data(), builtin.data()),
              ::testing::ExitedWithCode(2), "cannot load shared library no_such_lib");
  // An ld.conf that exists but cannot be read as a file.
  std::string conf = stdlib_dir + "/ld.conf";
  // A directory can be opened for reading, but reading from it fails. Unlike a file without read
  // permission, this also fails for root.
  ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
  EXPECT_EXIT(kwel_build_primitive_table(nullptr, none.data(), builtin.data()),
              ::testing::ExitedWithCode(2),
              "^Fatal error: error while reading loader config file " + conf + "\n$");
  // Removed here because the unlink in TearDown cannot delete a directory, and the temporary
  // directory would then not be empty.
  rmdir(conf.c_str());
}

// The language's dynamic loader, driven from bytecode.
TEST_F(PrimTableTest, DynlinkPrimitives)
{
  std::string path = lib_dir() + "/interp_testlib.so";
  // At bad, a failed open jumps to h, which compares field 0 of the exception with global 2 and
  // gives true on a match. If the open succeeded, the code would fall through to LOAD_INT 0 and
  // the check for true would fail.
  std::string prog = ".global 10 = \"" + path +
                     "\"\n"
                     ".global 11 = \"interp_lib_add\"\n"
                     ".global 12 = \"no_such_symbol\"\n"
                     ".global 13 = \"/nonexistent/lib.so\"\n"
                     "open:   LOAD_GLOBAL 10\nPUSH\nLOAD_INT 1\nCALL_PRIM_2 kwel_dynlink_open_lib\n"
                     "        HALT\n"
                     "bad:    PUSH_HANDLER h\nLOAD_GLOBAL 13\nPUSH\nLOAD_INT 1\n"
                     "        CALL_PRIM_2 kwel_dynlink_open_lib\nPOP_HANDLER\nLOAD_INT 0\nHALT\n"
                     "h:      LOAD_FIELD_0\nPUSH\nLOAD_GLOBAL 2\nCMP_EQ\nHALT\n"
                     ".prim kwel_dynlink_lookup_symbol kwel_dynlink_add_primitive "
                     "kwel_dynlink_close_lib\n";
  ASSERT_EQ(interp_load(prog).error, "");
  value h = interp_run_at("open");
  ASSERT_TRUE(is_block(h));
  EXPECT_EQ(block_tag(h), (unsigned)TAG_ABSTRACT);
  // h is used again after calls that can allocate, so it is rooted until the library is closed.
  ROOTS_PUSH(h);
  value sym = kwel_dynlink_lookup_symbol(h, interp_global(11));
  ASSERT_TRUE(is_block(sym));
  // An unknown symbol is reported by returning unit, not by raising an exception.
  EXPECT_EQ(kwel_dynlink_lookup_symbol(h, interp_global(12)), VALUE_UNIT);
  // The new primitive goes at the end of the table, so its number is the size before the call.
  int before = kwel_prim_table.size;
  value num = kwel_dynlink_add_primitive(sym);
  EXPECT_EQ(num, value_of_int(before));
  auto add = (value(*)(value, value))kwel_prim_table.contents[int_of_value(num)];
  // Called before the library is closed, since the function's code lives in that library.
  EXPECT_EQ(add(value_of_int(1), value_of_int(2)), value_of_int(3));
  EXPECT_EQ(kwel_dynlink_close_lib(h), VALUE_UNIT);
  ROOTS_POP();
  EXPECT_EQ(interp_run_at("bad"), VALUE_TRUE);
}

} // namespace
