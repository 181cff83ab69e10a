/* io.cpp: buffered channels over file descriptors, and their primitives.
   Owns kwel_all_opened_channels (every channel record not yet freed, newest
   first) and the four lock hooks. A record is freed when its last language handle
   is finalised, or at once by kwel_close_channel when it has none.

   Offsets: for an input channel `offset` is the descriptor position just
   after the last buffered byte; for an output channel it is the position
   at which the first pending byte will be written. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "custom.h"
#include "fail.h"
#include "io.h"
#include "ints.h"
#include "memory.h"
#include "misc.h"
#include "roots.h"
#include "signals.h"
#include "sys.h"

extern "C" {
// A record stays on this list after its descriptor is closed for as long as handles to it remain,
// so code that walks the list must expect entries whose fd is -1.
struct channel *kwel_all_opened_channels = nullptr;
// Only the kwel_ml_ primitives take the lock. kwel_putblock, kwel_getblock, kwel_flush and the
// other C-level functions do not, so a C caller that shares a channel between threads brackets
// them with kwel_channel_lock and kwel_channel_unlock itself.
void (*kwel_channel_mutex_lock)(struct channel *) = nullptr;
void (*kwel_channel_mutex_unlock)(struct channel *) = nullptr;
void (*kwel_channel_mutex_free)(struct channel *) = nullptr;
void (*kwel_channel_mutex_unlock_exn)(void) = nullptr;
}

#ifndef _WIN32 /* on Windows these two are _setmode, in host_win32.cpp */
/* ---- Binary and text modes ----
   The host has no line-end translation, but the binary/text flag of a
   descriptor is kept so that binary-only operations refuse text-mode
   descriptors.
   Descriptors start in binary mode; a bit set here marks text mode. */

#define MODE_TABLE_FDS 65536
// One bit per descriptor: fd 10 is bit 2 of byte 1 (10 >> 3 = 1, 10 & 7 = 2).
static unsigned char text_mode_bits[MODE_TABLE_FDS / 8];

// The range test comes before the table access, so a closed channel's fd of -1 and descriptors
// from 65536 up are never looked up and count as binary.
static bool fd_is_text(int fd)
{
  return fd >= 0 && fd < MODE_TABLE_FDS && (text_mode_bits[fd >> 3] >> (fd & 7)) & 1;
}

extern "C" int kwel_fd_set_binary(int fd, int binary)
{
  // F_GETFD has no side effect and fails on a number that is not open, which makes it a cheap test
  // for an open descriptor.
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
    errno = EBADF;
    return -1;
  }
  // The old mode has to be read before the bit is changed, since it is the result.
  int was_binary = !fd_is_text(fd);
  if (fd < MODE_TABLE_FDS) {
    if (binary)
      text_mode_bits[fd >> 3] &= (unsigned char)~(1u << (fd & 7));
    else
      text_mode_bits[fd >> 3] |= (unsigned char)(1u << (fd & 7));
  }
  return was_binary;
}

extern "C" int kwel_channel_binary_mode(struct channel *ch) { return !fd_is_text(ch->fd); }
#endif

/* ---- Opening, closing, the list of channels ---- */

static void link_channel(struct channel *ch)
{
  ch->next = kwel_all_opened_channels;
  ch->prev = nullptr;
  if (kwel_all_opened_channels != nullptr) kwel_all_opened_channels->prev = ch;
  kwel_all_opened_channels = ch;
}

// The head is the one record with a null prev, so that test decides whether the global head or the
// predecessor's next must be redirected.
static void unlink_channel(struct channel *ch)
{
  if (ch->prev == nullptr) {
    kwel_all_opened_channels = ch->next;
    if (kwel_all_opened_channels != nullptr) kwel_all_opened_channels->prev = nullptr;
  } else {
    ch->prev->next = ch->next;
    if (ch->next != nullptr) ch->next->prev = ch->prev;
  }
}

// The lock hook runs first, while the record and its lock_data are still intact; the record must
// leave the list before its memory is released, or the next walk would read freed memory.
static void free_channel(struct channel *ch)
{
  if (kwel_channel_mutex_free != nullptr) kwel_channel_mutex_free(ch);
  unlink_channel(ch);
  kwel_stat_free(ch);
}

extern "C" struct channel *kwel_open_descriptor_in(int fd)
{
  struct channel *ch = (struct channel *)kwel_stat_alloc(sizeof(struct channel));
  ch->fd = fd;
  // On a descriptor that cannot seek, such as a pipe, lseek64 fails and offset starts at -1;
  // opening still succeeds.
  ch->offset = lseek64(fd, 0, SEEK_CUR);
  // With cur equal to data_end the buffer reads as empty, so the first kwel_getch goes to
  // kwel_refill. For an output channel the same cur means that nothing is pending.
  ch->cur = ch->data_end = ch->buffer;
  ch->buf_end = ch->buffer + CHANNEL_BUFFER_SIZE;
  ch->lock_data = nullptr;
  ch->spare1 = ch->spare2 = ch->refcount = ch->spare3 = 0;
  link_channel(ch);
  return ch;
}

extern "C" struct channel *kwel_open_descriptor_out(int fd)
{
  struct channel *ch = kwel_open_descriptor_in(fd);
  // The null data_end is what marks a channel as output; kwel_ml_out_channels_list selects on it.
  ch->data_end = nullptr;
  return ch;
}

extern "C" void kwel_close_channel(struct channel *ch)
{
  close(ch->fd);
  if (ch->refcount > 0) {
    /* Handles remain: make them see a closed channel rather than a
       descriptor number that may be reused. */
    ch->fd = -1;
    return;
  }
  free_channel(ch);
}

// Called through channel_operations when the sweep finds a dead handle, so it must not allocate in
// the language heap. Several handles may share one record, and only the last one to die frees it.
extern "C" void kwel_finalize_channel(value v)
{
  struct channel *ch = channel_of(v);
  if (--ch->refcount <= 0) free_channel(ch);
}

// Orders handles by the address of their record, so two handles on the same channel compare equal.
// The addresses are compared, not subtracted, because a difference might not fit in an int.
static int compare_channel(value v1, value v2)
{
  uintptr_t a = (uintptr_t)channel_of(v1), b = (uintptr_t)channel_of(v2);
  return a == b ? 0 : a < b ? -1 : 1;
}

static struct custom_operations channel_operations = {
    "_chan", kwel_finalize_channel, compare_channel, nullptr, nullptr, nullptr,
};

extern "C" value kwel_alloc_channel(struct channel *ch)
{
  // Counted before the allocation, which may run a collection: if that finalises the last older
  // handle, the count drops from 2 to 1 and the record survives.
  ch->refcount++;
  value res = kwel_alloc_custom(&channel_operations, sizeof(struct channel *), 1, 1000);
  channel_of(res) = ch;
  return res;
}

/* ---- System calls ---- */

extern "C" int kwel_do_read(int fd, char *p, unsigned int n)
{
  for (;;) {
    kwel_enter_blocking_section();
    ssize_t r = read(fd, p, n);
    // errno is saved at once because leaving the blocking section may run code that changes it.
    // The buffer p must not lie in the language heap, where a collection could move it while the
    // read blocks.
    int err = errno;
    kwel_leave_blocking_section();
    if (r != -1) return (int)r;
    if (err == EINTR) continue;
    errno = err;
    kwel_sys_io_error(NO_ARG);
  }
}

static int do_write(int fd, const char *p, long n)
{
  for (;;) {
    kwel_enter_blocking_section();
    ssize_t r = write(fd, p, (size_t)n);
    int err = errno;
    kwel_leave_blocking_section();
    if (r != -1) return (int)r;
    if (err == EINTR) continue;
    // A non-blocking pipe refuses a small write whole when it lacks room for all of it, since such
    // writes are atomic. Retrying with one byte lets a partial write through if there is any room;
    // if that fails too, the error is raised.
    if ((err == EAGAIN || err == EWOULDBLOCK) && n > 1) {
      n = 1;
      continue;
    }
    errno = err;
    kwel_sys_io_error(NO_ARG);
  }
}

/* ---- Output ---- */

extern "C" int kwel_flush_partial(struct channel *ch)
{
  long towrite = ch->cur - ch->buffer;
  if (towrite > 0) {
    int written = do_write(ch->fd, ch->buffer, towrite);
    ch->offset += written;
    if (written < towrite) memmove(ch->buffer, ch->buffer + written, towrite - written);
    ch->cur -= written;
  }
  return ch->cur == ch->buffer;
}

extern "C" void kwel_flush(struct channel *ch)
{
  while (!kwel_flush_partial(ch)) {}
}

extern "C" void kwel_putword(struct channel *ch, uint32_t w)
{
  // Checked before any byte is stored, so a refused word leaves the channel unchanged.
  if (!kwel_channel_binary_mode(ch)) kwel_failwith("output_binary_int: not a binary channel");
  // Most significant byte first, whatever the host order; kwel_putch keeps the low 8 bits of each
  // shifted value. 0x01020304 goes out as 1, 2, 3, 4.
  kwel_putch(ch, w >> 24);
  kwel_putch(ch, w >> 16);
  kwel_putch(ch, w >> 8);
  kwel_putch(ch, w);
}

// Takes as much of the block as fits and returns that count, which can be 0 if the buffer was
// already full; callers loop. With 4000 bytes pending and len 200, 96 are copied and the full 4096
// are offered to write. If 1000 go out, 3096 move to the front, cur is buffer + 3096 and the
// result is 96.
extern "C" int kwel_putblock(struct channel *ch, const char *p, long len)
{
  long free = ch->buf_end - ch->cur;
  if (len < free) {
    memmove(ch->cur, p, len);
    ch->cur += len;
    return (int)len;
  }
  // The source is copied before the write blocks and is not touched afterwards, so p may point
  // into a heap string that moves meanwhile.
  memmove(ch->cur, p, free);
  int written = do_write(ch->fd, ch->buffer, CHANNEL_BUFFER_SIZE);
  if (written < CHANNEL_BUFFER_SIZE)
    memmove(ch->buffer, ch->buffer + written, CHANNEL_BUFFER_SIZE - written);
  ch->offset += written;
  // Set only after the write has succeeded: if do_write raises, cur still has its old value and
  // the bytes just copied do not count as pending.
  ch->cur = ch->buf_end - written;
  return (int)free;
}

// p is kept across writes that may block, so it must point outside the language heap;
// kwel_ml_output has its own loop for strings.
extern "C" void kwel_really_putblock(struct channel *ch, const char *p, long len)
{
  while (len > 0) {
    int written = kwel_putblock(ch, p, len);
    p += written;
    len -= written;
  }
}

/* Seeks fd to dest or raises the system error. The failure result -1 is
   never a success, even when -1 was asked for. */
static void seek_to(int fd, file_offset dest)
{
  file_offset r = lseek64(fd, dest, SEEK_SET);
  if (r == -1 || r != dest) kwel_sys_error(NO_ARG);
}

extern "C" void kwel_seek_out(struct channel *ch, file_offset dest)
{
  // Pending bytes belong at the old position and must go out before the descriptor moves. The
  // flush also leaves cur at buffer, so that kwel_pos_out then gives exactly dest.
  kwel_flush(ch);
  seek_to(ch->fd, dest);
  ch->offset = dest;
}

extern "C" file_offset kwel_pos_out(struct channel *ch)
{
  return ch->offset + (file_offset)(ch->cur - ch->buffer);
}

/* ---- Input ---- */

extern "C" unsigned char kwel_refill(struct channel *ch)
{
  int n = kwel_do_read(ch->fd, ch->buffer, CHANNEL_BUFFER_SIZE);
  // Raised before any field changes, so the channel stays empty and a later read asks the
  // descriptor again.
  if (n == 0) kwel_raise_end_of_file();
  ch->offset += n;
  ch->data_end = ch->buffer + n;
  ch->cur = ch->buffer + 1;
  return (unsigned char)ch->buffer[0];
}

// Reads the byte order that kwel_putword writes. If the input ends within the word, the
// end-of-file exception leaves the bytes already read consumed.
extern "C" uint32_t kwel_getword(struct channel *ch)
{
  if (!kwel_channel_binary_mode(ch)) kwel_failwith("input_binary_int: not a binary channel");
  uint32_t res = 0;
  for (int i = 0; i < 4; i++) res = (res << 8) | kwel_getch(ch);
  return res;
}

// Returns what is buffered, even if less than len, and reads only when the buffer is empty, at
// most once. For a positive len, 0 therefore means end of input.
extern "C" int kwel_getblock(struct channel *ch, char *p, long len)
{
  long avail = ch->data_end - ch->cur;
  if (len <= avail) {
    memmove(p, ch->cur, len);
    ch->cur += len;
    return (int)len;
  }
  if (avail > 0) {
    memmove(p, ch->cur, avail);
    ch->cur += avail;
    return (int)avail;
  }
  int nread = kwel_do_read(ch->fd, ch->buffer, CHANNEL_BUFFER_SIZE);
  ch->offset += nread;
  ch->data_end = ch->buffer + nread;
  int n = len < nread ? (int)len : nread;
  memmove(p, ch->buffer, n);
  ch->cur = ch->buffer + n;
  return n;
}

// Returns 1 once all len bytes are in p, or 0 if the input ends first; the bytes read until then
// are consumed and stored in p.
extern "C" int kwel_really_getblock(struct channel *ch, char *p, long len)
{
  while (len > 0) {
    int r = kwel_getblock(ch, p, len);
    if (r == 0) return 0;
    p += r;
    len -= r;
  }
  return 1;
}

extern "C" void kwel_seek_in(struct channel *ch, file_offset dest)
{
  // The buffer holds the positions from offset - (data_end - buffer) to offset, so a target in
  // that range needs only a pointer move. With offset 4096 and 4096 bytes buffered, dest 100 sets
  // cur to data_end - 3996, which is buffer + 100.
  if (dest >= ch->offset - (ch->data_end - ch->buffer) && dest <= ch->offset) {
    ch->cur = ch->data_end - (ch->offset - dest);
    return;
  }
  seek_to(ch->fd, dest);
  ch->offset = dest;
  ch->cur = ch->data_end = ch->buffer;
}

extern "C" file_offset kwel_pos_in(struct channel *ch)
{
  return ch->offset - (file_offset)(ch->data_end - ch->cur);
}

// Finds the next line without consuming it. A positive result is its length with the newline; a
// negative one is minus the number of bytes available when the buffer is full or the input ends
// without a newline; 0 is end of input with nothing left. The line starts at cur, which may have
// moved.
extern "C" long kwel_input_scan_line(struct channel *ch)
{
  char *p = ch->cur;
  for (;;) {
    while (p < ch->data_end) {
      if (*p == '\n') return (p + 1) - ch->cur;
      p++;
    }
    // Slides the unread bytes to the front to make room for the next read. p moves by the same
    // shift, so bytes already scanned are not scanned again.
    if (ch->cur > ch->buffer) {
      long shift = ch->cur - ch->buffer;
      memmove(ch->buffer, ch->cur, ch->data_end - ch->cur);
      ch->cur -= shift;
      ch->data_end -= shift;
      p -= shift;
    }
    if (ch->data_end >= ch->buf_end) return -(ch->data_end - ch->cur);
    int n = kwel_do_read(ch->fd, ch->data_end, (unsigned)(ch->buf_end - ch->data_end));
    if (n == 0) return -(ch->data_end - ch->cur);
    ch->offset += n;
    ch->data_end += n;
  }
}

extern "C" file_offset kwel_channel_size(struct channel *ch)
{
  file_offset end = lseek64(ch->fd, 0, SEEK_END);
  if (end == -1) kwel_sys_error(NO_ARG);
  // Measuring the size moved the descriptor to the end. offset is the descriptor's own position
  // for input and output channels alike, so seeking back to it restores the state the buffer
  // relies on.
  if (lseek64(ch->fd, ch->offset, SEEK_SET) != ch->offset) kwel_sys_error(NO_ARG);
  return end;
}

/* ---- Primitives ---- */

static value box_int64(int64_t i) { return kwel_copy_int64(i); }

// Copied with memcpy because the payload of a block may be aligned only to a word, which can be
// less than an int64_t needs.
static int64_t int64_of_box(value v)
{
  int64_t i;
  memcpy(&i, custom_data_of(v), sizeof i);
  return i;
}

/* A position or size as a tagged integer; above the largest one, the
   system-error exception for ERANGE. */
static value position_value(file_offset pos)
{
  if (pos > KWEL_MAX_INT) {
    errno = ERANGE;
    kwel_sys_error(NO_ARG);
  }
  return value_of_int((intptr_t)pos);
}

extern "C" value kwel_ml_open_descriptor_in(value fd)
{
  return kwel_alloc_channel(kwel_open_descriptor_in((int)int_of_value(fd)));
}

extern "C" value kwel_ml_open_descriptor_out(value fd)
{
  return kwel_alloc_channel(kwel_open_descriptor_out((int)int_of_value(fd)));
}

// Each cell is put in front of the result, so walking the records newest first gives a list that
// runs from the oldest output channel to the newest.
extern "C" value kwel_ml_out_channels_list(value unit)
{
  value res = VALUE_UNIT, chan = 0, cell = 0;
  ROOTS_PUSH(res, chan, cell);
  struct channel *ch = kwel_all_opened_channels;
  while (ch != nullptr) {
    if (ch->data_end == nullptr) {
      /* The new handle holds a reference, so ch survives the collections
         these allocations may run; its successor is read afterwards. */
      chan = kwel_alloc_channel(ch);
      cell = kwel_alloc_small(2, 0);
      block_field(cell, 0) = chan;
      block_field(cell, 1) = res;
      res = cell;
    }
    ch = ch->next;
  }
  ROOTS_RETURN(res);
}

extern "C" value kwel_channel_descriptor(value vchannel)
{
  int fd = channel_of(vchannel)->fd;
  if (fd == -1) {
    errno = EBADF;
    kwel_sys_error(NO_ARG);
  }
  return value_of_int(fd);
}

// Closes the descriptor but leaves the record to the finaliser. Nothing is flushed here, so
// pending output must be flushed beforehand. Closing a second time does nothing and raises no
// error.
extern "C" value kwel_ml_close_channel(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  if (ch->fd != -1) {
    int result = close(ch->fd);
    ch->fd = -1;
    // Makes the buffer look full to kwel_putch and empty to kwel_getch, so the next transfer goes
    // to a system call on descriptor -1 and raises an error. The non-null data_end also takes an
    // output channel off the result of kwel_ml_out_channels_list.
    ch->cur = ch->data_end = ch->buf_end;
    if (result == -1) kwel_sys_error(NO_ARG);
  } else {
    ch->cur = ch->data_end = ch->buf_end;
  }
  return VALUE_UNIT;
}

extern "C" value kwel_ml_channel_size(value vchannel)
{
  return position_value(kwel_channel_size(channel_of(vchannel)));
}

extern "C" value kwel_ml_channel_size_64(value vchannel)
{
  return box_int64(kwel_channel_size(channel_of(vchannel)));
}

extern "C" value kwel_ml_set_binary_mode(value vchannel, value mode)
{
  if (kwel_fd_set_binary(channel_of(vchannel)->fd, bool_of_value(mode)) == -1)
    kwel_sys_error(NO_ARG);
  return VALUE_UNIT;
}

extern "C" value kwel_ml_flush_partial(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  // A closed channel counts as flushed, so flushing every channel in a list does not fail on one
  // closed in the meantime.
  if (ch->fd == -1) return VALUE_TRUE;
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  int res = kwel_flush_partial(ch);
  kwel_channel_unlock(ch);
  ROOTS_RETURN(value_of_bool(res));
}

extern "C" value kwel_ml_flush(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  if (ch->fd == -1) return VALUE_UNIT;
  // The handle is rooted although only ch is used from here on: it keeps refcount above zero, so a
  // collection during a blocked write cannot free the record.
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_flush(ch);
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_output_char(value vchannel, value c)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_putch(ch, int_of_value(c));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_output_int(value vchannel, value w)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_putword(ch, (uint32_t)int_of_value(w));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_output_partial(value vchannel, value buff, value start, value length)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel, buff);
  kwel_channel_lock(ch);
  // The address in buff is taken once, which is enough because kwel_putblock copies from it before
  // it writes.
  int res = kwel_putblock(ch, string_bytes(buff) + int_of_value(start), int_of_value(length));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(value_of_int(res));
}

extern "C" value kwel_ml_output(value vchannel, value buff, value start, value length)
{
  struct channel *ch = channel_of(vchannel);
  intptr_t pos = int_of_value(start), len = int_of_value(length);
  ROOTS_PUSH(vchannel, buff);
  kwel_channel_lock(ch);
  while (len > 0) {
    /* The string may move while a write blocks: recompute its address. */
    int written = kwel_putblock(ch, string_bytes(buff) + pos, len);
    pos += written;
    len -= written;
  }
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_seek_out(value vchannel, value pos)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_seek_out(ch, (file_offset)int_of_value(pos));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_seek_out_64(value vchannel, value pos)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_seek_out(ch, int64_of_box(pos));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_pos_out(value vchannel)
{
  return position_value(kwel_pos_out(channel_of(vchannel)));
}

extern "C" value kwel_ml_pos_out_64(value vchannel)
{
  return box_int64(kwel_pos_out(channel_of(vchannel)));
}

extern "C" value kwel_ml_input_char(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  int c = kwel_getch(ch);
  kwel_channel_unlock(ch);
  ROOTS_RETURN(value_of_int(c));
}

// Undoes kwel_ml_output_int for values that fit in 31 bits: -1 is written as 0xffffffff, which
// shifts left to 0xfffffffe, that is -2, and back right to -1.
extern "C" value kwel_ml_input_int(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  uint32_t w = kwel_getword(ch);
  kwel_channel_unlock(ch);
  /* Bit 31 is dropped; bit 30 becomes the sign. */
  ROOTS_RETURN(value_of_int((int32_t)(w << 1) >> 1));
}

// Follows the same steps as kwel_getblock but cannot call it with a pointer into buff: the string
// may move while the read blocks, so its address is taken only after kwel_do_read returns. The
// result may be less than length; for a positive length, 0 is end of input.
extern "C" value kwel_ml_input(value vchannel, value buff, value start, value length)
{
  struct channel *ch = channel_of(vchannel);
  intptr_t ofs = int_of_value(start), len = int_of_value(length);
  ROOTS_PUSH(vchannel, buff);
  kwel_channel_lock(ch);
  intptr_t avail = ch->data_end - ch->cur;
  intptr_t n;
  if (len <= avail) {
    n = len;
    memmove(string_bytes(buff) + ofs, ch->cur, n);
    ch->cur += n;
  } else if (avail > 0) {
    n = avail;
    memmove(string_bytes(buff) + ofs, ch->cur, n);
    ch->cur += n;
  } else {
    int nread = kwel_do_read(ch->fd, ch->buffer, CHANNEL_BUFFER_SIZE);
    ch->offset += nread;
    ch->data_end = ch->buffer + nread;
    n = len < nread ? len : nread;
    memmove(string_bytes(buff) + ofs, ch->buffer, n);
    ch->cur = ch->buffer + n;
  }
  kwel_channel_unlock(ch);
  ROOTS_RETURN(value_of_int(n));
}

extern "C" value kwel_ml_seek_in(value vchannel, value pos)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_seek_in(ch, (file_offset)int_of_value(pos));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_seek_in_64(value vchannel, value pos)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  kwel_seek_in(ch, int64_of_box(pos));
  kwel_channel_unlock(ch);
  ROOTS_RETURN(VALUE_UNIT);
}

extern "C" value kwel_ml_pos_in(value vchannel)
{
  return position_value(kwel_pos_in(channel_of(vchannel)));
}

extern "C" value kwel_ml_pos_in_64(value vchannel)
{
  return box_int64(kwel_pos_in(channel_of(vchannel)));
}

// Passes on the signed result of kwel_input_scan_line and consumes nothing; the caller takes the
// bytes with a separate input call.
extern "C" value kwel_ml_input_scan_line(value vchannel)
{
  struct channel *ch = channel_of(vchannel);
  ROOTS_PUSH(vchannel);
  kwel_channel_lock(ch);
  long res = kwel_input_scan_line(ch);
  kwel_channel_unlock(ch);
  ROOTS_RETURN(value_of_int(res));
}
