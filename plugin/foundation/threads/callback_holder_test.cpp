/*
 * Checks delivery by a callback holder with callbacks that record their calls and can be told to
 * throw. The tests cover order and repetition, callbacks that died or were unregistered, the two
 * ways an exception is treated, and a registration that outlives its holder. Each registration is
 * kept in a local variable because dropping it unregisters the callback.
 */
#include "plugin/foundation/threads/callback_holder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/skrivo/skrivo.h"

namespace {

class LoadCallback {
 public:
  virtual ~LoadCallback() = default;
  virtual void OnLoad(int level, const std::string& source) = 0;
};

class RecordingCallback : public LoadCallback {
 public:
  void OnLoad(int level, const std::string& source) override {
    // Recorded before the throws below, so a failing callback still shows that it was told.
    calls.push_back(source + ":" + std::to_string(level));
    if (fail_with_error) throw InitError(Common::LineTag{}, 0x15d0321);
    if (fail_with_other) throw std::runtime_error("unexpected");
  }
  std::vector<std::string> calls;
  bool fail_with_error = false;
  bool fail_with_other = false;
};

class Holder : public AppBackup::CallbackHolder<LoadCallback, &LoadCallback::OnLoad> {};

TEST(CallbackHolder, TellsLiveCallbacksInOrderEveryTime) {
  Holder holder;
  auto first = std::make_shared<RecordingCallback>();
  auto second = std::make_shared<RecordingCallback>();
  auto gone = std::make_shared<RecordingCallback>();
  auto r1 = holder.Register(first);
  auto r2 = holder.Register(second);
  auto r3 = holder.Register(gone);
  // The registration r3 lives on, but the callback is gone, so its weak pointer no longer locks
  // and it is skipped.
  gone.reset();
  holder.NotifyAll(1, std::string("a"));
  holder.NotifyAll(2, std::string("b"));
  EXPECT_EQ(first->calls, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"a:1", "b:2"}));
  { auto dropped = std::move(r1); }
  // r1 was moved into a variable that died with its block, so `first` is no longer registered and
  // stays at two calls.
  holder.NotifyAll(3, std::string("c"));
  EXPECT_EQ(first->calls.size(), 2u);
  EXPECT_EQ(second->calls.size(), 3u);
}

TEST(CallbackHolder, ErrorsOfACallbackAreTracedAndDeliveryGoesOn) {
  Holder holder;
  auto failing = std::make_shared<RecordingCallback>();
  failing->fail_with_error = true;
  auto next = std::make_shared<RecordingCallback>();
  auto r1 = holder.Register(failing);
  auto r2 = holder.Register(next);
  // The result is dropped so that records from before this point do not count below.
  skrivo::TakeTraceRecords();
  holder.NotifyAll(1, std::string("x"));
  // `next` was registered after the failing callback, so its call proves that delivery went on
  // past the error.
  EXPECT_EQ(next->calls.size(), 1u);
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].codes, std::vector<uint32_t>{0x15d0321});
}

TEST(CallbackHolder, OtherExceptionsReachTheNotifier) {
  Holder holder;
  auto failing = std::make_shared<RecordingCallback>();
  failing->fail_with_other = true;
  auto registration = holder.Register(failing);
  // std::runtime_error matches neither handler in NotifyAll, so it leaves the loop and reaches the
  // caller.
  EXPECT_THROW(holder.NotifyAll(1, std::string("x")), std::runtime_error);
}

TEST(CallbackHolder, RegistrationOutlivingTheHolderIsHarmless) {
  auto callback = std::make_shared<RecordingCallback>();
  std::unique_ptr<Holder> holder = std::make_unique<Holder>();
  auto registration = holder->Register(callback);
  // Destroys the holder first; the registration follows at the end of the test and must cope with
  // that.
  holder.reset();
}

}  // namespace
