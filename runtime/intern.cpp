/* intern.cpp: the marshal reader. Turns a message of the format of
   intext.h, read from a channel, a string or a memory block, back into a
   graph of values, and offers the deserialization calls of custom kinds.

   The whole graph is laid out in one destination area of exactly the
   header's size_32 words: one string-tagged block (minor heap up to 256
   words, else major heap) that the decoded blocks overwrite, or a fresh
   heap chunk for results larger than the largest block. Decoding neither
   allocates in the heap nor collects.

   Messages come from outside, so nothing in them is trusted: every read is
   checked against the end of the input, every object against the end of
   the area, every back-reference against the objects decoded so far, and
   nesting is followed with an explicit stack. On any failure the area is
   given back (the saved header restored, or the chunk freed) before the
   failure exception is raised, so no partial object stays reachable.

   Owned state: the reader statics below; one read at a time. */
#include "intext.h"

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

enum { INPUT_NOT_OWNED, INPUT_STAT_ALLOC, INPUT_MALLOC };

static const unsigned char *intern_src; /* next input byte */
static const unsigned char *intern_end; /* end of the message */
static unsigned char *intern_input;     /* input buffer owned by the reader */
static int intern_input_malloced;       /* INPUT_*: how to free intern_input */
static header *intern_dest;             /* where the next header goes */
static header *intern_dest_start;       /* start of the destination area */
static header *intern_dest_end;         /* end of the destination area */
static value intern_block;              /* area block, or 0 */
static header intern_header;            /* its header when allocated */
static char *intern_extra_block;        /* fresh chunk for a large result, or 0 */
static header intern_color;             /* colour bits of every decoded block */
static uintptr_t intern_whole_words;    /* size of the area in words (size_32) */
static value *intern_obj_table;         /* decoded objects in recording order */
static uintptr_t intern_num_objects;    /* its size */
static uintptr_t obj_counter;           /* entries used */

/* Pending field slots: n slots from ptr on, decoded in order. */
struct intern_frame {
  value *ptr;
  uintptr_t remaining;
};
#define INTERN_STACK_INIT 256
static struct intern_frame intern_stack_init[INTERN_STACK_INIT];
static struct intern_frame *intern_stack = intern_stack_init;
static uintptr_t intern_stack_capacity = INTERN_STACK_INIT;

/* Infix pointers decoded, checked once their closures are complete. */
struct infix_check {
  value closure;
  uintptr_t offset;
};
static struct infix_check *intern_infix;
static uintptr_t intern_infix_count, intern_infix_capacity;

/* Payloads of custom blocks near the end of the area are deserialized here
   first, so that a message that understates size_32 cannot make a
   deserialize operation write past the area. */
#define CUSTOM_SCRATCH_SIZE 4096
static double custom_scratch[CUSTOM_SCRATCH_SIZE / sizeof(double)];

static const char MSG_TRUNCATED[] = "input_value: truncated object";
static const char MSG_ILL_FORMED[] = "input_value: ill-formed message";

/* --------------------------------------------------- clean-up, errors */

static void intern_free_input(void)
{
  if (intern_input != nullptr) {
    if (intern_input_malloced == INPUT_STAT_ALLOC)
      kwel_stat_free(intern_input);
    else if (intern_input_malloced == INPUT_MALLOC)
      kwel_sys_free(intern_input);
  }
  intern_input = nullptr;
  intern_input_malloced = INPUT_NOT_OWNED;
}

/* Frees the memory of a read outside the heap. */
static void intern_free_work(void)
{
  intern_free_input();
  kwel_sys_free(intern_obj_table);
  intern_obj_table = nullptr;
  intern_num_objects = 0;
  if (intern_stack != intern_stack_init) kwel_sys_free(intern_stack);
  intern_stack = intern_stack_init;
  intern_stack_capacity = INTERN_STACK_INIT;
  kwel_sys_free(intern_infix);
  intern_infix = nullptr;
  intern_infix_count = intern_infix_capacity = 0;
}

/* At the start of every read: a read that a foreign raise cut short (an
   I/O error on the channel, a deserialize operation that raised itself) may
   have left memory behind. Its area block is left alone: it may have moved
   since. An unused chunk was never part of the heap and is freed. */
static void intern_reset(void)
{
  intern_free_work();
  if (intern_extra_block != nullptr) kwel_free_for_heap(intern_extra_block);
  intern_extra_block = nullptr;
  intern_block = 0;
  intern_dest = intern_dest_start = intern_dest_end = nullptr;
  obj_counter = 0;
}

/* Gives the destination area back and frees the read's memory. */
static void intern_cleanup(void)
{
  intern_free_work();
  if (intern_extra_block != nullptr) {
    kwel_free_for_heap(intern_extra_block);
    intern_extra_block = nullptr;
  } else if (intern_block != 0 && intern_block != atom(TAG_STRING)) {
    block_header(intern_block) = intern_header;
  }
  intern_block = 0;
}

[[noreturn]] static void intern_fail(const char *msg)
{
  intern_cleanup();
  kwel_failwith(msg);
}

[[noreturn]] static void intern_out_of_memory(void)
{
  intern_cleanup();
  kwel_raise_out_of_memory();
}

/* ------------------------------------------------------------ input */

static inline void need_input(uintptr_t n)
{
  if ((uintptr_t)(intern_end - intern_src) < n) intern_fail(MSG_TRUNCATED);
}

static inline uint32_t load32(const unsigned char *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline unsigned read8u(void)
{
  need_input(1);
  return *intern_src++;
}

static inline unsigned read16u(void)
{
  need_input(2);
  unsigned r = ((unsigned)intern_src[0] << 8) | intern_src[1];
  intern_src += 2;
  return r;
}

static inline uint32_t read32u(void)
{
  need_input(4);
  uint32_t r = load32(intern_src);
  intern_src += 4;
  return r;
}

/* Copies n doubles of 8 bytes, reversing each when the input is
   big-endian. */
static void read_doubles(unsigned char *dst, uintptr_t n, int big_endian)
{
  memcpy(dst, intern_src, n * 8);
  intern_src += n * 8;
  if (big_endian) {
    for (uintptr_t i = 0; i < n; i++, dst += 8) {
      for (int k = 0; k < 4; k++) {
        unsigned char t = dst[k];
        dst[k] = dst[7 - k];
        dst[7 - k] = t;
      }
    }
  }
}

/* ------------------------------------------------------ destination */

/* Allocates the destination area and the object table for a message
   announcing num_objects recorded objects and whole words on this host.
   data_len bounds the object count: each object takes input bytes.
   Allocating in the heap may run language code (finalisers) that reads a
   message itself, so the reader's state is set only once the area is
   there. */
static void intern_alloc(uintptr_t whole_words, uintptr_t num_objects, uintptr_t data_len)
{
  if (num_objects > data_len) intern_fail(MSG_ILL_FORMED);
  value block = 0;
  if (whole_words > 0 && whole_words - 1 <= MAX_BLOCK_WORDS) {
    word_count_t wosize = whole_words - 1;
    if (wosize == 0)
      block = atom(TAG_STRING); /* no block of size 0: nothing fits in it */
    else if (wosize <= MAX_YOUNG_WORDS)
      block = kwel_alloc_small(wosize, TAG_STRING);
    else
      block = kwel_alloc_shr(wosize, TAG_STRING);
  }
  obj_counter = 0;
  intern_whole_words = whole_words;
  intern_block = 0;
  intern_extra_block = nullptr;
  if (whole_words == 0) {
    intern_dest = intern_dest_start = intern_dest_end = nullptr;
  } else if (block != 0) {
    intern_block = block;
    intern_dest = intern_dest_start = hp_of_value(block);
    if (block == atom(TAG_STRING)) {
      intern_dest_end = intern_dest;
    } else {
      intern_header = block_header(block);
      intern_color = header_colour_bits(intern_header);
      intern_dest_end = intern_dest + whole_words;
    }
  } else {
    /* Larger than any block: a chunk of its own, joined to the heap once
       decoded. Beyond this bound the byte size cannot be represented. */
    if (whole_words > ((uintptr_t)1 << 29)) intern_out_of_memory();
    uintptr_t bytes = (whole_words * sizeof(value) + HEAP_PAGE_SIZE - 1) & ~(HEAP_PAGE_SIZE - 1);
    intern_extra_block = kwel_alloc_for_heap(bytes);
    if (intern_extra_block == nullptr) intern_out_of_memory();
    intern_color = kwel_allocation_color(intern_extra_block);
    intern_dest = intern_dest_start = (header *)intern_extra_block;
    intern_dest_end = intern_dest + whole_words;
  }
  if (num_objects > 0) {
    intern_obj_table = (value *)kwel_sys_malloc(num_objects * sizeof(value));
    if (intern_obj_table == nullptr) intern_out_of_memory();
    intern_num_objects = num_objects;
  }
}

/* An input buffer that the reader owns but has not yet put into its state
   (where a nested read would free it). */
struct held_input {
  unsigned char *buf;
  int kind; /* INPUT_MALLOC or INPUT_STAT_ALLOC */
};

static void free_held_input(struct held_input *h)
{
  if (h->buf == nullptr) return;
  if (h->kind == INPUT_STAT_ALLOC)
    kwel_stat_free(h->buf);
  else
    kwel_sys_free(h->buf);
  h->buf = nullptr;
}

/* Runs fn(arg) while language code may run (a heap allocation, a wait on a
   channel) and h holds the input; should fn raise, the input is freed
   before the exception goes on. */
static void free_held_input_cb(void *h) { free_held_input((struct held_input *)h); }

static void run_holding_input(void (*fn)(void *), void *arg, struct held_input *h)
{
  kwel_run_with_cleanup(fn, arg, free_held_input_cb, h);
}

struct alloc_request {
  uintptr_t whole_words, num_objects, data_len;
};

static void alloc_request_run(void *p)
{
  struct alloc_request *r = (struct alloc_request *)p;
  intern_alloc(r->whole_words, r->num_objects, r->data_len);
}

/* intern_alloc for a message held in h, which then passes to the reader's
   state, to be freed at the end of the read. */
static void intern_alloc_holding(uintptr_t whole_words, uintptr_t num_objects, uintptr_t data_len,
                                 struct held_input *h)
{
  struct alloc_request r = {whole_words, num_objects, data_len};
  run_holding_input(alloc_request_run, &r, h);
  intern_input = h->buf;
  intern_input_malloced = h->kind;
  h->buf = nullptr;
}

/* Checks that words more words fit in the area. */
static inline void need_dest(uintptr_t words)
{
  if ((uintptr_t)(intern_dest_end - intern_dest) < words) intern_fail(MSG_ILL_FORMED);
}

static inline void intern_enter(value v)
{
  if (intern_obj_table == nullptr) return;
  if (obj_counter >= intern_num_objects) intern_fail(MSG_ILL_FORMED);
  intern_obj_table[obj_counter++] = v;
}

/* Makes the decoded area part of the heap. */
static void intern_finish(void)
{
  if (intern_extra_block != nullptr) {
    char *chunk = intern_extra_block;
    uintptr_t chunk_words = chunk_size(chunk) / sizeof(value);
    uintptr_t used = (uintptr_t)(intern_dest - intern_dest_start);
    if (chunk_words > used) {
      memset(intern_dest, 0, (chunk_words - used) * sizeof(value));
      kwel_make_free_blocks((value *)intern_dest, chunk_words - used, 0);
    }
    kwel_allocated_words += used;
    if (kwel_add_to_heap(chunk) != 0) intern_out_of_memory();
    intern_extra_block = nullptr;
  }
  intern_block = 0;
}

/* ---------------------------------------------------------- decoding */

static void push_frame(uintptr_t *sp, value *ptr, uintptr_t n)
{
  if (*sp >= intern_stack_capacity) {
    uintptr_t ncap = intern_stack_capacity * 2;
    struct intern_frame *ns =
        (struct intern_frame *)kwel_sys_malloc(ncap * sizeof(struct intern_frame));
    if (ns == nullptr) intern_out_of_memory();
    memcpy(ns, intern_stack, *sp * sizeof(struct intern_frame));
    if (intern_stack != intern_stack_init) kwel_sys_free(intern_stack);
    intern_stack = ns;
    intern_stack_capacity = ncap;
  }
  intern_stack[*sp].ptr = ptr;
  intern_stack[*sp].remaining = n;
  (*sp)++;
}

static void note_infix(value closure, uintptr_t offset)
{
  if (intern_infix_count >= intern_infix_capacity) {
    uintptr_t ncap = intern_infix_capacity ? intern_infix_capacity * 2 : 16;
    struct infix_check *n =
        (struct infix_check *)kwel_sys_realloc(intern_infix, ncap * sizeof(struct infix_check));
    if (n == nullptr) intern_out_of_memory();
    intern_infix = n;
    intern_infix_capacity = ncap;
  }
  intern_infix[intern_infix_count].closure = closure;
  intern_infix[intern_infix_count].offset = offset;
  intern_infix_count++;
}

static int in_area(value v)
{
  return is_block(v) && (uintptr_t)v > (uintptr_t)intern_dest_start &&
         (uintptr_t)v < (uintptr_t)intern_dest;
}

/* An infix pointer must point just past a white infix header of its
   closure whose size is its offset in words, as the collector (and the
   writer, which reads colours as marks) expects. */
static void check_infix_pointers(void)
{
  for (uintptr_t i = 0; i < intern_infix_count; i++) {
    value c = intern_infix[i].closure;
    uintptr_t ofs = intern_infix[i].offset;
    if (!in_area(c) || block_tag(c) != TAG_CLOSURE || ofs % sizeof(value) != 0)
      intern_fail(MSG_ILL_FORMED);
    uintptr_t k = ofs / sizeof(value);
    if (k < 2 || k >= block_size(c)) intern_fail(MSG_ILL_FORMED);
    header h = (header)block_field(c, k - 1);
    if (h != make_header(k, TAG_INFIX, COLOUR_WHITE)) intern_fail(MSG_ILL_FORMED);
  }
}

/* Runs a kind's deserialize operation. While it runs, the area is again
   one string to the collector: should the operation raise by itself
   (instead of through kwel_deserialize_error), the raise allocates its
   exception, and a collection then must not meet half-decoded blocks. The
   area is left alone after such a raise (a collection may have moved or
   freed it); the rest of the read's memory is freed. */
struct deserialize_call {
  struct custom_operations *ops;
  void *dst;
  unsigned long size;
};

static void deserialize_run(void *p)
{
  struct deserialize_call *c = (struct deserialize_call *)p;
  c->size = c->ops->deserialize(c->dst);
}

static void deserialize_cleanup(void *)
{
  intern_block = 0;
  intern_cleanup();
}

static unsigned long call_deserialize(struct custom_operations *ops, void *dst)
{
  struct deserialize_call c = {ops, dst, 0};
  header *first = nullptr;
  header decoded = 0;
  if (intern_block != 0 && intern_block != atom(TAG_STRING)) {
    first = hp_of_value(intern_block);
    decoded = *first;
    *first = intern_header;
  }
  kwel_run_with_cleanup(deserialize_run, &c, deserialize_cleanup, nullptr);
  if (first != nullptr) *first = decoded;
  return c.size;
}

/* Decodes one value into *root, and everything below it. */
static void intern_rec(value *root)
{
  value *slot = root;
  uintptr_t sp = 0;
  for (;;) {
    uintptr_t infix = 0;
    int have_infix = 0;
    value v;
    tag_t tag;
    uintptr_t size, len;
  read_code:
    unsigned code = read8u();
    if (code >= MPREFIX_SMALL_BLOCK) {
      tag = code & 0x0F;
      size = (code >> 4) & 7;
      goto read_block;
    }
    if (code >= MPREFIX_SMALL_INT) {
      v = value_of_int(code & 0x3F);
      goto store;
    }
    if (code >= MPREFIX_SMALL_STRING) {
      len = code & 0x1F;
      goto read_string;
    }
    switch (code) {
    case MCODE_INT8:
      v = value_of_int((signed char)read8u());
      goto store;
    case MCODE_INT16:
      v = value_of_int((int16_t)read16u());
      goto store;
    case MCODE_INT32:
      v = value_of_int((int32_t)read32u());
      goto store;
    case MCODE_INT64:
      intern_fail("input_value: integer too large");
    case MCODE_SHARED8:
    case MCODE_SHARED16:
    case MCODE_SHARED32: {
      uintptr_t d = code == MCODE_SHARED8    ? read8u()
                    : code == MCODE_SHARED16 ? read16u()
                                             : read32u();
      if (intern_obj_table == nullptr || d == 0 || d > obj_counter) intern_fail(MSG_ILL_FORMED);
      v = intern_obj_table[obj_counter - d];
      goto store;
    }
    case MCODE_BLOCK32: {
      uint32_t hd = read32u();
      tag = header_tag(hd);
      size = header_size(hd);
      goto read_block;
    }
    case MCODE_STRING8:
      len = read8u();
      goto read_string;
    case MCODE_STRING32:
      len = read32u();
      goto read_string;
    case MCODE_DOUBLE_BE:
    case MCODE_DOUBLE_LE:
      need_input(8);
      need_dest(1 + DOUBLE_WORDS);
      *intern_dest = make_header(DOUBLE_WORDS, TAG_DOUBLE, 0) | intern_color;
      v = value_of_hp(intern_dest);
      read_doubles((unsigned char *)v, 1, code == MCODE_DOUBLE_BE);
      intern_dest += 1 + DOUBLE_WORDS;
      intern_enter(v);
      goto store;
    case MCODE_DOUBLE_ARRAY8_BE:
    case MCODE_DOUBLE_ARRAY8_LE:
    case MCODE_DOUBLE_ARRAY32_BE:
    case MCODE_DOUBLE_ARRAY32_LE: {
      uintptr_t n =
          (code == MCODE_DOUBLE_ARRAY8_BE || code == MCODE_DOUBLE_ARRAY8_LE) ? read8u() : read32u();
      /* An empty float array is an atom, never written this way. */
      if (n == 0 || n > MAX_BLOCK_WORDS / DOUBLE_WORDS) intern_fail(MSG_ILL_FORMED);
      if ((uintptr_t)(intern_end - intern_src) / 8 < n) intern_fail(MSG_TRUNCATED);
      need_dest(1 + DOUBLE_WORDS * n);
      *intern_dest = make_header(DOUBLE_WORDS * n, TAG_DOUBLE_ARRAY, 0) | intern_color;
      v = value_of_hp(intern_dest);
      intern_enter(v);
      read_doubles((unsigned char *)v, n,
                   code == MCODE_DOUBLE_ARRAY8_BE || code == MCODE_DOUBLE_ARRAY32_BE);
      intern_dest += 1 + DOUBLE_WORDS * n;
      goto store;
    }
    case MCODE_CODEPOINTER: {
      uint32_t ofs = read32u();
      need_input(16);
      if (memcmp(intern_src, kwel_code_checksum(), 16) != 0)
        intern_fail("input_value: code mismatch");
      intern_src += 16;
      if (kwel_start_code == nullptr || ofs >= kwel_code_size || ofs % sizeof(code_word_t) != 0)
        intern_fail(MSG_ILL_FORMED);
      v = (value)((char *)kwel_start_code + ofs);
      goto store;
    }
    case MCODE_INFIXPOINTER:
      if (have_infix) intern_fail(MSG_ILL_FORMED);
      infix = read32u();
      have_infix = 1;
      goto read_code;
    case MCODE_CUSTOM: {
      const unsigned char *nul =
          (const unsigned char *)memchr(intern_src, 0, (size_t)(intern_end - intern_src));
      if (nul == nullptr) intern_fail(MSG_TRUNCATED);
      struct custom_operations *ops = kwel_find_custom_operations((const char *)intern_src);
      if (ops == nullptr || ops->deserialize == nullptr)
        intern_fail("input_value: unknown custom block identifier");
      intern_src = nul + 1;
      need_dest(2);
      uintptr_t room = (uintptr_t)(intern_dest_end - intern_dest - 2) * sizeof(value);
      unsigned long s;
      value *payload = (value *)(intern_dest + 2);
      if (room >= CUSTOM_SCRATCH_SIZE) {
        s = call_deserialize(ops, payload);
        if (s > room) intern_fail(MSG_ILL_FORMED);
      } else {
        s = call_deserialize(ops, custom_scratch);
        if (s > room) intern_fail(MSG_ILL_FORMED);
        memcpy(payload, custom_scratch, s);
      }
      size = 1 + (s + 3) / 4;
      need_dest(1 + size);
      v = value_of_hp(intern_dest);
      intern_enter(v);
      *intern_dest = make_header(size, TAG_CUSTOM, 0) | intern_color;
      block_field(v, 0) = (value)ops;
      intern_dest += 1 + size;
      goto store;
    }
    case MCODE_BLOCK64:
      intern_fail("input_value: data block too large");
    default:
      intern_fail(MSG_ILL_FORMED);
    }

  read_block:
    if (size == 0) {
      v = atom(tag);
      goto store;
    }
    /* Tags whose blocks no writer produces from a block code, and which
       the collector would misread: infix headers, raw and custom data, and
       forwarding blocks of other than one field. */
    if (tag == TAG_INFIX || tag >= TAG_NO_SCAN || (tag == TAG_FORWARD && size != 1))
      intern_fail(MSG_ILL_FORMED);
    need_dest(1 + size);
    *intern_dest = make_header(size, tag, 0) | intern_color;
    v = value_of_hp(intern_dest);
    intern_enter(v);
    intern_dest += 1 + size;
    push_frame(&sp, &block_field(v, 0), size);
    goto store;

  read_string : {
    if ((uintptr_t)(intern_end - intern_src) < len) intern_fail(MSG_TRUNCATED);
    uintptr_t words = (len + sizeof(value)) / sizeof(value);
    if (words > MAX_BLOCK_WORDS) intern_fail(MSG_ILL_FORMED);
    need_dest(1 + words);
    *intern_dest = make_header(words, TAG_STRING, 0) | intern_color;
    v = value_of_hp(intern_dest);
    block_field(v, words - 1) = 0;
    string_ubytes(v)[words * sizeof(value) - 1] = (unsigned char)(words * sizeof(value) - 1 - len);
    memcpy(string_bytes(v), intern_src, len);
    intern_src += len;
    intern_dest += 1 + words;
    intern_enter(v);
    goto store;
  }

  store:
    if (have_infix) {
      note_infix(v, infix);
      v = (value)((uintptr_t)v + infix);
    }
    *slot = v;
    /* Next pending field, depth first. */
    if (sp == 0) return;
    {
      struct intern_frame *f = &intern_stack[sp - 1];
      slot = f->ptr++;
      if (--f->remaining == 0) sp--;
    }
  }
}

/* Decodes the message at intern_src into the prepared area. */
static value intern_decode(void)
{
  value res = VALUE_UNIT;
  intern_rec(&res);
  /* The area must be tiled exactly by the decoded objects. */
  if ((uintptr_t)(intern_dest - intern_dest_start) != intern_whole_words)
    intern_fail(MSG_ILL_FORMED);
  check_infix_pointers();
  intern_finish();
  intern_free_work();
  return res;
}

/* Reading a channel message's data: in growing steps, so that a header
   announcing more than the channel holds fails as truncated without a huge
   allocation. The buffer stays out of the reader's state meanwhile, since
   a signal handler run during the wait may read a message itself. */
struct channel_read {
  struct channel *chan;
  struct held_input held;
  uintptr_t data_len;
};

static void channel_read_run(void *p)
{
  struct channel_read *r = (struct channel_read *)p;
  uintptr_t data_len = r->data_len;
  uintptr_t cap = data_len < 65536 ? data_len : 65536, got = 0;
  r->held.buf = (unsigned char *)kwel_sys_malloc(cap > 0 ? cap : 1);
  if (r->held.buf == nullptr) kwel_raise_out_of_memory();
  while (got < data_len) {
    if (got == cap) {
      uintptr_t ncap = cap * 2 < data_len && cap * 2 > cap ? cap * 2 : data_len;
      unsigned char *n = (unsigned char *)kwel_sys_realloc(r->held.buf, ncap);
      if (n == nullptr) kwel_raise_out_of_memory();
      r->held.buf = n;
      cap = ncap;
    }
    if (!kwel_really_getblock(r->chan, (char *)r->held.buf + got, (long)(cap - got)))
      kwel_failwith(MSG_TRUNCATED);
    got = cap;
  }
}

/* ----------------------------------------------------- entry points */

extern "C" {

unsigned char *kwel_code_checksum(void) { return kwel_code_md5; }

value kwel_input_val(struct channel *chan)
{
  intern_reset();
  if (!kwel_channel_binary_mode(chan)) kwel_failwith("input_value: not a binary channel");
  uint32_t magic = kwel_getword(chan);
  uint32_t data_len = kwel_getword(chan);
  uint32_t num_objects = kwel_getword(chan);
  uint32_t whole_words = kwel_getword(chan);
  (void)kwel_getword(chan); /* words on a 64-bit host */
  if (magic != MARSHAL_MAGIC) kwel_failwith("input_value: bad object");
  struct channel_read r = {chan, {nullptr, INPUT_MALLOC}, data_len};
  run_holding_input(channel_read_run, &r, &r.held);
  intern_alloc_holding(whole_words, num_objects, data_len, &r.held);
  intern_src = intern_input;
  intern_end = intern_input + data_len;
  return intern_decode();
}

value kwel_input_value(value vchan)
{
  struct channel *chan = channel_of(vchan);
  kwel_channel_lock(chan);
  value res = kwel_input_val(chan);
  kwel_channel_unlock(chan);
  return res;
}

value kwel_input_val_from_string(value str, long ofs)
{
  intern_reset();
  uintptr_t slen = kwel_string_len_inline(str);
  if (ofs < 0 || (uintptr_t)ofs > slen || slen - (uintptr_t)ofs < MARSHAL_HEADER_SIZE)
    kwel_failwith(MSG_TRUNCATED);
  const unsigned char *h = string_ubytes(str) + ofs;
  if (load32(h) != MARSHAL_MAGIC) kwel_failwith("input_value: bad object");
  uint32_t data_len = load32(h + 4);
  uint32_t num_objects = load32(h + 8);
  uint32_t whole_words = load32(h + 12);
  if (data_len > slen - (uintptr_t)ofs - MARSHAL_HEADER_SIZE) kwel_failwith(MSG_TRUNCATED);
  /* Allocating the area may move the string. */
  ROOTS_PUSH(str);
  intern_alloc(whole_words, num_objects, data_len);
  ROOTS_POP();
  intern_src = string_ubytes(str) + ofs + MARSHAL_HEADER_SIZE;
  intern_end = intern_src + data_len;
  return intern_decode();
}

value kwel_input_value_from_string(value str, value ofs)
{
  return kwel_input_val_from_string(str, (long)int_of_value(ofs));
}

value kwel_input_value_from_block(const char *data, long len)
{
  intern_reset();
  const unsigned char *p = (const unsigned char *)data;
  if (len >= 4 && load32(p) != MARSHAL_MAGIC) kwel_failwith("input_value_from_block: bad object");
  if (len < MARSHAL_HEADER_SIZE || load32(p + 4) > (uintptr_t)len - MARSHAL_HEADER_SIZE)
    kwel_failwith("input_value_from_block: bad block length");
  uint32_t data_len = load32(p + 4);
  intern_alloc(load32(p + 12), load32(p + 8), data_len);
  intern_src = p + MARSHAL_HEADER_SIZE;
  intern_end = intern_src + data_len;
  return intern_decode();
}

value kwel_input_value_from_malloc(char *data, long ofs)
{
  intern_reset();
  struct held_input held = {(unsigned char *)data, INPUT_STAT_ALLOC};
  const unsigned char *p = (const unsigned char *)data + ofs;
  if (load32(p) != MARSHAL_MAGIC) {
    free_held_input(&held);
    kwel_failwith("input_value_from_malloc: bad object");
  }
  /* The block's size is not known: the header's data length bounds it. */
  uint32_t data_len = load32(p + 4);
  intern_alloc_holding(load32(p + 12), load32(p + 8), data_len, &held);
  intern_src = p + MARSHAL_HEADER_SIZE;
  intern_end = intern_src + data_len;
  return intern_decode();
}

value kwel_marshal_data_size(value buf, value ofs)
{
  intptr_t o = int_of_value(ofs);
  uintptr_t slen = kwel_string_len_inline(buf);
  if (o < 0 || (uintptr_t)o > slen || slen - (uintptr_t)o < MARSHAL_HEADER_SIZE)
    kwel_failwith("Marshal.data_size: bad object");
  const unsigned char *p = string_ubytes(buf) + o;
  if (load32(p) != MARSHAL_MAGIC) kwel_failwith("Marshal.data_size: bad object");
  uint32_t len = load32(p + 4);
  if (len > (uint32_t)KWEL_MAX_INT) kwel_failwith("Marshal.data_size: bad object");
  return value_of_int((intptr_t)len);
}

/* Deserialization calls for custom kinds. */

unsigned int kwel_deserialize_uint_1(void) { return read8u(); }

int kwel_deserialize_sint_1(void) { return (signed char)read8u(); }

unsigned int kwel_deserialize_uint_2(void) { return read16u(); }

int kwel_deserialize_sint_2(void) { return (int16_t)read16u(); }

uint32_t kwel_deserialize_uint_4(void) { return read32u(); }

int32_t kwel_deserialize_sint_4(void) { return (int32_t)read32u(); }

uint64_t kwel_deserialize_uint_8(void)
{
  uint64_t hi = read32u();
  return (hi << 32) | read32u();
}

int64_t kwel_deserialize_sint_8(void) { return (int64_t)kwel_deserialize_uint_8(); }

float kwel_deserialize_float_4(void)
{
  uint32_t bits = read32u();
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

double kwel_deserialize_float_8(void)
{
  need_input(8);
  double d;
  memcpy(&d, intern_src, 8);
  intern_src += 8;
  return d;
}

void kwel_deserialize_block_1(void *data, long len)
{
  if (len <= 0) return;
  need_input((uintptr_t)len);
  memcpy(data, intern_src, (size_t)len);
  intern_src += len;
}

/* count items of width bytes, each big-endian in the input. */
static void deserialize_swapped(void *data, long count, int width)
{
  if (count <= 0) return;
  if ((uintptr_t)(intern_end - intern_src) / (uintptr_t)width < (uintptr_t)count)
    intern_fail(MSG_TRUNCATED);
  unsigned char *d = (unsigned char *)data;
  for (long i = 0; i < count; i++, d += width, intern_src += width)
    for (int k = 0; k < width; k++) d[k] = intern_src[width - 1 - k];
}

void kwel_deserialize_block_2(void *data, long len) { deserialize_swapped(data, len, 2); }

void kwel_deserialize_block_4(void *data, long len) { deserialize_swapped(data, len, 4); }

void kwel_deserialize_block_8(void *data, long len) { deserialize_swapped(data, len, 8); }

void kwel_deserialize_block_float_8(void *data, long len)
{
  if (len <= 0) return;
  if ((uintptr_t)(intern_end - intern_src) / 8 < (uintptr_t)len) intern_fail(MSG_TRUNCATED);
  memcpy(data, intern_src, (size_t)len * 8);
  intern_src += len * 8;
}

void kwel_deserialize_error(const char *msg) { intern_fail(msg); }

} // extern "C"
