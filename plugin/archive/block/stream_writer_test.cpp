/*
 * Runs the stream writer through an `OutputStreamManager` on a fake file and checks the block
 * order, the requests sent to the stream, the recorded errors and the behaviour at shutdown.
 * `WriterFacts` fixes the number of compression threads, and `PackingHook` holds or fails a unit
 * on such a thread, so that the tests decide the timing instead of hoping for it. Both undo their
 * settings when they go out of scope, since the writer is shared by the whole process.
 */
#include "plugin/archive/block/stream_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x6D13A0F85C27E94B;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Restarts the writer with `facts` for one test and with the machine's afterwards.
class WriterFacts {
 public:
  // The shutdown comes first because a running writer does not read the facts again; the next
  // `AcquireStreamWriter` starts it with these.
  explicit WriterFacts(SystemFacts facts) {
    ShutdownStreamWriter();
    TEST_SetSystemFactsSource([facts] { return facts; });
  }
  ~WriterFacts() {
    ShutdownStreamWriter();
    TEST_SetSystemFactsSource(nullptr);
  }
};

// Declared after `WriterFacts` in a test, it is destroyed before it, so the hook is gone when the
// writer is shut down at the end.
class PackingHook {
 public:
  explicit PackingHook(std::function<void(OutputCompressionUnit&)> hook) {
    TEST_SetPackingHook(std::move(hook));
  }
  ~PackingHook() { TEST_SetPackingHook(nullptr); }
};

// Writes and closes one stream; `expect_ok` is what `Close` answers, when the test knows it.
void CloseStream(OutputStreamManager& manager, size_t size, uint32_t kind = 0,
                 std::optional<bool> expect_ok = true) {
  std::unique_ptr<OutputStream> stream = manager.CreateStream(kind, false);
  std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
  const std::string data(size, 'd');
  sub_stream->Write(data.data(), static_cast<uint32_t>(size));
  sub_stream->Close();
  const bool closed = stream->Close();
  // An empty `expect_ok` leaves the answer unchecked, for tests where it depends on how far the
  // writer's threads have come.
  if (expect_ok) {
    EXPECT_EQ(closed, *expect_ok);
  }
}

TEST(StreamWriter, ThreadsAndBudgetFollowTheMachine) {
  {
    // Eight processors are cut to the maximum of three threads, while two are used as they are.
    WriterFacts facts({8, kGiB});
    EXPECT_EQ(AcquireStreamWriter().GetCompressionThreadCount(), 3u);
  }
  {
    WriterFacts facts({2, kGiB});
    EXPECT_EQ(AcquireStreamWriter().GetCompressionThreadCount(), 2u);
  }
  // A tenth of 100 MiB is below the minimum, so 16 MiB applies; a tenth of 1 GiB is above the
  // limit, so 32 MiB applies.
  EXPECT_EQ(QueueBudget(kQueueMemoryLimit, 100ull << 20), 16ull << 20);
  EXPECT_EQ(QueueBudget(kQueueMemoryLimit, kGiB), 32ull << 20);
  EXPECT_EQ(QueueBudget(0, kGiB), 0u);
}

TEST(StreamWriter, WritesInQueueOrderWhateverThePackingOrder) {
  // Three threads are needed: two are held by A and B, and the third must be free to take C, or
  // the hook would wait forever.
  WriterFacts facts({3, kGiB});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> entered;
  // A (1,000 bytes) and B (2,000) wait until C (3,000) has started packing.
  PackingHook hook([&](OutputCompressionUnit& unit) {
    std::unique_lock lock(mutex);
    entered.push_back(unit.GetSize());
    changed.notify_all();
    // The unit of the 3,000-byte stream reports 3004 here. Once that size is in `entered` it stays
    // there, so a unit that comes later does not wait at all.
    if (unit.GetSize() != 3004) {
      changed.wait(lock, [&] { return std::count(entered.begin(), entered.end(), 3004) > 0; });
    }
  });
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  for (size_t size : {1000, 2000, 3000}) CloseStream(*manager, size);
  ASSERT_FALSE(manager->Flush(true).HasError());
  std::unique_ptr<UnitsInfo> units = manager->TakeUnitsInfo();
  std::vector<uint32_t> sizes;
  for (const CommonUnitInfo& unit : units->entries) sizes.push_back(unit.unpacked_size);
  // The units are listed as queued although C was the first that could finish packing.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1004, 2004, 3004}));
  // Each unit went through the hook exactly once.
  EXPECT_EQ(entered.size(), 3u);
  EXPECT_EQ(archive_testing::RunBlockWalk(file.content(), "").exit_code, 0);
}

TEST(StreamWriter, KindChangeTellsAndAlignsTheStream) {
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  CloseStream(*manager, 100, 0);
  CloseStream(*manager, 100, 1);
  CloseStream(*manager, 100, 0);
  ASSERT_FALSE(manager->Flush(true).HasError());
  std::vector<std::pair<uint32_t, int64_t>> requests;
  for (const auto& request : file.requests()) requests.emplace_back(request.code, request.value);
  const uint32_t agpi = MakeRequestCode("AGPI");
  // The first unit has kind 0, the writer's starting kind, so no tag request comes before it. Each
  // change then sends a tag, 2 for kind 1 and 0 for kind 0, followed by a pad request at the
  // offset reached: 4096 after one unit, 8192 after two.
  EXPECT_EQ(requests, (std::vector<std::pair<uint32_t, int64_t>>{{agpi, 0},
                                                                 {kPadRequest, 0},
                                                                 {kTagRequest, 2},
                                                                 {kPadRequest, 4096},
                                                                 {kTagRequest, 0},
                                                                 {kPadRequest, 8192}}));
  EXPECT_EQ(archive_testing::RunBlockWalk(file.content(), "").exit_code, 0);
}

TEST(StreamWriter, PaddingUnitComesFromTheStreamWhenItAnswers) {
  struct Case {
    const char* name;
    std::function<void(file_testing::FakeFile&)> script;
    uint32_t padding;
    uint32_t thrown;
  };
  // No support and an answer of 0 both fall back to the 4096 passed in, while 512 replaces it. An
  // error other than missing support makes the creation throw, so that case has no padding to
  // compare.
  const Case cases[] = {
      {"unsupported", [](file_testing::FakeFile&) {}, 4096, 0},
      {"answers 0", [](file_testing::FakeFile& f) { f.AnswerPaddingUnit(0); }, 4096, 0},
      {"answers 512", [](file_testing::FakeFile& f) { f.AnswerPaddingUnit(512); }, 512, 0},
      {"fails",
       [](file_testing::FakeFile& f) { f.FailRequest(MakeRequestCode("AGPI"), kFileReadError); }, 0,
       kFileReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_testing::FakeFile file;
    c.script(file);
    if (c.thrown != 0) {
      EXPECT_EQ(
          error_testing::ThrownCode([&] { CreateNewOutputStreamManager(file, 0, 517, 4096); }),
          c.thrown);
      continue;
    }
    std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
    EXPECT_EQ(static_cast<OutputStreamManagerImpl&>(*manager).GetPaddingUnit(), c.padding);
  }
}

TEST(StreamWriter, WriteFailuresAreStickyErrors) {
  struct Case {
    const char* name;
    std::function<void(file_testing::FakeFile&)> script;
    uint32_t code;
  };
  // The zero-byte write reports no error of its own; the writer turns the lack of progress into
  // `kFileDiskFull`. The other fault comes with its own code, which must arrive unchanged.
  const Case cases[] = {
      {"a zero-byte write", [](file_testing::FakeFile& f) { f.WriteNothingFrom(1); },
       kFileDiskFull},
      {"a fault at byte 100", [](file_testing::FakeFile& f) { f.FailAtByte(100, kFileWriteError); },
       kFileWriteError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_testing::FakeFile file;
    c.script(file);
    std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
    // The write may fail before `Close` returns, which then reports it already.
    CloseStream(*manager, 3000, 0, std::nullopt);
    EXPECT_EQ(manager->Flush(false).GetCode(), c.code);
    // The next queueing returns the recorded error, as does every later flush.
    CloseStream(*manager, 3000, 0, false);
    EXPECT_EQ(manager->GetError().GetCode(), c.code);
    EXPECT_EQ(manager->Flush(true).GetCode(), c.code);
  }
}

TEST(StreamWriter, PackingFailureEndsTheWaitAndKeepsThePool) {
  // With a single thread, the second archive below can finish only if that thread survived the
  // exception.
  WriterFacts facts({1, kGiB});
  {
    // Thrown on the compression thread, where `PackOne` catches it and records it for the stream,
    // so `Flush` returns it instead of waiting.
    PackingHook failing([](OutputCompressionUnit&) {
      throw MakeCompressionError(TARVO_ERROR_SITE(kSiteConstant));
    });
    file_testing::FakeFile file;
    std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
    CloseStream(*manager, 3000, 0, std::nullopt);
    EXPECT_EQ(manager->Flush(true).GetCode(), kCompressionError);
  }
  // The one compression thread is still there for the next archive.
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  CloseStream(*manager, 3000);
  EXPECT_FALSE(manager->Flush(true).HasError());
  // The packed unit is padded to one full unit of 4096 bytes.
  EXPECT_EQ(file.content().size(), 4096u);
}

TEST(StreamWriter, ShutdownWithAUnitQueuedSaysSo) {
  WriterFacts facts({1, kGiB});
  // The delay keeps the unit in the queue while the shutdown looks for unfinished streams.
  PackingHook slow(
      [](OutputCompressionUnit&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  // Clears earlier records, so that only those of this test are searched.
  skrivo::TakeTraceRecords();
  CloseStream(*manager, 3000);
  ShutdownStreamWriter();
  bool traced = false;
  for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
    traced = traced || (record.text == u"one or more stream is not finalized" &&
                        record.facility == 0x17 && record.level == 1);
  }
  EXPECT_TRUE(traced);
  // The stopped queue refuses further units.
  CloseStream(*manager, 3000, 0, false);
}

// A queue stopped with a metadata unit still unwritten ends the wait for that unit's offset, and
// the holder tells its waiter that the block was not written.
TEST(StreamWriter, StoppedQueueEndsTheWaitForAnOffset) {
  WriterFacts facts({1, kGiB});
  // Shared with a waiter that may outlive the test when the wait does not end.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool packing = false;
    bool released = false;
    std::optional<std::pair<uint64_t, bool>> waited;
    file_testing::FakeFile file;
  };
  auto shared = std::make_shared<Shared>();
  // The one compression thread holds the first unit, so the metadata unit behind it is still
  // queued when the writer stops.
  PackingHook hook([shared](OutputCompressionUnit&) {
    std::unique_lock lock(shared->mutex);
    shared->packing = true;
    shared->changed.notify_all();
    shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->released; });
  });
  std::unique_ptr<OutputStreamManager> manager =
      CreateNewOutputStreamManager(shared->file, 0, 517, 4096);
  CloseStream(*manager, 3000);
  {
    std::unique_lock lock(shared->mutex);
    // The first unit must be taken before the next is queued; otherwise the thread might not be
    // held by the unit the test means.
    shared->changed.wait(lock, [&] { return shared->packing; });
  }
  std::unique_ptr<RandomOutputStream> unit = manager->CreateRandomStream(kMetadataUnitType, false);
  unit->Write("meta", 4);
  std::shared_ptr<FlushOffsetHolder> holder = unit->Flush();
  std::thread([shared, holder] {
    // Differs from the expected pair in both fields, so a wait that throws cannot pass for the
    // right result.
    std::pair<uint64_t, bool> result{~uint64_t{0}, true};
    try {
      result.first = holder->WaitForOffset();
      result.second = holder->IsWriterOk();
    } catch (const Common::Error&) {
    }
    std::lock_guard lock(shared->mutex);
    shared->waited = result;
    shared->changed.notify_all();
  }).detach();
  // Needs a thread of its own: the shutdown drops the waiting metadata unit, but then waits for
  // the compression thread, which stays in the hook until `released` is set below.
  std::thread stopping([] { ShutdownStreamWriter(); });
  {
    std::unique_lock lock(shared->mutex);
    // Ten seconds are less than the hook's thirty, so the answer has to come while the first unit
    // is still held.
    shared->changed.wait_for(lock, std::chrono::seconds(10),
                             [&] { return shared->waited.has_value(); });
    // The dropped unit gives offset 0 and a writer that is not ok.
    EXPECT_EQ(shared->waited, std::make_optional(std::pair<uint64_t, bool>{0, false}));
    shared->released = true;
  }
  shared->changed.notify_all();
  stopping.join();
}

TEST(StreamWriter, UnknownStreamAndUnitTypeAreRefused) {
  file_testing::FakeFile file;
  StreamWriter& writer = AcquireStreamWriter();
  // Nothing has opened this file with the writer yet, so the lookup fails.
  EXPECT_EQ(error_testing::ThrownCode([&] { writer.CloseStream(file); }), kStreamCorruptedError);
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  auto padding = std::make_shared<OutputCompressionUnit>(kPaddingBlockType, 0, 0, 517, nullptr);
  padding->Write("x", 1);
  // The type is checked before the stream and the budget, so the null holder and the limit of 0
  // play no part.
  EXPECT_EQ(error_testing::ThrownCode([&] { writer.InsertUnit(padding, file, nullptr, 0); }),
            kStreamCorruptedError);
}

}  // namespace
}  // namespace ArchiveApi
