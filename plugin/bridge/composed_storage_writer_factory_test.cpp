/*
 * Checks how the composed factory finds storages by name and what its errors say when one will not
 * open. The fixture registers recording storages, which log the calls made on them and can be told
 * to fail or to run a hook, and builds factories over them. The tests compare the whole error
 * chain, with its codes, sites and text, because the first line is put together from records
 * further down. The last test runs the empty factory through a write session instead of calling it
 * directly.
 */
#include "plugin/bridge/composed_storage_writer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/bridge/write_session_over_item_writers.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

using error_testing::ChainCodes;
using error_testing::Thrown;
using ::testing::ElementsAre;

// The code raised by a recording storage told to fail; it must come through as the cause,
// unchanged.
constexpr std::uint32_t kRecordingFailure = 0x15d0130;

class ComposedFactoryTest : public ::testing::Test {
 protected:
  ComposedFactoryTest() {
    // The two storages differ in their flags, so an answer taken from the wrong one would show.
    storages_.Add(u"Ranked", {.DeferWhileBlobsOpen = 0, .CanCheckItems = 1});
    storages_.Add(u"Archive2", {.DeferWhileBlobsOpen = 1});
  }
  testing::RecordingStorages storages_;
};

TEST_F(ComposedFactoryTest, OpensRootsAndTellsFlagsByExactName) {
  auto factory = storages_.MakeFactory(nullptr);
  ASSERT_NE(factory->CreateStorageWriter(u"Ranked", nullptr), nullptr);
  EXPECT_EQ(factory->GetStorageProperties(u"Archive2").DeferWhileBlobsOpen, 1);
  EXPECT_EQ(factory->GetStorageProperties(u"Ranked"),
            (StorageProperties{.DeferWhileBlobsOpen = 0, .CanCheckItems = 1}));
  // A single line proves that asking for flags opens no root and that `CreateStorageWriter` opens
  // its root once.
  EXPECT_THAT(storages_.log->Lines(), ElementsAre("OpenRoot Ranked"));

  struct Case {
    const char* label;
    std::function<void()> call;
    // Codes from the outermost record down to the deepest cause.
    std::vector<std::uint32_t> chain;
    // The function and line of the chain's first records: the sites logs know them by.
    std::vector<std::pair<std::string, std::int32_t>> sites;
  };
  // The line numbers are the fixed ones the factory passes to its site macro, not positions in its
  // source, so they change only when those arguments do. An unknown name gives two records from
  // the factory, the failed lookup beneath the open failure; a failing storage supplies its own
  // cause, so only the outer site is listed.
  const Case kCases[] = {
      {"root of a name that differs in case",
       [&] { factory->CreateStorageWriter(u"ranked", nullptr); },
       {kDataStoreOpenFailedErrorCode, kExpressionErrorCode},
       {{"CreateStorageWriter", 35}, {"CreateStorageWriter", 31}}},
      {"flags of an unknown name",
       [&] { factory->GetStorageProperties(u"RANKED"); },
       {kDataStoreOpenFailedErrorCode, kExpressionErrorCode},
       {{"GetStorageProperties", 47}, {"GetStorageProperties", 43}}},
      {"a storage that cannot open its root",
       [&] {
         // The failure is set inside the last case, so the cases before it run against storages
         // that still work.
         storages_.log->FailOn("OpenRoot");
         factory->CreateStorageWriter(u"Archive2", nullptr);
       },
       {kDataStoreOpenFailedErrorCode, kRecordingFailure},
       {{"CreateStorageWriter", 35}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = Thrown(c.call);
    EXPECT_EQ(ChainCodes(error), c.chain);
    const ErrorRecord* record = error.GetRecord();
    for (const auto& [function, line] : c.sites) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(std::string(record->function), function);
      EXPECT_EQ(record->line, line);
      record = record->cause;
    }
  }
}

// A host may show the first line alone: a store that would not open says why there. Damage found
// deeper in the chain is named there rather than the words of the layer that only saw the database
// fail to open; a file's own words beneath are added; the chain keeps every record.
TEST_F(ComposedFactoryTest, TheFirstLineSaysWhyTheStoreWouldNotOpen) {
  constexpr std::uint32_t kSqliteFailure = 0x15f0001;
  const std::u16string unopened = u"A SQLite library error: 'unable to open database: r.sqlite'.";
  const std::u16string damaged =
      u"The database file 'r.sqlite' of the archive is damaged: its page 3 is no b-tree page.";
  const std::u16string refused = u"Cannot open the entry 'r.sqlite': it is a symbolic link.";
  // Builds a chain from records listed outermost first. It walks them backwards: for {A, B} it
  // makes B, then A with B as its cause. The deepest record finds `error` still at code 0 and so
  // gets no cause.
  const auto chain = [](std::vector<std::pair<std::uint32_t, std::u16string>> records) {
    Common::Error error;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      Common::Error above =
          InitErrorWithMessage(TARVO_ERROR_SITE(0x51), it->first, it->second.c_str());
      if (error.GetCode() != 0) SetErrorCause(above, error);
      error = above;
    }
    return error;
  };
  // `line` is what must follow the factory's own sentence. Codes that share the upper half 0x0004
  // count as file errors, so 0x40007 adds its words while 0x15d0012 does not. Records without text
  // are passed over, and so is damage that has no words, which leaves the cause's own text. Words
  // already present in that text are not repeated.
  const struct {
    const char* label;
    Common::Error cause;
    std::u16string line;
  } cases[] = {
      {"damage two causes below",
       chain({{kSqliteFailure, unopened}, {kFileCorrupted, damaged}, {0x40014, u""}}), damaged},
      {"no words beneath", chain({{kSqliteFailure, unopened}, {0x40014, u""}}), unopened},
      {"the file's words beneath",
       chain({{kSqliteFailure, unopened}, {0x40007, refused}, {0x40014, u""}}),
       unopened + u" " + refused},
      {"the file's words already given", chain({{0x15d0130, refused}, {0x40007, refused}}),
       refused},
      {"words beneath of another layer",
       chain({{kSqliteFailure, unopened}, {0x15d0012, u"Failed to perform the file operation."}}),
       unopened},
      {"damage without words", chain({{kSqliteFailure, unopened}, {kFileCorrupted, u""}}),
       unopened},
  };
  auto factory = storages_.MakeFactory(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The hook throws the prepared chain while the storage handles the call, so the factory
    // catches it as it would a storage's own error. It is set anew for each case.
    storages_.log->SetHook([&](const std::string&) { throw c.cause; });
    const Common::Error error = Thrown([&] { factory->CreateStorageWriter(u"Ranked", nullptr); });
    EXPECT_EQ(error.GetText(), u"Failed to open the data store 'Ranked'. " + c.line);
    // The factory puts one record on top and keeps the cause's records below it in their order.
    std::vector<std::uint32_t> codes{kDataStoreOpenFailedErrorCode};
    for (const std::uint32_t code : ChainCodes(c.cause)) codes.push_back(code);
    EXPECT_EQ(ChainCodes(error), codes);
  }
}

// The cause here is a failed internal check for the unknown name, whose words are withheld from
// the first line, so the text ends right after the storage name.
TEST_F(ComposedFactoryTest, TheEmptyFactoryFailsEveryRootNamingTheStorage) {
  auto session = CreateWriteSessionOverItemWriters(CreateEmptyStorageWriterFactory(nullptr),
                                                   CreateStandardCanceller(), nullptr, {});
  const Common::Error error = Thrown([&] { session->OpenStorageItem(u"Ranked", 1, nullptr); });
  EXPECT_EQ(error.GetCode(), kDataStoreOpenFailedErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to open the data store 'Ranked'.");
  // Nothing to slow down: the write speeds pass.
  session->SetWriteSpeed(1);
  session->Close();
}

}  // namespace
}  // namespace AppBackup
