// MD5 digests (RFC 1321), for the MD5-crypt check values and the hashes of stored values. A context
// is used by one thread at a time; nothing here fails.
//
//   Md5Context context;
//   Md5Init(context);
//   Md5Update(context, data, size);
//   Md5Final(digest, context);  // the context is wiped: Md5Init before reusing it
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMd5DigestBytes = 16;

struct Md5Context {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // bytes fed so far: low word, high word
  uint8_t buffer[64];  // an incomplete block waiting for more bytes
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* data, size_t size);
// Pads, writes the digest and overwrites the whole context with zeros.
void Md5Final(uint8_t (&digest)[kMd5DigestBytes], Md5Context& context);
