// MD5 message digests (RFC 1321) and the two digest primitives.
#include <string.h>

#include "fail.h"
#include "io.h"
#include "md5.h"
#include "memory.h"
#include "roots.h"

// Computes MD5 digests incrementally and exposes them for strings and channels. A context goes
// through init, any number of updates, then one final call, which also wipes it, so reuse needs a
// fresh init. Update and final both feed 64-byte blocks, decoded to sixteen little-endian words,
// to the transform, which folds them into the four chaining words. The two primitives differ in
// where the bytes come from and in when they allocate the result, because allocation can move heap
// strings.
static inline uint32_t load_le32(const unsigned char *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void store_le32(unsigned char *p, uint32_t v)
{
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

extern "C" void kwel_MD5Init(struct MD5Context *ctx)
{
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
}

// Accepts input in pieces of whatever size: it tops up a partial block left by earlier calls,
// hashes whole blocks straight from data, and keeps the tail in ctx->in. The fill level is not
// stored; it is recovered from the bit count.
extern "C" void kwel_MD5Update(struct MD5Context *ctx, const unsigned char *data, uintptr_t len)
{
  uint32_t t = ctx->bits[0];
  ctx->bits[0] = t + ((uint32_t)len << 3);
  // A sum smaller than the old value means the low word wrapped. With 0xfffffff8 bits counted, 2
  // more bytes add 16, giving 8, and the carry goes to the high word.
  if (ctx->bits[0] < t) ctx->bits[1]++;
  // These are the length bits that the 32-bit shift above drops: 2^29 bytes add 0 to the low word
  // and 1 here.
  ctx->bits[1] += (uint32_t)(len >> 29);
  // After 100 bytes the old count is 800 bits, so 100 & 63 = 36 bytes are waiting and 28 more
  // complete the block.
  t = (t >> 3) & 0x3f; // bytes already buffered
  if (t != 0) {
    unsigned char *p = ctx->in + t;
    t = 64 - t;
    if (len < t) {
      memcpy(p, data, len);
      return;
    }
    memcpy(p, data, t);
    uint32_t block[16];
    for (int i = 0; i < 16; i++) block[i] = load_le32(ctx->in + 4 * i);
    kwel_MD5Transform(ctx->buf, block);
    data += t;
    len -= t;
  }
  while (len >= 64) {
    uint32_t block[16];
    for (int i = 0; i < 16; i++) block[i] = load_le32(data + 4 * i);
    kwel_MD5Transform(ctx->buf, block);
    data += 64;
    len -= 64;
  }
  // Fewer than 64 bytes remain, so they fit; the buffer is empty at this point, so they start at
  // offset 0.
  memcpy(ctx->in, data, len);
}

// Pads with 0x80 and zeros so that the 64-bit length ends a block, then writes the 16 digest
// bytes. The buffer holds at most 63 bytes on entry, so the 0x80 always fits.
extern "C" void kwel_MD5Final(unsigned char *digest, struct MD5Context *ctx)
{
  unsigned count = (ctx->bits[0] >> 3) & 0x3f;
  unsigned char *p = ctx->in + count;
  *p++ = 0x80;
  count = 64 - 1 - count;
  uint32_t block[16];
  // count is now the room left after the 0x80, and the length needs 8 bytes. With 55 bytes
  // buffered it is exactly 8 and one block is enough; with 56 it is 7, so this block is
  // zero-filled and hashed, and the length goes into a second one.
  if (count < 8) {
    memset(p, 0, count);
    for (int i = 0; i < 16; i++) block[i] = load_le32(ctx->in + 4 * i);
    kwel_MD5Transform(ctx->buf, block);
    memset(ctx->in, 0, 56);
  } else {
    memset(p, 0, count - 8);
  }
  store_le32(ctx->in + 56, ctx->bits[0]);
  store_le32(ctx->in + 60, ctx->bits[1]);
  for (int i = 0; i < 16; i++) block[i] = load_le32(ctx->in + 4 * i);
  kwel_MD5Transform(ctx->buf, block);
  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, ctx->buf[i]);
  memset(ctx, 0, sizeof *ctx);
}

// Selects bits of y where x is 1 and of z where x is 0, without needing a complement. F2 is the
// same selection with z as the selector.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
// Adds, rotates left by s, then adds x. The rotation needs s between 1 and 31, since a shift by 32
// is undefined; w must be a plain variable because it is evaluated several times.
#define MD5STEP(f, w, x, y, z, data, s) \
  (w += f(x, y, z) + data, w = (w << s) | (w >> (32 - s)), w += x)

// Mixes one block into buf in four rounds of sixteen steps. The roles of a, b, c and d rotate from
// step to step instead of the values being moved, so the order of the steps matters.
extern "C" void kwel_MD5Transform(uint32_t *buf, const uint32_t *in)
{
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  MD5STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
  MD5STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
  MD5STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
  MD5STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
  MD5STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
  MD5STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
  MD5STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
  MD5STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
  MD5STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
  MD5STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
  MD5STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
  MD5STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
  MD5STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
  MD5STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
  MD5STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
  MD5STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

  // Rounds after the first visit the words in a different order: here the index advances by 5
  // modulo 16 (1, 6, 11, 0), then by 3 from 5, and in the last round by 7 from 0.
  MD5STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
  MD5STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
  MD5STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
  MD5STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
  MD5STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
  MD5STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
  MD5STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
  MD5STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
  MD5STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
  MD5STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
  MD5STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
  MD5STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
  MD5STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
  MD5STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
  MD5STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
  MD5STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

  MD5STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
  MD5STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
  MD5STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
  MD5STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
  MD5STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
  MD5STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
  MD5STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
  MD5STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
  MD5STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
  MD5STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
  MD5STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
  MD5STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
  MD5STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
  MD5STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
  MD5STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
  MD5STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

  MD5STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
  MD5STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
  MD5STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
  MD5STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
  MD5STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
  MD5STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
  MD5STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
  MD5STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
  MD5STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
  MD5STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
  MD5STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
  MD5STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
  MD5STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
  MD5STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
  MD5STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
  MD5STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

  // Adding to the old state, not replacing it, chains this block to the ones before it.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// ofs and len are tagged integers and must already describe a range inside s.
extern "C" value kwel_md5_string(value s, value ofs, value len)
{
  struct MD5Context ctx;
  kwel_MD5Init(&ctx);
  kwel_MD5Update(&ctx, string_ubytes(s) + int_of_value(ofs), (uintptr_t)int_of_value(len));
  // The digest is computed before allocating: the string may move.
  unsigned char digest[16];
  kwel_MD5Final(digest, &ctx);
  value res = kwel_alloc_string(16);
  memcpy(string_bytes(res), digest, 16);
  return res;
}

extern "C" value kwel_md5_chan(value vchan, value len)
{
  value res = 0;
  // vchan and res are registered as roots because the allocation below may run the collector.
  ROOTS_PUSH(vchan, res);
  struct channel *chan = channel_of(vchan);
  struct MD5Context ctx;
  char buffer[4096];
  intptr_t toread = int_of_value(len);
  kwel_channel_lock(chan);
  kwel_MD5Init(&ctx);
  // A negative length means read until kwel_getblock returns 0, its end-of-input result.
  if (toread < 0) {
    for (;;) {
      int n = kwel_getblock(chan, buffer, sizeof buffer);
      if (n == 0) break;
      kwel_MD5Update(&ctx, (unsigned char *)buffer, (uintptr_t)n);
    }
  } else {
    // A read may return less than asked for, so the remainder is recomputed each time. A length of
    // 0 skips the loop and yields the digest of empty input.
    while (toread > 0) {
      int n = kwel_getblock(chan, buffer,
                            toread > (intptr_t)sizeof buffer ? (long)sizeof buffer : (long)toread);
      if (n == 0) kwel_raise_end_of_file();
      kwel_MD5Update(&ctx, (unsigned char *)buffer, (uintptr_t)n);
      toread -= n;
    }
  }
  // Allocating first is fine here: the input is already absorbed into ctx, and nothing allocates
  // between this and the write into res.
  res = kwel_alloc_string(16);
  kwel_MD5Final(string_ubytes(res), &ctx);
  kwel_channel_unlock(chan);
  ROOTS_POP();
  return res;
}
