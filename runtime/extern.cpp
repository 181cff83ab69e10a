/* extern.cpp: the marshal writer. Turns a graph of values into the byte
   format of intext.h, onto a channel, into a string, into a caller's buffer
   or into a malloc'd area, and offers the serialization calls of custom
   kinds.

   Sharing needs no table as long as only the writer runs: a written object
   is marked by giving its header the colour COLOUR_FREE (which no live block
   has) and storing its index in its field 0; the trail remembers the former
   colour and field 0 of every marked object and is replayed at the end of
   every run, and before every raise of the writer's own. Nothing may
   allocate in the heap while marks are in place: the writer's own memory
   (trail, output blocks, traversal stack, table) comes from malloc.

   A custom kind's serialize is foreign code that may raise by itself, and a
   raise allocates its exception (a collection then would meet the marks).
   So before the first serialize of a run the marks move into a side table
   keyed by address (the trail is replayed into it) and the rest of the run
   records there; the indices, and so the output, stay the same.

   A serialize may also allocate, and a collection then moves blocks. While
   it runs, the blocks of the traversal stack and every recorded object
   (the side table's list of objects by index) are roots
   (kwel_extern_scan_roots), so they follow their blocks; when the roots
   were scanned, the table, keyed by the old addresses, is rebuilt from the
   list before the walk goes on.

   Owned state: the writer statics below; one marshaling at a time. */
#include "intext.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "custom.h"
#include "fail.h"
#include "gc.h"
#include "interp.h"
#include "io.h"
#include "memory.h"
#include "roots.h"

/* ------------------------------------------------------------ state */

static int extern_ignore_sharing;  /* MARSHAL_NO_SHARING given */
static int extern_closures;        /* MARSHAL_CLOSURES given */
static uintptr_t obj_counter;      /* objects recorded so far */
static uintptr_t size_32, size_64; /* words of the decoded graph per host */

/* The trail: (object | former colour, former field 0) pairs in blocks of
   TRAIL_BLOCK_ENTRIES, newest block first; the first block is static. */
#define TRAIL_BLOCK_ENTRIES 1025
struct trail_entry {
  value obj;    /* address with the former colour in the low two bits */
  value field0; /* former field 0 */
};
struct trail_block {
  struct trail_block *previous;
  struct trail_entry entries[TRAIL_BLOCK_ENTRIES];
};
static struct trail_block extern_trail_first;
static struct trail_block *extern_trail_block = &extern_trail_first;
static struct trail_entry *extern_trail_cur = extern_trail_first.entries;
static struct trail_entry *extern_trail_limit = extern_trail_first.entries + TRAIL_BLOCK_ENTRIES;

/* The side table: a radix tree on the object's address, so that objects
   near each other in memory have their entries near each other too. The
   static top level covers 4 MiB per entry, a middle level 4 KiB pages, and
   a leaf one word slot per word of its page holding the object's index + 1
   (0: not recorded). Active from the first serialize of a run to its end;
   middle levels and leaves come from malloc and are freed with it. */
#define TABLE_TOP_ENTRIES 1024
#define TABLE_MID_ENTRIES 1024
#define TABLE_LEAF_SLOTS 1024
struct table_leaf {
  struct table_leaf *next; /* every leaf of the run, for freeing */
  uint32_t slot[TABLE_LEAF_SLOTS];
};
struct table_mid {
  struct table_leaf *leaf[TABLE_MID_ENTRIES];
};
static_assert(sizeof(value) == 4, "the side table covers a 32-bit address space");
static int extern_table_mode;
static struct table_mid *extern_table_top[TABLE_TOP_ENTRIES];
static struct table_leaf *extern_table_leaves;
/* The recorded objects by index (obj_counter of them) while the table is
   active; malloc'd, freed with the table. */
static value *extern_objects;
static uintptr_t extern_objects_capacity;

/* Output: a caller's area (extern_userprovided_output non-null) or a chain
   of malloc'd blocks from extern_output_first. extern_ptr/extern_limit
   bound the free room of the current area. */
#define OUTPUT_BLOCK_SIZE 8100
#define OUTPUT_LARGE_REQUEST (OUTPUT_BLOCK_SIZE / 2)
struct output_block {
  struct output_block *next;
  char *end;    /* end of the bytes written into data */
  char data[1]; /* OUTPUT_BLOCK_SIZE bytes, or more for a large request */
};
static char *extern_userprovided_output;
static char *extern_ptr, *extern_limit;
static struct output_block *extern_output_first, *extern_output_block;

/* Traversal stack: blocks whose fields 1 .. size-1 are still to be written
   (field 0 is written first, straight after the block's code). */
struct extern_frame {
  value block;
  uintptr_t next; /* index of the next field to write */
  uintptr_t size;
};
#define EXTERN_STACK_INIT 256
static struct extern_frame extern_stack_init[EXTERN_STACK_INIT];
static struct extern_frame *extern_stack = extern_stack_init;
static uintptr_t extern_stack_capacity = EXTERN_STACK_INIT;

/* While a serialize runs: the frames in use, and whether a collection has
   scanned the roots (and may have moved blocks) since it started. */
static int extern_in_serialize;
static uintptr_t extern_serialize_sp;
static int extern_roots_scanned;

/* ---------------------------------------------------- clean-up, errors */

static void free_extern_output(void)
{
  struct output_block *blk = extern_output_first;
  while (blk != nullptr) {
    struct output_block *next = blk->next;
    kwel_sys_free(blk);
    blk = next;
  }
  extern_output_first = extern_output_block = nullptr;
}

static void extern_replay_trail(void)
{
  for (;;) {
    struct trail_entry *e = extern_trail_cur;
    while (e > extern_trail_block->entries) {
      e--;
      value obj = e->obj & ~(value)3;
      header hd = block_header(obj);
      block_header(obj) = header_with_colour(hd, e->obj & 3);
      block_field(obj, 0) = e->field0;
    }
    if (extern_trail_block == &extern_trail_first) break;
    struct trail_block *prev = extern_trail_block->previous;
    kwel_sys_free(extern_trail_block);
    extern_trail_block = prev;
    extern_trail_cur = prev->entries + TRAIL_BLOCK_ENTRIES;
  }
  extern_trail_cur = extern_trail_first.entries;
  extern_trail_limit = extern_trail_first.entries + TRAIL_BLOCK_ENTRIES;
}

/* Empties the trail without replaying it, at the start of a run: entries
   left by a run that ended without its clean-up may name objects that have
   moved since. */
static void extern_reset_trail(void)
{
  while (extern_trail_block != &extern_trail_first) {
    struct trail_block *prev = extern_trail_block->previous;
    kwel_sys_free(extern_trail_block);
    extern_trail_block = prev;
  }
  extern_trail_cur = extern_trail_first.entries;
  extern_trail_limit = extern_trail_first.entries + TRAIL_BLOCK_ENTRIES;
}

/* Frees the radix tree; the list of objects stays. */
static void free_table_tree(void)
{
  while (extern_table_leaves != nullptr) {
    struct table_leaf *next = extern_table_leaves->next;
    kwel_sys_free(extern_table_leaves);
    extern_table_leaves = next;
  }
  for (uintptr_t i = 0; i < TABLE_TOP_ENTRIES; i++) {
    kwel_sys_free(extern_table_top[i]);
    extern_table_top[i] = nullptr;
  }
}

static void free_extern_table(void)
{
  if (extern_table_mode) free_table_tree();
  kwel_sys_free(extern_objects);
  extern_objects = nullptr;
  extern_objects_capacity = 0;
  extern_table_mode = 0;
}

static void free_extern_stack(void)
{
  if (extern_stack != extern_stack_init) kwel_sys_free(extern_stack);
  extern_stack = extern_stack_init;
  extern_stack_capacity = EXTERN_STACK_INIT;
}

/* Restores the graph and frees everything the run holds. */
static void extern_cleanup(void)
{
  extern_replay_trail();
  free_extern_table();
  free_extern_stack();
  if (extern_userprovided_output == nullptr) free_extern_output();
}

[[noreturn]] static void extern_invalid_argument(const char *msg)
{
  extern_cleanup();
  kwel_invalid_argument(msg);
}

[[noreturn]] static void extern_failwith(const char *msg)
{
  extern_cleanup();
  kwel_failwith(msg);
}

[[noreturn]] static void extern_out_of_memory(void)
{
  extern_cleanup();
  kwel_raise_out_of_memory();
}

/* ---------------------------------------------------------- output */

static struct output_block *new_output_block(uintptr_t room)
{
  return (struct output_block *)kwel_sys_malloc(offsetof(struct output_block, data) + room);
}

static void init_extern_output(void)
{
  /* A channel write that raised midway leaves its blocks behind. */
  free_extern_output();
  extern_userprovided_output = nullptr;
  struct output_block *blk = new_output_block(OUTPUT_BLOCK_SIZE);
  if (blk == nullptr) kwel_raise_out_of_memory();
  blk->next = nullptr;
  blk->end = blk->data;
  extern_output_first = extern_output_block = blk;
  extern_ptr = blk->data;
  extern_limit = blk->data + OUTPUT_BLOCK_SIZE;
}

static void init_extern_user_output(char *buf, long len)
{
  free_extern_output();
  extern_userprovided_output = buf;
  extern_ptr = buf;
  extern_limit = buf + (len > 0 ? len : 0);
}

/* Makes room for at least r bytes. */
static void grow_extern_output(uintptr_t r)
{
  if (extern_userprovided_output != nullptr) extern_failwith("Marshal.to_buffer: buffer overflow");
  extern_output_block->end = extern_ptr;
  uintptr_t room = r <= OUTPUT_LARGE_REQUEST ? OUTPUT_BLOCK_SIZE : OUTPUT_BLOCK_SIZE + r;
  if (room < r) extern_out_of_memory();
  struct output_block *blk = new_output_block(room);
  if (blk == nullptr) extern_out_of_memory();
  blk->next = nullptr;
  blk->end = blk->data;
  extern_output_block->next = blk;
  extern_output_block = blk;
  extern_ptr = blk->data;
  extern_limit = blk->data + room;
}

static inline void need(uintptr_t r)
{
  if ((uintptr_t)(extern_limit - extern_ptr) < r) grow_extern_output(r);
}

static inline void write8(int c)
{
  if (extern_ptr >= extern_limit) grow_extern_output(1);
  *extern_ptr++ = (char)c;
}

static inline void store32(char *p, uint32_t x)
{
  p[0] = (char)(x >> 24);
  p[1] = (char)(x >> 16);
  p[2] = (char)(x >> 8);
  p[3] = (char)x;
}

static void write_code8(int code, int x)
{
  need(2);
  extern_ptr[0] = (char)code;
  extern_ptr[1] = (char)x;
  extern_ptr += 2;
}

static void write_code16(int code, int x)
{
  need(3);
  extern_ptr[0] = (char)code;
  extern_ptr[1] = (char)(x >> 8);
  extern_ptr[2] = (char)x;
  extern_ptr += 3;
}

static void write_code32(int code, uint32_t x)
{
  need(5);
  extern_ptr[0] = (char)code;
  store32(extern_ptr + 1, x);
  extern_ptr += 5;
}

static void write_block(const void *data, uintptr_t len)
{
  need(len);
  memcpy(extern_ptr, data, len);
  extern_ptr += len;
}

/* ------------------------------------------------------ side table */

/* The slot of v, made if absent. */
static uint32_t *table_slot(value v)
{
  uint32_t a = (uint32_t)v;
  struct table_mid **top = &extern_table_top[a >> 22];
  if (*top == nullptr) {
    *top = (struct table_mid *)kwel_sys_malloc(sizeof(struct table_mid));
    if (*top == nullptr) extern_out_of_memory();
    memset(*top, 0, sizeof(struct table_mid));
  }
  struct table_leaf **leaf = &(*top)->leaf[(a >> 12) & (TABLE_MID_ENTRIES - 1)];
  if (*leaf == nullptr) {
    *leaf = (struct table_leaf *)kwel_sys_malloc(sizeof(struct table_leaf));
    if (*leaf == nullptr) extern_out_of_memory();
    memset((*leaf)->slot, 0, sizeof((*leaf)->slot));
    (*leaf)->next = extern_table_leaves;
    extern_table_leaves = *leaf;
  }
  return &(*leaf)->slot[(a >> 2) & (TABLE_LEAF_SLOTS - 1)];
}

/* Records v as object index: in the tree and in the list. */
static void table_put(value v, uintptr_t index)
{
  if (index >= extern_objects_capacity) {
    uintptr_t ncap = extern_objects_capacity == 0 ? 1024 : 2 * extern_objects_capacity;
    while (ncap <= index) ncap *= 2;
    value *fresh = (value *)kwel_sys_realloc(extern_objects, ncap * sizeof(value));
    if (fresh == nullptr) extern_out_of_memory();
    extern_objects = fresh;
    extern_objects_capacity = ncap;
  }
  extern_objects[index] = v;
  *table_slot(v) = (uint32_t)index + 1;
}

/* After a collection during a serialize: the objects may have moved, so the
   tree is made again from the list, which the collection kept up to date. */
static void rebuild_extern_table(void)
{
  free_table_tree();
  for (uintptr_t i = 0; i < obj_counter; i++) *table_slot(extern_objects[i]) = (uint32_t)i + 1;
}

/* The index of v, or -1 if v was not recorded. */
static inline intptr_t table_get(value v)
{
  uint32_t a = (uint32_t)v;
  struct table_mid *mid = extern_table_top[a >> 22];
  if (mid == nullptr) return -1;
  struct table_leaf *leaf = mid->leaf[(a >> 12) & (TABLE_MID_ENTRIES - 1)];
  if (leaf == nullptr) return -1;
  return (intptr_t)leaf->slot[(a >> 2) & (TABLE_LEAF_SLOTS - 1)] - 1;
}

/* Moves the marks made so far into the side table and restores the graph:
   from now on the run marks nothing in the heap. */
static void extern_switch_to_table(void)
{
  if (extern_table_mode || extern_ignore_sharing) return;
  extern_table_mode = 1; /* from here on the clean-up frees the table */
  for (struct trail_block *blk = extern_trail_block;; blk = blk->previous) {
    struct trail_entry *end =
        blk == extern_trail_block ? extern_trail_cur : blk->entries + TRAIL_BLOCK_ENTRIES;
    for (struct trail_entry *e = blk->entries; e < end; e++) {
      value obj = e->obj & ~(value)3;
      table_put(obj, (uintptr_t)block_field(obj, 0));
    }
    if (blk == &extern_trail_first) break;
  }
  extern_replay_trail();
}

/* --------------------------------------------------------- encoding */

/* Marks v as written: colour COLOUR_FREE, index in field 0, undo entry. */
static void extern_record_location(value v)
{
  if (extern_ignore_sharing) return;
  if (extern_table_mode) {
    table_put(v, obj_counter);
    obj_counter++;
    return;
  }
  if (extern_trail_cur >= extern_trail_limit) {
    struct trail_block *blk = (struct trail_block *)kwel_sys_malloc(sizeof(struct trail_block));
    if (blk == nullptr) extern_out_of_memory();
    blk->previous = extern_trail_block;
    extern_trail_block = blk;
    extern_trail_cur = blk->entries;
    extern_trail_limit = blk->entries + TRAIL_BLOCK_ENTRIES;
  }
  header hd = block_header(v);
  extern_trail_cur->obj = v | (value)header_colour(hd);
  extern_trail_cur->field0 = block_field(v, 0);
  extern_trail_cur++;
  block_header(v) = header_with_colour(hd, COLOUR_FREE);
  block_field(v, 0) = (value)obj_counter;
  obj_counter++;
}

/* Runs a kind's serialize operation, with no mark left in the heap (see
   the top of the file). Should it raise by itself (instead of failing
   through the writer), the run's memory is freed before the exception goes
   on. */
struct serialize_call {
  struct custom_operations *ops;
  value v;
  unsigned long *s32, *s64;
};

static void serialize_run(void *p)
{
  struct serialize_call *c = (struct serialize_call *)p;
  c->ops->serialize(c->v, c->s32, c->s64);
}

static void serialize_cleanup(void *)
{
  extern_in_serialize = 0;
  extern_cleanup();
}

/* sp: the frames of the traversal stack in use. */
static void call_serialize(struct custom_operations *ops, value v, unsigned long *s32,
                           unsigned long *s64, uintptr_t sp)
{
  struct serialize_call c = {ops, v, s32, s64};
  extern_serialize_sp = sp;
  extern_roots_scanned = 0;
  extern_in_serialize = 1;
  kwel_run_with_cleanup(serialize_run, &c, serialize_cleanup, nullptr);
  extern_in_serialize = 0;
  if (extern_roots_scanned && extern_table_mode) rebuild_extern_table();
}

extern "C" void kwel_extern_scan_roots(scanning_action f)
{
  if (!extern_in_serialize) return;
  extern_roots_scanned = 1;
  for (uintptr_t i = 0; i < extern_serialize_sp; i++)
    f(extern_stack[i].block, &extern_stack[i].block);
  if (extern_table_mode)
    for (uintptr_t i = 0; i < obj_counter; i++) f(extern_objects[i], &extern_objects[i]);
}

static int is_atom(value v)
{
  uintptr_t a = (uintptr_t)v, lo = (uintptr_t)atom(0), hi = (uintptr_t)atom(255);
  return a >= lo && a <= hi && (a - lo) % sizeof(header) == 0;
}

static int is_code_pointer(value v)
{
  return kwel_start_code != nullptr && (uintptr_t)v >= (uintptr_t)kwel_start_code &&
         (uintptr_t)v < (uintptr_t)kwel_start_code + kwel_code_size;
}

static void write_int(intptr_t n)
{
  if (n >= 0 && n < 0x40)
    write8(MPREFIX_SMALL_INT + (int)n);
  else if (n >= -128 && n < 128)
    write_code8(MCODE_INT8, (int)n);
  else if (n >= -32768 && n < 32768)
    write_code16(MCODE_INT16, (int)n);
  else
    write_code32(MCODE_INT32, (uint32_t)n);
}

/* Writes v and everything reachable from it, depth first, with an explicit
   stack so that deep structures cannot exhaust the native stack. */
static void extern_rec(value v)
{
  uintptr_t sp = 0; /* frames in use */
  for (;;) {
    if (is_long(v)) {
      write_int(int_of_value(v));
    } else if (is_young(v) || is_in_heap(v) || is_atom(v)) {
      header hd = block_header(v);
      tag_t tag = header_tag(hd);
      word_count_t size = header_size(hd);
      intptr_t seen = -1;
      if (extern_table_mode)
        seen = table_get(v);
      else if (header_colour(hd) == COLOUR_FREE)
        seen = (intptr_t)block_field(v, 0); /* marked: field 0 holds the index */
      if (seen >= 0) {
        /* Already written in this run. */
        uintptr_t d = obj_counter - (uintptr_t)seen;
        if (d < 0x100)
          write_code8(MCODE_SHARED8, (int)d);
        else if (d < 0x10000)
          write_code16(MCODE_SHARED16, (int)d);
        else
          write_code32(MCODE_SHARED32, (uint32_t)d);
        goto next_item;
      }
      if (tag == TAG_FORWARD) {
        value f = block_field(v, 0);
        if (!(is_block(f) && (is_young(f) || is_in_heap(f)) &&
              (block_tag(f) == TAG_FORWARD || block_tag(f) == TAG_LAZY ||
               block_tag(f) == TAG_DOUBLE))) {
          v = f;
          continue;
        }
        /* Otherwise written as an ordinary one-field block below. */
      }
      if (size == 0) {
        if (tag < 16)
          write8(MPREFIX_SMALL_BLOCK + (int)tag);
        else
          write_code32(MCODE_BLOCK32, (uint32_t)hd);
        goto next_item;
      }
      switch (tag) {
      case TAG_STRING: {
        byte_count_t len = kwel_string_len_inline(v);
        if (len < 0x20)
          write8(MPREFIX_SMALL_STRING + (int)len);
        else if (len < 0x100)
          write_code8(MCODE_STRING8, (int)len);
        else
          write_code32(MCODE_STRING32, (uint32_t)len);
        write_block((const void *)v, len);
        size_32 += 1 + (len + 4) / 4;
        size_64 += 1 + (len + 8) / 8;
        extern_record_location(v);
        goto next_item;
      }
      case TAG_DOUBLE:
        write8(MCODE_DOUBLE_LE);
        write_block((const void *)v, 8);
        size_32 += 1 + 2;
        size_64 += 1 + 1;
        extern_record_location(v);
        goto next_item;
      case TAG_DOUBLE_ARRAY: {
        word_count_t n = size / DOUBLE_WORDS;
        if (n < 0x100)
          write_code8(MCODE_DOUBLE_ARRAY8_LE, (int)n);
        else
          write_code32(MCODE_DOUBLE_ARRAY32_LE, (uint32_t)n);
        write_block((const void *)v, n * 8);
        size_32 += 1 + 2 * n;
        size_64 += 1 + n;
        extern_record_location(v);
        goto next_item;
      }
      case TAG_ABSTRACT:
        extern_invalid_argument("output_value: abstract value (Abstract)");
      case TAG_INFIX: {
        uintptr_t ofs = size * sizeof(value);
        write_code32(MCODE_INFIXPOINTER, (uint32_t)ofs);
        v = (value)((uintptr_t)v - ofs);
        continue;
      }
      case TAG_CUSTOM: {
        struct custom_operations *ops = custom_ops_of(v);
        if (ops->serialize == nullptr)
          extern_invalid_argument("output_value: abstract value (Custom)");
        write8(MCODE_CUSTOM);
        write_block(ops->identifier, strlen(ops->identifier) + 1);
        unsigned long s32 = 0, s64 = 0;
        extern_switch_to_table();
        /* Recorded before the operation runs, so that the list keeps v's
           place should it move; the operation records nothing itself, so
           the index is the same. */
        extern_record_location(v);
        call_serialize(ops, v, &s32, &s64, sp);
        size_32 += 2 + (s32 + 3) / 4;
        size_64 += 2 + (s64 + 7) / 8;
        goto next_item;
      }
      default: {
        if (tag < 16 && size < 8)
          write8(MPREFIX_SMALL_BLOCK + (int)tag + 16 * (int)size);
        else
          write_code32(MCODE_BLOCK32, (uint32_t)header_with_colour(hd, COLOUR_WHITE));
        size_32 += 1 + size;
        size_64 += 1 + size;
        value field0 = block_field(v, 0);
        extern_record_location(v);
        if (size > 1) {
          if (sp >= extern_stack_capacity) {
            uintptr_t ncap = extern_stack_capacity * 2;
            struct extern_frame *ns =
                (struct extern_frame *)kwel_sys_malloc(ncap * sizeof(struct extern_frame));
            if (ns == nullptr) extern_out_of_memory();
            memcpy(ns, extern_stack, sp * sizeof(struct extern_frame));
            if (extern_stack != extern_stack_init) kwel_sys_free(extern_stack);
            extern_stack = ns;
            extern_stack_capacity = ncap;
          }
          extern_stack[sp].block = v;
          extern_stack[sp].next = 1;
          extern_stack[sp].size = size;
          sp++;
        }
        v = field0;
        continue;
      }
      }
    } else if (is_code_pointer(v)) {
      if (!extern_closures) extern_invalid_argument("output_value: functional value");
      write_code32(MCODE_CODEPOINTER, (uint32_t)((uintptr_t)v - (uintptr_t)kwel_start_code));
      write_block(kwel_code_checksum(), 16);
    } else {
      extern_invalid_argument("output_value: abstract value (outside heap)");
    }
  next_item:
    if (sp == 0) return;
    {
      struct extern_frame *f = &extern_stack[sp - 1];
      v = block_field(f->block, f->next);
      f->next++;
      if (f->next == f->size) sp--;
    }
  }
}

/* Marshals v into the prepared output; returns the message length. */
static long extern_value(value v, value flags)
{
  static int flag_table[] = {MARSHAL_NO_SHARING, MARSHAL_CLOSURES};
  int fl = kwel_convert_flag_list(flags, flag_table);
  extern_ignore_sharing = (fl & MARSHAL_NO_SHARING) != 0;
  extern_closures = (fl & MARSHAL_CLOSURES) != 0;
  extern_reset_trail();
  free_extern_table();
  free_extern_stack();
  obj_counter = size_32 = size_64 = 0;
  /* Magic number, then room for the rest of the header. */
  need(MARSHAL_HEADER_SIZE);
  store32(extern_ptr, MARSHAL_MAGIC);
  extern_ptr += MARSHAL_HEADER_SIZE;
  extern_rec(v);
  if (extern_userprovided_output == nullptr) extern_output_block->end = extern_ptr;
  extern_replay_trail();
  free_extern_table();
  free_extern_stack();
  uintptr_t total;
  char *start;
  if (extern_userprovided_output != nullptr) {
    start = extern_userprovided_output;
    total = (uintptr_t)(extern_ptr - start);
  } else {
    start = extern_output_first->data;
    total = 0;
    for (struct output_block *blk = extern_output_first; blk != nullptr; blk = blk->next)
      total += (uintptr_t)(blk->end - blk->data);
  }
  store32(start + 4, (uint32_t)(total - MARSHAL_HEADER_SIZE));
  store32(start + 8, (uint32_t)obj_counter);
  store32(start + 12, (uint32_t)size_32);
  store32(start + 16, (uint32_t)size_64);
  return (long)total;
}

/* Takes the finished chain of output blocks out of the writer's state:
   the copy that follows may run language code (finalisers after a
   collection, signal handlers during a wait on a channel), which may
   marshal by itself and would otherwise free the blocks. */
static struct output_block *take_extern_output(void)
{
  struct output_block *chain = extern_output_first;
  extern_output_first = extern_output_block = nullptr;
  return chain;
}

static void free_chain(struct output_block *blk)
{
  while (blk != nullptr) {
    struct output_block *next = blk->next;
    kwel_sys_free(blk);
    blk = next;
  }
}

/* Runs fn(arg), which consumes the blocks of *chain; should it raise, the
   blocks left are freed before the exception goes on. */
static void free_held_chain(void *p)
{
  struct output_block **chain = (struct output_block **)p;
  free_chain(*chain);
  *chain = nullptr;
}

static void run_holding_blocks(void (*fn)(void *), void *arg, struct output_block **chain)
{
  kwel_run_with_cleanup(fn, arg, free_held_chain, chain);
}

struct blocks_to_channel {
  struct channel *chan;
  struct output_block *chain;
};

/* Writes each block's bytes, freeing it once written. */
static void blocks_to_channel_run(void *p)
{
  struct blocks_to_channel *w = (struct blocks_to_channel *)p;
  while (w->chain != nullptr) {
    struct output_block *blk = w->chain;
    kwel_really_putblock(w->chan, blk->data, (long)(blk->end - blk->data));
    w->chain = blk->next;
    kwel_sys_free(blk);
  }
}

struct blocks_to_string {
  struct output_block *chain;
  byte_count_t len;
  value result;
};

/* Allocates the string and copies the blocks into it, then frees them. */
static void blocks_to_string_run(void *p)
{
  struct blocks_to_string *w = (struct blocks_to_string *)p;
  value res = kwel_alloc_string(w->len);
  char *q = string_bytes(res);
  for (struct output_block *blk = w->chain; blk != nullptr; blk = blk->next) {
    uintptr_t n = (uintptr_t)(blk->end - blk->data);
    memcpy(q, blk->data, n);
    q += n;
  }
  free_chain(w->chain);
  w->chain = nullptr;
  w->result = res;
}

/* ---------------------------------------------------- entry points */

extern "C" {

void kwel_output_val(struct channel *chan, value v, value flags)
{
  if (!kwel_channel_binary_mode(chan)) kwel_failwith("output_value: not a binary channel");
  init_extern_output();
  extern_value(v, flags);
  struct blocks_to_channel w = {chan, take_extern_output()};
  run_holding_blocks(blocks_to_channel_run, &w, &w.chain);
}

value kwel_output_value(value vchan, value v, value flags)
{
  struct channel *chan = channel_of(vchan);
  kwel_channel_lock(chan);
  kwel_output_val(chan, v, flags);
  kwel_channel_unlock(chan);
  return VALUE_UNIT;
}

value kwel_output_value_to_string(value v, value flags)
{
  init_extern_output();
  long len = extern_value(v, flags);
  /* The graph is restored: allocating may collect now. */
  struct blocks_to_string w = {take_extern_output(), (byte_count_t)len, VALUE_UNIT};
  run_holding_blocks(blocks_to_string_run, &w, &w.chain);
  return w.result;
}

long kwel_output_value_to_block(value v, value flags, char *buf, long len)
{
  init_extern_user_output(buf, len);
  long n = extern_value(v, flags);
  extern_userprovided_output = nullptr;
  return n;
}

value kwel_output_value_to_buffer(value buf, value ofs, value len, value v, value flags)
{
  intptr_t o = int_of_value(ofs), l = int_of_value(len);
  uintptr_t slen = kwel_string_len_inline(buf);
  if (o < 0 || l < 0 || (uintptr_t)l > slen || (uintptr_t)o > slen - (uintptr_t)l)
    kwel_invalid_argument("Marshal.to_buffer: substring out of bounds");
  long n = kwel_output_value_to_block(v, flags, string_bytes(buf) + o, (long)l);
  return value_of_int(n);
}

void kwel_output_value_to_malloc(value v, value flags, char **buf, long *len)
{
  init_extern_output();
  long n = extern_value(v, flags);
  char *res = (char *)kwel_sys_malloc((size_t)n);
  if (res == nullptr) {
    free_extern_output();
    kwel_raise_out_of_memory();
  }
  char *p = res;
  for (struct output_block *blk = extern_output_first; blk != nullptr; blk = blk->next) {
    uintptr_t k = (uintptr_t)(blk->end - blk->data);
    memcpy(p, blk->data, k);
    p += k;
  }
  free_extern_output();
  *buf = res;
  *len = n;
}

/* Serialization calls for custom kinds: big-endian integers, host-order
   doubles (least significant byte first). */

void kwel_serialize_int_1(int i) { write8(i); }

void kwel_serialize_int_2(int i)
{
  need(2);
  extern_ptr[0] = (char)(i >> 8);
  extern_ptr[1] = (char)i;
  extern_ptr += 2;
}

void kwel_serialize_int_4(int32_t i)
{
  need(4);
  store32(extern_ptr, (uint32_t)i);
  extern_ptr += 4;
}

void kwel_serialize_int_8(int64_t i)
{
  need(8);
  store32(extern_ptr, (uint32_t)((uint64_t)i >> 32));
  store32(extern_ptr + 4, (uint32_t)i);
  extern_ptr += 8;
}

void kwel_serialize_float_4(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, 4);
  kwel_serialize_int_4((int32_t)bits);
}

void kwel_serialize_float_8(double f) { write_block(&f, 8); }

void kwel_serialize_block_1(const void *data, long len)
{
  if (len > 0) write_block(data, (uintptr_t)len);
}

void kwel_serialize_block_2(const void *data, long len)
{
  if (len <= 0) return;
  need((uintptr_t)len * 2);
  const unsigned char *p = (const unsigned char *)data;
  for (long i = 0; i < len; i++, p += 2) {
    extern_ptr[0] = (char)p[1];
    extern_ptr[1] = (char)p[0];
    extern_ptr += 2;
  }
}

void kwel_serialize_block_4(const void *data, long len)
{
  if (len <= 0) return;
  need((uintptr_t)len * 4);
  const unsigned char *p = (const unsigned char *)data;
  for (long i = 0; i < len; i++, p += 4) {
    for (int k = 0; k < 4; k++) extern_ptr[k] = (char)p[3 - k];
    extern_ptr += 4;
  }
}

void kwel_serialize_block_8(const void *data, long len)
{
  if (len <= 0) return;
  need((uintptr_t)len * 8);
  const unsigned char *p = (const unsigned char *)data;
  for (long i = 0; i < len; i++, p += 8) {
    for (int k = 0; k < 8; k++) extern_ptr[k] = (char)p[7 - k];
    extern_ptr += 8;
  }
}

void kwel_serialize_block_float_8(const void *data, long len)
{
  if (len > 0) write_block(data, (uintptr_t)len * 8);
}

} // extern "C"
