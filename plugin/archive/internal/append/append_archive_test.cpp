/*
 * Runs whole append sessions over fake files and reads the results back with a fresh
 * `RiFilesInputArchive`. A session opens streams over the bytes of the one before, writes through
 * an `AppendArchive` and hands the new bytes on as `ArchiveFiles`, so only stored bytes pass
 * between sessions. The tests cover repeated appending with invalidation, deduplication across
 * sessions, sessions that ended badly and encryption, besides the format number, the last session
 * check and error paths. Test data can be generated again from the same arguments, so expected
 * content is recomputed where it is compared.
 */
#include "plugin/archive/internal/append/append_archive.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/crypt/encryption_parameters.h"
#include "plugin/archive/internal/write/metadata_manager.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"

namespace ArchiveApi {
namespace {

using archive_testing::ArchiveFiles;
using archive_testing::ChildIds;
using archive_testing::FindItem;
using archive_testing::Md5Digest;
using archive_testing::NewSlice;
using archive_testing::PasswordProtection;
using archive_testing::PutData;
using archive_testing::PutResident;
using archive_testing::ReadNonresident;
using archive_testing::ReleaseRoot;
using archive_testing::ResidentValue;
using error_testing::Thrown;
using file_testing::FakeFile;

// Stored units: what was written can be looked for behind the encryption.
struct StoredSessionStreams : archive_testing::SessionStreams {
  StoredSessionStreams(const ArchiveFiles& files, const Crypto::KeyProtectionSettings* protection)
      : SessionStreams(files, protection) {
    // Both levels must be set before an `AppendArchive` is built on the streams, because its
    // constructor reads them.
    metadata->SetCompressionLevel(0);
    data->SetCompressionLevel(0);
  }
};

// One slice with one item holding resident value `name` and `data` as attribute 2; the item's id.
uint64_t WriteItem(OutputArchive& output, const std::string& name, const std::string& data) {
  ItemHandle root = output.GetRootItem();
  // The slice is created right before its item and takes the id before it. The tests rely on this
  // when they find the slice as `id - 1`.
  ItemHandle slice = NewSlice(output, *root);
  ItemHandle item = slice->CreateSubitem();
  PutResident(*item, 7, name);
  PutData(*item, 2, data);
  // The id is read while the handle is still held. The handles are then released from the inside
  // out: item, slice, root.
  const uint64_t id = item->GetId();
  item.Release();
  slice.Release();
  ReleaseRoot(output, root);
  return id;
}

// The same session number gives the same 90,000 bytes each time, so a reader's result can be
// checked without keeping the data.
std::string SessionData(int session) { return archive_testing::RandomBytes(90000, 40 + session); }

// Counts the sessions that the block walker reports as finished: lines that start with "session "
// and contain "result=0". A walk that fails is a test failure of its own, with the walker's output
// as the message.
size_t CountSessions(const std::string& metadata) {
  const archive_testing::BlockWalk walk =
      archive_testing::RunBlockWalk(metadata, "--padding 128 --sessions");
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  size_t complete = 0;
  std::istringstream lines(walk.output);
  for (std::string line; std::getline(lines, line);) {
    // The condition is added as 0 or 1, so lines of other kinds leave the count alone.
    complete += line.rfind("session ", 0) == 0 && line.find("result=0") != std::string::npos;
  }
  return complete;
}

// Write, save, reopen, invalidate, append: every session stays, invalidated items go.
TEST(AppendArchive, FiveSessionsAppendAndInvalidate) {
  // Empty at first, so the first session creates the archive along the same path that the later
  // ones use to continue it.
  ArchiveFiles files;
  std::vector<uint64_t> slices;
  std::vector<uint64_t> items;
  for (int session = 0; session < 5; ++session) {
    SCOPED_TRACE(session);
    StoredSessionStreams streams(files, nullptr);
    auto options = std::make_shared<ArchiveOptionsImpl>();
    AppendArchive archive(streams.metadata.get(), streams.data.get(), options, {},
                          archive_testing::FixedEnvironment());
    // Holds in each session for a different reason: the first finds nothing stored and takes the
    // default, the later ones find the number that the first one stored.
    EXPECT_EQ(options->GetFormatNumber(), kDefaultFormatNumber);
    // Sessions 1 and 3 invalidate the item the session before wrote.
    if (session % 2 == 1) archive.GetOutput().GetInvalidateSupp().InvalidateItem(items.back());
    const uint64_t before = archive.GetUsedSize();
    items.push_back(
        WriteItem(archive.GetOutput(), "s" + std::to_string(session), SessionData(session)));
    slices.push_back(items.back() - 1);
    archive.GetOutput().IntermediateFlush(true);
    // Random data stored without compression takes at least its own 90,000 bytes, which gives a
    // lower bound without knowing the overhead.
    EXPECT_GE(archive.GetUsedSize(), before + 90000);
    archive.Save();
    // The writer is gone by now, so this value is the one kept at `Save`.
    EXPECT_GE(archive.GetUsedSize(), before + 90000);
    files = streams.Contents();
  }
  EXPECT_EQ(CountSessions(files.metadata), 5u);

  FakeFile metadata(files.metadata);
  FakeFile data(files.data);
  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  // The invalidations hit items and not their slices, so the root still lists all five slices in
  // the order they were written.
  EXPECT_EQ(ChildIds(*read.GetItem(kItemIdRoot, kNoItemId)), slices);
  for (int session = 0; session < 5; ++session) {
    SCOPED_TRACE(session);
    // Session 1 took out the item of session 0, and session 3 that of session 2. The items of
    // sessions 1, 3 and 4 must still read back in full.
    const bool invalidated = session == 0 || session == 2;
    EXPECT_EQ(read.IsItemInvalidated(items[session]) != 0, invalidated);
    if (invalidated) continue;
    std::shared_ptr<InputItemImpl> item = FindItem(read, {slices[session], items[session]});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ResidentValue(*item, 7), "s" + std::to_string(session));
    EXPECT_EQ(Md5Digest(ReadNonresident(*item, 0)), Md5Digest(SessionData(session)));
  }
}

TEST(AppendArchive, FormatNumberComesFromTheOptionsOrTheStoredSessions) {
  ArchiveFiles files;
  {
    StoredSessionStreams streams(files, nullptr);
    auto options = std::make_shared<ArchiveOptionsImpl>();
    // 516 differs from the default, so finding it later in fresh options shows that it came from
    // the stored session.
    options->SetFormatNumber(516);
    AppendArchive archive(streams.metadata.get(), streams.data.get(), options);
    EXPECT_EQ(options->GetFormatNumber(), 516u);
    WriteItem(archive.GetOutput(), "one", "1");
    archive.Save();
    files = streams.Contents();
  }
  StoredSessionStreams streams(files, nullptr);
  auto options = std::make_shared<ArchiveOptionsImpl>();
  AppendArchive archive(streams.metadata.get(), streams.data.get(), options);
  EXPECT_EQ(options->GetFormatNumber(), 516u);
}

TEST(AppendArchive, SavedArchiveHasNoOutputButKeepsItsInputAndUsedSize) {
  StoredSessionStreams streams({}, nullptr);
  AppendArchive archive(streams.metadata.get(), streams.data.get(),
                        std::make_shared<ArchiveOptionsImpl>());
  WriteItem(archive.GetOutput(), "one", std::string(5000, 'x'));
  archive.Save();
  const uint64_t used = archive.GetUsedSize();
  EXPECT_GE(used, 5000u);
  // The second save fails in `GetOutput`, before anything is written; the function name in the
  // error record pins that place. The used size therefore stays as it was.
  EXPECT_EQ(Thrown([&] { archive.Save(); }).GetCode(), kStreamCorruptedError);
  EXPECT_STREQ(Thrown([&] { archive.Save(); }).GetRecord()->function, "GetOutput");
  EXPECT_EQ(archive.GetUsedSize(), used);
  // The reader was opened on empty files and keeps that result: it does not pick up the session
  // that was saved beside it.
  EXPECT_EQ(archive.GetInput().GetPreloadSessionResult(), SessionLoad::kNoSession);
}

TEST(AppendArchive, MissingStreamsAreRefused) {
  StoredSessionStreams streams({}, nullptr);
  auto options = std::make_shared<ArchiveOptionsImpl>();
  for (const auto& [metadata, data] : std::vector<std::pair<Stream*, Stream*>>{
           {nullptr, streams.data.get()}, {streams.metadata.get(), nullptr}}) {
    // Each case leaves out one stream and passes the other, so either null alone must be enough
    // for the refusal. The init captures are there because structured bindings cannot be captured
    // directly under older C++ rules.
    EXPECT_EQ(Thrown([&, metadata = metadata, data = data] {
                AppendArchive archive(metadata, data, options);
              }).GetCode(),
              kInvalidApiUsageError);
  }
}

TEST(AppendArchive, LastSessionCheckRunsWhenAskedAndAtOnceWhenEnabled) {
  StoredSessionStreams streams({}, nullptr);
  auto options = std::make_shared<ArchiveOptionsImpl>();
  int checks = 0;
  int checks_if_needed = 0;
  LastSessionCheck check{[&](RiFilesInputArchive&) { ++checks; },
                         [&](RiFilesInputArchive&, bool use_data) {
                           EXPECT_TRUE(use_data);
                           ++checks_if_needed;
                         }};
  AppendArchive archive(streams.metadata.get(), streams.data.get(), options, check);
  // With the option off, construction runs only the forced check. Turning the option on then runs
  // the other one at once, which takes the count from 0 to 1.
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(checks_if_needed, 1);
  archive.EnableLastSessionCheck();
  EXPECT_TRUE(options->IsLastSessionCheckEnabled());
  EXPECT_EQ(checks, 1);

  StoredSessionStreams again({}, nullptr);
  AppendArchive enabled(again.metadata.get(), again.data.get(), options, check);
  // The options are shared and their flag is still on, so building a second archive runs the check
  // by itself: 1 + 1 = 2.
  EXPECT_EQ(checks, 2);
}

// The assertion hook is a plain function with no context argument, so its records go into a
// global. A test that uses it clears the list first and puts `TraceAnsiText` back afterwards.
std::vector<std::string> g_assertions;
void RecordAssertion(int32_t, uint16_t, uint16_t, const char* text) {
  g_assertions.push_back(text);
}

TEST(AppendArchive, UnsavedArchiveWhoseFinishFailsIsDestroyedQuietly) {
  StoredSessionStreams streams({}, nullptr);
  g_assertions.clear();
  SetSafeAssertTraceHook(RecordAssertion);
  // The archive's whole life lies inside the macro, so its destructor is covered too. The failures
  // are set up last: the item and the flush go through, and only the finish made by the destructor
  // meets the full disk.
  EXPECT_NO_THROW({
    AppendArchive archive(streams.metadata.get(), streams.data.get(),
                          std::make_shared<ArchiveOptionsImpl>());
    WriteItem(archive.GetOutput(), "one", std::string(5000, 'x'));
    archive.GetOutput().IntermediateFlush(false);
    streams.metadata_raw->FailWrite(streams.metadata_raw->writes() + 1, kFileDiskFull);
    streams.metadata_raw->FailFlush(kFileDiskFull);
  });
  SetSafeAssertTraceHook(TraceAnsiText);
  // A quiet destructor must still leave a trace: the failed finish is reported as an assertion.
  EXPECT_FALSE(g_assertions.empty());
}

// With deduplication on, data whose every block an earlier session holds is stored as parts of
// that session's units, whether or not the session has written a unit of its own before it.
TEST(AppendArchive, DeduplicatedDataReadsBackAcrossSessions) {
  // The shared value has 1,048,576 bytes and the two fresh ones 100,000 each. With 65,536 bytes
  // allowed for overhead, the data file must stay below 1,314,112 bytes; storing the shared value
  // twice would already take 2,097,152.
  const std::string shared = archive_testing::RandomBytes(1 << 20, 70);
  const std::string first_fresh = archive_testing::RandomBytes(100000, 71);
  const std::string second_fresh = archive_testing::RandomBytes(100000, 72);
  // What each session writes, one item per slice, in order.
  const std::vector<std::vector<const std::string*>> kSessions = {
      {&shared},
      {&shared, &first_fresh},
      {&shared},
      {&second_fresh, &shared},
  };
  // Save mode 1 also keeps the old data the session reuses for its sparse pass.
  for (const uint32_t save_mode : {0u, 1u}) {
    SCOPED_TRACE(save_mode);
    ArchiveFiles files;
    std::vector<std::pair<uint64_t, const std::string*>> items;
    g_assertions.clear();
    SetSafeAssertTraceHook(RecordAssertion);
    for (size_t session = 0; session < kSessions.size(); ++session) {
      SCOPED_TRACE(session);
      StoredSessionStreams streams(files, nullptr);
      auto options = std::make_shared<ArchiveOptionsImpl>();
      options->SetDeduplication(true);
      options->SetSaveMode(save_mode);
      {
        AppendArchive archive(streams.metadata.get(), streams.data.get(), options, {},
                              archive_testing::FixedEnvironment());
        // The sessions meet the reuse in different places: session 1 writes the shared data before
        // its fresh data, session 2 writes nothing else, and session 3 writes fresh data first.
        for (const std::string* data : kSessions[session]) {
          items.emplace_back(WriteItem(archive.GetOutput(), "item", *data), data);
        }
        EXPECT_NO_THROW(archive.Save());
      }
      files = streams.Contents();
    }
    SetSafeAssertTraceHook(TraceAnsiText);
    // The message is evaluated only when the expectation fails, so `front()` is not called on an
    // empty list.
    EXPECT_TRUE(g_assertions.empty()) << g_assertions.front();
    // The reused megabyte is stored once.
    EXPECT_LT(files.data.size(), shared.size() + first_fresh.size() + second_fresh.size() + 65536);

    FakeFile metadata(files.metadata);
    FakeFile data(files.data);
    RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
    EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
    // Every item of every session is read, including those whose bytes lie in units of an earlier
    // session. Such an item must not count as partly broken, and its whole content must match by
    // digest.
    for (const auto& [id, expected] : items) {
      SCOPED_TRACE(id);
      std::shared_ptr<InputItemImpl> item = FindItem(read, {id - 1, id});
      ASSERT_NE(item, nullptr);
      EXPECT_FALSE(item->IsPartiallyBroken());
      EXPECT_EQ(Md5Digest(ReadNonresident(*item, 0)), Md5Digest(*expected));
    }
  }
}

// The end of the first unit at `offset` of a metadata file, padded.
uint64_t FirstUnitEnd(const std::string& metadata, uint64_t offset) {
  FakeFile file(metadata);
  InputStreamManager manager(file, true, 1 << 20, nullptr);
  uint64_t position = 0;
  uint32_t size = 0;
  EXPECT_TRUE(manager.GetUnitExtent(offset, &position, &size));
  // Rounds the unit's end up to a multiple of 128: an end at 1,100 gives 1,152, and one already on
  // a multiple stays where it is.
  return (position + size + 127) / 128 * 128;
}

// A session that did not end well, then one more: the first and the last session's items read.
TEST(AppendArchive, AppendsAfterABrokenCutOrUnfinishedSession) {
  // One finished session, made once, is the common start of all four endings, so each case differs
  // only in how its second session ends.
  ArchiveFiles first;
  {
    StoredSessionStreams streams({}, nullptr);
    AppendArchive archive(streams.metadata.get(), streams.data.get(),
                          std::make_shared<ArchiveOptionsImpl>(), {},
                          archive_testing::FixedEnvironment());
    WriteItem(archive.GetOutput(), "first", SessionData(0));
    archive.Save();
    first = streams.Contents();
  }
  enum class Ending { kUnsaved, kCutAfterHeader, kCutInsideUnit, kDataWriteFailed };
  for (const Ending ending : {Ending::kUnsaved, Ending::kCutAfterHeader, Ending::kCutInsideUnit,
                              Ending::kDataWriteFailed}) {
    SCOPED_TRACE(static_cast<int>(ending));
    ArchiveFiles files;
    {
      StoredSessionStreams streams(first, nullptr);
      {
        // No successful `Save` follows for this archive. Leaving the inner scope runs its
        // destructor, which finishes the session uncommitted, and the contents are taken after
        // that so they include what it wrote.
        AppendArchive archive(streams.metadata.get(), streams.data.get(),
                              std::make_shared<ArchiveOptionsImpl>(), {},
                              archive_testing::FixedEnvironment());
        WriteItem(archive.GetOutput(), "second", SessionData(1));
        archive.GetOutput().IntermediateFlush(false);
        if (ending == Ending::kDataWriteFailed) {
          // The file fails 10,000 bytes past its present end, while the next item brings 90,000
          // bytes, so the failure strikes within that item's data.
          streams.data_raw->FailAtByte(streams.data_raw->content().size() + 10000, kFileDiskFull);
          WriteItem(archive.GetOutput(), "lost", SessionData(3));
          // The finish record tells of the failed write; the failure is thrown after it.
          EXPECT_EQ(Thrown([&] { archive.Save(); }).GetCode(), kFileDiskFull);
        }
      }
      files = streams.Contents();
    }
    // The second session starts where the first one's metadata ended, so that size is the offset
    // of its first unit. Cutting at the unit's end keeps this unit whole and drops the rest;
    // cutting halfway leaves it torn.
    const uint64_t unit_end = FirstUnitEnd(files.metadata, first.metadata.size());
    if (ending == Ending::kCutAfterHeader) files.metadata.resize(unit_end);
    // A unit cut in two: the first session's last block and its finish record still count.
    if (ending == Ending::kCutInsideUnit) {
      files.metadata.resize((first.metadata.size() + unit_end) / 2);
    }
    {
      FakeFile metadata(files.metadata);
      FakeFile data(files.data);
      RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
      // Only the torn unit gives a complete result, because the first session is then the last one
      // that counts. The other endings leave at least one whole unit of the second session, which
      // is found but not complete. On a mismatch the walker's view of the sessions is printed.
      EXPECT_EQ(read.GetPreloadSessionResult() == SessionLoad::kComplete,
                ending == Ending::kCutInsideUnit)
          << archive_testing::RunBlockWalk(files.metadata, "--padding 128 --sessions").output;
    }
    // How far the ids have advanced depends on what remains of the second session, so the id comes
    // from the write itself. The first session's slice and item are known to be 1 and 2.
    uint64_t third_item = 0;
    {
      StoredSessionStreams streams(files, nullptr);
      AppendArchive archive(streams.metadata.get(), streams.data.get(),
                            std::make_shared<ArchiveOptionsImpl>(), {},
                            archive_testing::FixedEnvironment());
      third_item = WriteItem(archive.GetOutput(), "third", SessionData(2));
      archive.Save();
      files = streams.Contents();
    }
    FakeFile metadata(files.metadata);
    FakeFile data(files.data);
    RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
    // The last session decides the result: once a good one follows, the badly ended session before
    // it no longer shows here.
    EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
    std::shared_ptr<InputItemImpl> kept = FindItem(read, {1, 2});
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Md5Digest(ReadNonresident(*kept, 0)), Md5Digest(SessionData(0)));
    std::shared_ptr<InputItemImpl> third = FindItem(read, {third_item - 1, third_item});
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(ResidentValue(*third, 7), "third");
    EXPECT_EQ(Md5Digest(ReadNonresident(*third, 0)), Md5Digest(SessionData(2)));
  }
}

// Written and appended to through encrypting files, read back through decrypting ones; the data
// file's bytes behind its leading block decode with the openssl tool.
TEST(AppendArchive, EncryptedArchiveRoundTripsAcrossTwoSessions) {
  // The protection goes to the streams alone. The archive is built as in the other tests and works
  // on the files that the streams give it.
  const Crypto::KeyProtectionSettings protection = PasswordProtection();
  ArchiveFiles files;
  std::vector<uint64_t> items;
  for (int session = 0; session < 2; ++session) {
    StoredSessionStreams streams(files, &protection);
    {
      AppendArchive archive(streams.metadata.get(), streams.data.get(),
                            std::make_shared<ArchiveOptionsImpl>());
      items.push_back(WriteItem(archive.GetOutput(), "secret item " + std::to_string(session),
                                SessionData(10 + session)));
      archive.Save();
    }
    files = streams.Contents();
  }
  for (int session = 0; session < 2; ++session) {
    // The units are stored uncompressed, so failing to find the data or the resident text shows
    // the effect of the encryption and not of compression.
    EXPECT_EQ(files.data.find(SessionData(10 + session).substr(0, 64)), std::string::npos);
    EXPECT_EQ(files.metadata.find("secret item"), std::string::npos);
  }

  std::unique_ptr<Stream> metadata = OpenReadStream(std::make_unique<FakeFile>(files.metadata));
  std::unique_ptr<Stream> data = OpenReadStream(std::make_unique<FakeFile>(files.data));
  ASSERT_TRUE(metadata->IsEncrypted() && data->IsEncrypted());
  // The keys are recovered before the input files are asked for, as those are what the archive
  // reads decrypted content through. Only the data stream's key is kept, for the comparison with
  // openssl.
  archive_testing::RecoverStreamKey(*metadata, protection);
  const EncryptionSettings key = archive_testing::RecoverStreamKey(*data, protection);
  ASSERT_TRUE(metadata->GetInputFile() != nullptr && data->GetInputFile() != nullptr);
  RiFilesInputArchive read(metadata->GetInputFile(), data->GetInputFile(),
                           std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    std::shared_ptr<InputItemImpl> item = FindItem(read, {items[session] - 1, items[session]});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ResidentValue(*item, 7), "secret item " + std::to_string(session));
    EXPECT_EQ(Md5Digest(ReadNonresident(*item, 0)), Md5Digest(SessionData(10 + session)));
  }

  // The leading cipher block after the information block chains the rest.
  constexpr uint64_t kCipherBlock = 16;
  // The file starts with a 4-byte word followed by the block whose packed size that word gives.
  // Their sum is rounded up to a whole cipher block: a packed size of 100 gives 104, rounded up to
  // 112.
  const uint32_t word = GetLittleEndian<uint32_t>(files.data.data());
  const uint64_t leading =
      (4 + GetBlockPackedSize(word) + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
  // CBC works on whole blocks, so everything behind the information block must divide by 16 before
  // it can be handed to openssl.
  ASSERT_EQ((files.data.size() - leading) % kCipherBlock, 0u);
  const std::vector<uint8_t> cipher(files.data.begin() + leading + kCipherBlock, files.data.end());
  // The 32 key bytes start after the first byte of the key buffer. The 16 bytes at `leading` serve
  // as the initialization vector, which is why the cipher text was taken from behind them.
  const std::vector<uint8_t> plain = crypt_testing::OpensslCbcDecrypt(
      key.key.data() + 1, 32, reinterpret_cast<const uint8_t*>(files.data.data()) + leading, cipher,
      false);
  const std::string plain_text(plain.begin(), plain.end());
  for (int session = 0; session < 2; ++session) {
    // The data is searched for and not compared at a fixed position, since its place in the
    // decrypted bytes is not known here. Finding both sessions shows that one chain runs through
    // the appended part as well.
    EXPECT_NE(plain_text.find(SessionData(10 + session).substr(0, 1000)), std::string::npos);
  }
}

}  // namespace
}  // namespace ArchiveApi
