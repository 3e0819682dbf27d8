/*
 * Moves data in a loop that borrows one buffer from the options, fills it from the source, writes
 * out what arrived and then reports that amount. An empty read ends the loop, after which the
 * target is flushed if asked. Failures of the files come back through the result, while missing
 * options or an empty buffer throw before the source is touched.
 */
#include "plugin/file/operations/copy_stream.h"

#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x52B8E0C3A17D4F90;

#define COPY_SITE(line) TARVO_ERROR_SITE_AT(kSiteConstant, "CopyStream", line)

// One zeroed 1 MiB buffer, made on first use and handed to every caller.
class SharedStreamBufferProvider final : public CopyBufferProvider {
 public:
  void GetValue(CopyBuffer& holder) override {
    // No lock guards this first creation, so calls must not overlap.
    if (buffer_ == nullptr) {
      buffer_ = std::make_shared<std::vector<unsigned char>>(kCopyStreamBufferBytes);
    }
    holder = buffer_;
  }

 private:
  CopyBuffer buffer_;
};

}  // namespace

uint32_t CopyStream(i_file& source, o_file& target, const CopyStreamOptions& options,
                    CopyStreamResult& result) {
  // Cleared before the checks, so a throw leaves kCopyStreamNotStarted and zero bytes, not an
  // earlier outcome.
  result = CopyStreamResult();
  if (!options.Progress || !options.BufferProvider) {
    ThrowExpressionError(COPY_SITE(52), "options.Progress && options.BufferProvider");
  }
  CopyBuffer buffer;
  options.BufferProvider->GetValue(buffer);
  if (!buffer || buffer->empty()) {
    ThrowExpressionError(COPY_SITE(56), "bufferPtr && !bufferPtr->empty()");
  }
  const uint32_t capacity = static_cast<uint32_t>(buffer->size());
  for (;;) {
    uint32_t count = 0;
    // The end of the data may come back as 0x40002 in `error`: it is no failure.
    Common::Error read_error;
    if (!CheckedReadUpTo(COPY_SITE(61), source, buffer->data(), capacity, count, read_error)) {
      result.error = read_error;
      return result.status = kCopyStreamReadFailed;
    }
    // Only an empty read ends the copy; a partly filled buffer is written and followed by another
    // read.
    if (count == 0) break;
    if (!CheckedWrite(COPY_SITE(74), target, buffer->data(), count, result.error)) {
      return result.status = kCopyStreamWriteFailed;
    }
    // Counted after the write succeeds: if the second block's write fails, the result stays at
    // 1048576.
    result.bytes_copied += count;
    options.Progress->Advance(static_cast<double>(count));
  }
  // A failed flush gives the write status although bytes_copied already holds the full amount.
  if (options.flush_target && !CheckedFlush(COPY_SITE(87), target, result.error)) {
    return result.status = kCopyStreamWriteFailed;
  }
  return result.status = kCopyStreamCopied;
}

std::shared_ptr<CopyBufferProvider> CreateSharedStreamBufferProvider() {
  return std::make_shared<SharedStreamBufferProvider>();
}
