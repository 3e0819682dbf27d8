/*
 * Hands an offset from the thread that learns it to one waiting for it, under one mutex; a waiter
 * also gives up once its stream has an error.
 */
#include "plugin/archive/flush_offset_holder.h"

#include <chrono>

#include "plugin/archive/stream_writer.h"

namespace ArchiveApi {
namespace {

constexpr std::chrono::milliseconds kWaitStep{1000};

}  // namespace

uint64_t FlushOffsetHolderImpl::WaitForOffset() {
  std::unique_lock lock(mutex_);
  while (!set_) {
    lock.unlock();
    // Queried unlocked so SetOffset can proceed; the wait's predicate catches an offset set
    // meanwhile.
    const bool ok = IsWriterOk();
    lock.lock();
    if (!ok || signalled_.wait_for(lock, kWaitStep, [this] { return set_; })) break;
  }
  return offset_;
}

bool FlushOffsetHolderImpl::IsWriterOk() { return !writer_.GetStreamError(stream_).HasError(); }

void FlushOffsetHolderImpl::SetOffset(uint64_t offset) {
  {
    std::lock_guard lock(mutex_);
    offset_ = offset;
    set_ = true;
  }
  signalled_.notify_all();
}

}  // namespace ArchiveApi
