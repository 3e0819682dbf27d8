/*
 * Carries a unit from `InsertUnit`, which queues it and posts a semaphore, through `PackOne` on a
 * compression thread, to the stream's own `WriteThread`, which writes it once it is at the front.
 * The states in `QueueMember`, changed under the queue's mutex, hand the unit from thread to
 * thread, while packing and writing run outside that mutex. Packing holds the map lock shared, so
 * a stream's record cannot go while a unit of it is being packed. A failure on either kind of
 * thread goes through `Fail`, which ends the waits on that queue. `AcquireStreamWriter` comes
 * first, because it starts the compression threads.
 */
#include "plugin/archive/block/stream_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/internal/output_compression_unit.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/system/system_info.h"
#include "plugin/foundation/threads/core_thread_pool.h"
#include "plugin/foundation/threads/semaphore.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5E84B1D27C093AF6;
constexpr uint16_t kArchiveFacility = 0x17;

using Clock = std::chrono::steady_clock;

// Waits grow by half a second up to five: a writer far behind is polled less often.
class GrowingWait {
 public:
  // The first call gives 500 ms and the tenth 5,000 ms, where it stays. Each wait makes its own
  // object, so the steps start over.
  std::chrono::milliseconds Next() {
    wait_ = std::min(wait_ + std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
    return wait_;
  }

 private:
  std::chrono::milliseconds wait_{0};
};

// `kTaken` means a compression thread is using the unit outside the queue lock. That thread keeps
// a raw pointer to the member, so the member must stay in the queue until the state changes.
enum class Packing { kWaiting, kTaken, kCompressed };
enum class WriteState { kWaiting, kWriting, kWritten };

// The queue owns each member through a unique pointer, so its address stays the same while others
// are added or removed around it.
struct QueueMember {
  // A waiter for the block's offset learns that it will not come (it came already if written).
  ~QueueMember() {
    if (holder) holder->Drop();
  }
  std::shared_ptr<OutputCompressionUnit> unit;
  Packing packing = Packing::kWaiting;
  WriteState write = WriteState::kWaiting;
  // May be null, when nobody waits for the offset.
  std::shared_ptr<FlushOffsetHolderImpl> holder;
};

// Two mutexes split the record so that a slow write to the file does not hold up queueing or
// packing. The write thread keeps a reference to the record, so it may be destroyed only after
// `StopQueue` has waited for that thread.
struct StreamData {
  StreamData(o_file& file, uint64_t start, uint32_t padding)
      : stream(file), offset(start), padding_unit(padding) {}

  // Not owned; it must live until `CloseStream` returns, since the write thread uses it.
  o_file& stream;
  // Guarded by `write_mutex`: held around every write and request to the stream.
  std::mutex write_mutex;
  // Where the next byte goes. It grows as the stream accepts bytes, not as units are queued.
  uint64_t offset;
  // The kind last announced to the stream. It starts at 0, so a first unit of kind 0 sends no tag
  // request.
  uint32_t current_kind = 0;
  const uint32_t padding_unit;
  // Guarded by `queue_mutex`.
  std::mutex queue_mutex;
  std::condition_variable changed;  // members, states, error or stop changed
  std::deque<std::unique_ptr<QueueMember>> members;
  // Set by `StopQueue` and not cleared again: a stream stopped by a shutdown keeps refusing units
  // after the writer restarts, until it is closed and opened anew.
  bool stopped = false;
  // Set with `error`: nothing more is queued, packed or written, and every wait ends.
  bool failed = false;
  Common::Error error;
  // Moved out by the first stop, so a later one finds null and has no thread to wait for.
  std::unique_ptr<Common::ThreadAccessor> write_thread;
};

class StreamWriterImpl : public StreamWriter {
 public:
  void OpenStream(o_file& stream, uint64_t data_start, uint32_t padding_unit) override;
  void CloseStream(o_file& stream) override;
  Common::Error GetStreamError(o_file& stream) override;
  bool InsertUnit(const std::shared_ptr<OutputCompressionUnit>& unit, o_file& stream,
                  const std::shared_ptr<FlushOffsetHolderImpl>& holder,
                  uint64_t memory_limit) override;
  Common::Error AlignStream(o_file& stream) override;
  bool WaitForQueue(o_file& stream) override;
  Common::Error FlushStream(o_file& stream) override;
  uint64_t GetStreamOffset(o_file& stream) override;
  uint32_t GetCompressionThreadCount() override { return thread_count_; }

  void Start();
  void Shutdown();
  bool IsStarted() {
    std::lock_guard lock(writer_mutex_);
    return started_;
  }
  void SetFactsSource(std::function<SystemFacts()> source) {
    std::lock_guard lock(writer_mutex_);
    facts_source_ = std::move(source);
  }
  void SetPackingHook(std::function<void(OutputCompressionUnit&)> hook) {
    std::lock_guard lock(writer_mutex_);
    packing_hook_ = std::move(hook);
  }

 private:
  StreamData& Find(o_file& stream, const char* function);
  static int32_t CompressionThread(void* self);
  static int32_t WriteThread(void* data);
  // Takes the oldest unpacked member of any stream; false when there is none.
  bool PackOne();
  static QueueMember* GetFirstToWrite(StreamData& data);
  static bool WriteData(StreamData& data, QueueMember& member);
  static void DeleteMember(StreamData& data, QueueMember& member);
  static Common::Error ChangeDataKind(StreamData& data, uint32_t kind);
  static Common::Error Align(StreamData& data);
  static Common::Error WriteBytes(StreamData& data, const uint8_t* bytes, uint32_t size);
  static void Fail(StreamData& data, const Common::Error& error);
  static bool WaitForQueue(StreamData& data);
  static void StopQueue(StreamData& data);

  // Held for the whole of a start or a shutdown, so neither sees the other half done.
  std::mutex writer_mutex_;
  bool started_ = false;
  std::function<SystemFacts()> facts_source_;
  std::function<void(OutputCompressionUnit&)> packing_hook_;
  uint32_t thread_count_ = 0;
  uint64_t physical_memory_ = 0;
  // Shared for lookups and while a unit is packed, exclusive for adding or removing a record.
  // Opening or closing a stream therefore waits for the packing in progress, even that of other
  // streams.
  std::shared_mutex map_mutex_;
  std::map<o_file*, std::unique_ptr<StreamData>> streams_;
  std::vector<std::unique_ptr<Common::ThreadAccessor>> compressors_;
  // One post for each queued unit, plus one for each thread at shutdown.
  Semaphore work_{0};
  std::atomic<bool> stopping_ = false;
};

SystemFacts MachineFacts() {
  MemoryInfo memory{};
  GetMemoryInfo(memory);
  return {GetProcessorCount(), memory.physical};
}

StreamWriterImpl& Writer() {
  // The pool is made first so that it outlives the writer's threads at unload.
  static StreamWriterImpl* const writer = [] {
    Common::EnsureCoreThreadPool();
    static StreamWriterImpl instance;
    return &instance;
  }();
  return *writer;
}

void ShutdownAtExit() { ShutdownStreamWriter(); }

// Does nothing while the writer runs. The facts are read only here, so a new source takes effect
// at the next start.
void StreamWriterImpl::Start() {
  std::lock_guard lock(writer_mutex_);
  if (started_) return;
  const SystemFacts facts = facts_source_ ? facts_source_() : MachineFacts();
  // A reported count of 0 still gives one thread; 8 processors give 3.
  thread_count_ = std::clamp<uint32_t>(facts.processors, 1, kMaxCompressionThreads);
  physical_memory_ = facts.physical_memory;
  // Must come before the threads are made: after a shutdown the flag is still true, and a new
  // thread would leave at its first post.
  stopping_ = false;
  for (uint32_t i = 0; i < thread_count_; ++i) {
    compressors_.push_back(Common::CreateThread(&CompressionThread, this, Common::kNormalPriority));
  }
  started_ = true;
}

// Stops the queues first and the compression threads after them. The records stay in the map,
// stopped, until `CloseStream` removes them.
void StreamWriterImpl::Shutdown() {
  std::lock_guard lock(writer_mutex_);
  if (!started_) return;
  {
    std::shared_lock map_lock(map_mutex_);
    bool unfinished = false;
    for (auto& [stream, data] : streams_) {
      std::lock_guard queue_lock(data->queue_mutex);
      unfinished = unfinished || !data->members.empty();
    }
    if (unfinished) TraceAnsiText(1, kArchiveFacility, 0, "one or more stream is not finalized");
    for (auto& [stream, data] : streams_) StopQueue(*data);
  }
  // The flag goes up before the posts. A thread that wakes reads it and leaves, using up one post,
  // so one post for each thread lets them all go.
  stopping_ = true;
  work_.Signal(thread_count_);
  for (auto& thread : compressors_) thread->Wait();
  compressors_.clear();
  started_ = false;
}

// `function` names the caller in the error. The map lock ends on return, so the reference is good
// only until `CloseStream` erases the record.
StreamData& StreamWriterImpl::Find(o_file& stream, const char* function) {
  std::shared_lock lock(map_mutex_);
  auto found = streams_.find(&stream);
  if (found == streams_.end()) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1));
  }
  return *found->second;
}

void StreamWriterImpl::OpenStream(o_file& stream, uint64_t data_start, uint32_t padding_unit) {
  auto data = std::make_unique<StreamData>(stream, data_start, padding_unit);
  // Still valid after the move below, because the map takes over the same object.
  StreamData& record = *data;
  {
    std::lock_guard lock(map_mutex_);
    if (streams_.contains(&stream)) {
      SafeAssertFailed("OpenStreams.find(stream) == OpenStreams.end()", __FILE__, __LINE__);
      throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    }
    streams_.emplace(&stream, std::move(data));
  }
  // `StopQueue` takes the thread out under this mutex, so it is stored under it too.
  std::lock_guard queue_lock(record.queue_mutex);
  record.write_thread = Common::CreateThread(&WriteThread, &record, Common::kNormalPriority);
}

// Waits for the queue, takes the record out of the map under the exclusive lock, so that no
// compression thread can still be in it, and then ends the write thread before the record is
// destroyed. Members left by a failed queue are dropped on the way.
void StreamWriterImpl::CloseStream(o_file& stream) {
  WaitForQueue(Find(stream, "CloseStream"));
  std::unique_ptr<StreamData> data;
  {
    std::lock_guard lock(map_mutex_);
    auto found = streams_.find(&stream);
    if (found == streams_.end()) {
      throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "CloseStream", 1));
    }
    data = std::move(found->second);
    streams_.erase(found);
  }
  StopQueue(*data);
}

Common::Error StreamWriterImpl::GetStreamError(o_file& stream) {
  StreamData& data = Find(stream, "GetStreamData");
  std::lock_guard lock(data.queue_mutex);
  return data.error;
}

// Waits for a write in progress. Units still in the queue are not counted.
uint64_t StreamWriterImpl::GetStreamOffset(o_file& stream) {
  StreamData& data = Find(stream, "GetStreamData");
  std::lock_guard lock(data.write_mutex);
  return data.offset;
}

// The caller holds the queue mutex. Packed members count as well, since they keep their memory
// until written.
uint64_t SumAllocated(const std::deque<std::unique_ptr<QueueMember>>& members) {
  uint64_t sum = 0;
  for (const auto& member : members) sum += member->unit->GetAllocatedBytes();
  return sum;
}

// Padding blocks are not among them: `Align` writes those straight to the stream, past the queue.
bool IsWrittenType(uint8_t type) {
  switch (type) {
    case kRevertMarkerType:
    case kMetadataUnitType:
    case kGatheredUnitType:
    case kWholeStreamUnitType:
    case kFirstUnitType:
    case kMiddleUnitType:
    case kLastUnitType:
      return true;
    default:
      return false;
  }
}

bool StreamWriterImpl::InsertUnit(const std::shared_ptr<OutputCompressionUnit>& unit,
                                  o_file& stream,
                                  const std::shared_ptr<FlushOffsetHolderImpl>& holder,
                                  uint64_t memory_limit) {
  if (!IsWrittenType(unit->GetType())) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "InsertUnit", 1));
  }
  // Above this the block's 24-bit packed size would wrap and the archive be corrupt.
  if (unit->GetSize() >= kMinimumOutputBuffersSize) {
    throw MakeBlockTooBigError(TARVO_ERROR_SITE_AT(kSiteConstant, "InsertUnit", 2),
                               unit->GetSize());
  }
  StreamData& data = Find(stream, "GetStreamData");
  const uint64_t budget = QueueBudget(memory_limit, physical_memory_);
  // Leaves room for the new unit: with a budget of 32 MiB and a unit of 1 MiB, the caller waits
  // while the queue holds 31 MiB or more.
  const uint64_t limit = budget > unit->GetSize() ? budget - unit->GetSize() : 0;
  auto member = std::make_unique<QueueMember>();
  member->unit = unit;
  member->holder = holder;
  GrowingWait wait;
  std::unique_lock lock(data.queue_mutex);
  while (true) {
    // On refusal `member` is destroyed, which also releases anyone waiting on the holder.
    if (data.failed || data.stopped) return false;
    // An empty queue takes a unit of whatever size; otherwise one above the budget would wait
    // forever. A memory limit of 0 thus lets in one unit at a time.
    if (data.members.empty() || SumAllocated(data.members) < limit) break;
    data.changed.wait_for(lock, wait.Next());
  }
  data.members.push_back(std::move(member));
  lock.unlock();
  data.changed.notify_all();
  // Posted only once the member is in the queue, or a thread could use up the post, find nothing
  // and leave the unit unpacked.
  work_.Signal();
  return true;
}

bool StreamWriterImpl::WaitForQueue(o_file& stream) {
  return WaitForQueue(Find(stream, "GetStreamData"));
}

// A member leaves the queue only after `WriteData` has set its offset and passed on its unit
// information, so an empty queue means that this is done too. The timed wait rechecks even without
// a notification.
bool StreamWriterImpl::WaitForQueue(StreamData& data) {
  GrowingWait wait;
  std::unique_lock lock(data.queue_mutex);
  while (!data.failed && !data.members.empty()) data.changed.wait_for(lock, wait.Next());
  return !data.failed;
}

// Sets the flag, waits for the write thread, and only then drops members, because that thread may
// hold a pointer to the front one. The queue mutex is released for the wait, since the thread
// needs it to finish.
void StreamWriterImpl::StopQueue(StreamData& data) {
  std::unique_ptr<Common::ThreadAccessor> thread;
  {
    std::lock_guard lock(data.queue_mutex);
    data.stopped = true;
    thread = std::move(data.write_thread);
  }
  data.changed.notify_all();
  if (thread) thread->Wait();
  std::lock_guard lock(data.queue_mutex);
  // A member being packed stays until its compression thread drops it.
  std::erase_if(data.members,
                [](const auto& member) { return member->packing != Packing::kTaken; });
}

// The caller must not hold the queue mutex, which is taken here; holding the write mutex is
// allowed.
void StreamWriterImpl::Fail(StreamData& data, const Common::Error& error) {
  {
    std::lock_guard lock(data.queue_mutex);
    data.error = error;
    data.failed = true;
  }
  data.changed.notify_all();
}

// Does not wait for the queue: units not yet written are not covered. An error is returned to the
// caller but not recorded for the stream.
Common::Error StreamWriterImpl::FlushStream(o_file& stream) {
  StreamData& data = Find(stream, "GetStreamData");
  std::lock_guard lock(data.write_mutex);
  data.stream.Flush();
  return TakeFileObjectError(data.stream);
}

Common::Error StreamWriterImpl::AlignStream(o_file& stream) {
  StreamData& data = Find(stream, "GetStreamData");
  std::lock_guard lock(data.write_mutex);
  return Align(data);
}

// Needs the write mutex. The stream is first asked to pad itself, and the bytes it reports are
// added to the offset; a stream that does not support the request is no error. A padding block
// then covers what is still unaligned.
Common::Error StreamWriterImpl::Align(StreamData& data) {
  PadRequest request;
  request.position = data.offset;
  data.stream.IOCTL(&request);
  Common::Error error = TakeFileObjectError(data.stream);
  if (error.HasError()) {
    if (!ErrorChainHasCode(error, kFileNotSupported)) return error;
  } else {
    data.offset += request.added;
  }
  const std::vector<uint8_t> padding = MakePaddingBlock(data.offset, data.padding_unit);
  if (padding.empty()) return {};
  return WriteBytes(data, padding.data(), static_cast<uint32_t>(padding.size()));
}

// Needs the write mutex. Kind 1 is announced as tag 2 and other kinds as tag 0. The alignment
// afterwards makes the new kind start on a padding unit.
Common::Error StreamWriterImpl::ChangeDataKind(StreamData& data, uint32_t kind) {
  data.current_kind = kind;
  TagRequest request;
  request.tag = kind == 1 ? 2 : 0;
  data.stream.IOCTL(&request);
  Common::Error error = TakeFileObjectError(data.stream);
  if (error.HasError() && !ErrorChainHasCode(error, kFileNotSupported)) return error;
  return Align(data);
}

// Needs the write mutex. The stream may take fewer bytes than offered, so the loop goes on from
// where it stopped. The offset moves with each piece and stays right even if a later piece fails.
Common::Error StreamWriterImpl::WriteBytes(StreamData& data, const uint8_t* bytes, uint32_t size) {
  while (size != 0) {
    uint32_t done = 0;
    data.stream.Write(bytes, size, &done);
    if (data.stream.HasError()) return TakeFileObjectError(data.stream);
    // No progress without an error would loop forever, so it is reported as a full disk.
    if (done == 0) {
      return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "WriteDataToMembersStream", 1),
                           kFileDiskFull);
    }
    data.offset += done;
    bytes += done;
    size -= std::min(done, size);
  }
  return {};
}

int32_t StreamWriterImpl::CompressionThread(void* self) {
  auto& writer = *static_cast<StreamWriterImpl*>(self);
  while (true) {
    writer.work_.Wait();
    if (writer.stopping_) return 0;
    // A post whose unit left a stopped queue finds nothing; the thread stays for the next one.
    writer.PackOne();
  }
}

// Visits the streams in map order and takes the first waiting member of the first queue that has
// one. Failed streams are passed over.
bool StreamWriterImpl::PackOne() {
  std::shared_lock map_lock(map_mutex_);
  StreamData* data = nullptr;
  QueueMember* member = nullptr;
  for (auto& [stream, candidate] : streams_) {
    std::lock_guard lock(candidate->queue_mutex);
    if (candidate->failed) continue;
    for (auto& queued : candidate->members) {
      if (queued->packing == Packing::kWaiting) {
        queued->packing = Packing::kTaken;
        data = candidate.get();
        member = queued.get();
        break;
      }
    }
    if (member != nullptr) break;
  }
  if (member == nullptr) return false;
  OutputCompressionUnit& unit = *member->unit;
  try {
    if (packing_hook_) packing_hook_(unit);
    if (unit.GetSize() != 0) {
      // The unpacked length goes in front of the data as four little-endian bytes, so 3004
      // (0x0BBC) is stored as BC 0B 00 00. It must be added before `Compress` to be packed with
      // the data.
      uint8_t length[4];
      PutLittleEndian(length, unit.GetSize(), 4);
      unit.PushFront(length, sizeof length);
    }
    unit.Compress();
    unit.PrepareWrite(data->padding_unit);
  } catch (const Common::Error& error) {
    TraceError(4, error);
    Fail(*data, error);
  }
  {
    std::lock_guard lock(data->queue_mutex);
    // Set after a failure too, so that `StopQueue` can drop the member; the write thread checks
    // `failed` first and does not write it.
    member->packing = Packing::kCompressed;
    // `StopQueue` leaves a taken member behind, so it is removed here, under the same lock, before
    // the write thread could pick it up.
    if (data->stopped) {
      std::erase_if(data->members, [member](const auto& queued) { return queued.get() == member; });
    }
  }
  data->changed.notify_all();
  return true;
}

// Looks only at the front, which keeps the queue order: a packed member waits behind an unpacked
// one. Null ends the write thread. After a stop, packed members at the front are still handed out.
QueueMember* StreamWriterImpl::GetFirstToWrite(StreamData& data) {
  std::unique_lock lock(data.queue_mutex);
  while (true) {
    if (data.failed) return nullptr;
    if (data.members.empty()) {
      if (data.stopped) return nullptr;
    } else {
      QueueMember& front = *data.members.front();
      if (front.write == WriteState::kWriting) {
        SafeAssertFailed("!\"Is one write thread used?\"", __FILE__, __LINE__);
        return nullptr;
      }
      if (front.packing == Packing::kCompressed) {
        front.write = WriteState::kWriting;
        return &front;
      }
      // Stopped with the front unpacked: the compression threads may be gone already.
      if (data.stopped) return nullptr;
    }
    data.changed.wait_for(lock, std::chrono::milliseconds(200));
  }
}

// After a failed write the member stays in the queue, and is destroyed when the stream is stopped
// or closed.
int32_t StreamWriterImpl::WriteThread(void* opaque) {
  auto& data = *static_cast<StreamData*>(opaque);
  while (QueueMember* member = GetFirstToWrite(data)) {
    if (!WriteData(data, *member)) break;
    DeleteMember(data, *member);
  }
  return 0;
}

bool StreamWriterImpl::WriteData(StreamData& data, QueueMember& member) {
  OutputCompressionUnit& unit = *member.unit;
  uint64_t offset = 0;
  {
    std::lock_guard lock(data.write_mutex);
    if (data.stream.HasError()) {
      Fail(data, TakeFileObjectError(data.stream));
      return false;
    }
    if (unit.GetDataKind() != data.current_kind) {
      Common::Error error = ChangeDataKind(data, unit.GetDataKind());
      if (error.HasError()) {
        Fail(data, error);
        return false;
      }
    }
    // Read after the change of kind, which may have added padding, so that it is the unit's true
    // start.
    offset = data.offset;
    uint64_t written = 0;
    for (const auto& buffer : unit.Buffers()) {
      Common::Error error = WriteBytes(data, buffer->Begin(), buffer->UsedSize());
      if (error.HasError()) {
        Fail(data, error);
        return false;
      }
      written += buffer->UsedSize();
    }
    if (written > kToFinalizeSize) {
      TraceAnsiText(2, kArchiveFacility, 0,
                    "ArchiveApi::WriteData unitWrittenSize greater than "
                    "OutputCompressionUnit::TO_FINALIZE_SIZE!");
    }
  }
  unit.SetStreamOffset(offset);
  // With a count of 1 only the queue still has the holder, and nobody is left to read the offset.
  if (member.holder && member.holder.use_count() > 1) member.holder->SetOffset(offset);
  if (unit.GetType() != kRevertMarkerType && unit.GetType() != kMetadataUnitType &&
      unit.GetManager() != nullptr) {
    unit.GetManager()->AddUnitInfo(unit);
  }
  return true;
}

void StreamWriterImpl::DeleteMember(StreamData& data, QueueMember& member) {
  std::unique_ptr<QueueMember> removed;
  {
    std::lock_guard lock(data.queue_mutex);
    auto found = std::find_if(data.members.begin(), data.members.end(),
                              [&member](const auto& queued) { return queued.get() == &member; });
    if (found == data.members.end()) {
      SafeAssertFailed("!\"Tried to delete member that wasn't in queue\"", __FILE__, __LINE__);
      return;
    }
    removed = std::move(*found);
    data.members.erase(found);
  }
  data.changed.notify_all();
  // The unit may be freed here, outside the queue lock.
  removed.reset();
}

}  // namespace

// With a limit of 32 MiB, 100 MiB of memory gives a tenth of 10 MiB, raised to 16 MiB; 1 GiB gives
// about 102 MiB, cut to 32 MiB. A limit below 16 MiB is used as it is.
uint64_t QueueBudget(uint64_t limit, uint64_t physical_memory) {
  if (limit == 0) return 0;
  return std::min(limit, std::max(physical_memory / 10, kMinimumQueueBudget));
}

StreamWriter& AcquireStreamWriter() {
  StreamWriterImpl& writer = Writer();
  RunAtModuleExit<ShutdownAtExit>();
  writer.Start();
  return writer;
}

void ShutdownStreamWriter() { Writer().Shutdown(); }

bool IsStreamWriterStarted() { return Writer().IsStarted(); }

void TEST_SetSystemFactsSource(std::function<SystemFacts()> source) {
  Writer().SetFactsSource(std::move(source));
}

void TEST_SetPackingHook(std::function<void(OutputCompressionUnit&)> hook) {
  Writer().SetPackingHook(std::move(hook));
}

}  // namespace ArchiveApi
