#pragma once
// LimitedBuffer: an output sink that keeps at most kLimitedBufferMaxBytes and counts everything it
// was given, so a tool that floods its output cannot exhaust memory and the true size can still
// be reported. Written by one thread, read after the writer is done; not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/exec/stream.h"

namespace agent::exec {

inline constexpr std::size_t kLimitedBufferMaxBytes = 64 * 1024 * 1024;

class LimitedBuffer final : public Writer {
 public:
  // Keeps what fits under the limit and drops the rest; never fails, so a process's output
  // copier never stops on a full buffer.
  base::Result<std::size_t> Write(std::string_view data) override;

  std::string_view Bytes() const { return data_; }
  const std::string& String() const { return data_; }
  std::size_t Len() const { return data_.size(); }
  // Every byte ever written, kept or not.
  std::uint64_t Received() const { return received_; }

 private:
  std::string data_;
  std::uint64_t received_ = 0;
};

}  // namespace agent::exec
