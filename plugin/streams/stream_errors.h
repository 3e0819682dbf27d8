// Error codes of the compressing, decompressing and encrypting files (facility 0x207), and the
// helpers that raise them. These errors carry no text of their own: the cause chain holds the
// details (the failing file's error, zlib's or LZ4's refusal).
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

class file_object;

// A recovered key's decrypting file failed; its error is the cause.
inline constexpr uint32_t kStreamKeyFileError = 0x2070001;
// A file or key operation failed (the failing object's error is the cause), or a codec refused
// to start.
inline constexpr uint32_t kStreamFileError = 0x2070002;
// A recovered key arrived at an opener without a source.
inline constexpr uint32_t kStreamNoSourceError = 0x2070004;
// The object was used after its finishing flush.
inline constexpr uint32_t kStreamFinishedError = 0x2070007;
// A seek would leave the data.
inline constexpr uint32_t kStreamSeekError = 0x2070008;
// Bad bytes or settings: a checksum mismatch, an unknown trailer, a window mode above 2, a key
// that does not fit.
inline constexpr uint32_t kStreamFormatError = 0x2070009;
// The compressor (zlib or LZ4) reported an error.
inline constexpr uint32_t kStreamCompressError = 0x207000C;
// The decompressor (zlib or LZ4) reported an error.
inline constexpr uint32_t kStreamDecompressError = 0x207000D;
// Information was asked of an unfinished block.
inline constexpr uint32_t kStreamNotFinishedError = 0x207000E;
// The trailer's version is newer than this module reads.
inline constexpr uint32_t kStreamVersionError = 0x207000F;

// An error with `code` and no text at `site`; `cause`, when it holds one, becomes its cause.
Common::Error MakeStreamError(const Common::LineTag& site, uint32_t code,
                              const Common::Error& cause = Common::Error());

// Throws the error of `MakeStreamError`.
[[noreturn]] void RaiseError(const Common::LineTag& site, uint32_t code,
                             const Common::Error& cause = Common::Error());

// When `file`'s slot holds an error, moves it out (the slot is left empty) and raises `code` with
// it as cause; otherwise does nothing.
void RaiseFileError(const Common::LineTag& site, file_object& file, uint32_t code);

// Throws `error` (sharing its records).
[[noreturn]] void ThrowError(const Common::Error& error);
