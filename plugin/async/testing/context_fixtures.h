// A host operational context for the toolkit's tests.
#pragma once

#include <utility>

#include "platform/junova/junova.h"
#include "plugin/async/internal/operational_context_copy.h"

namespace Async::testing {

// A host context made from plain values whose snapshot the base behaviour builds.
class ValuesContext : public Core::BaseOperationalContext {
 public:
  explicit ValuesContext(junova::TestOperationalContext::Values values)
      : values_(std::move(values)), user_(values_.user_name, values_.user_id) {}
  const Core::OperationalContextRecord* GetRecord() override { return &values_.record; }
  void GetStartupInfo(Core::StartupInfo& target) override { target = values_.startup; }
  const Core::UserInfo& GetUserInfo() override { return user_; }
  Common::Error Verify() override { return {}; }
  void BeginOperation() override {}
  uint32_t GetOperationFlags() override { return 0; }
  void EndOperation() override {}
  void Reset() override {}
  uint64_t GetFirstValue() override { return values_.first; }
  Common::Error Refresh() override { return {}; }
  uint64_t GetSecondValue() override { return values_.second; }
  Common::Error Commit() override { return {}; }

 private:
  junova::TestOperationalContext::Values values_;
  Core::UserInfo user_;
};

}  // namespace Async::testing
