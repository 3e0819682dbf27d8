// The execution context that archive sessions work in: the running operation's progress sinks,
// cancellation source and callbacks. The plug-in has no operation of the host to borrow one from,
// so every archive session gets a fake one with working defaults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/progress/progress.h"

namespace Kelv {

// The host's event sink. The plug-in never calls its operations; the slots keep the host's layout.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Slot1() = 0;
  virtual void Slot2() = 0;
  virtual void Slot3() = 0;
  virtual void Slot4() = 0;
  virtual void Slot5() = 0;
  virtual void Slot6() = 0;
};

class EventHandlerDummy : public EventHandler {
 public:
  void Slot1() override {}
  void Slot2() override {}
  void Slot3() override {}
  void Slot4() override {}
  void Slot5() override {}
  void Slot6() override {}
};

}  // namespace Kelv

namespace Prax::Backup {

// The host's progress callback; as with the event sink, only its slots matter here.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void Slot1() = 0;
  virtual void Slot2() = 0;
  virtual void Slot3() = 0;
};

class DummyProgressCallback : public ProgressCallback {
 public:
  void Slot1() override {}
  void Slot2() override {}
  void Slot3() override {}
};

}  // namespace Prax::Backup

namespace AppBackup {

struct ExecutionStatus {
  bool ok;  // true, with the value 0, from the only context this system makes; nothing reads it
  uint32_t value;
};

class GenericExecutionContext {
 public:
  virtual ~GenericExecutionContext() = default;
  virtual std::shared_ptr<ProgressCompositeUnit> GetProgress() = 0;
  virtual std::shared_ptr<DataTransferProgress> GetDataTransferProgress() = 0;
  virtual std::shared_ptr<Canceller> GetCanceller() = 0;
  virtual void GetParameters(uint32_t ignored, uint32_t& value,
                             std::map<std::u16string, std::u16string>& parameters) = 0;
  virtual Kelv::EventHandler* GetEventHandler() = 0;
  virtual Prax::Backup::ProgressCallback* GetProgressCallback() = 0;
  // Services of the running operation; the fake context has none and throws 0x15d0016.
  virtual void* GetServices() = 0;
  virtual ExecutionStatus GetStatus() = 0;
  virtual uint32_t GetHandle() = 0;
};

// A context whose canceller nobody cancels, whose progress sinks ignore every report and whose
// callbacks do nothing.
std::shared_ptr<GenericExecutionContext> CreateFakeExecutionContext();

}  // namespace AppBackup
