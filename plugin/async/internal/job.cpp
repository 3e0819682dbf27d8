/*
 * Provides the id counter, the default job description and the shortcut for actions that finish
 * without a job.
 */
#include "plugin/async/internal/job.h"

#include <atomic>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace Async {

namespace {
constexpr uint64_t kBaseJobSiteConstant = 0x7C4A1E9D3B26F085;
std::atomic<uint32_t> entity_counter{0};
}  // namespace

// fetch_add returns the old value, so the first id is 1.
uint32_t NextEntityId() { return entity_counter.fetch_add(1) + 1; }

Description BaseJob::Describe() {
  return {TARVO_ERROR_SITE_AT(kBaseJobSiteConstant, "Describe", 32),
          GetMessageText(kMsgAsyncUnidentifiedJob)};
}

std::shared_ptr<Job> CompleteAtOnce(ActionHandler& handler, const Common::Error& error) {
  // Runs before the caller's Perform has returned, so a handler must accept completion that early.
  handler.Completed(Common::Error(error));
  return nullptr;
}

}  // namespace Async
