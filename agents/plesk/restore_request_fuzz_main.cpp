// libFuzzer target: any bytes as the request of `brisk-agent restore` decode or give an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/base/log.h"
#include "agents/plesk/restore_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (agent::base::SetLogLevel(agent::base::LogLevel::kFatal), true);
  (void)quiet;
  (void)agent::plesk::UnmarshalRestoreRequest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
