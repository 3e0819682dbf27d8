// The control requests of the encrypting and decrypting files. Records are packed: each starts
// with its four-letter code.
#pragma once

#include <cstdint>

#include "plugin/file/file_object.h"

inline constexpr uint32_t kPadRequest = MakeRequestCode("WPAD");
inline constexpr uint32_t kFillLengthRequest = MakeRequestCode("FLEN");
inline constexpr uint32_t kTagRequest = MakeRequestCode("HDCH");
inline constexpr uint32_t kBufferSizeRequest = MakeRequestCode("CRBF");

#pragma pack(push, 1)
// "WPAD": a segment starts where the caller's next byte goes. Callers set added 0, block size 1
// and flag 0; each layer below adds the bytes it puts in front and reports its block size.
struct PadRequest {
  uint32_t code = kPadRequest;
  uint64_t position = 0;
  uint64_t added = 0;       // in and out
  uint32_t block_size = 1;  // out
  uint8_t flag = 0;         // out
  uint8_t room[3] = {};
};
static_assert(sizeof(PadRequest) == 28);

// "FLEN": closes the segment; answers the zero bytes that completed its last block.
struct FillLengthRequest {
  uint32_t code = kFillLengthRequest;
  uint64_t zeros = 0;  // out
};

// "HDCH": the tag of the data written from now on.
struct TagRequest {
  uint32_t code = kTagRequest;
  int32_t tag = 0;
};

// "CRBF": the size of the encryptor's output buffer (at least 32; rounded down to 16).
struct BufferSizeRequest {
  uint32_t code = kBufferSizeRequest;
  uint32_t size = 0;
};
#pragma pack(pop)
