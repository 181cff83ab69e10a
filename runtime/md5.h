/* md5.h: MD5 digests (RFC 1321) for the digest primitives and the code
   digest. Valid C. */
#ifndef KWEL_MD5_H
#define KWEL_MD5_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MD5Context {
  uint32_t buf[4];      /* chaining variables A, B, C, D */
  uint32_t bits[2];     /* message length in bits, low word first */
  unsigned char in[64]; /* partial block */
};

void kwel_MD5Init(struct MD5Context *ctx);
void kwel_MD5Update(struct MD5Context *ctx, const unsigned char *data, uintptr_t len);
void kwel_MD5Final(unsigned char *digest, struct MD5Context *ctx);
void kwel_MD5Transform(uint32_t *buf, const uint32_t *in);

/* Primitives: digest of len bytes of s from ofs; of len bytes of a channel
   (all of it when len is negative). Both return a 16-byte string. */
value kwel_md5_string(value s, value ofs, value len);
value kwel_md5_chan(value vchan, value len);

#ifdef __cplusplus
}
#endif

#endif
