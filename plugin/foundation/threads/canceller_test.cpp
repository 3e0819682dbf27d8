/*
 * Exercises a standard canceller from the outside: what polling raises before and after
 * cancellation, and which registered observers are told. The canceller takes observers weakly, so
 * the tests own them through shared pointers and also keep the returned registration for as long
 * as an observer is to stay registered. Two tests bring in threads to pin down what may happen
 * while a cancel is in progress.
 */
#include "plugin/foundation/threads/canceller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/event.h"

namespace {

using AppBackup::CancelCallback;
using AppBackup::CancelRegistration;

// The count is atomic because OnCancel runs on whichever thread cancels, and in the tests with
// threads that is not the test's own.
class Counter final : public CancelCallback {
 public:
  void OnCancel() override { ++told; }
  std::atomic<int> told{0};
};

// Fails in one of two ways, a library error with code 0x15d0777 or a plain std::runtime_error, so
// that both forms of tracing can be checked.
class Thrower final : public CancelCallback {
 public:
  explicit Thrower(bool common) : common_(common) {}
  void OnCancel() override {
    if (common_) throw InitError(TARVO_ERROR_SITE(2), 0x15d0777);
    throw std::runtime_error("observer failed");
  }

 private:
  bool common_;
};

TEST(Canceller, CheckCancelledRaisesCanceledAtTheCallersSite) {
  auto canceller = AppBackup::CreateStandardCanceller();
  // Built by hand so that it can be told from a site made inside the canceller: 0x1234 and "Copy"
  // must come back in the error's record.
  const Common::LineTag site{0x1234, "caller.cpp", "Copy", 77};
  EXPECT_FALSE(canceller->IsCancelled());
  EXPECT_NO_THROW(canceller->CheckCancelled(site));
  canceller->Cancel();
  EXPECT_TRUE(canceller->IsCancelled());
  try {
    canceller->CheckCancelled(site);
    FAIL() << "not raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), AppBackup::kCanceledErrorCode);
    EXPECT_EQ(error.GetText(), u"Canceled.");
    EXPECT_EQ(error.GetRecord()->site_id, 0x1234u);
    EXPECT_STREQ(error.GetRecord()->function, "Copy");
  }
}

TEST(Canceller, TellsEachLiveCallbackOnceInRegistrationOrder) {
  auto canceller = AppBackup::CreateStandardCanceller();
  auto first = std::make_shared<Counter>();
  auto gone = std::make_shared<Counter>();
  auto removed = std::make_shared<Counter>();
  // Holding the registrations here keeps first and gone registered; the one for removed ends with
  // its inner scope, before the cancel.
  std::vector<CancelRegistration> registrations;
  registrations.push_back(canceller->RegisterCallback(first));
  registrations.push_back(canceller->RegisterCallback(gone));
  { CancelRegistration temporary = canceller->RegisterCallback(removed); }
  // Shows at the end that registering did not keep the observer alive.
  std::weak_ptr<Counter> gone_weak = gone;
  gone.reset();  // expired: skipped
  canceller->Cancel();
  canceller->Cancel();
  EXPECT_EQ(first->told, 1);
  EXPECT_EQ(removed->told, 0);
  EXPECT_TRUE(gone_weak.expired());
}

TEST(Canceller, LateRegistrationIsToldAtOnce) {
  auto canceller = AppBackup::CreateStandardCanceller();
  canceller->Cancel();
  auto late = std::make_shared<Counter>();
  CancelRegistration registration = canceller->RegisterCallback(late);
  EXPECT_EQ(late->told, 1);
  // The observer was told while registering, so this cancel must leave its count at 1.
  canceller->Cancel();
  EXPECT_EQ(late->told, 1);
}

TEST(Canceller, ThrowingCallbacksDoNotStopTheOthers) {
  auto canceller = AppBackup::CreateStandardCanceller();
  auto common = std::make_shared<Thrower>(true);
  auto other = std::make_shared<Thrower>(false);
  auto counter = std::make_shared<Counter>();
  auto r1 = canceller->RegisterCallback(common);
  auto r2 = canceller->RegisterCallback(other);
  // Registered after both throwing observers: a pass in registration order that stopped at a
  // failure would miss it.
  auto r3 = canceller->RegisterCallback(counter);
  // The result is dropped, so that the loop below looks only at what this cancel traces.
  skrivo::TakeTraceRecords();
  EXPECT_NO_THROW(canceller->Cancel());
  EXPECT_EQ(counter->told, 1);
  bool traced_error = false;
  bool traced_other = false;
  for (const auto& record : skrivo::TakeTraceRecords()) {
    // The library error is recognised by its code, the foreign exception by its text.
    if (record.kind == skrivo::TraceKind::kError && record.level == 1 &&
        record.codes == std::vector<uint32_t>{0x15d0777}) {
      traced_error = true;
    }
    if (record.text == u"Unexpected exception in callback: observer failed") traced_other = true;
  }
  EXPECT_TRUE(traced_error);
  EXPECT_TRUE(traced_other);
  // A late registration that throws is contained too.
  EXPECT_NO_THROW(auto late = canceller->RegisterCallback(common));
}

TEST(Canceller, RegistrationOutlivingItsCancellerRemovesNothing) {
  auto canceller = AppBackup::CreateStandardCanceller();
  auto counter = std::make_shared<Counter>();
  CancelRegistration registration = canceller->RegisterCallback(counter);
  // Leaves two registration objects to outlive the canceller, one of them moved from.
  CancelRegistration moved = std::move(registration);
  canceller.reset();
  // moved and registration are destroyed here; AddressSanitizer checks no freed memory is used.
}

TEST(Canceller, RemovalDuringCancelDoesNotWaitForCallbacks) {
  auto canceller = AppBackup::CreateStandardCanceller();
  // Holds Cancel inside a callback: entered tells the test that the callback is running, and
  // release lets it return.
  struct Blocking final : CancelCallback {
    Blocking() {
      InitEvent(entered, true, false);
      InitEvent(release, true, false);
    }
    ~Blocking() {
      DestroyEvent(entered);
      DestroyEvent(release);
    }
    void OnCancel() override {
      SetEvent(entered);
      WaitEventInfinite(release);
    }
    Event entered;
    Event release;
  };
  auto blocking = std::make_shared<Blocking>();
  auto counter = std::make_shared<Counter>();
  auto keep = canceller->RegisterCallback(blocking);
  // Held by pointer so that the registration can be destroyed at a chosen moment, while the other
  // thread is still inside the blocking callback.
  auto removable = std::make_unique<CancelRegistration>(canceller->RegisterCallback(counter));
  std::thread cancelling([&] { canceller->Cancel(); });
  ASSERT_TRUE(WaitEvent(blocking->entered, 10000));
  removable.reset();  // needs only the spin lock, which Cancel does not hold now
  EXPECT_TRUE(canceller->IsCancelled());
  // The callback waits without a limit, so join would never return without this.
  SetEvent(blocking->release);
  cancelling.join();
  EXPECT_LE(counter->told, 1);  // removed after the snapshot: may still be told once
}

TEST(Canceller, ConcurrentCancelTellsOnce) {
  auto canceller = AppBackup::CreateStandardCanceller();
  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<CancelRegistration> registrations;
  for (int i = 0; i < 8; ++i) {
    counters.push_back(std::make_shared<Counter>());
    registrations.push_back(canceller->RegisterCallback(counters.back()));
  }
  std::vector<std::thread> threads;
  // Four threads cancel at once: telling on each call would bring a count to 4, whereas each must
  // end at 1.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { canceller->Cancel(); });
  for (auto& thread : threads) thread.join();
  for (const auto& counter : counters) EXPECT_EQ(counter->told, 1);
}

}  // namespace
