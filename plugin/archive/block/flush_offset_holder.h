// `FlushOffsetHolderImpl`: tells the writer of a random output stream where its block landed. The
// stream writer's write thread sets the offset, then signals; the waiter gives up once the writer
// records an error for the stream or drops the block unwritten (a stopped queue). Shared by the
// queue and the waiter; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class o_file;

namespace ArchiveApi {

class StreamWriter;

class FlushOffsetHolder {
 public:
  virtual ~FlushOffsetHolder() = default;
  // The block's stream offset; 0 when it was never written.
  virtual uint64_t WaitForOffset() = 0;
  // True while the writer holds no error for the stream and has not dropped the block.
  virtual bool IsWriterOk() = 0;
};

class FlushOffsetHolderImpl : public FlushOffsetHolder {
 public:
  FlushOffsetHolderImpl(StreamWriter& writer, o_file& stream) : writer_(writer), stream_(stream) {}

  uint64_t WaitForOffset() override;
  bool IsWriterOk() override;
  // Called by the write thread once the block is written.
  void SetOffset(uint64_t offset);
  // Called by the writer when the block leaves its queue; ends the wait unless it was written.
  void Drop();

 private:
  StreamWriter& writer_;
  o_file& stream_;
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool set_ = false;
  bool dropped_ = false;
  uint64_t offset_ = 0;
};

}  // namespace ArchiveApi
