// libFuzzer target: any bytes as the cPanel backup's metadata document, read back as a restore
// reads it, decode or give an error; what decodes writes a document that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/base/json_decode.h"
#include "agents/base/log.h"
#include "agents/cpanel/metadata.h"
#include "agents/exec/stream.h"
#include "agents/restoreenv/metadata_readback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  static const bool quiet = (base::SetLogLevel(base::LogLevel::kFatal), true);
  (void)quiet;
  exec::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  (void)restoreenv::DecodeJsonStream(in, [](const nlohmann::json& doc) {
    auto meta = cpanel::UnmarshalMeta(doc);
    if (!meta) return meta.error();
    const std::string written = cpanel::MarshalMeta(*meta);
    auto again = base::ReadJson(written);
    if (!again) __builtin_trap();
    auto back = cpanel::UnmarshalMeta(*again);
    if (!back || cpanel::MarshalMeta(*back) != written) __builtin_trap();
    return base::Error();
  });
  return 0;
}
