// The flat byte form of an error chain, for boundaries that pass only bytes (an error raised in a
// SQLite callback crosses SQLite as Base64 text of this form).
//
// Layout (little-endian, no padding): version byte 0x01, then per record, first record first:
//   code u32 | site identifier u64 | message UTF-8 + NUL | parameters | end mark 0x00
// A parameter is: name + NUL | tag | value, with tag 'A' narrow text + NUL, 'W' UTF-8 of a UTF-16
// text + NUL, 'N' u64. The site's file, function and line travel as "$file" 'A', "$func" 'A' and
// "$line" 'N' behind the record's own parameters. The empty error is the single byte 0x01.
// Reading never trusts the bytes: malformed input yields the records read before the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"

inline constexpr uint32_t kDeserializeErrorCode = 0x15d0014;

// The flat form of `error`'s chain; its length goes to `size`. Throws std::bad_alloc.
std::unique_ptr<unsigned char[]> SerializeError(const Common::Error& error, size_t& size);

// The records readable from `bytes`, possibly none (the empty error).
Common::Error ParseSerializedError(const unsigned char* bytes, size_t length);

// As `ParseSerializedError`, but a form with no readable record (other than the flat form of the
// empty error) gives the error 0x15d0014 "Failed to deserialize information about the error.".
Common::Error DeserializeError(const unsigned char* bytes, size_t length);

// The process-wide copy of `text`, made on first use and kept until exit.
const char* InternSiteText(const char* text);
