// The control requests of the encrypting and decrypting files. Records are packed: each starts
// with its four-letter code.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"

inline constexpr uint32_t kPadRequest = MakeRequestCode("WPAD");
inline constexpr uint32_t kFillLengthRequest = MakeRequestCode("FLEN");
inline constexpr uint32_t kTagRequest = MakeRequestCode("HDCH");
inline constexpr uint32_t kBufferSizeRequest = MakeRequestCode("CRBF");
inline constexpr uint32_t kPreadRequest = MakeRequestCode("PRED");
inline constexpr uint32_t kPreloadRequest = MakeRequestCode("PRLD");
inline constexpr uint32_t kAdviceRequest = MakeRequestCode("ADVS");
inline constexpr uint32_t kCurrentVolumeRequest = MakeRequestCode("GVBN");
inline constexpr uint32_t kAlignedSizeRequest = MakeRequestCode("AAIV");
inline constexpr uint32_t kBlockSizeRequest = MakeRequestCode("GEBS");
inline constexpr uint32_t kSkipRequest = MakeRequestCode("STNF");
inline constexpr uint32_t kReassignRequest = MakeRequestCode("REAS");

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
// "PRED": the file's positional reader, valid as long as the file.
struct PreadRequest {
  uint32_t code = kPreadRequest;
  pread_file* reader = nullptr;  // out
};

// "PRLD": make the range available (fetch, cache) before it is read.
struct PreloadRequest {
  uint32_t code = kPreloadRequest;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
};
static_assert(sizeof(PreloadRequest) == 24);

// "ADVS": the range the next reads will touch.
inline constexpr uint32_t kAdviceRange = 1;
struct AdviceRequest {
  uint32_t code = kAdviceRequest;
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t kind = kAdviceRange;
};

// "GVBN": the volume holding the current position.
struct CurrentVolumeRequest {
  uint32_t code = kCurrentVolumeRequest;
  uint64_t start = 0;  // out
  uint64_t size = 0;   // out
};
static_assert(sizeof(CurrentVolumeRequest) == 20);

// "AAIV": the size up to which the content is available.
struct AlignedSizeRequest {
  uint32_t code = kAlignedSizeRequest;
  uint64_t value = 0;  // out
};

// "GEBS": the cipher's block size.
struct BlockSizeRequest {
  uint32_t code = kBlockSizeRequest;
  uint32_t size = 0;  // out
};
#pragma pack(pop)
