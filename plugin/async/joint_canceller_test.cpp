/*
 * Checks the joint canceller through a table of scenarios that cancel or drop its source and its
 * own canceller in different orders. Each case runs on a new Fixture: its act function sets up the
 * order of events, then the loop compares the state of all three cancellers and the number of
 * callback calls. A separate test covers a null own canceller.
 */
#include "plugin/async/joint_canceller.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

struct CountingCallback final : CancelCallback {
  int calls = 0;
  void OnCancel() override { ++calls; }
};

// Create is a separate step so that a case can cancel or drop the source before the joint
// canceller exists.
struct Fixture {
  std::shared_ptr<Canceller> source = CreateStandardCanceller();
  std::shared_ptr<Canceller> own = CreateStandardCanceller();
  std::shared_ptr<Canceller> joint;
  std::shared_ptr<CountingCallback> callback = std::make_shared<CountingCallback>();
  CancelRegistration registration;

  void Create() {
    joint = CreateJointCanceller(source, own);
    registration = joint->RegisterCallback(callback);
  }
};

// An error with another code still returns true but fails the test through EXPECT_EQ; an exception
// of another type escapes to the test.
bool CheckRaises(const Canceller& canceller) {
  try {
    canceller.CheckCancelled(Common::LineTag{});
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kCanceledErrorCode);
    return true;
  }
  return false;
}

TEST(JointCanceller, FollowsItsSourceAndItsOwnCanceller) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    bool joint_is_cancelled;  // ignored when the joint canceller is gone
    bool check_raises;
    bool own_cancelled;
    bool source_cancelled;
    int callback_calls;
  };
  const Case cases[] = {
      {"source cancelled",
       [](Fixture& f) {
         f.Create();
         f.source->Cancel();
       },
       true, true, true, true, 1},
      {"own cancelled while the source lives",
       [](Fixture& f) {
         f.Create();
         // Reaches the own canceller alone. The live source still answers IsCancelled with false,
         // while CheckCancelled passes the source and then raises from the own canceller.
         f.joint->Cancel();
       },
       false, true, true, false, 1},
      {"source gone, then own cancelled",
       [](Fixture& f) {
         f.Create();
         f.source.reset();
         EXPECT_FALSE(f.joint->IsCancelled());
         EXPECT_FALSE(CheckRaises(*f.joint));
         f.joint->Cancel();
       },
       true, true, true, false, 1},
      {"source already gone at creation",
       [](Fixture& f) {
         f.source.reset();
         f.Create();
         EXPECT_FALSE(f.joint->IsCancelled());
         f.own->Cancel();
       },
       true, true, true, false, 1},
      {"source already cancelled at creation",
       [](Fixture& f) {
         f.source->Cancel();
         // Linking cancels the own canceller inside this call, before the callback is registered.
         // The expected single call therefore comes from registering with a canceller that is
         // already cancelled.
         f.Create();
       },
       true, true, true, true, 1},
      {"joint destroyed before the source is cancelled",
       [](Fixture& f) {
         f.Create();
         // Dropped before the joint canceller, so no callback is left registered when the source
         // is cancelled. The fixture still holds the own canceller, which must stay uncancelled.
         f.registration = CancelRegistration();
         f.joint.reset();
         f.source->Cancel();
       },
       false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.act(f);
    if (f.joint != nullptr) {
      EXPECT_EQ(f.joint->IsCancelled(), c.joint_is_cancelled);
      EXPECT_EQ(CheckRaises(*f.joint), c.check_raises);
    }
    EXPECT_EQ(f.own->IsCancelled(), c.own_cancelled);
    if (f.source != nullptr) {
      EXPECT_EQ(f.source->IsCancelled(), c.source_cancelled);
    }
    EXPECT_EQ(f.callback->calls, c.callback_calls);
  }
}

TEST(JointCanceller, RefusesAMissingOwnCanceller) {
  std::shared_ptr<Canceller> source = CreateStandardCanceller();
  try {
    CreateJointCanceller(source, nullptr);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kInvalidObjectErrorCode);
  }
}

}  // namespace
}  // namespace AppBackup
