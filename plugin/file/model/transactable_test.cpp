/*
 * Checks that an object finalizes once, whichever way it ends. `Recorder` notes the flag of each
 * `Finalize` in a vector owned by the test, so the outcome can be read after the object is
 * destroyed; {true} means committed and {false} rolled back. `TracingRecorder` adds a choice of
 * trace level for failing rollbacks. The last test lets four threads commit the same object.
 */
#include "plugin/file/model/transactable.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::ChainCodes;

constexpr uint64_t kSiteConstant = 0x7C01D5E3A9B24F10;

// Records every `Finalize` and throws `failure` from it when set.
class Recorder : public AppBackup::Transactable {
 public:
  explicit Recorder(std::vector<bool>& calls, std::optional<uint32_t> failure = std::nullopt)
      : calls_(calls), failure_(failure) {}
  // The rollback has to start here: once the base destructor runs, a virtual call no longer
  // reaches this class's `Finalize`, and the members it uses are gone.
  ~Recorder() override { RollbackIfActive(AppBackup::kTransactableRollbackTraceLevel); }

 private:
  void Finalize(bool commit) override {
    // Recorded before the throw, so a failing call is counted too.
    calls_.push_back(commit);
    if (failure_) throw InitError(TARVO_ERROR_SITE(kSiteConstant), *failure_);
  }

  // A reference, so the vector must outlive the recorder, whose destructor may still append to it.
  std::vector<bool>& calls_;
  std::optional<uint32_t> failure_;
};

class TracingRecorder : public Recorder {
 public:
  using Recorder::Recorder;
  // Runs before the destructor of `Recorder`, so the rollback uses `level_`; the base's own call
  // then finds the object finished and does nothing.
  ~TracingRecorder() override { RollbackIfActive(level_); }
  void set_level(int32_t level) { level_ = level; }

 private:
  int32_t level_ = 1;
};

TEST(Transactable, DestroyedWithoutCommitRollsBackOnce) {
  std::vector<bool> calls;
  { Recorder recorder(calls); }
  EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST(Transactable, CommitFinalizesOnceAndDestructionAddsNothing) {
  std::vector<bool> calls;
  {
    Recorder recorder(calls);
    recorder.CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    recorder.Commit();
  }
  EXPECT_EQ(calls, std::vector<bool>{true});
}

TEST(Transactable, SecondCommitAndLateWorkAreInvalid) {
  std::vector<bool> calls;
  Recorder recorder(calls);
  recorder.Commit();
  try {
    recorder.Commit();
    FAIL() << "a second commit passed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(ChainCodes(error), std::vector<uint32_t>{kInvalidObjectErrorCode});
    EXPECT_STREQ(error.GetRecord()->function, "Commit");
  }
  try {
    // The made-up function and line show that the error carries the site passed in, not one inside
    // `CheckActive`.
    recorder.CheckActive(TARVO_ERROR_SITE_AT(kSiteConstant, "AddItem", 12));
    FAIL() << "work was accepted after the commit";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetRecord()->code, kInvalidObjectErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, "AddItem");
    EXPECT_EQ(error.GetRecord()->line, 12);
  }
  EXPECT_EQ(calls, std::vector<bool>{true});
}

TEST(Transactable, FailedCommitStillFinishesTheObject) {
  std::vector<bool> calls;
  {
    Recorder recorder(calls, 0x40003);
    EXPECT_THROW(recorder.Commit(), Common::Error);
    try {
      recorder.Commit();
      FAIL();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetRecord()->code, kInvalidObjectErrorCode);
    }
  }
  // A single true: neither the second commit nor the destructor reached `Finalize` after the
  // failure.
  EXPECT_EQ(calls, std::vector<bool>{true});
}

TEST(Transactable, FailedRollbackIsTracedNeverThrown) {
  const struct {
    const char* label;
    std::optional<uint32_t> failure;
    int32_t level;
    size_t traces;
    int32_t traced_level;
  } kCases[] = {
      {"code 0 is dropped", 0u, 1, 0, 0},
      {"a code is traced at the level", 0x40003u, 1, 1, 1},
      {"level 0 becomes 4", 0x40003u, 0, 1, 4},
      {"level 6 becomes 4", 0x40003u, 6, 1, 4},
      {"level 5 stays", 0x40003u, 5, 1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The result is dropped, so that the count below covers this case alone.
    skrivo::TakeTraceRecords();
    std::vector<bool> calls;
    {
      // The inner scope makes the destructor, and with it the rollback, run before the traces are
      // collected.
      TracingRecorder recorder(calls, c.failure);
      recorder.set_level(c.level);
    }
    EXPECT_EQ(calls, std::vector<bool>{false});
    const auto records = skrivo::TakeTraceRecords();
    ASSERT_EQ(records.size(), c.traces);
    if (c.traces != 0) {
      EXPECT_EQ(records[0].kind, skrivo::TraceKind::kError);
      EXPECT_EQ(records[0].level, c.traced_level);
      EXPECT_EQ(records[0].codes, std::vector<uint32_t>{*c.failure});
    }
  }
}

TEST(Transactable, RacingCommitsFinalizeOnce) {
  for (int round = 0; round < 50; ++round) {
    std::vector<bool> calls;
    Recorder recorder(calls);
    // Atomic because several losing threads may raise it at once; `calls` is appended to only by
    // the one winner and read after the joins.
    std::atomic<int> refused = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        try {
          recorder.Commit();
        } catch (const Common::Error&) {
          ++refused;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.size(), 1u);
    // Of four commits one wins, which leaves 4 - 1 = 3 refused.
    EXPECT_EQ(refused.load(), 3);
  }
}

}  // namespace
