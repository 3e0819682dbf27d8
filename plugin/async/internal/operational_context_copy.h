// Read-only copies of the host's operational context. A context's data is snapshotted once
// (`BaseOperationalContext::GetData`) and a `DataOnlyOperationalContext` answers from such a
// snapshot, so worker threads can be given the context of the thread that started them without
// sharing the host's live object. Snapshots never change; contexts are safe from any thread.
#pragma once

#include <memory>

#include "platform/junova/junova.h"
#include "plugin/foundation/threads/mutex.h"

namespace Core {

class OperationalContextDataHolder : public OperationalContextData {
 public:
  OperationalContextDataHolder(const OperationalContextRecord& record,
                               std::shared_ptr<const UserInfo> user,
                               std::shared_ptr<const StartupInfo> startup, uint64_t first,
                               uint64_t second)
      : record_(record),
        user_(user.get()),
        user_owner_(std::move(user)),
        startup_(std::move(startup)),
        first_(first),
        second_(second) {}

  const OperationalContextRecord* GetRecord() const override { return &record_; }
  std::shared_ptr<const StartupInfo> GetStartupInfo() const override { return startup_; }
  uint64_t GetFirstValue() const override { return first_; }
  uint64_t GetSecondValue() const override { return second_; }
  const UserInfo* GetUserInfo() const override { return user_; }

 private:
  const OperationalContextRecord record_;
  const UserInfo* const user_;
  const std::shared_ptr<const UserInfo> user_owner_;
  const std::shared_ptr<const StartupInfo> startup_;
  const uint64_t first_;
  const uint64_t second_;
};

// Builds its snapshot from its own operations the first time it is asked; the first snapshot
// published wins and is kept for the context's life.
class BaseOperationalContext : public OperationalContext {
 public:
  std::shared_ptr<OperationalContextData> GetData() override;

 private:
  Mutex lock_;
  std::shared_ptr<OperationalContextData> cached_;  // guarded by lock_
};

class DataOnlyOperationalContext : public BaseOperationalContext {
 public:
  explicit DataOnlyOperationalContext(std::shared_ptr<OperationalContextData> data)
      : data_(std::move(data)) {}

  const OperationalContextRecord* GetRecord() override { return data_->GetRecord(); }
  // Leaves `target` untouched when the snapshot has no start-up information.
  void GetStartupInfo(StartupInfo& target) override;
  const UserInfo& GetUserInfo() override { return *data_->GetUserInfo(); }
  Common::Error Verify() override { return {}; }
  void BeginOperation() override {}
  uint32_t GetOperationFlags() override { return 0; }
  void EndOperation() override {}
  void Reset() override {}
  uint64_t GetFirstValue() override { return data_->GetFirstValue(); }
  Common::Error Refresh() override { return {}; }
  uint64_t GetSecondValue() override { return data_->GetSecondValue(); }
  Common::Error Commit() override { return {}; }
  std::shared_ptr<OperationalContextData> GetData() override { return data_; }

 private:
  const std::shared_ptr<OperationalContextData> data_;
};

}  // namespace Core
