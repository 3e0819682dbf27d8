#include "plugin/bridge/local_session_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/bridge/backup_deletion.h"
#include "plugin/bridge/composed_storage_writer_factory.h"
#include "plugin/bridge/testing/stand_in_session.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/items/testing/fake_storages.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace {

using AppBackup::ArchiveSessionBridge;
using AppBackup::ChainMap;
using AppBackup::testing::CallLog;
using AppBackup::testing::ExpressionOf;
using AppBackup::testing::StandInStorage;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using Lines = std::vector<std::string>;

// The literal value of `kOperationNotPermittedErrorCode`: changing the header constant makes these
// tests fail.
constexpr std::uint32_t kNotPermitted = 0x15E0008;

// A target the stand-in readers never touch.
AppBackup::ItemStorageWriter& AnyTarget() {
  // Static, because callers get a reference that must outlive this call. It has a log of its own,
  // so nothing written to it can show up in a test's `log_`.
  static AppBackup::testing::RecordingStorageWriter target(
      u"T", std::make_shared<CallLog>(), std::make_shared<std::map<std::string, std::string>>());
  return target;
}

AppBackup::ItemCheckControl& AnyControl() {
  // Lends an address and nothing more. No control object stands behind the reference, so it suits
  // just those tests whose readers pass the control along without using it.
  static int opaque = 0;
  return *reinterpret_cast<AppBackup::ItemCheckControl*>(&opaque);
}

// Without `chain_number` the storage's writer reports no chain number, which is a different input
// from reporting 0.
StandInStorage Storage(const char16_t* name, ChainMap chains = {},
                       Core::Optional<std::uint64_t> chain_number = {}) {
  StandInStorage storage;
  storage.name = name;
  storage.chains = std::move(chains);
  storage.chain_number = std::move(chain_number);
  return storage;
}

class LocalBridgeTest : public ::testing::Test {
 protected:
  // Call before `Open`. Earlier log lines stay until `Take`, and `settings_` is handed over by
  // pointer, so a test may still change the settings between `Use` and `Open`.
  void Use(std::vector<StandInStorage> storages) {
    factory_ = std::make_shared<AppBackup::testing::StandInStorageFactory>(log_, storages);
    bridge_ = AppBackup::CreateLocalArchiveSessionBridge(
        AppBackup::testing::CreateStandInEnvironment(log_, factory_, settings_), nullptr);
  }
  // Passes `options_` as they are at this moment; a test that changes them affects its later opens
  // too.
  void Open(std::uint32_t mode) { bridge_->Open(u"archive", mode, options_); }
  // The log from here on.
  Lines Take() {
    // Copied before the log is cleared, so the next `Take` starts from an empty log.
    Lines lines = log_->Lines();
    log_->Clear();
    return lines;
  }
  // Probes both halves of a session: posting must fail on the missing write session and opening a
  // view on the missing read session. The expression is compared, not just the fact of a failure,
  // so an error with another cause does not pass as closed.
  bool IsClosed() {
    return ExpressionOf(ExpectThrown([&] { bridge_->PostBatch(nullptr); })) == "!!Write" &&
           ExpressionOf(ExpectThrown([&] { bridge_->OpenView({}); })) == "!!Read";
  }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<AppBackup::testing::StandInPlaceSettings> settings_ =
      std::make_shared<AppBackup::testing::StandInPlaceSettings>();
  std::shared_ptr<AppBackup::testing::StandInStorageFactory> factory_;
  std::shared_ptr<ArchiveSessionBridge> bridge_;
  AppBackup::ArchiveSessionOptions options_;
};

TEST_F(LocalBridgeTest, ModesDecideWhichOperationsRunAndHowCloseEnds) {
  struct Case {
    std::uint32_t mode;
    bool deletes, checks, replicates;
    Lines close;  // what Close(true) does after the sessions' own closing
  };
  // The number after `Close A` tells the storage whether deletion was coordinated, and the one
  // after `Commit session` whether a storage answered true when closing. Both are 0 here because
  // the settings and the storage keep their defaults.
  const Lines append = {"Save A", "BeginCommit", "Close A 0", "Commit session 0", "Close place"};
  // Mode 5 lies outside the documented modes: it opens, but the operations below are refused, and
  // closing it logs nothing, not even `Close place`.
  const Case cases[] = {
      {0, false, true, true, {"Close place"}},
      {1, false, true, false, append},
      {2,
       true,
       false,
       false,
       {"Save A", "BeginCommit", "Close A 0", "Commit none 1", "Close place"}},
      {3, false, true, false, append},
      {4, false, true, false, append},
      {5, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    StandInStorage storage = Storage(u"A", {{1, {10}}});
    // The storage can do both, so a refusal below comes from the mode and not from a missing
    // ability.
    storage.properties.CanCheckItems = 1;
    storage.properties.CanReplicateItems = 1;
    Use({storage});
    Open(c.mode);
    EXPECT_EQ(Take(), (Lines{"GetPlace " + std::to_string(c.mode),
                             "CreateStorages " + std::to_string(c.mode), "GetBackupsAccessor"}));

    // Only append sessions' write sessions know the storage writers.
    const bool appends = c.mode == 1 || c.mode == 3 || c.mode == 4;
    if (!appends) {
      EXPECT_EQ(ThrownCode([&] { bridge_->OpenStorageItem(u"A", 1, nullptr); }),
                AppBackup::kDataStoreOpenFailedErrorCode);
    }
    // `ThrownCode` gives 0 when nothing is thrown, so 0 stands for a permitted call.
    EXPECT_EQ(ThrownCode([&] { bridge_->DeleteItems({99}); }), c.deletes ? 0 : kNotPermitted);
    // A permitted `DeleteRoots` adds no storage line, which is why `expected` below has none for
    // it.
    EXPECT_EQ(ThrownCode([&] { bridge_->DeleteRoots(0, 100); }), c.deletes ? 0 : kNotPermitted);
    EXPECT_EQ(ThrownCode([&] { bridge_->Check(AnyControl()); }), c.checks ? 0 : kNotPermitted);
    EXPECT_EQ(ThrownCode([&] { bridge_->CheckItems({10}, AnyControl()); }),
              c.checks ? 0 : kNotPermitted);
    EXPECT_EQ(ThrownCode([&] {
                bridge_->ReplicateItems({{1, {10}}}, AnyTarget(), AnyControl());
              }),
              c.replicates ? 0 : kNotPermitted);
    // Built in the order of the calls above, since the log comparison is sensitive to order.
    Lines expected;
    if (c.deletes) expected.push_back("RemoveItems A -");  // 99 lies in no chain
    if (c.checks) expected.insert(expected.end(), {"Check A", "CheckItems A 1:{10}"});
    if (c.replicates) expected.push_back("ReplicateItems A");
    Lines ran = Take();
    // Deletion also asks the place for its backups accessor. Those lines are removed so that the
    // comparison covers storage calls alone.
    std::erase(ran, "GetBackupsAccessor");
    EXPECT_EQ(ran, expected);

    bridge_->Close(true);
    EXPECT_EQ(Take(), c.close);
    EXPECT_TRUE(IsClosed());
    bridge_->Close(true);  // closing a closed bridge does nothing
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(LocalBridgeTest, ChecksAndReplicationSkipStoragesThatCannot) {
  StandInStorage checking = Storage(u"A");
  checking.properties.CanCheckItems = 1;
  Use({checking, Storage(u"B")});
  // With no session `Check` answers false instead of throwing, unlike the refusal by mode in the
  // test above.
  EXPECT_FALSE(bridge_->Check(AnyControl()));  // closed: no reader
  Open(0);
  // Drops the opening lines, so the empty log expected below proves that no storage was asked.
  Take();
  EXPECT_FALSE(bridge_->CheckItems({}, AnyControl()));
  EXPECT_FALSE(bridge_->Check(AnyControl()));  // B cannot check, so none is asked
  EXPECT_FALSE(bridge_->ReplicateItems({{1, {1}}}, AnyTarget(), AnyControl()));  // two storages
  EXPECT_TRUE(Take().empty());
  // With two storages there is no single one to describe, so the answer is null.
  EXPECT_EQ(bridge_->GetSingleStorageInfo(), nullptr);
  bridge_->Close(false);
}

TEST_F(LocalBridgeTest, TheChainNumberFollowsTheWritersAndTheMode) {
  struct Case {
    Core::Optional<std::uint64_t> first, second;
    std::uint32_t mode;
    std::uint64_t chain;
  };
  // The largest number among the writers counts, wherever it stands: {5, 7} gives 7 in mode 1.
  // Mode 3 adds one, so {7, 5} gives 8, and 0x80000003 is mode 3 with bit 31 set and gives 8 too.
  // Without numbers the chain is 1 in modes 0, 1 and 3; two zeros in mode 3 give 0 + 1 = 1.
  const Case cases[] = {
      {5u, 7u, 1, 7}, {7u, 5u, 3, 8}, {5u, 7u, 0x80000003, 8}, {{}, {}, 1, 1},
      {{}, {}, 3, 1}, {{}, {}, 0, 1}, {0u, 0u, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Chain 4 comes from the storage's chain map, apart from the writer's number. So
    // `ContainsChain(5)` stays false below even in the rows where A's writer reports 5.
    Use({Storage(u"A", {{4, {40}}}, c.first), Storage(u"B", {}, c.second)});
    Open(c.mode);
    ASSERT_FALSE(factory_->coordinators.empty());
    // Held beyond `Close`, so that the last expectation can still call it.
    const auto coordinator = factory_->coordinators.front();
    EXPECT_EQ(coordinator->GetChainNumber(), c.chain);
    EXPECT_TRUE(coordinator->ContainsChain(4));
    EXPECT_FALSE(coordinator->ContainsChain(5));
    bridge_->Close(false);
    // A storage that outlives its session asks a coordinator that is gone.
    EXPECT_EQ(ExpressionOf(ExpectThrown([&] { coordinator->GetChainNumber(); })), "result");
  }
}

TEST_F(LocalBridgeTest, AFailedOpenLeavesTheBridgeClosed) {
  // `asks_place` separates checks made before the place is reached (version, archive name, backup
  // id) from the lack of storages, which shows after the place and the factory were asked.
  struct Case {
    const char* what;
    std::u16string name;
    std::uint32_t mode;
    std::uint32_t version;
    std::uint32_t code;
    bool asks_place;
  };
  const Case cases[] = {
      {"version 9", u"a", 0, 9, 0x15E0022, false},
      {"empty name", u"", 1, 8, 0x1650001, false},
      {"version 1 appending without backup id", u"a", 1, 1, 0x15D001F, false},
      {"no storage", u"a", 1, 8, 0x1650018, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.code == 0x1650018 ? std::vector<StandInStorage>{} : std::vector{Storage(u"A")});
    // Stays set after the loop; the steps further down assign their own version.
    options_.ArchiveVersion = c.version;
    const Common::Error error = ExpectThrown([&] { bridge_->Open(c.name, c.mode, options_); });
    EXPECT_EQ(error.GetCode(), c.code);
    if (c.version == 9) {
      EXPECT_EQ(error.GetText(), u"The archive of version 9 is not supported.");
    }
    EXPECT_EQ(!Take().empty(), c.asks_place);
    EXPECT_TRUE(IsClosed());
  }

  // Version 8 opens; a second Open is refused and leaves the first session as it was.
  Use({Storage(u"A")});
  options_.ArchiveVersion = 8;
  Open(1);
  // Refused because a session is open, although the arguments are the same valid ones as before.
  EXPECT_EQ(ThrownCode([&] { Open(1); }), AppBackup::kArchiveAlreadyOpenErrorCode);
  Take();
  bridge_->Close(true);
  // The first session still ends in the normal way, which shows that the refused `Open` did not
  // disturb it.
  EXPECT_EQ(Take().back(), "Close place");

  // Version 1 reads without a backup id, and appends with one.
  options_.ArchiveVersion = 1;
  Open(0);
  bridge_->Close(false);
  options_.StorageAccess = AppBackup::StorageAccessOptions{};
  EXPECT_EQ(ThrownCode([&] { Open(1); }), 0x15D001Fu) << "an all-zero id is no id";
  GenerateGuid(options_.StorageAccess.Get().Identifier, kRandomGuid);
  Open(1);
  bridge_->Close(false);
}

TEST_F(LocalBridgeTest, TheModeMarkerReachesPlaceAndStoragesAndStillAppends) {
  Use({Storage(u"A")});
  // The marker sets bit 31 of the mode number: 1 becomes 2147483648 + 1 = 2147483649, the value
  // that the place and the storage factory see.
  options_.ModeMarker = true;
  Open(1);
  EXPECT_EQ(Take(),
            (Lines{"GetPlace 2147483649", "CreateStorages 2147483649", "GetBackupsAccessor"}));
  // Permission is decided without bit 31, so the session is refused deletion just as in plain mode
  // 1.
  EXPECT_EQ(ThrownCode([&] { bridge_->DeleteItems({1}); }), kNotPermitted);
  bridge_->Close(true);
  EXPECT_EQ(Take(),
            (Lines{"Save A", "BeginCommit", "Close A 0", "Commit session 0", "Close place"}));
}

TEST_F(LocalBridgeTest, AppendCommitSavesAllBeforeClosingAnyAndOrsTheAnswers) {
  StandInStorage changed = Storage(u"B");
  // A answers false and B true, so the `Commit session 1` below can come only from combining the
  // answers.
  changed.close_answer = true;
  Use({Storage(u"A"), changed});
  // Makes the place coordinate deletion. That adds a step between `BeginCommit` and the closes,
  // and its result reaches both storages as the 1 in `Close A 1` and `Close B 1`.
  settings_->coordinating_deletion = true;
  Open(1);
  Take();
  bridge_->SetWriteSpeed(5);
  EXPECT_EQ(Take(), (Lines{"SetWriteSpeed A 5", "SetWriteSpeed B 5"}));
  bridge_->Close(true);
  EXPECT_EQ(Take(), (Lines{"Save A", "Save B", "BeginCommit", "CoordinateDeletion", "Close A 1",
                           "Close B 1", "Commit session 1", "Close place"}));

  // Without commit nothing is saved or committed, and the place is closed.
  Open(1);
  Take();
  bridge_->Close(false);
  EXPECT_EQ(Take(), Lines{"Close place"});
  EXPECT_EQ(ExpressionOf(ExpectThrown([&] { bridge_->SetWriteSpeed(1); })),
            "ActiveSession.ArchiveSessionId");
}

TEST_F(LocalBridgeTest, AFailedDeletionCommitCleansUpThenReportsTheFirstError) {
  struct Case {
    const char* fail_on;
    Lines steps;
  };
  // The call made to fail leaves no line, so the gap shows where the commit broke off, and the
  // flags after it turn to 0. When `Close A` fails, B is closed with 0 and the place gets `Commit
  // none 0`. When `Commit none 1` fails, both storages are already closed with 1, and `Commit none
  // 0` follows.
  const Case cases[] = {
      {nullptr,
       {"Save A", "Save B", "BeginCommit", "CoordinateDeletion", "Close A 1", "Close B 1",
        "Commit none 1", "Close place"}},
      {"CoordinateDeletion",
       {"Save A", "Save B", "BeginCommit", "Close A 0", "Close B 0", "Commit none 0",
        "Close place"}},
      {"Close A",
       {"Save A", "Save B", "BeginCommit", "CoordinateDeletion", "Close B 0", "Commit none 0",
        "Close place"}},
      {"Commit none 1",
       {"Save A", "Save B", "BeginCommit", "CoordinateDeletion", "Close A 1", "Close B 1",
        "Commit none 0", "Close place"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_on == nullptr ? "none" : c.fail_on);
    Use({Storage(u"A"), Storage(u"B")});
    settings_->coordinating_deletion = true;
    Open(2);
    Take();
    // Set after `Open`, so the failure can strike only during `Close`.
    if (c.fail_on != nullptr) log_->FailOn(c.fail_on);
    EXPECT_EQ(ThrownCode([&] { bridge_->Close(true); }), c.fail_on == nullptr ? 0 : 0x15d0130u);
    // The log is shared by the cases, so the failure must be removed before the next one opens its
    // session.
    log_->SetHook(nullptr);
    EXPECT_EQ(Take(), c.steps);
    EXPECT_TRUE(IsClosed());
  }
}

TEST_F(LocalBridgeTest, DeletionTakesWholeChainsOnlyAcrossStorages) {
  Use({Storage(u"A", {{1, {10}}, {2, {20, 21}}}), Storage(u"B", {{3, {30}}})});
  auto backups = std::make_shared<AppBackup::testing::RecordingBackupsAccessor>();
  settings_->backups = backups;
  Open(2);
  Take();

  // Asking is lenient where deleting is strict. Chain 2 is left out because 21 was not named, 99
  // is in no chain and is ignored, and chains 1 and 3 remain.
  EXPECT_EQ(AppBackup::testing::Describe(bridge_->GetDeletableVersions({10, 20, 30, 99})),
            "1:{10} 3:{30}");
  // 20 shares its chain with 21, which is not asked for: nothing goes, not even 10.
  EXPECT_EQ(ThrownCode([&] {
              bridge_->DeleteItems({10, 20});
            }),
            AppBackup::kDependentBackupsErrorCode);
  // The accessor was asked but no `RemoveItems` followed: the chains of both storages are checked
  // before the first removal.
  EXPECT_EQ(Take(), Lines{"GetBackupsAccessor"});
  EXPECT_TRUE(backups->deleted.empty());

  // An empty request asks nothing.
  bridge_->DeleteItems({});
  EXPECT_TRUE(Take().empty());

  bridge_->DeleteItems({10, 20, 21, 30, 99});
  // Both storages get the merged chains of the whole request, including those that the other one
  // holds.
  EXPECT_EQ(Take(), (Lines{"GetBackupsAccessor", "RemoveItems A 1:{10} 2:{20,21} 3:{30}",
                           "RemoveItems B 1:{10} 2:{20,21} 3:{30}"}));
  // The request is recorded with the backups accessor once, not once per storage.
  EXPECT_EQ(backups->deleted.size(), 1u);
  bridge_->Close(false);
}

TEST_F(LocalBridgeTest, CancelReachesEveryReaderAndStaysForLaterSessions) {
  Use({Storage(u"A"), Storage(u"B")});
  Open(0);
  Take();
  bridge_->Cancel();
  EXPECT_EQ(Take(), (Lines{"Cancel A", "Cancel B"}));
  // Closing a cancelled session reports the cancellation, yet the bridge still ends up closed.
  EXPECT_EQ(ThrownCode([&] { bridge_->Close(false); }), 0x4000fu);
  EXPECT_TRUE(IsClosed());

  Use({Storage(u"A")});
  bridge_->Cancel();  // closed: only the canceller, which the next session finds cancelled
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(ThrownCode([&] { Open(0); }), 0x4000fu);
  EXPECT_TRUE(IsClosed());
}

TEST_F(LocalBridgeTest, CancelMayComeWhileOpenAndCloseReplaceTheReaders) {
  for (int i = 0; i < 100; ++i) {
    // Cancellation stays with a bridge, so each round needs a new one; otherwise later rounds
    // would find it cancelled before they start.
    Use({Storage(u"A"), Storage(u"B")});
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done) bridge_->Cancel();
    });
    // Timing decides whether `Open` finishes or is cancelled, so both outcomes are accepted here
    // and for `Close`.
    error_testing::Thrown([&] { Open(0); });
    error_testing::Thrown([&] { bridge_->Close(false); });
    // Must come before `join`, or the cancelling loop would not end.
    done = true;
    canceller.join();
    EXPECT_TRUE(IsClosed());
  }
}

}  // namespace
