#pragma once
// Counters of one sync run and the task that logs them: a current line every period and a final
// line when the run stops. All operations are safe from any task at once; Stop is called once
// and returns after the final line has been written.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/base/context.h"

namespace agent::fscopy {

class Statistic {
 public:
  virtual ~Statistic() = default;
  virtual void CloseDir() = 0;
  virtual void CloseFile() = 0;
  virtual void CopiedBytes(std::uint64_t count) = 0;
  virtual void CopiedFile() = 0;
  // An entry the copy could not place (a special file, a FIFO where a file was); it is also
  // logged as a warning where it is met.
  virtual void SkippedEntry() = 0;
  virtual void DequeueDir() = 0;
  virtual void DequeueFile() = 0;
  virtual void EnqueueDir() = 0;
  virtual void EnqueueFile() = 0;
  // Directories open through the budget now.
  virtual std::uint64_t GetCurrentDirs() = 0;
  // File jobs waiting in their pool.
  virtual std::int64_t GetEnqueuedFiles() = 0;
  virtual void OpenDir() = 0;
  virtual void OpenFile() = 0;
  virtual void SetDepth(int depth) = 0;
  virtual void Stop() = 0;
};

// Starts the logging task; the final line is logged at Stop or when `ctx` ends.
std::unique_ptr<Statistic> NewStatistic(const base::ContextPtr& ctx,
                                        std::chrono::nanoseconds period);

// "512B", "2KiB", "16EiB": binary units, no decimals, halves to the even neighbour.
std::string HumanBytes(std::uint64_t count);

}  // namespace agent::fscopy
