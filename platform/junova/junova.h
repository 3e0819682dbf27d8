// Stand-in of the host's operational-context library: the host's context interface, one context
// pointer per thread, a test context, and a fault switch that makes the calls fail. The caller
// keeps ownership of the contexts it sets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"

namespace Core {

// Start-up parameters of the host's code: name to value.
using StartupInfo = std::map<std::string, std::u16string>;

// The user on whose behalf a thread works. Contexts hand out references; copies are made by Clone.
class UserInfo {
 public:
  UserInfo() = default;
  UserInfo(std::u16string name, uint32_t id) : name_(std::move(name)), id_(id) {}
  virtual ~UserInfo() = default;
  virtual std::unique_ptr<UserInfo> Clone() const {
    return std::unique_ptr<UserInfo>(new UserInfo(*this));
  }

  const std::u16string& name() const { return name_; }
  uint32_t id() const { return id_; }

 protected:
  UserInfo(const UserInfo&) = default;

 private:
  std::u16string name_;
  uint32_t id_ = 0;
};

// Five opaque words every context carries.
using OperationalContextRecord = std::array<uint32_t, 5>;

// An immutable snapshot of a context's data.
class OperationalContextData {
 public:
  virtual ~OperationalContextData() = default;
  virtual const OperationalContextRecord* GetRecord() const = 0;
  virtual std::shared_ptr<const StartupInfo> GetStartupInfo() const = 0;  // may be empty
  virtual uint64_t GetFirstValue() const = 0;
  virtual uint64_t GetSecondValue() const = 0;
  virtual const UserInfo* GetUserInfo() const = 0;
};

// The host's operational context, in the host's slot order.
class OperationalContext {
 public:
  virtual ~OperationalContext() = default;
  virtual const OperationalContextRecord* GetRecord() = 0;
  virtual void GetStartupInfo(StartupInfo& target) = 0;
  virtual const UserInfo& GetUserInfo() = 0;
  virtual Common::Error Verify() = 0;
  virtual void BeginOperation() = 0;
  virtual uint32_t GetOperationFlags() = 0;
  virtual void EndOperation() = 0;
  virtual void Reset() = 0;
  virtual uint64_t GetFirstValue() = 0;
  virtual Common::Error Refresh() = 0;
  virtual uint64_t GetSecondValue() = 0;
  virtual Common::Error Commit() = 0;
  // The context's snapshot; null when the context has none.
  virtual std::shared_ptr<OperationalContextData> GetData() = 0;
};

}  // namespace Core

extern "C" {
// Stores the calling thread's context in `*context`; false on failure or when it has none.
bool GetOperationalContext(Core::OperationalContext** context, int32_t flags);
// Makes `context` (null: none) the calling thread's context; false on failure.
bool SetOperationalContext(Core::OperationalContext* context, int32_t flags);
}

namespace junova {

// Fault switch: while set, both calls fail.
void SetFailing(bool failing);

// A host context made from plain values, for tests. Its snapshot is the one given (null: none).
class TestOperationalContext : public Core::OperationalContext {
 public:
  struct Values {
    Core::OperationalContextRecord record{};
    Core::StartupInfo startup;
    std::u16string user_name;
    uint32_t user_id = 0;
    uint64_t first = 0;
    uint64_t second = 0;
  };

  explicit TestOperationalContext(Values values,
                                  std::shared_ptr<Core::OperationalContextData> data = nullptr);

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
  std::shared_ptr<Core::OperationalContextData> GetData() override { return data_; }

 private:
  Values values_;
  Core::UserInfo user_;
  std::shared_ptr<Core::OperationalContextData> data_;
};

}  // namespace junova
