/* backtrace.cpp: exception backtraces and the uncaught-exception report.
   While backtraces are active the interpreter hands every raise to
   kwel_stash_backtrace, which records code addresses (the raising
   instruction and the return addresses on the stack up to the handler).
   The addresses become source locations only when printed, from the DBUG
   section of the executable. Owns kwel_backtrace_*; the buffer comes from
   the system allocator and is never freed. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "backtrace.h"
#include "meta.h"
#include "callback.h"
#include "fail.h"
#include "gc.h"
#include "interp.h"
#include "intext.h"
#include "io.h"
#include "memory.h"
#include "roots.h"
#include "startup.h"
#include "sys.h"

#define RAISE_INSTRUCTION 91

extern "C" {
int kwel_backtrace_active = 0;
int kwel_backtrace_pos = 0;
void **kwel_backtrace_buffer = nullptr;
value kwel_backtrace_last_exn = VALUE_UNIT;
}

extern "C" void kwel_init_backtrace(void)
{
  if (!kwel_backtrace_active) {
    kwel_backtrace_active = 1;
    kwel_register_global_root(&kwel_backtrace_last_exn);
  }
}

static inline bool in_code(const void *p)
{
  const char *c = (const char *)kwel_start_code;
  return (const char *)p >= c && (const char *)p < c + kwel_code_size;
}

extern "C" void kwel_stash_backtrace(value exn, void *pc, value *sp)
{
  if (pc != nullptr) pc = (char *)pc - sizeof(int32_t);
  if (exn != kwel_backtrace_last_exn) {
    kwel_backtrace_pos = 0;
    kwel_backtrace_last_exn = exn;
  }
  if (kwel_backtrace_buffer == nullptr) {
    kwel_backtrace_buffer = (void **)kwel_sys_malloc(BACKTRACE_BUFFER_SIZE * sizeof(void *));
    if (kwel_backtrace_buffer == nullptr) return;
  }
  if (kwel_backtrace_pos >= BACKTRACE_BUFFER_SIZE) return;
  if (pc != nullptr && in_code(pc)) kwel_backtrace_buffer[kwel_backtrace_pos++] = pc;
  for (value *p = sp; p < kwel_trapsp; p++) {
    if (kwel_backtrace_pos >= BACKTRACE_BUFFER_SIZE) break;
    void *w = (void *)*p;
    if (in_code(w)) kwel_backtrace_buffer[kwel_backtrace_pos++] = w;
  }
}

/* ---- Reading the debug information ---- */

/* The event lists of the compilation units, one field per unit; a global
   root while the backtrace is printed. */
static value debug_events = VALUE_UNIT;

static bool is_block_of(value v, word_count_t min_size)
{
  return is_block(v) && block_tag(v) < TAG_NO_SCAN && block_size(v) >= min_size;
}

static bool is_position(value p)
{
  return is_block_of(p, 4) && is_block(block_field(p, 0)) &&
         block_tag(block_field(p, 0)) == TAG_STRING && is_long(block_field(p, 1)) &&
         is_long(block_field(p, 2)) && is_long(block_field(p, 3));
}

/* An event as the printer reads it: its position, and a location made of
   two positions. The section comes from a file, so anything else is
   skipped rather than trusted. */
static bool is_event(value ev)
{
  if (!is_block_of(ev, 3) || !is_long(block_field(ev, 0))) return false;
  value loc = block_field(ev, 2);
  return is_block_of(loc, 2) && is_position(block_field(loc, 0)) &&
         is_position(block_field(loc, 1));
}

/* Reads the DBUG section of the running executable into debug_events;
   false when the program has none. May raise on a damaged section. */
static bool read_debug_info(void)
{
  if (kwel_exe_name == nullptr) return false;
  char *name = kwel_exe_name; /* replaced by a fresh copy of the path */
  struct bytecode_trailer trail;
  int fd = kwel_attempt_open(&name, &trail, 1);
  kwel_stat_free(name);
  if (fd < 0) return false;
  kwel_read_section_descriptors(fd, &trail);
  int32_t len = kwel_seek_optional_section(fd, &trail, "DBUG");
  kwel_stat_free(trail.section);
  if (len == -1) {
    close(fd);
    return false;
  }
  struct channel *ch = kwel_open_descriptor_in(fd);
  uint32_t n = kwel_getword(ch);
  /* Every unit takes at least its offset and a message header. */
  if (n > (uint32_t)len / (4 + 20)) {
    kwel_close_channel(ch);
    return false;
  }
  kwel_register_global_root(&debug_events);
  debug_events = kwel_alloc(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t orig = kwel_getword(ch);
    value events = kwel_input_val(ch);
    for (value l = events; is_block_of(l, 2); l = block_field(l, 1)) {
      value ev = block_field(l, 0);
      if (is_event(ev))
        block_field(ev, 0) = value_of_int(int_of_value(block_field(ev, 0)) + (intptr_t)orig);
    }
    kwel_modify(&block_field(debug_events, i), events);
  }
  kwel_close_channel(ch);
  return true;
}

/* read_debug_info with its raises caught: a section that cannot be read is
   reported like a missing one. */
static bool read_debug_info_safely(void)
{
  struct kwel_jump_context ctx;
  struct kwel_jump_context *saved_raise = kwel_external_raise;
  local_roots_frame *saved_roots = kwel_local_roots;
  volatile bool ok = false;
  if (_setjmp(ctx.buf) == 0) {
    kwel_external_raise = &ctx;
    ok = read_debug_info();
  } else {
    kwel_local_roots = saved_roots;
    ok = false;
  }
  kwel_external_raise = saved_raise;
  return ok;
}

/* The debug event for code offset pos, or 0: the first exact match, else
   the last one that stands one code word later. */
static value find_event(intptr_t pos)
{
  value later = 0;
  word_count_t n = is_block(debug_events) ? block_size(debug_events) : 0;
  for (word_count_t i = 0; i < n; i++) {
    for (value l = block_field(debug_events, i); is_block_of(l, 2); l = block_field(l, 1)) {
      value ev = block_field(l, 0);
      if (!is_event(ev)) continue;
      intptr_t p = int_of_value(block_field(ev, 0));
      if (p == pos) return ev;
      if (p == pos + 4) later = ev;
    }
  }
  return later;
}

/* The location of the first debug event at a code offset in [lo, hi), as
   "file F, line L"; 0 when there is none or no DBUG section. */
/* The debug events, read at the first call and kept; false when the
   program has none. */
static bool debug_events_loaded(void)
{
  static int tried = 0;
  if (!is_block(debug_events)) {
    if (tried) return false;
    tried = 1;
    if (!read_debug_info_safely()) return false;
  }
  return true;
}

extern "C" int kwel_debug_position(intptr_t pos, char *buf, size_t size)
{
  if (!debug_events_loaded()) return 0;
  value ev = find_event(pos);
  if (ev == 0) return 0;
  value start = block_field(block_field(ev, 2), 0);
  snprintf(buf, size, "%s:%ld", string_bytes(block_field(start, 0)),
           (long)int_of_value(block_field(start, 1)));
  return 1;
}

extern "C" int kwel_debug_location_between(intptr_t lo, intptr_t hi, char *buf, size_t size)
{
  if (!debug_events_loaded()) return 0;
  value best = 0;
  intptr_t best_pos = hi;
  for (word_count_t i = 0; i < block_size(debug_events); i++) {
    for (value l = block_field(debug_events, i); is_block_of(l, 2); l = block_field(l, 1)) {
      value ev = block_field(l, 0);
      if (!is_event(ev)) continue;
      intptr_t p = int_of_value(block_field(ev, 0));
      if (p >= lo && p < best_pos) {
        best = ev;
        best_pos = p;
      }
    }
  }
  if (best == 0) return 0;
  value start = block_field(block_field(best, 2), 0);
  snprintf(buf, size, "file \"%s\", line %ld", string_bytes(block_field(start, 0)),
           (long)int_of_value(block_field(start, 1)));
  return 1;
}

static void print_location(int index, void *pc)
{
  intptr_t pos = (char *)pc - (char *)kwel_start_code;
  value ev = find_event(pos);
  const char *label;
  /* A stack word recorded as a return address may be any address in the
     code; the instruction word is read only when it lies wholly inside. */
  bool whole_word = pos >= 0 && (byte_count_t)pos + sizeof(int32_t) <= kwel_code_size;
  int32_t instr = 0;
  if (whole_word) memcpy(&instr, pc, sizeof instr);
  if (whole_word && kwel_is_instruction(instr, RAISE_INSTRUCTION)) {
    if (ev == 0) return; /* a raise inserted by the compiler */
    label = index == 0 ? "Raised at" : "Re-raised at";
  } else {
    label = index == 0 ? "Raised by primitive operation at" : "Called from";
    if (ev == 0) {
      fprintf(stderr, "%s unknown location\n", label);
      return;
    }
  }
  value loc = block_field(ev, 2);
  value start = block_field(loc, 0), end = block_field(loc, 1);
  intptr_t bol = int_of_value(block_field(start, 2));
  fprintf(stderr, "%s file \"%s\", line %ld, characters %ld-%ld\n", label,
          string_bytes(block_field(start, 0)), (long)int_of_value(block_field(start, 1)),
          (long)(int_of_value(block_field(start, 3)) - bol),
          (long)(int_of_value(block_field(end, 3)) - bol));
}

extern "C" void kwel_print_exception_backtrace(void)
{
  if (!read_debug_info_safely()) {
    kwel_remove_global_root(&debug_events);
    debug_events = VALUE_UNIT;
    fprintf(stderr, "(Program not linked with -g, cannot print stack backtrace)\n");
    return;
  }
  for (int i = 0; i < kwel_backtrace_pos; i++) print_location(i, kwel_backtrace_buffer[i]);
  kwel_remove_global_root(&debug_events);
  debug_events = VALUE_UNIT;
}

/* ---- The uncaught-exception report ---- */

#define FORMAT_BUFFER_SIZE 256

struct format_buffer {
  char data[FORMAT_BUFFER_SIZE];
  int len; /* at most FORMAT_BUFFER_SIZE - 1 */
};

static void add_char(struct format_buffer *b, char c)
{
  if (b->len < FORMAT_BUFFER_SIZE - 1) b->data[b->len++] = c;
}

static void add_string(struct format_buffer *b, const char *s)
{
  while (*s) add_char(b, *s++);
}

/* A string value's bytes (up to its length) are added as they are. */
static void add_value_string(struct format_buffer *b, value s)
{
  byte_count_t n = kwel_string_len_inline(s);
  for (byte_count_t i = 0; i < n; i++) add_char(b, string_bytes(s)[i]);
}

static bool is_string(value v) { return is_block(v) && block_tag(v) == TAG_STRING; }

/* The text of an exception, NUL-terminated in buf. */
static void format_exception_into(struct format_buffer *b, value exn)
{
  struct format_buffer &buf = *b;
  buf.len = 0;
  if (!is_block_of(exn, 1)) {
    /* Not an exception bucket (a program may raise any value). */
    add_string(&buf, "_");
    buf.data[buf.len] = 0;
    return;
  }
  value id = block_field(exn, 0);
  /* The identity must be a block of fields: a string or float there has no
     field 0 to read. */
  if (is_block_of(id, 1) && is_string(block_field(id, 0)))
    add_value_string(&buf, block_field(id, 0));
  else
    add_string(&buf, "_");
  word_count_t size = block_size(exn);
  if (size >= 2) {
    value items;
    word_count_t first;
    if (size == 2 && is_block(block_field(exn, 1)) && block_tag(block_field(exn, 1)) == 0) {
      items = block_field(exn, 1);
      first = 0;
    } else {
      items = exn;
      first = 1;
    }
    add_char(&buf, '(');
    for (word_count_t i = first; i < block_size(items); i++) {
      if (i > first) add_string(&buf, ", ");
      value v = block_field(items, i);
      if (is_long(v)) {
        char num[24];
        snprintf(num, sizeof num, "%ld", (long)int_of_value(v));
        add_string(&buf, num);
      } else if (is_string(v)) {
        add_char(&buf, '"');
        add_value_string(&buf, v);
        add_char(&buf, '"');
      } else {
        add_char(&buf, '_');
      }
    }
    add_char(&buf, ')');
  }
  buf.data[buf.len] = 0;
}

extern "C" char *kwel_format_exception(value exn)
{
  struct format_buffer buf;
  format_exception_into(&buf, exn);
  char *res = (char *)kwel_sys_malloc(buf.len + 1);
  if (res != nullptr) memcpy(res, buf.data, buf.len + 1);
  return res;
}

/* The report's text lives here, not in allocated memory: the report must
   name the exception also when memory has run out. */
static struct format_buffer uncaught_text;

extern "C" void kwel_fatal_uncaught_exception(value exn)
{
  format_exception_into(&uncaught_text, exn);
  const char *msg = uncaught_text.data;
  int saved_active = kwel_backtrace_active;
  int saved_pos = kwel_backtrace_pos;
  kwel_backtrace_active = 0;
  value *at_exit = kwel_named_value("Pervasives.do_at_exit");
  if (at_exit != nullptr) kwel_callback_exn(*at_exit, VALUE_UNIT);
  kwel_backtrace_active = saved_active;
  kwel_backtrace_pos = saved_pos;
  fprintf(stderr, "Fatal error: exception %s\n", msg);
  if (kwel_backtrace_active && !kwel_debugger_in_use) kwel_print_exception_backtrace();
  exit(2);
}
