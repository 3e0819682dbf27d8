// libFuzzer target: any bytes as the request of `quill-agent restore` decode or give an error, and
// a decoded request meets the backup's metadata without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/base/log.h"
#include "agents/cpanel/metadata.h"
#include "agents/cpanel/restore_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (agent::base::SetLogLevel(agent::base::LogLevel::kFatal), true);
  (void)quiet;
  static const agent::cpanel::Meta meta = [] {
    agent::cpanel::Meta m;
    m.Accounts["1"].DBs = {{"mysql", "alice_shop"}, {"mysql", "alice_blog"}};
    m.UnmappedDBs = {{"mysql", "shared"}};
    return m;
  }();
  auto request = agent::cpanel::UnmarshalRestoreRequest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (request) (void)agent::cpanel::CollectRequiredBackupDBs(*request, meta);
  return 0;
}
