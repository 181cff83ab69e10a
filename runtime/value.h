/* value.h: the representation of values, headers and blocks, shared by the
   whole runtime and by extension libraries. Valid C and C++.

   A value is one 32-bit word: a tagged integer (2n+1, low bit 1) or the
   address of field 0 of a block (low bit 0). The word in front of field 0 is
   the block's header: bits 0-7 tag, bits 8-9 colour, bits 10-31 size in
   words (header excluded). */
#ifndef KWEL_VALUE_H
#define KWEL_VALUE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t value;         /* a tagged integer or a pointer */
typedef uintptr_t header;       /* the word in front of every block */
typedef uintptr_t word_count_t; /* sizes and indexes counted in value words */
typedef uintptr_t byte_count_t; /* sizes and offsets counted in bytes */
typedef unsigned int tag_t;

#ifdef __cplusplus
static_assert(sizeof(value) == 4, "a value is one 32-bit word");
static_assert(sizeof(header) == 4, "a header is one 32-bit word");
static_assert(sizeof(void *) == 4, "the runtime is built for 32-bit x86");
#else
_Static_assert(sizeof(value) == 4, "a value is one 32-bit word");
_Static_assert(sizeof(header) == 4, "a header is one 32-bit word");
#endif

/* Immediate values. */
#define VALUE_UNIT ((value)1) /* the integer 0: unit, false, [] */
#define VALUE_TRUE ((value)3) /* the integer 1 */
#define VALUE_FALSE ((value)1)
#define KWEL_MAX_INT ((intptr_t)1073741823)
#define KWEL_MIN_INT ((intptr_t)-1073741824)

#define is_block(v) ((((value)(v)) & 1) == 0)
#define is_long(v) ((((value)(v)) & 1) != 0)
#define value_of_int(n) ((value)(((uintptr_t)(intptr_t)(n) << 1) + 1))
#define int_of_value(v) ((intptr_t)(v) >> 1)
#define value_of_bool(b) ((b) ? VALUE_TRUE : VALUE_UNIT)
#define bool_of_value(v) ((v) != VALUE_UNIT)

/* Tags. */
#define TAG_LAZY 246
#define TAG_CLOSURE 247
#define TAG_OBJECT 248
#define TAG_INFIX 249
#define TAG_FORWARD 250
#define TAG_NO_SCAN 251 /* first tag whose fields hold no values */
#define TAG_ABSTRACT 251
#define TAG_STRING 252
#define TAG_DOUBLE 253
#define TAG_DOUBLE_ARRAY 254
#define TAG_CUSTOM 255

/* Colours (header bits 8-9). */
#define COLOUR_WHITE 0
#define COLOUR_GRAY 1
#define COLOUR_FREE 2
#define COLOUR_BLACK 3

/* Size classes. */
#define MAX_BLOCK_WORDS ((word_count_t)4194303) /* 2^22 - 1 */
#define MAX_YOUNG_WORDS 256

/* Headers. */
#define make_header(size, tag, colour) \
  ((header)(((header)(size) << 10) | ((header)(colour) << 8) | (header)(tag)))
#define header_size(hd) ((word_count_t)((header)(hd) >> 10))
#define header_tag(hd) ((tag_t)((header)(hd)&0xFF))
#define header_colour(hd) ((unsigned)(((header)(hd) >> 8) & 3))
/* The colour bits in place (already shifted), and a header with them replaced. */
#define header_colour_bits(hd) ((header)(hd)&0x300)
#define header_with_colour(hd, colour) (((header)(hd) & ~(header)0x300) | ((header)(colour) << 8))
/* Whole size in words of a block with header hd (header included). */
#define header_whole_size(hd) (header_size(hd) + 1)

/* Blocks: block_header and block_field are lvalues. */
#define block_header(v) (((header *)(v))[-1])
#define block_field(v, i) (((value *)(v))[i])
#define block_size(v) header_size(block_header(v))
#define block_tag(v) header_tag(block_header(v))
#define block_colour(v) header_colour(block_header(v))
#define block_bsize(v) (block_size(v) * sizeof(value))
/* The tag byte of a block (little-endian): readable and writable in place. */
#define block_tag_byte(v) (((unsigned char *)(v))[-(int)sizeof(value)])
/* The value of a header address, and back. */
#define value_of_hp(hp) ((value)((header *)(hp) + 1))
#define hp_of_value(v) ((header *)(v)-1)

/* Strings: size w = (n+4)/4 words, last byte 4w-1-n, byte n is 0. */
#define string_bytes(v) ((char *)(v))
#define string_ubytes(v) ((unsigned char *)(v))
#define string_words_for(n) (((byte_count_t)(n) + sizeof(value)) / sizeof(value))
static inline byte_count_t kwel_string_len_inline(value s)
{
  byte_count_t bytes = block_bsize(s) - 1;
  return bytes - ((unsigned char *)s)[bytes];
}
byte_count_t kwel_string_length(value s);

/* Doubles: binary64 in 2 words, aligned to 4 bytes only. */
#define DOUBLE_WORDS 2
static inline double kwel_double_val(value v)
{
  double d;
  memcpy(&d, (const void *)v, sizeof d);
  return d;
}
static inline void kwel_store_double_val(value v, double d) { memcpy((void *)v, &d, sizeof d); }
static inline double kwel_double_field(value v, word_count_t i)
{
  double d;
  memcpy(&d, (const char *)v + i * sizeof(double), sizeof d);
  return d;
}
static inline void kwel_store_double_field(value v, word_count_t i, double d)
{
  memcpy((char *)v + i * sizeof(double), &d, sizeof d);
}
/* Number of elements of a float array. */
#define double_array_length(v) (block_size(v) / DOUBLE_WORDS)

/* Closures, infix headers: an infix pointer minus size×4 bytes is the closure. */
#define code_of_closure(v) ((void *)block_field(v, 0))
#define infix_offset_of_hd(hd) (header_size(hd) * sizeof(value))

#ifdef __cplusplus
}
#endif

#endif
