/* io.h: buffered channels over file descriptors. A channel record lives
   outside the heap and never moves; the language sees it through a custom
   block of kind "_chan" whose payload is the record's address. */
#ifndef KWEL_IO_H
#define KWEL_IO_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CHANNEL_BUFFER_SIZE 4096

typedef int64_t file_offset;

struct channel {
  int fd;                      /* descriptor; -1 once closed */
  file_offset offset;          /* descriptor position (see io.cpp); -1 if unknown */
  char *buf_end;               /* buffer + CHANNEL_BUFFER_SIZE */
  char *cur;                   /* next byte to read / next free byte */
  char *data_end;              /* input: end of valid data; null for output channels */
  void *lock_data;             /* for a threads library */
  struct channel *next, *prev; /* list of all channels */
  int spare1, spare2;
  int refcount; /* custom blocks pointing here */
  int spare3;
  char buffer[CHANNEL_BUFFER_SIZE];
};

/* Head of the list of all channel records, newest first. */
extern struct channel *kwel_all_opened_channels;

/* Lock hooks, null unless a threads library sets them. */
extern void (*kwel_channel_mutex_lock)(struct channel *);
extern void (*kwel_channel_mutex_unlock)(struct channel *);
extern void (*kwel_channel_mutex_unlock_exn)(void);
extern void (*kwel_channel_mutex_free)(struct channel *);

#define kwel_channel_lock(ch)                                      \
  do {                                                             \
    if (kwel_channel_mutex_lock != 0) kwel_channel_mutex_lock(ch); \
  } while (0)
#define kwel_channel_unlock(ch)                                        \
  do {                                                                 \
    if (kwel_channel_mutex_unlock != 0) kwel_channel_mutex_unlock(ch); \
  } while (0)

/* The channel record held by a channel value. */
#define channel_of(v) (*(struct channel **)((value *)(v) + 1))

struct channel *kwel_open_descriptor_in(int fd);
struct channel *kwel_open_descriptor_out(int fd);
value kwel_alloc_channel(struct channel *ch);
void kwel_close_channel(struct channel *ch);
void kwel_finalize_channel(value v);
int kwel_channel_binary_mode(struct channel *ch);
/* Sets the binary (1) or text (0) flag of a descriptor; returns whether it
   was binary, or -1 with errno EBADF for a descriptor that is not open. */
int kwel_fd_set_binary(int fd, int binary);

int kwel_flush_partial(struct channel *ch);
void kwel_flush(struct channel *ch);
void kwel_putword(struct channel *ch, uint32_t w);
int kwel_putblock(struct channel *ch, const char *p, long len);
void kwel_really_putblock(struct channel *ch, const char *p, long len);
void kwel_seek_out(struct channel *ch, file_offset dest);
file_offset kwel_pos_out(struct channel *ch);

int kwel_do_read(int fd, char *p, unsigned int n);
unsigned char kwel_refill(struct channel *ch);
uint32_t kwel_getword(struct channel *ch);
int kwel_getblock(struct channel *ch, char *p, long len);
int kwel_really_getblock(struct channel *ch, char *p, long len);
void kwel_seek_in(struct channel *ch, file_offset dest);
file_offset kwel_pos_in(struct channel *ch);
long kwel_input_scan_line(struct channel *ch);
file_offset kwel_channel_size(struct channel *ch);

/* Inline byte transfers: touch only the buffer pointers unless the buffer is
   full (output) or empty (input). */
#define kwel_putch(ch, c)                                   \
  do {                                                      \
    if ((ch)->cur >= (ch)->buf_end) kwel_flush_partial(ch); \
    *((ch)->cur)++ = (char)(c);                             \
  } while (0)
#define kwel_getch(ch) \
  ((ch)->cur >= (ch)->data_end ? kwel_refill(ch) : (unsigned char)*((ch)->cur)++)

/* Primitives. */
value kwel_ml_open_descriptor_in(value fd);
value kwel_ml_open_descriptor_out(value fd);
value kwel_ml_out_channels_list(value unit);
value kwel_channel_descriptor(value vchannel);
value kwel_ml_close_channel(value vchannel);
value kwel_ml_channel_size(value vchannel);
value kwel_ml_channel_size_64(value vchannel);
value kwel_ml_set_binary_mode(value vchannel, value mode);
value kwel_ml_flush_partial(value vchannel);
value kwel_ml_flush(value vchannel);
value kwel_ml_output_char(value vchannel, value ch);
value kwel_ml_output_int(value vchannel, value w);
value kwel_ml_output_partial(value vchannel, value buff, value start, value length);
value kwel_ml_output(value vchannel, value buff, value start, value length);
value kwel_ml_seek_out(value vchannel, value pos);
value kwel_ml_seek_out_64(value vchannel, value pos);
value kwel_ml_pos_out(value vchannel);
value kwel_ml_pos_out_64(value vchannel);
value kwel_ml_input_char(value vchannel);
value kwel_ml_input_int(value vchannel);
value kwel_ml_input(value vchannel, value buff, value start, value length);
value kwel_ml_seek_in(value vchannel, value pos);
value kwel_ml_seek_in_64(value vchannel, value pos);
value kwel_ml_pos_in(value vchannel);
value kwel_ml_pos_in_64(value vchannel);
value kwel_ml_input_scan_line(value vchannel);

#ifdef __cplusplus
}
#endif

#endif
