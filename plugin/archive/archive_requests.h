// The control request the archive engine sends its streams besides "WPAD" and "HDCH"
// (plugin/streams/crypt/crypt_requests.h). Packed like every request record.
#pragma once

#include <cstdint>

#include "plugin/file/file_object.h"

namespace ArchiveApi {

inline constexpr uint32_t kPaddingUnitRequest = MakeRequestCode("AGPI");

#pragma pack(push, 1)
// "AGPI": the padding unit the stream wants its blocks aligned to; 0 leaves it to the archive.
struct PaddingUnitRequest {
  uint32_t code = kPaddingUnitRequest;
  uint32_t padding_unit = 0;  // out
};
#pragma pack(pop)
static_assert(sizeof(PaddingUnitRequest) == 8);

}  // namespace ArchiveApi
