/*
 * Hands a block's offset from SetOffset to WaitForOffset under one mutex, with Drop or a stream
 * error ending the wait early.
 */
#include "plugin/archive/block/flush_offset_holder.h"

#include <chrono>

#include "plugin/archive/block/stream_writer.h"

namespace ArchiveApi {
namespace {

constexpr std::chrono::milliseconds kWaitStep{1000};

}  // namespace

uint64_t FlushOffsetHolderImpl::WaitForOffset() {
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return set_ || dropped_; };
  while (!ended()) {
    // The mutex is free while the writer is asked, so SetOffset and Drop can proceed; wait_for
    // then tests their flags again before sleeping.
    lock.unlock();
    const bool ok = !writer_.GetStreamError(stream_).HasError();
    lock.lock();
    if (!ok || signalled_.wait_for(lock, kWaitStep, ended)) break;
  }
  // An offset set before a drop still counts.
  return set_ ? offset_ : 0;
}

bool FlushOffsetHolderImpl::IsWriterOk() {
  {
    std::lock_guard lock(mutex_);
    if (dropped_ && !set_) return false;
  }
  return !writer_.GetStreamError(stream_).HasError();
}

void FlushOffsetHolderImpl::SetOffset(uint64_t offset) {
  {
    std::lock_guard lock(mutex_);
    offset_ = offset;
    set_ = true;
  }
  signalled_.notify_all();
}

void FlushOffsetHolderImpl::Drop() {
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  signalled_.notify_all();
}

}  // namespace ArchiveApi
