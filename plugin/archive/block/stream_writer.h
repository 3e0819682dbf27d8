// The process-wide stream writer. It packs the queued units of every archive stream on
// min(processors, 3) compression threads and writes each stream's units strictly in queue order
// on a write thread of that stream alone. Each stream keeps its offset, padding unit and a recorded
// error: the only channel by which the threads report. Any recorded error stops the stream's
// queue: later units are refused and every wait ends. All operations are thread-safe; none may be
// called from a writer thread (they wait for those threads). Lock order: writer mutex (start and
// stop) -> stream map -> a queue's mutex; a stream's write mutex is never taken under a queue
// mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/hostcommon/error.h"

class o_file;

namespace ArchiveApi {

class OutputCompressionUnit;
class FlushOffsetHolderImpl;

// Where the writer learns the machine's size; replaceable by tests.
struct SystemFacts {
  uint32_t processors;
  uint64_t physical_memory;
};

inline constexpr uint32_t kMaxCompressionThreads = 3;
inline constexpr uint64_t kQueueMemoryLimit = 0x2000000;
inline constexpr uint64_t kMinimumQueueBudget = 0x1000000;

// The per-stream budget of unwritten units: min(limit, max(memory / 10, 16 MiB)); 0 for limit 0.
uint64_t QueueBudget(uint64_t limit, uint64_t physical_memory);

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;

  // Registers a stream whose next block goes at `data_start`, with padding unit `padding_unit`.
  virtual void OpenStream(o_file& stream, uint64_t data_start, uint32_t padding_unit) = 0;
  // Waits until the queue is empty or stopped, then forgets the stream. 0x1703E8 when unknown.
  virtual void CloseStream(o_file& stream) = 0;
  virtual Common::Error GetStreamError(o_file& stream) = 0;
  // Queues `unit` (which must be finished); false when the queue is stopped. Waits while the
  // queue's unwritten units pass the budget. 0x1703E8 for a unit type the writer does not write,
  // 0x1703F2 for a unit too big for a block.
  virtual bool InsertUnit(const std::shared_ptr<OutputCompressionUnit>& unit, o_file& stream,
                          const std::shared_ptr<FlushOffsetHolderImpl>& holder,
                          uint64_t memory_limit) = 0;
  // "WPAD", then a padding block when the offset is not a multiple of the padding unit.
  virtual Common::Error AlignStream(o_file& stream) = 0;
  // Waits until the queue is empty (true) or stopped by an error (false).
  virtual bool WaitForQueue(o_file& stream) = 0;
  virtual Common::Error FlushStream(o_file& stream) = 0;
  virtual uint64_t GetStreamOffset(o_file& stream) = 0;
  virtual uint32_t GetCompressionThreadCount() = 0;
};

// The writer, started (its compression threads running) on first use after each shutdown.
StreamWriter& AcquireStreamWriter();
// Stops every queue and the compression threads. Also runs at module unload when still started.
void ShutdownStreamWriter();
bool IsStreamWriterStarted();

// Test seam: the facts the next start reads (null restores the machine's). Only while stopped.
void TEST_SetSystemFactsSource(std::function<SystemFacts()> source);
// Test seam: runs before each unit is packed, on the compression thread.
void TEST_SetPackingHook(std::function<void(OutputCompressionUnit&)> hook);

}  // namespace ArchiveApi
