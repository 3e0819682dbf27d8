/*
 * Hands a writer's bytes to readers without a buffer in between. Write publishes a view of its
 * caller's data and sleeps until Read has trimmed it to nothing or the reader end closes; both
 * sides and both closes share one mutex and one condition variable.
 */
#include "agents/base/memory_pipe.h"

#include <algorithm>
#include <cstring>

namespace agent::base {

const Error kClosedPipe = NewError("io: read/write on closed pipe");

Result<std::size_t> MemoryPipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  // One write at a time: a second writer waits for the first to be taken.
  cv_.wait(lock, [this] { return !writing_ || read_closed_ || write_closed_; });
  if (read_closed_ || write_closed_) return kClosedPipe;
  if (data.empty()) return std::size_t{0};
  writing_ = true;
  pending_ = data;
  cv_.notify_all();
  // CloseWrite does not end this wait, so bytes already offered can still be read.
  cv_.wait(lock, [this] { return pending_.empty() || read_closed_; });
  const std::size_t taken = data.size() - pending_.size();
  // The view points into the caller's memory, which need not outlive this call.
  pending_ = {};
  writing_ = false;
  cv_.notify_all();
  if (taken < data.size()) return kClosedPipe;
  return taken;
}

Result<std::size_t> MemoryPipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return read_closed_ || !pending_.empty() || write_closed_; });
  if (read_closed_) return kClosedPipe;
  if (pending_.empty()) {
    if (write_close_err_) return write_close_err_;
    return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void MemoryPipe::CloseWrite(Error err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_close_err_ = std::move(err);
  cv_.notify_all();
}

void MemoryPipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  cv_.notify_all();
}

}  // namespace agent::base
