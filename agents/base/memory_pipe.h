#pragma once
// MemoryPipe: a synchronous in-memory pipe between two threads, in the manner of Go's io.Pipe.
// A write returns only after readers have taken all of its bytes (no buffering, so a producer
// never runs ahead of its consumer); closing the writer end makes reads return the end of the
// stream (or the error given to CloseWrite); closing the reader end makes the pending write and
// every later write fail with kClosedPipe. Thread-safe: one thread writes, another reads.
//
//   auto pipe = std::make_shared<MemoryPipe>();
//   std::thread producer([pipe] { Produce(*pipe); pipe->CloseWrite(); });
//   while (auto n = pipe->Read(buf)) { if (*n == 0) break; ... }

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::base {

// "io: read/write on closed pipe"
extern const Error kClosedPipe;

class MemoryPipe {
 public:
  MemoryPipe() = default;
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;

  // Blocks until every byte of `data` was read; with the reader end closed, returns the count
  // taken so far with kClosedPipe. Writing after CloseWrite fails with kClosedPipe too.
  Result<std::size_t> Write(std::string_view data);
  // Blocks until a writer offers bytes or the writer end is closed; 0 is the end of the stream.
  // After CloseRead, fails with kClosedPipe.
  Result<std::size_t> Read(std::span<char> buf);

  // Ends the stream for the reader; a non-empty `err` is what reads then return instead of the
  // end. Later calls change nothing.
  void CloseWrite(Error err = {});
  // Makes the pending and all later writes fail. Later calls change nothing.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the unread rest of the current write
  bool writing_ = false;      // a Write is offering `pending_`
  bool write_closed_ = false;
  bool read_closed_ = false;
  Error write_close_err_;
};

}  // namespace agent::base
