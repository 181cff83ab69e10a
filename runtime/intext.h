/* intext.h: the marshal byte format, its writer (extern.cpp) and its reader
   (intern.cpp), and the serialization calls through which custom kinds write
   and read their payloads. Valid C.

   A message is a 20-byte header (magic, data length, number of objects
   recorded for sharing, words on a 32-bit host, words on a 64-bit host; all
   big-endian) followed by the encoding of one value: a code byte and its
   payload, the fields of a block following it depth first. Objects are
   numbered in writing order and a later occurrence is a back-reference by
   distance. */
#ifndef KWEL_INTEXT_H
#define KWEL_INTEXT_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MARSHAL_MAGIC 0x8495A6BEu
#define MARSHAL_HEADER_SIZE 20

/* Codes. */
#define MCODE_INT8 0x00
#define MCODE_INT16 0x01
#define MCODE_INT32 0x02
#define MCODE_INT64 0x03
#define MCODE_SHARED8 0x04
#define MCODE_SHARED16 0x05
#define MCODE_SHARED32 0x06
#define MCODE_DOUBLE_ARRAY32_LE 0x07
#define MCODE_BLOCK32 0x08
#define MCODE_STRING8 0x09
#define MCODE_STRING32 0x0A
#define MCODE_DOUBLE_BE 0x0B
#define MCODE_DOUBLE_LE 0x0C
#define MCODE_DOUBLE_ARRAY8_BE 0x0D
#define MCODE_DOUBLE_ARRAY8_LE 0x0E
#define MCODE_DOUBLE_ARRAY32_BE 0x0F
#define MCODE_CODEPOINTER 0x10
#define MCODE_INFIXPOINTER 0x11
#define MCODE_CUSTOM 0x12
#define MCODE_BLOCK64 0x13
#define MPREFIX_SMALL_STRING 0x20 /* 0x20-0x3F: length in the low 5 bits */
#define MPREFIX_SMALL_INT 0x40    /* 0x40-0x7F: the integer 0..63 */
#define MPREFIX_SMALL_BLOCK 0x80  /* 0x80-0xFF: tag low 4 bits, size bits 4-6 */

/* Marshal flags (bits after kwel_convert_flag_list). */
#define MARSHAL_NO_SHARING 1
#define MARSHAL_CLOSURES 2

struct channel;

/* ---- writer ---- */

/* Primitives. */
value kwel_output_value(value vchan, value v, value flags);
value kwel_output_value_to_string(value v, value flags);
value kwel_output_value_to_buffer(value buf, value ofs, value len, value v, value flags);

/* Marshals v onto a binary channel. */
void kwel_output_val(struct channel *chan, value v, value flags);
/* Marshals v into buf (at most len bytes); returns the message length. */
long kwel_output_value_to_block(value v, value flags, char *buf, long len);
/* Marshals v into a fresh malloc'd area owned by the caller. */
void kwel_output_value_to_malloc(value v, value flags, char **buf, long *len);

/* Serialization calls: only inside a custom kind's serialize operation. */
void kwel_serialize_int_1(int i);
void kwel_serialize_int_2(int i);
void kwel_serialize_int_4(int32_t i);
void kwel_serialize_int_8(int64_t i);
void kwel_serialize_float_4(float f);
void kwel_serialize_float_8(double f);
void kwel_serialize_block_1(const void *data, long len);
void kwel_serialize_block_2(const void *data, long len);
void kwel_serialize_block_4(const void *data, long len);
void kwel_serialize_block_8(const void *data, long len);
void kwel_serialize_block_float_8(const void *data, long len);

/* ---- reader ---- */

/* Primitives. */
value kwel_input_value(value vchan);
value kwel_input_value_from_string(value str, value ofs);
value kwel_marshal_data_size(value buf, value ofs);

/* Reads one message from a binary channel. */
value kwel_input_val(struct channel *chan);
/* Reads the message at byte ofs of the string str. */
value kwel_input_val_from_string(value str, long ofs);
/* Reads the message held in data[0 .. len-1]; the block stays the caller's. */
value kwel_input_value_from_block(const char *data, long len);
/* Reads the message at data + ofs and frees data (kwel_stat_free). */
value kwel_input_value_from_malloc(char *data, long ofs);

/* The 16-byte digest of the loaded code, carried by code pointers. */
unsigned char *kwel_code_checksum(void);

/* Deserialization calls: only inside a custom kind's deserialize operation.
   Each reads at the current position and advances it; reading past the
   end of the message fails the whole read. */
unsigned int kwel_deserialize_uint_1(void);
int kwel_deserialize_sint_1(void);
unsigned int kwel_deserialize_uint_2(void);
int kwel_deserialize_sint_2(void);
uint32_t kwel_deserialize_uint_4(void);
int32_t kwel_deserialize_sint_4(void);
uint64_t kwel_deserialize_uint_8(void);
int64_t kwel_deserialize_sint_8(void);
float kwel_deserialize_float_4(void);
double kwel_deserialize_float_8(void);
void kwel_deserialize_block_1(void *data, long len);
void kwel_deserialize_block_2(void *data, long len);
void kwel_deserialize_block_4(void *data, long len);
void kwel_deserialize_block_8(void *data, long len);
void kwel_deserialize_block_float_8(void *data, long len);
/* Abandons the current read (freeing what it holds) and fails with msg. */
void kwel_deserialize_error(const char *msg) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
