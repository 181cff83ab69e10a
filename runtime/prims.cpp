// The primitive table: built-in primitives by name in a fixed order, then
// lookup in the shared libraries named by the executable, found along a
// search path; and the primitives of the language's dynamic loader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "backtrace.h"
#include "callback.h"
#include "compare.h"
#include "engines.h"
#include "fail.h"
#include "floats.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "host.h"
#include "interp.h"
#include "intext.h"
#include "ints.h"
#include "io.h"
#include "md5.h"
#include "memory.h"
#include "meta.h"
#include "misc.h"
#include "obj.h"
#include "prim_list.h"
#include "prims.h"
#include "roots.h"
#include "signals.h"
#include "sys.h"

#ifndef KWEL_LIBDIR
#define KWEL_LIBDIR "/usr/local/lib/kwel"
#endif

// The built-in primitives, in table order (prim_list.h). Each is declared
// in its owner's header; a name without a definition fails the link of the
// library, and an arity that differs from the declaration fails here.
typedef value (*prim_arity_1)(value);
typedef value (*prim_arity_2)(value, value);
typedef value (*prim_arity_3)(value, value, value);
typedef value (*prim_arity_4)(value, value, value, value);
typedef value (*prim_arity_5)(value, value, value, value, value);
#define X_CHECK(name, arity) static_assert(sizeof(prim_arity_##arity{&name}) != 0, #name);
KWEL_BUILTIN_PRIMS(X_CHECK)
#undef X_CHECK

extern "C" {
ext_table kwel_prim_table;
ext_table kwel_shared_libs_path;
c_primitive kwel_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1];

#define X_NAME(name, arity) #name,
// Entry i names the function in kwel_builtin_cprim[i], since both expand the same list. The
// explicit bound ties the list to KWEL_BUILTIN_PRIM_COUNT: more names than the count allows is a
// compile error, so a new primitive needs the count raised too. The closing null stops
// lookup_primitive.
const char *kwel_names_of_builtin_cprim[KWEL_BUILTIN_PRIM_COUNT + 1] = {
    KWEL_BUILTIN_PRIMS(X_NAME) nullptr};
#undef X_NAME
}

extern "C" void kwel_init_builtin_primitives(void)
{
  int i = 0;
#define X_ENTRY(name, arity) kwel_builtin_cprim[i++] = (c_primitive)(void *)&name;
  KWEL_BUILTIN_PRIMS(X_ENTRY)
#undef X_ENTRY
  kwel_builtin_cprim[i] = nullptr;
}

// Handles of the shared libraries opened for the executable, in order.
static ext_table shared_libs;

// Resolves a name by linear search, built-ins first and then the opened libraries. A library
// symbol with the same name as a built-in is thus not picked.
static c_primitive lookup_primitive(const char *name)
{
  // A match at position 2 in the names returns kwel_builtin_cprim[2]; this relies on both arrays
  // keeping the same order.
  for (int i = 0; kwel_names_of_builtin_cprim[i] != nullptr; i++)
    if (strcmp(name, kwel_names_of_builtin_cprim[i]) == 0) return kwel_builtin_cprim[i];
  // Libraries are asked in the order they were opened, and the first one that has the symbol wins.
  for (int i = 0; i < shared_libs.size; i++) {
    void *res = kwel_dlsym(shared_libs.contents[i], name);
    if (res != nullptr) return (c_primitive)res;
  }
  // Null means unknown everywhere; kwel_build_primitive_table treats it as fatal.
  return nullptr;
}

// The standard library directory's "ld.conf": one directory per line,
// added to the search path. Returns the buffer the entries point into, or
// null when there is no such file.
static char *parse_ld_conf(void)
{
  const char *stdlib = getenv("GKWELLIB");
  if (stdlib == nullptr) stdlib = getenv("OKWELLIB");
  if (stdlib == nullptr) stdlib = KWEL_LIBDIR;
  size_t dirlen = strlen(stdlib);
  char *ldconfname = (char *)kwel_stat_alloc(dirlen + sizeof "/ld.conf");
  memcpy(ldconfname, stdlib, dirlen);
  memcpy(ldconfname + dirlen, "/ld.conf", sizeof "/ld.conf");
  struct stat st;
  if (stat(ldconfname, &st) == -1) {
    kwel_stat_free(ldconfname);
    return nullptr;
  }
  // Binary: a text-mode read would drop the CR of CR LF line ends, which
  // stay part of the directory names, and stop at a 0x1A byte.
  int fd = open(ldconfname, O_RDONLY | KWEL_OPEN_BINARY);
  if (fd == -1)
    kwel_fatal_error_arg("Fatal error: cannot read loader config file %s\n", ldconfname);
  char *config = (char *)kwel_stat_alloc((byte_count_t)st.st_size + 1);
  off_t got = 0;
  while (got < st.st_size) {
    ssize_t n = read(fd, config + got, (size_t)(st.st_size - got));
    if (n == -1)
      kwel_fatal_error_arg("Fatal error: error while reading loader config file %s\n", ldconfname);
    if (n == 0) break;
    got += n;
  }
  close(fd);
  config[got] = 0;
  char *q = config;
  for (char *p = config; *p != 0; p++) {
    if (*p == '\n') {
      *p = 0;
      kwel_ext_table_add(&kwel_shared_libs_path, q);
      q = p + 1;
    }
  }
  if (*q != 0) kwel_ext_table_add(&kwel_shared_libs_path, q);
  kwel_stat_free(ldconfname);
  return config;
}

// Finds a library along the search path, opens it and records its handle. The path must be
// complete by now. A library that cannot be loaded ends the program, as primitives the executable
// needs may live in it.
static void open_shared_lib(const char *name)
{
  // The resolved name is a separate allocation, freed once the library is open; the error message
  // uses the name as the executable gave it.
  char *realname = kwel_search_dll_in_path(&kwel_shared_libs_path, name);
  kwel_gc_message(VERB_GC_LOAD, "Loading shared library %s\n", (uintptr_t)realname);
  void *handle = kwel_dlopen(realname, 1);
  kwel_stat_free(realname);
  if (handle == nullptr)
    kwel_fatal_error_arg2("Fatal error: cannot load shared library %s\n", name, "Reason: %s\n",
                          kwel_dlerror());
  // The position here decides both the search order in lookup_primitive and the order of the array
  // returned by kwel_dynlink_get_current_libs.
  kwel_ext_table_add(&shared_libs, handle);
}

// Tables are built once at start-up; a second build (an embedder or a test
// starting over) replaces them without leaking the old contents.
static void reset_table(ext_table *tbl, int capacity)
{
  // Null contents mean the table has not been initialized yet, which holds at first for these
  // zero-initialized globals, so there is nothing to free.
  if (tbl->contents != nullptr) kwel_ext_table_free(tbl, 0);
  kwel_ext_table_init(tbl, capacity);
}

// Builds the table for an executable's required primitives. Each argument may be null; otherwise
// it is a run of NUL-terminated strings closed by an empty one, so "a\0b\0\0" holds a and b. The
// steps depend on each other: directories must be known before libraries are opened, and libraries
// must be open before names are resolved.
extern "C" void kwel_build_primitive_table(char *lib_path, char *libs, char *req_prims)
{
  // Search path: directories start-up already put there (its -I option),
  // then KWEL_LD_LIBRARY_PATH, the DLPT section, ld.conf.
  if (kwel_shared_libs_path.contents == nullptr) kwel_ext_table_init(&kwel_shared_libs_path, 8);
  // The path entries point into the returned buffer, so it is kept until all libraries are open
  // and freed at the end.
  char *tofree1 = kwel_decompose_path(&kwel_shared_libs_path, getenv("KWEL_LD_LIBRARY_PATH"));
  if (lib_path != nullptr)
    for (char *p = lib_path; *p != 0; p += strlen(p) + 1)
      kwel_ext_table_add(&kwel_shared_libs_path, p);
  // Read last, so its directories come after those of the other sources in the search path.
  char *tofree2 = parse_ld_conf();
  // Starts a fresh list of handles, so that lookups below see only the libraries named in libs.
  reset_table(&shared_libs, 8);
  if (libs != nullptr)
    for (char *p = libs; *p != 0; p += strlen(p) + 1) open_shared_lib(p);
  reset_table(&kwel_prim_table, 0x180);
  if (req_prims != nullptr) {
    // The order of names in req_prims fixes the numbering: the first name gets slot 0, the second
    // slot 1. Names are added without checking for duplicates, since dropping one would shift the
    // numbers after it.
    for (char *p = req_prims; *p != 0; p += strlen(p) + 1) {
      c_primitive prim = lookup_primitive(p);
      // Skipping an unknown name would also shift every later number, so start-up stops here.
      if (prim == nullptr) kwel_fatal_error_arg("Fatal error: unknown C primitive `%s'\n", p);
      kwel_ext_table_add(&kwel_prim_table, (void *)prim);
    }
  }
  if (tofree1 != nullptr) kwel_stat_free(tofree1);
  if (tofree2 != nullptr) kwel_stat_free(tofree2);
  // Drops the entries, whose strings partly lived in the two buffers just freed. Libraries opened
  // later by the loader primitives do not go through this path.
  reset_table(&kwel_shared_libs_path, 8);
}

// Builds the table from the built-ins alone, numbering them in list order, without opening
// libraries or consulting names. It needs kwel_init_builtin_primitives to have run first.
extern "C" void kwel_build_primitive_table_builtin(void)
{
  reset_table(&kwel_prim_table, 0x180);
  for (int i = 0; kwel_builtin_cprim[i] != nullptr; i++)
    kwel_ext_table_add(&kwel_prim_table, (void *)kwel_builtin_cprim[i]);
}

// ---- Primitives of the language's dynamic loader ----

#define handle_of(v) (*(void **)(v))

// Wraps a C pointer in a one-word block so that the language can hold it. The tag marks the
// content as something other than a language value. This allocates, so a caller holding other heap
// values across the call must register them as roots.
static value alloc_handle(void *h)
{
  value res = kwel_alloc_small(1, TAG_ABSTRACT);
  // A plain store is enough here: the block is new and the word is a C pointer, not a reference to
  // another heap value.
  handle_of(res) = h;
  return res;
}

// Opens a library by file name, passing mode on to kwel_dlopen as an integer. The handle goes only
// to the caller and is not added to shared_libs, so lookup_primitive and
// kwel_dynlink_get_current_libs do not see this library.
extern "C" value kwel_dynlink_open_lib(value mode, value filename)
{
  kwel_gc_message(VERB_GC_LOAD, "Opening shared library %s\n", (uintptr_t)string_bytes(filename));
  void *handle = kwel_dlopen(string_bytes(filename), (int)int_of_value(mode));
  // A failed load is reported to the program with the loader's own message, unlike at start-up,
  // where it is fatal.
  if (handle == nullptr) kwel_failwith(kwel_dlerror());
  return alloc_handle(handle);
}

// Closes the library behind the handle. The block still contains the old pointer afterwards, so
// the handle, and symbols obtained through it, must not be used after this call.
extern "C" value kwel_dynlink_close_lib(value handle)
{
  kwel_dlclose(handle_of(handle));
  return VALUE_UNIT;
}

// Looks up a symbol in one library. The result is either VALUE_UNIT, when the symbol is missing,
// or a block holding its address, so the caller has to test which one it got before using it.
extern "C" value kwel_dynlink_lookup_symbol(value handle, value symbolname)
{
  void *symb = kwel_dlsym(handle_of(handle), string_bytes(symbolname));
  if (symb == nullptr) return VALUE_UNIT;
  return alloc_handle(symb);
}

// Appends a function to the primitive table and returns the result of the addition as a language
// integer. The argument must be a block from kwel_dynlink_lookup_symbol, holding a function
// address, not a library handle; both have the same representation and nothing here tells them
// apart.
extern "C" value kwel_dynlink_add_primitive(value handle)
{
  return value_of_int(kwel_ext_table_add(&kwel_prim_table, handle_of(handle)));
}

// Returns an array with one handle block for each library opened at start-up, in opening order.
extern "C" value kwel_dynlink_get_current_libs(value unit)
{
  (void)unit;
  // With no libraries the result is the preallocated empty block, so kwel_alloc is not asked for
  // size zero.
  if (shared_libs.size == 0) return atom(0);
  value res = 0;
  // Each alloc_handle in the loop may trigger a collection that moves the array, so res is
  // registered for the collector to update.
  ROOTS_PUSH(res);
  res = kwel_alloc(shared_libs.size, 0);
  for (int i = 0; i < shared_libs.size; i++) {
    // h needs no root of its own, because nothing allocates between its creation and the store
    // below. Calling alloc_handle inside that store's argument list could compute the field's
    // address before the array moves.
    value h = alloc_handle(shared_libs.contents[i]);
    // The array may already be in the major heap while h is young, so the store goes through the
    // write barrier.
    kwel_modify(&block_field(res, i), h);
  }
  // Must be matched with the push on the way out, since the registered root is a local variable of
  // this function.
  ROOTS_POP();
  return res;
}
