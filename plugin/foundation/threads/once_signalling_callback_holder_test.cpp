/*
 * Checks a one-time signal through its cycle of registration, notification, late registration and
 * reset. Recording turns each call into a "text:code" string, so one comparison covers the
 * arguments, the order and the number of calls.
 */
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DoneCallback {
 public:
  virtual ~DoneCallback() = default;
  virtual void OnDone(int code, const std::string& text) = 0;
};

class Recording : public DoneCallback {
 public:
  void OnDone(int code, const std::string& text) override {
    calls.push_back(text + ":" + std::to_string(code));
  }
  std::vector<std::string> calls;
};

class OnceHolder
    : public AppBackup::OnceSignallingCallbackHolder<DoneCallback, &DoneCallback::OnDone> {};

TEST(OnceSignallingCallbackHolder, LateRegistrationsHearTheStoredArgumentsUntilReset) {
  OnceHolder holder;
  auto early = std::make_shared<Recording>();
  // The handle must stay in scope, since destroying it would remove the callback from the holder.
  auto r1 = holder.Register(early);
  holder.NotifyAll(7, std::string("first"));
  holder.NotifyAll(8, std::string("second"));  // ignored: signalled already
  EXPECT_EQ(early->calls, (std::vector<std::string>{"first:7"}));

  auto late = std::make_shared<Recording>();
  auto r2 = holder.Register(late);
  // Register itself made this call, with the arguments kept from the first NotifyAll.
  EXPECT_EQ(late->calls, (std::vector<std::string>{"first:7"}));

  holder.Reset();
  EXPECT_FALSE(holder.IsSignalled());
  auto after_reset = std::make_shared<Recording>();
  auto r3 = holder.Register(after_reset);
  EXPECT_TRUE(after_reset->calls.empty());
  holder.NotifyAll(9, std::string("third"));
  EXPECT_EQ(after_reset->calls, (std::vector<std::string>{"third:9"}));
  // Reset drops the signal but not the registrations, so the early callback hears the third
  // notification too.
  EXPECT_EQ(early->calls, (std::vector<std::string>{"first:7", "third:9"}));
}

}  // namespace
