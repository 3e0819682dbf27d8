#include "plugin/async/internal/operational_context_copy.h"

#include <mutex>

namespace Core {

std::shared_ptr<OperationalContextData> BaseOperationalContext::GetData() {
  {
    std::lock_guard guard(lock_);
    if (cached_) return cached_;
  }
  // Built without the lock: the context's own operations may take locks of their own.
  auto startup = std::make_shared<StartupInfo>();
  GetStartupInfo(*startup);
  std::shared_ptr<const UserInfo> user = GetUserInfo().Clone();
  auto built = std::make_shared<OperationalContextDataHolder>(
      *GetRecord(), std::move(user), std::move(startup), GetFirstValue(), GetSecondValue());
  std::lock_guard guard(lock_);
  if (!cached_) cached_ = std::move(built);
  return cached_;
}

void DataOnlyOperationalContext::GetStartupInfo(StartupInfo& target) {
  if (auto startup = data_->GetStartupInfo()) target = *startup;
}

}  // namespace Core
