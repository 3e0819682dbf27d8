// Random-access faces over sequential streams, for layers that hand out random-access streams
// but can only append or read forward. Every call of a stub runs under its own recursive mutex.
//
// `RandomAccessOutputStreamStub` accepts writes only at the end of what was written: `Write`
// when the position is there, `PWrite` at that offset, `Truncate` to that size; anything else
// raises 0x15d0016 "The operation is not supported.". The position may be set anywhere.
// Destroying the stub destroys the wrapped stream without closing it.
//
// `RandomAccessInputStreamStub` reads forward only: a read at a position ahead of what the inner
// stream has given skips there by reading and dropping at most 128 KiB at a time (the end of the
// data on the way raises 0x40002 "The end of the file has been reached."); a read behind it
// raises 0x15d0016.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/streams/random_access_input_stream.h"
#include "plugin/streams/random_access_output_stream.h"

namespace AppBackup {

class RandomAccessOutputStreamStub final : public virtual RandomAccessOutputStream {
 public:
  explicit RandomAccessOutputStreamStub(PointerVariant<OutputStream> stream)
      : stream_(std::move(stream)) {}

  void Write(std::unique_ptr<Buffer> data) override;
  void Close() override;
  void PWrite(std::uint64_t position, std::unique_ptr<Buffer> data) override;
  void Truncate(std::uint64_t size) override;
  std::uint64_t GetPosition() override;
  void SetPosition(std::uint64_t position) override;

 private:
  Mutex mutex_;
  PointerVariant<OutputStream> stream_;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

class RandomAccessInputStreamStub final : public virtual RandomAccessInputStream {
 public:
  // Largest read used to skip forward.
  static constexpr std::uint64_t kSkipChunk = 0x20000;

  explicit RandomAccessInputStreamStub(PointerVariant<InputStream> stream)
      : stream_(std::move(stream)) {}

  std::unique_ptr<Buffer> Read(std::uint64_t size) override;
  std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) override;
  std::uint64_t GetPosition() override;
  void SetPosition(std::uint64_t position) override;

 private:
  // Brings the inner stream to `target`; see the file comment.
  void AdjustDelegatePosition(std::uint64_t target);
  // Reads at `target` and counts what the inner stream gave.
  std::unique_ptr<Buffer> ReadFrom(std::uint64_t target, std::uint64_t size);

  Mutex mutex_;
  PointerVariant<InputStream> stream_;
  std::uint64_t position_ = 0;
  std::uint64_t inner_position_ = 0;
};

}  // namespace AppBackup
