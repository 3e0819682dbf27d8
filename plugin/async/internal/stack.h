// Call-chain stacks of asynchronous operations, for diagnostics: where an operation was started
// and, through its parent, where the operation that started it was started. Stack tracking is off
// in this system, so every job carries the null stack; `StackLogic` is the tracking
// implementation over a debug tool, whose only implementation here answers "not available".
// Stacks do not change after construction and may be read from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "plugin/foundation/system/non_copyable.h"

namespace Test::Stack {

class SymbolDatabase {
 public:
  virtual ~SymbolDatabase() = default;
  virtual std::string GetSymbolText(const void* address) = 0;
  virtual std::string GetSourceText(const void* address) = 0;
  virtual uint32_t GetLineNumber(const void* address) = 0;
};

class StackCollector {
 public:
  virtual ~StackCollector() = default;
  virtual void Store(const void* const* addresses, uint32_t count) = 0;
};

class DebugTool {
 public:
  virtual ~DebugTool() = default;
  virtual SymbolDatabase& GetSymbolDatabase() = 0;
  virtual void CollectStack(uint32_t skip, uint32_t maximum, StackCollector& collector) = 0;
};

// Names every address "not available" and collects no frames.
class InvalidDebugTool : public DebugTool {
 public:
  SymbolDatabase& GetSymbolDatabase() override;
  void CollectStack(uint32_t skip, uint32_t maximum, StackCollector& collector) override;
};

}  // namespace Test::Stack

namespace Async {

class StackService;

class Stack : public Common::NonCopyable {
 public:
  virtual ~Stack() = default;
  virtual uint32_t GetFrameCount() = 0;
  virtual std::string GetFrameText(uint32_t index) = 0;
  virtual std::string GetTraceText() = 0;
  virtual void Hook(void* argument) = 0;
  // Raises std::bad_weak_ptr when the owner has gone.
  virtual std::shared_ptr<Stack> GetShared() = 0;
  virtual std::shared_ptr<Stack> GetParent() = 0;
  virtual bool IsDeliveryStack() = 0;
};

namespace Detail {

class NullStack : public Stack, public std::enable_shared_from_this<NullStack> {
 public:
  uint32_t GetFrameCount() override { return 0; }
  std::string GetFrameText(uint32_t) override { return "not supported"; }
  std::string GetTraceText() override { return "Stack unwinding is not supported."; }
  void Hook(void*) override {}
  std::shared_ptr<Stack> GetShared() override { return shared_from_this(); }
  std::shared_ptr<Stack> GetParent() override { return nullptr; }
  bool IsDeliveryStack() override { return false; }
};

class StackLogic : public Stack, public std::enable_shared_from_this<StackLogic> {
 public:
  static constexpr uint32_t kMaximumFrames = 255;

  // Records the calling thread's frames and, through the service, its parent operation's stack.
  explicit StackLogic(StackService& service);
  uint32_t GetFrameCount() override { return frame_count_; }
  std::string GetFrameText(uint32_t index) override;
  std::string GetTraceText() override;
  void Hook(void* argument) override { OnHook(argument); }
  std::shared_ptr<Stack> GetShared() override { return shared_from_this(); }
  std::shared_ptr<Stack> GetParent() override { return parent_; }
  bool IsDeliveryStack() override { return delivery_; }
  virtual void OnHook(void*) {}

 private:
  StackService& service_;
  Test::Stack::DebugTool& debug_tool_;
  uint32_t frame_count_ = 0;
  const void* frames_[kMaximumFrames + 1] = {};
  bool delivery_ = false;
  uint32_t skipped_ = 0;  // delivery levels left out of the parent chain
  std::shared_ptr<Stack> parent_;
};

}  // namespace Detail

// Per-thread bookkeeping of the stacks and of completion delivery.
class StackService : public Common::NonCopyable {
 public:
  StackService();
  virtual ~StackService();
  virtual bool IsEnabled() { return enabled_; }
  // The null stack unless tracking is enabled (it never is in this system).
  virtual std::shared_ptr<Stack> CreateStack();
  virtual Test::Stack::DebugTool& GetDebugTool() { return *debug_tool_; }

  // The stack of the operation the calling thread runs; setting one twice or clearing none is a
  // safe assertion.
  void SetParentStack(Stack* stack);
  void ClearParentStack();
  bool HasParentStack();
  std::shared_ptr<Stack> GetParentStack();
  void EnterDelivery();
  void LeaveDelivery();
  bool IsInDelivery();

  void TEST_Enable() { enabled_ = true; }

 private:
  std::unique_ptr<Test::Stack::DebugTool> debug_tool_;
  bool enabled_ = false;
  int32_t parent_key_;
  int32_t delivery_key_;
};

// Fans the pools' events out to registered observers. Observers are registered before the
// pools run tasks; no lock.
class ServiceObserver : public Common::NonCopyable {
 public:
  virtual ~ServiceObserver() = default;
  virtual void OnServiceEvent(int32_t value) = 0;
  virtual void OnPeakConcurrency(int32_t count) = 0;
};

class ObserverRegistry : public Common::NonCopyable {
 public:
  virtual ~ObserverRegistry() = default;
  virtual ServiceObserver* RegisterObserver(ServiceObserver* observer,
                                            std::shared_ptr<ServiceObserver> owner) = 0;
  // Removes every entry of the observer.
  virtual void UnregisterObserver(ServiceObserver* observer) = 0;
  virtual bool HasObservers() = 0;
  // Sends to every registered observer, first to last.
  virtual ServiceObserver& GetObserver() = 0;
};

namespace Detail {

class ServiceEventsDispatcher : public ObserverRegistry, public ServiceObserver {
 public:
  ServiceObserver* RegisterObserver(ServiceObserver* observer,
                                    std::shared_ptr<ServiceObserver> owner) override;
  void UnregisterObserver(ServiceObserver* observer) override;
  bool HasObservers() override { return !observers_.empty(); }
  ServiceObserver& GetObserver() override { return *this; }
  void OnServiceEvent(int32_t value) override;
  void OnPeakConcurrency(int32_t count) override;

 private:
  struct Entry {
    ServiceObserver* observer;
    std::shared_ptr<ServiceObserver> owner;
  };
  std::list<Entry> observers_;
};

}  // namespace Detail

}  // namespace Async
