// The fast deflate encoder and its companions: stored deflate blocks, the zlib wrapper and
// Adler-32. The encoder writes one final fixed-Huffman block, or falls back to stored blocks when
// that would not be smaller; its output is bit-exact (the same input always gives the same bytes),
// so compressed units written by one build are byte-identical to those of another.
//
// Everything works on caller memory and allocates nothing; room is the caller's duty (the bound
// functions). Re-entrant; any thread.
#pragma once

#include <cstdint>

// Raw deflate data of `size` bytes (0 allowed) into `out`, which holds at least
// `GetFastZipDeflateBound(size)` bytes. Returns the length written.
uint32_t FastZipDeflate(const uint8_t* source, uint32_t size, uint8_t* out);

// Raw deflate data of stored blocks (two bytes 03 00 for no data). Returns the length written:
// size + 5 x ceil(size / 65535), or 2.
uint32_t StoredDeflate(const uint8_t* source, uint32_t size, uint8_t* out);

// A zlib stream (78 01, deflate data, big-endian Adler-32) of the fast or the stored encoding into
// `out`, which holds at least `GetZipCompressedBound(size)` bytes. Returns the length written.
uint32_t FastZipCompress(const uint8_t* source, uint32_t size, uint8_t* out);
uint32_t StoredZlibCompress(const uint8_t* source, uint32_t size, uint8_t* out);

// RFC 1950 Adler-32 continued from `adler` (1 starts a fresh checksum).
uint32_t Adler32(const uint8_t* data, uint64_t size, uint32_t adler);

// Room that always suffices for the zlib forms: size + size / 13107 + 11.
uint64_t GetZipCompressedBound(uint64_t size);
// Room that always suffices for `FastZipDeflate`: size + 5 x ceil(size / 65535) + 4.
uint64_t GetFastZipDeflateBound(uint64_t size);
