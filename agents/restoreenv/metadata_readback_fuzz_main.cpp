// libFuzzer target: any bytes as the metadata file in a backup, gzip-compressed tar archive or
// plain JSON, read back to a value or an error, the archive's feeding thread always joined.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/base/log.h"
#include "agents/exec/stream.h"
#include "agents/restoreenv/metadata_readback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  static const bool quiet = (base::SetLogLevel(base::LogLevel::kFatal), true);
  (void)quiet;
  exec::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  const auto decode = [](const nlohmann::json&) { return base::Error(); };
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    (void)restoreenv::ReadFileFromArchiveWithPipe(in, "metadata.json", decode);
  } else {
    (void)restoreenv::DecodeJsonStream(in, decode);
  }
  return 0;
}
