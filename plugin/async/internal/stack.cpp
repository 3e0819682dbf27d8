/*
 * Records where asynchronous work was started and links each record to that of the work which
 * started it. StackService keeps two thread-local slots, a parent stack and a delivery mark, and
 * StackLogic reads both while it is constructed, so it must be built on the thread that starts the
 * work. With tracking disabled, CreateStack gives a null stack and GetParentStack gives null. The
 * dispatcher separately passes events on to its registered observers.
 */
#include "plugin/async/internal/stack.h"

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/tls.h"

namespace Test::Stack {

namespace {

class InvalidSymbolDataBase : public SymbolDatabase {
 public:
  std::string GetSymbolText(const void*) override { return "not available"; }
  std::string GetSourceText(const void*) override { return "not available"; }
  uint32_t GetLineNumber(const void*) override { return 0; }
};

}  // namespace

SymbolDatabase& InvalidDebugTool::GetSymbolDatabase() {
  static InvalidSymbolDataBase database;
  return database;
}

void InvalidDebugTool::CollectStack(uint32_t, uint32_t, StackCollector& collector) {
  // The collector is called even with no frames, so BacktraceStore still sets its count to 0 and
  // writes the closing null.
  collector.Store(nullptr, 0);
}

}  // namespace Test::Stack

namespace Async {

namespace {

constexpr const char* kStackSource = "stack_service";
constexpr const char* kBrokenSet = "ParentStack.Get() == 0 && \"Stack tracking logic is broken.\"";
// Used for clearing and for reading, as both need a parent to be set.
constexpr const char* kBrokenClear =
    "ParentStack.Get() != 0 && \"Stack tracking logic is broken.\"";
constexpr uint32_t kSkippedFrames = 4;

}  // namespace

namespace Detail {

StackLogic::StackLogic(StackService& service)
    : service_(service), debug_tool_(service.GetDebugTool()), delivery_(service.IsInDelivery()) {
  // Asked first because GetParentStack raises an assertion when tracking is enabled and the slot
  // is empty.
  if (service_.HasParentStack()) parent_ = service_.GetParentStack();
  if (delivery_) {
    // If parent D was built during delivery and its own parent is A, skipped_ becomes 1 and
    // parent_ becomes A. Without this, callbacks that keep starting new work would lengthen the
    // chain, and keep older stacks alive, at every step.
    while (parent_ && parent_->IsDeliveryStack()) {
      ++skipped_;
      parent_ = parent_->GetParent();
    }
  }
  class BacktraceStore : public Test::Stack::StackCollector {
   public:
    explicit BacktraceStore(StackLogic& stack) : stack_(stack) {}
    void Store(const void* const* addresses, uint32_t count) override {
      // The array has one slot more than kMaximumFrames for the closing null. A count of 300 keeps
      // 255 addresses and puts the null at index 255.
      const uint32_t kept = count < kMaximumFrames ? count : kMaximumFrames;
      for (uint32_t i = 0; i < kept; ++i) stack_.frames_[i] = addresses[i];
      stack_.frames_[kept] = nullptr;
      stack_.frame_count_ = kept;
    }

   private:
    StackLogic& stack_;
  } store(*this);
  debug_tool_.CollectStack(kSkippedFrames, kMaximumFrames, store);
}

std::string StackLogic::GetFrameText(uint32_t index) {
  if (index >= frame_count_) return "frame out of range";
  return debug_tool_.GetSymbolDatabase().GetSymbolText(frames_[index]);
}

std::string StackLogic::GetTraceText() {
  std::string text;
  for (uint32_t i = 0; i < frame_count_; ++i) text += GetFrameText(i) + "\n";
  if (skipped_ != 0) {
    text += "<-- Async (" + std::to_string(skipped_) + ") completion delivery skipped -->\n";
  }
  // Recurses until a stack has no parent, so the newest operation comes first and the oldest last.
  if (parent_) text += "<-- Async action thread detach here -->\n" + parent_->GetTraceText();
  return text;
}

ServiceObserver* ServiceEventsDispatcher::RegisterObserver(ServiceObserver* observer,
                                                           std::shared_ptr<ServiceObserver> owner) {
  // Calls and comparisons use the raw pointer; owner only keeps the object alive while the entry
  // exists. An observer registered twice hears each event twice.
  observers_.push_back({observer, std::move(owner)});
  return observer;
}

void ServiceEventsDispatcher::UnregisterObserver(ServiceObserver* observer) {
  observers_.remove_if([observer](const Entry& entry) { return entry.observer == observer; });
}

void ServiceEventsDispatcher::OnServiceEvent(int32_t value) {
  for (const Entry& entry : observers_) entry.observer->OnServiceEvent(value);
}

void ServiceEventsDispatcher::OnPeakConcurrency(int32_t count) {
  for (const Entry& entry : observers_) entry.observer->OnPeakConcurrency(count);
}

}  // namespace Detail

StackService::StackService()
    : debug_tool_(std::make_unique<Test::Stack::InvalidDebugTool>()),
      parent_key_(Common::Tls::Allocate(nullptr)),
      delivery_key_(Common::Tls::Allocate(nullptr)) {}

StackService::~StackService() {
  // OUT_OF_INDEXES marks a key that was not allocated, so there is nothing to free.
  if (parent_key_ != Common::Tls::OUT_OF_INDEXES) Common::Tls::Free(parent_key_);
  if (delivery_key_ != Common::Tls::OUT_OF_INDEXES) Common::Tls::Free(delivery_key_);
}

std::shared_ptr<Stack> StackService::CreateStack() {
  if (enabled_) return std::make_shared<Detail::StackLogic>(*this);
  return std::make_shared<Detail::NullStack>();
}

void StackService::SetParentStack(Stack* stack) {
  // If the assertion returns, the new stack still replaces the old one.
  if (Common::Tls::GetValue(parent_key_) != nullptr) SafeAssertFailed(kBrokenSet, kStackSource, 60);
  Common::Tls::SetValue(parent_key_, stack);
}

void StackService::ClearParentStack() {
  if (Common::Tls::GetValue(parent_key_) == nullptr) {
    SafeAssertFailed(kBrokenClear, kStackSource, 70);
  }
  Common::Tls::SetValue(parent_key_, nullptr);
}

bool StackService::HasParentStack() { return Common::Tls::GetValue(parent_key_) != nullptr; }

std::shared_ptr<Stack> StackService::GetParentStack() {
  // Checked before the slot, so a missing parent raises no assertion while tracking is disabled.
  if (!enabled_) return nullptr;
  auto* stack = static_cast<Stack*>(Common::Tls::GetValue(parent_key_));
  if (stack == nullptr) {
    SafeAssertFailed(kBrokenClear, kStackSource, 90);
    return nullptr;
  }
  // The slot holds a plain pointer and keeps nothing alive. Whoever sets it must own the stack
  // until the slot is cleared; GetShared then gives the caller a share of that ownership.
  return stack->GetShared();
}

void StackService::EnterDelivery() {
  // The value is a mark that is compared and not dereferenced. It does not count levels: one
  // LeaveDelivery ends the delivery, however many times it was entered.
  Common::Tls::SetValue(delivery_key_, reinterpret_cast<void*>(1));
}

void StackService::LeaveDelivery() { Common::Tls::SetValue(delivery_key_, nullptr); }

bool StackService::IsInDelivery() {
  return Common::Tls::GetValue(delivery_key_) == reinterpret_cast<void*>(1);
}

}  // namespace Async
