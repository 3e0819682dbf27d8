// libFuzzer target: any bytes as the cPanel backup's metadata document (see
// agents/restoreenv/testing/metadata_fuzzing.h).
#include <cstddef>
#include <cstdint>

#include "agents/cpanel/metadata.h"
#include "agents/restoreenv/testing/metadata_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::restoreenv::testing::FuzzMetadataDocument(
      data, size, [](const nlohmann::json& doc) { return agent::cpanel::UnmarshalMeta(doc); },
      [](const auto& meta) { return agent::cpanel::MarshalMeta(meta); });
  return 0;
}
