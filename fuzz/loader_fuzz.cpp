// Fuzz target of the executable loader: any byte string is a bytecode
// executable. It goes through the start-up steps of kwel_main up to the
// point of running: trailer, section table, section lookup, CODE reading
// and threading, the DLPT/DLLS/PRIM names and the primitive table, the
// DATA section through the marshal reader, and the load-time checks of the
// code; then through kweldump's decoder. A rejected file must end with a
// fatal error (the process's exit is intercepted and comes back here) or a
// raise; it must never crash.
//
// Everything an input allocates on the paths that end the process (code,
// section table, section buffers, channels, descriptors) is released here,
// since the runtime leaves that to the process's end.
#include <dlfcn.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "custom.h"
#include "fail.h"
#include "floats.h"
#include "gc.h"
#include "gc_ctrl.h"
#include "interp.h"
#include "intext.h"
#include "io.h"
#include "memory.h"
#include "misc.h"
#include "prims.h"
#include "roots.h"
#include "startup.h"
#include "value.h"

// kweldump's decoder, compiled into this target so that it is covered.
#define KWELDUMP_NO_MAIN 1
#include "../tools/kweldump/kweldump.cpp"

static jmp_buf exit_jump;
static int exit_armed = 0;

// Fatal errors end the process through exit(); while an input is loaded,
// they come back to the target instead.
extern "C" void exit(int status) noexcept
{
  if (exit_armed) {
    exit_armed = 0;
    longjmp(exit_jump, 1);
  }
  typedef void (*exit_fn)(int);
  static exit_fn real_exit = (exit_fn)dlsym(RTLD_NEXT, "exit");
  if (real_exit != nullptr) real_exit(status);
  _exit(status);
}

// Start-up reads DATA before any global data exists, so a damaged message
// ends the process at once, leaving the reader's buffers to the process's
// end. Here the read has exception slots to raise with, so the reader's
// clean-up on a raise runs and is checked for leaks as well.
static value exception_slots = VALUE_UNIT;

static int memfd = -1;
static char memfd_path[64];

static void init_once(void)
{
  static int done = 0;
  if (done) return;
  done = 1;
  memfd = memfd_create("loader_fuzz", 0);
  if (memfd < 0) {
    perror("memfd_create");
    abort();
  }
  snprintf(memfd_path, sizeof memfd_path, "/proc/self/fd/%d", memfd);
  // kwel_main's initialisation, with the default settings.
  kwel_init_ieee_floats();
  kwel_init_custom_operations();
  kwel_ext_table_init(&kwel_shared_libs_path, 8);
  kwel_external_raise = nullptr;
  kwel_init_gc(32768, 61440, 61440, 80, 500);
  kwel_init_stack(1048576);
  for (int i = 0; i < 256; i++) kwel_atom_table[i] = make_header(0, i, COLOUR_WHITE);
  kwel_interprete(nullptr, 0);
  // Exception slots for the DATA read (below).
  kwel_register_global_root(&exception_slots);
  exception_slots = kwel_alloc_shr(10, 0);
  for (int i = 0; i < 10; i++) kwel_initialize(&block_field(exception_slots, i), VALUE_UNIT);
  for (int i = 0; i < 10; i++) {
    char name[16];
    snprintf(name, sizeof name, "exn%d", i);
    value s = kwel_copy_string(name);
    kwel_modify(&block_field(exception_slots, i), s);
  }
  // And the out-of-memory bucket, so that a huge DATA header raises too.
  kwel_global_data = exception_slots;
  kwel_init_exceptions();
  kwel_global_data = 0;
  // kweldump prints on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// The state of one load, released whatever way it ended.
struct load {
  char *name;
  int fd;
  struct bytecode_trailer trail;
  char *sections[3];
};

// As start-up's section reader: the section and two NUL bytes, or null.
static char *read_section(struct load *ld, const char *name, char **slot)
{
  int32_t len = kwel_seek_optional_section(ld->fd, &ld->trail, name);
  if (len == -1) return nullptr;
  if (len < 0) kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  char *data = (char *)kwel_stat_alloc((byte_count_t)len + 2);
  *slot = data;
  if (read(ld->fd, data, len) != len)
    kwel_fatal_error_arg("Fatal error: error reading section %s\n", name);
  data[len] = 0;
  data[len + 1] = 0;
  return data;
}

static void load_steps(struct load *ld)
{
  ld->name = memfd_path;
  // First as the running program itself (no scripts), then as a named file.
  ld->fd = kwel_attempt_open(&ld->name, &ld->trail, 0);
  if (ld->fd < 0) {
    kwel_stat_free(ld->name);
    ld->name = memfd_path;
    ld->fd = kwel_attempt_open(&ld->name, &ld->trail, 1);
    if (ld->fd < 0) return;
  }
  kwel_read_section_descriptors(ld->fd, &ld->trail);
  int32_t code_len = kwel_seek_section(ld->fd, &ld->trail, "CODE");
  struct stat64 st;
  if (code_len < 0 || fstat64(ld->fd, &st) != 0 || code_len > st.st_size)
    kwel_fatal_error("Fatal error: truncated bytecode file.\n");
  kwel_code_size = (byte_count_t)code_len;
  kwel_load_code(ld->fd, (byte_count_t)code_len);
  char *dlpt = read_section(ld, "DLPT", &ld->sections[0]);
  char *dlls = read_section(ld, "DLLS", &ld->sections[1]);
  char *prim = read_section(ld, "PRIM", &ld->sections[2]);
  if (prim == nullptr) kwel_fatal_error("Fatal error: no PRIM section\n");
  kwel_build_primitive_table(dlpt, dlls, prim);
  kwel_check_code_primitives();
  kwel_seek_section(ld->fd, &ld->trail, "DATA");
  struct channel *chan = kwel_open_descriptor_in(ld->fd);
  kwel_global_data = exception_slots;
  kwel_global_data = kwel_input_val(chan);
  kwel_close_channel(chan);
  ld->fd = -1; // closed with the channel
  if (!is_block(kwel_global_data) || block_size(kwel_global_data) == 0)
    kwel_fatal_error("Fatal error: the global data is not a block\n");
  kwel_check_code_globals();
  kwel_oldify_one(kwel_global_data, &kwel_global_data);
  kwel_oldify_mopup();
}

static void release(struct load *ld, struct channel *channels_before)
{
  // Channels left open by a load that did not finish, newest first.
  while (kwel_all_opened_channels != nullptr && kwel_all_opened_channels != channels_before) {
    struct channel *ch = kwel_all_opened_channels;
    if (ch->fd == ld->fd) ld->fd = -1;
    kwel_close_channel(ch);
    if (kwel_all_opened_channels == ch) abort(); // close must unlink it
  }
  if (ld->fd >= 0) close(ld->fd);
  if (ld->name != nullptr && ld->name != memfd_path) kwel_stat_free(ld->name);
  kwel_stat_free(ld->trail.section);
  for (char *s : ld->sections) kwel_stat_free(s);
  kwel_stat_free(kwel_start_code);
  kwel_start_code = nullptr;
  kwel_code_size = 0;
  kwel_global_data = 0;
  kwel_exn_bucket = 0;
  // Directories named by the DLPT section point into its freed buffer.
  kwel_ext_table_free(&kwel_shared_libs_path, 0);
  kwel_ext_table_init(&kwel_shared_libs_path, 8);
}

static uint32_t get_be32(const uint8_t *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Whether the DATA section (found as start-up finds it) announces a result
// or object table beyond 1 MB: under the address sanitizer such areas cost
// seconds to poison, and the marshal reader's unit tests cover them.
static bool huge_data(const uint8_t *data, size_t size)
{
  if (size < 16) return false;
  uint64_t n = get_be32(data + size - 16);
  if (16 + 8 * n > size) return false;
  uint64_t table = size - 16 - 8 * n, ofs = 16 + 8 * n;
  for (uint64_t i = n; i-- > 0;) {
    const uint8_t *e = data + table + 8 * i;
    ofs += get_be32(e + 4);
    if (memcmp(e, "DATA", 4) != 0) continue;
    if (ofs > size || ofs < 20) return false;
    const uint8_t *h = data + size - ofs;
    return get_be32(h + 8) > (1u << 18) || get_be32(h + 12) > (1u << 18);
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  init_once();
  std::vector<uint8_t> file(data, data + size);
  kweldump_bytes(file, "fuzz.kwx");
  if (huge_data(data, size)) return 0;
  if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, size, 0) != (ssize_t)size) abort();

  static struct load ld;
  memset(&ld, 0, sizeof ld);
  ld.fd = -1;
  struct channel *channels_before = kwel_all_opened_channels;
  struct kwel_jump_context raised;
  if (setjmp(exit_jump) == 0) {
    exit_armed = 1;
    // A raise (the marshal reader's, on a damaged DATA section) comes back
    // here too.
    if (_setjmp(raised.buf) == 0) {
      kwel_external_raise = &raised;
      load_steps(&ld);
    }
    exit_armed = 0;
  }
  kwel_external_raise = nullptr;
  kwel_local_roots = nullptr;
  release(&ld, channels_before);

  // Chunks the heap gained for this input go back, as in the marshal
  // target, so that leak detection stays on.
  static uintptr_t base_chunks = kwel_stat_heap_chunks;
  if (kwel_stat_heap_chunks > base_chunks) kwel_gc_compaction(VALUE_UNIT);
  static unsigned long runs = 0;
  if (++runs % 64 == 0) kwel_minor_collection();
  return 0;
}
