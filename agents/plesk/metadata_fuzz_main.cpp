// libFuzzer target: any bytes as the Plesk backup's metadata document (see
// agents/restoreenv/testing/metadata_fuzzing.h).
#include <cstddef>
#include <cstdint>

#include "agents/plesk/metadata.h"
#include "agents/restoreenv/testing/metadata_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::restoreenv::testing::FuzzMetadataDocument(
      data, size, [](const nlohmann::json& doc) { return agent::plesk::UnmarshalMetadata(doc); },
      [](const auto& metadata) { return agent::plesk::MarshalMetadata(metadata); });
  return 0;
}
