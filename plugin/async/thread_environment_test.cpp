/*
 * Exercises the capture, installation and removal of a thread's ambient state, first for the
 * operational context alone, then for groups of environments, for the scope object and for threads
 * started with an environment. The operational context tests work on slot 1 of the test thread
 * itself and empty it again, because the contexts they install are locals of the test. The
 * remaining environment tests use recording doubles that write each call into a shared log;
 * reading the log also empties it, so an expectation covers only the calls since the previous
 * read. The last test races threads for the service pointer.
 */
#include "plugin/async/thread_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/async/internal/operational_context_copy.h"
#include "plugin/async/internal/thread_environment_scope.h"
#include "plugin/async/service.h"
#include "plugin/async/testing/context_fixtures.h"
#include "plugin/foundation/threads/operational_context.h"

namespace Async {
namespace {

// Folds the success flag and the out parameter into one pointer, so a failed query and an empty
// slot both read as null.
Core::OperationalContext* Current() {
  Core::OperationalContext* context = nullptr;
  return GetOperationalContext(&context, 1) ? context : nullptr;
}

// The numbers all differ, so a copy that swaps two fields, such as first (100) and second (200),
// fails the comparison.
junova::TestOperationalContext::Values SomeValues() {
  junova::TestOperationalContext::Values values;
  values.record = {7, 8, 9, 10, 11};
  values.startup = {{"locale", u"en"}};
  values.user_name = u"bob";
  values.user_id = 42;
  values.first = 100;
  values.second = 200;
  return values;
}

// A host context that builds its snapshot through the base behaviour.
using HostContext = testing::ValuesContext;

TEST(ThreadEnvironment, OperationalContextCapture) {
  // kCopy stands for another object with equal values, kCaptured for the very pointer that was
  // current at capture time.
  enum class Installed { kNone, kCopy, kCaptured };
  struct Case {
    const char* name;
    Core::OperationalContext* context;  // current on the capturing thread
    Installed after_apply;
    Installed after_restore;
  };
  HostContext with_data(SomeValues());
  junova::TestOperationalContext without_data(SomeValues());  // its GetData yields nothing
  const Case kCases[] = {
      {"no context", nullptr, Installed::kNone, Installed::kNone},
      {"context without a snapshot", &without_data, Installed::kNone, Installed::kCaptured},
      {"context with a snapshot", &with_data, Installed::kCopy, Installed::kCaptured},
  };
  auto accessor = CreateOperationalContextEnvironmentAccessor();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetOperationalContext(c.context, 1));
    auto environment = accessor->Capture();
    // Emptied after the capture, so that whatever is current after Apply was put there by the
    // environment and is not a leftover.
    SetOperationalContext(nullptr, 1);

    environment->Apply();
    Core::OperationalContext* applied = Current();
    switch (c.after_apply) {
      case Installed::kNone:
        EXPECT_EQ(applied, nullptr);
        break;
      case Installed::kCopy:
        ASSERT_NE(applied, nullptr);
        EXPECT_NE(applied, c.context);
        EXPECT_EQ(applied->GetFirstValue(), 100u);
        EXPECT_EQ(applied->GetSecondValue(), 200u);
        EXPECT_EQ(*applied->GetRecord(), (Core::OperationalContextRecord{7, 8, 9, 10, 11}));
        EXPECT_EQ(applied->GetUserInfo().name(), u"bob");
        // Compares addresses, not contents: the name is equal, yet the user info object must be a
        // different one.
        EXPECT_NE(&applied->GetUserInfo(), &c.context->GetUserInfo()) << "a clone";
        break;
      // No row expects the original after Apply; it may come back only through Restore.
      case Installed::kCaptured:
        FAIL();
    }
    environment->Clear();
    EXPECT_EQ(Current(), nullptr);
    environment->Restore();
    // Restore goes by the captured pointer and not by the snapshot. For the context without a
    // snapshot, Apply leaves the slot null, but Restore still brings back that same context.
    EXPECT_EQ(Current(), c.after_restore == Installed::kCaptured ? c.context : nullptr);
    // Restore may have left a context of this test in the slot; it must not stay current once the
    // locals are destroyed.
    SetOperationalContext(nullptr, 1);
  }
}

TEST(ThreadEnvironment, SnapshotIsBuiltOnceAndCopiesShareIt) {
  HostContext host(SomeValues());
  // Taken before the capture, so the check on the copy further down also shows that capturing did
  // not build a second snapshot.
  auto data = host.GetData();
  EXPECT_EQ(host.GetData(), data) << "cached";
  ASSERT_TRUE(SetOperationalContext(&host, 1));
  auto environment = CreateOperationalContextEnvironmentAccessor()->Capture();
  SetOperationalContext(nullptr, 1);
  auto clone = environment->Clone();
  // Dropping the original first shows that the clone keeps the snapshot alive without it.
  environment.reset();
  clone->Apply();
  Core::OperationalContext* copy = Current();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetData(), data) << "a copy answers with the snapshot it was built from";
  // Starts with an unrelated entry to show that the call replaces the map instead of merging into
  // it: "kept" is gone afterwards and only "locale" remains.
  Core::StartupInfo startup{{"kept", u"yes"}};
  copy->GetStartupInfo(startup);
  EXPECT_EQ(startup, (Core::StartupInfo{{"locale", u"en"}}));
  clone->Clear();

  // The counterpart of the check above: with a null startup in the holder, the caller's map is
  // left as it was, so "kept" survives.
  Core::OperationalContextDataHolder bare({}, std::make_shared<Core::UserInfo>(), nullptr, 0, 0);
  Core::DataOnlyOperationalContext without_startup(
      std::make_shared<Core::OperationalContextDataHolder>(bare));
  Core::StartupInfo untouched{{"kept", u"yes"}};
  without_startup.GetStartupInfo(untouched);
  EXPECT_EQ(untouched, (Core::StartupInfo{{"kept", u"yes"}}));
}

// What the environments did, from any thread.
class Log {
 public:
  void push_back(std::string entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out the entries and empties the log under one lock, so an entry pushed at the same
  // moment lands either in this batch or in the next, and is not lost between them.
  std::vector<std::string> Take() {
    std::lock_guard guard(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Records the order in which its members act.
class RecordingEnvironment : public ThreadEnvironment {
 public:
  // The log is held by reference and must outlive the environment and its clones.
  RecordingEnvironment(std::string name, Log& log) : name_(name), log_(log) {}
  void Apply() override { log_.push_back("apply " + name_); }
  void Clear() override { log_.push_back("clear " + name_); }
  void Restore() override { log_.push_back("restore " + name_); }
  std::shared_ptr<ThreadEnvironment> Clone() override {
    // The added apostrophe tells a clone's calls from the original's: "a" becomes "a'". Cloning
    // itself is not logged.
    return std::make_shared<RecordingEnvironment>(name_ + "'", log_);
  }

 private:
  std::string name_;
  Log& log_;
};

// Passes its own log on to the environments it creates, so the capture and the later calls appear
// in one sequence.
class RecordingAccessor : public ThreadEnvironmentAccessor {
 public:
  RecordingAccessor(std::string name, Log& log) : name_(name), log_(log) {}
  std::shared_ptr<ThreadEnvironment> Capture() override {
    log_.push_back("capture " + name_);
    return std::make_shared<RecordingEnvironment>(name_, log_);
  }

 private:
  std::string name_;
  Log& log_;
};

TEST(ThreadEnvironment, CompositeActsOnMembersInRegistrationOrder) {
  Log log;
  // Even without members the registry must return an environment that can be called, which is why
  // the result is used without a null check.
  Detail::CompositeThreadEnvironmentRegistry empty;
  auto nothing = empty.Capture();
  nothing->Apply();
  nothing->Clear();
  nothing->Restore();
  EXPECT_TRUE(log.Take().empty());

  Detail::CompositeThreadEnvironmentRegistry registry;
  registry.Register(std::make_unique<RecordingAccessor>("a", log));
  registry.Register(std::make_unique<RecordingAccessor>("b", log));
  auto environment = registry.Capture();
  environment->Apply();
  environment->Clear();
  environment->Restore();
  // Applies a clone of the group. The entries "apply a'" and "apply b'" show that the members were
  // cloned too, in the same order, and not shared.
  environment->Clone()->Apply();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"capture a", "capture b", "apply a", "apply b",
                                                  "clear a", "clear b", "restore a", "restore b",
                                                  "apply a'", "apply b'"}));
}

TEST(ThreadEnvironmentScope, Modes) {
  Log log;
  RecordingAccessor accessor("own", log);
  { ThreadEnvironmentScope scope(&accessor, nullptr); }
  // Not even "capture own" is logged, so the accessor is left alone as well.
  EXPECT_TRUE(log.Take().empty()) << "a null environment does nothing";
  { ThreadEnvironmentScope scope(&accessor, std::make_shared<RecordingEnvironment>("w", log)); }
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"capture own", "apply w", "clear w", "restore own"}));
  {
    // In this mode the scope neither captures nor restores: the log lacks "capture own" and
    // "restore own", which the default mode wrote around the same two calls.
    ThreadEnvironmentScope scope(&accessor, std::make_shared<RecordingEnvironment>("w", log),
                                 ThreadEnvironmentScope::kFreshThread);
  }
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"apply w", "clear w"}));
}

TEST(ThreadEnvironmentScope, AFailingInstallReachesTheCaller) {
  HostContext host(SomeValues());
  ASSERT_TRUE(SetOperationalContext(&host, 1));
  auto accessor = CreateOperationalContextEnvironmentAccessor();
  auto environment = accessor->Capture();
  // Switched on only after the capture has succeeded, so that the failure hits the installation
  // inside the scope's constructor.
  junova::SetFailing(true);
  try {
    ThreadEnvironmentScope scope(accessor.get(), environment);
    FAIL() << "installed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kSetContextErrorCode);
  }
  // Switched off before the slot is emptied, so that the cleanup does not run under the failure
  // setting; the slot must then be emptied because host is a local.
  junova::SetFailing(false);
  SetOperationalContext(nullptr, 1);
}

TEST(StartThreadWithEnvironment, CapturesTheCallerThroughTheServiceAndClearsOnExit) {
  // Registered for the rest of the process, as accessors are.
  static Log service_log;
  // The exchange returns the old value, so only the first run of this test registers the accessor.
  // A second registration in a repeated run would log "capture caller" twice. The log is static
  // because the registered accessor keeps a reference to it.
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) {
    GetThreadPoolService()->RegisterThreadEnvironmentAccessor(
        std::make_unique<RecordingAccessor>("caller", service_log));
  }
  // Drops whatever earlier activity in the process has logged through the accessor.
  service_log.Take();
  auto thread =
      StartThreadWithEnvironment([](void*) -> std::int32_t { return 17; }, nullptr, 2, nullptr);
  // The log is read only after the thread has ended; otherwise "clear caller" could still be
  // missing.
  thread->Wait();
  EXPECT_EQ(thread->GetExitCode(), 17);
  EXPECT_EQ(service_log.Take(),
            (std::vector<std::string>{"capture caller", "apply caller", "clear caller"}));

  Log log;
  // The environment is given here, and it must be cleared even though the function leaves by an
  // exception.
  auto raising =
      StartThreadWithEnvironment([](void*) -> std::int32_t { throw std::runtime_error("boom"); },
                                 nullptr, 2, std::make_shared<RecordingEnvironment>("given", log));
  raising->Wait();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"apply given", "clear given"}));
}

TEST(GetThreadPoolService, RacedByManyThreadsIsBuiltOnce) {
  std::vector<std::thread> threads;
  // Sized in advance, so that each thread writes an element of its own and needs no lock; the
  // elements are read only after the joins.
  std::vector<Service*> seen(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetThreadPoolService(); });
  }
  for (auto& thread : threads) thread.join();
  for (Service* service : seen) EXPECT_EQ(service, GetThreadPoolService());
  EXPECT_NE(GetThreadPoolService(), nullptr);
}

}  // namespace
}  // namespace Async
