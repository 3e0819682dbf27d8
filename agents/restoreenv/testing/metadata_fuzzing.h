#pragma once
// The body both panels' metadata fuzz targets share: any bytes as a backup's metadata document,
// read back as a restore reads it, decode or give an error; what decodes writes a document that
// reads back the same, else the target traps. Header only: fuzz mains link no testing library.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/base/json_decode.h"
#include "agents/base/log.h"
#include "agents/exec/stream.h"
#include "agents/restoreenv/metadata_readback.h"

namespace agent::restoreenv::testing {

// `unmarshal(json)` gives a result of the panel's metadata, `marshal(metadata)` its text.
template <typename Unmarshal, typename Marshal>
void FuzzMetadataDocument(const uint8_t* data, size_t size, Unmarshal unmarshal, Marshal marshal) {
  static const bool quiet = (base::SetLogLevel(base::LogLevel::kFatal), true);
  (void)quiet;
  exec::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  (void)DecodeJsonStream(in, [&](const nlohmann::json& doc) {
    auto metadata = unmarshal(doc);
    if (!metadata) return metadata.error();
    const std::string written = marshal(*metadata);
    auto again = base::ReadJson(written);
    if (!again) __builtin_trap();
    auto back = unmarshal(*again);
    if (!back || marshal(*back) != written) __builtin_trap();
    return base::Error();
  });
}

}  // namespace agent::restoreenv::testing
