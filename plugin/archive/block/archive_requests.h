// The control requests the archive engine sends its streams besides "WPAD" and "HDCH"
// (plugin/streams/crypt/crypt_requests.h). Packed like every request record.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

inline constexpr uint32_t kPaddingUnitRequest = MakeRequestCode("AGPI");
inline constexpr uint32_t kDataStartRequest = MakeRequestCode("GDSP");

#pragma pack(push, 1)
// "AGPI": the padding unit the stream wants its blocks aligned to; 0 leaves it to the archive.
struct PaddingUnitRequest {
  uint32_t code = kPaddingUnitRequest;
  uint32_t padding_unit = 0;  // out
};
#pragma pack(pop)
static_assert(sizeof(PaddingUnitRequest) == 8);

#pragma pack(push, 1)
// "GDSP": where the archive's blocks start in the stream.
struct DataStartRequest {
  uint32_t code = kDataStartRequest;
  uint64_t position = 0;  // out
};
#pragma pack(pop)
static_assert(sizeof(DataStartRequest) == 12);

}  // namespace ArchiveApi
