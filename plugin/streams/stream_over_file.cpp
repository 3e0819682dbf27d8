/*
 * Adapts file objects to the stream interfaces. Reads share a helper that does one file read and
 * returns what arrived; the random-access stream adds seeks around it under a recursive mutex,
 * because its operations all move the same file position. Output hands the bytes straight to the
 * file and relies on its transaction base: Write needs the active state, and Close commits, which
 * flushes and then releases the file. A last stream pairs such an output with the stream its file
 * writes into, and closes them in that order.
 */
#include "plugin/streams/stream_over_file.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plugin/file/model/transactable.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6A0F3D8C57B2E194;

// Writes go to the file in pieces its 32-bit count can carry.
constexpr std::uint64_t kMaxWriteChunkBytes = std::uint64_t{1} << 30;

std::unique_ptr<Buffer> ReadFromFile(i_file& file, std::uint64_t size) {
  std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(size);
  const std::uint32_t got =
      CheckedReadUpTo(TARVO_ERROR_SITE_AT(kSiteConstant, "Read", __LINE__), file, buffer->GetData(),
                      static_cast<std::uint32_t>(size));
  if (got == size) return buffer;
  // After a short read, say 4 bytes of 10, the buffer's ownership moves on to the region, which
  // shows the first 4 bytes without a copy. At the end of the data got is 0 and the region is
  // empty.
  auto whole = PointerVariant<Buffer>::Owned(std::move(buffer));
  return CreateBufferRegion(whole, got);
}

class InputStreamOverIFile final : public InputStream {
 public:
  explicit InputStreamOverIFile(PointerVariant<i_file> file) : file_(std::move(file)) {}
  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    return ReadFromFile(*file_.Get(), size);
  }

 private:
  PointerVariant<i_file> file_;
};

class InputStreamOverRiFile final : public RandomAccessInputStream {
 public:
  explicit InputStreamOverRiFile(PointerVariant<ri_file> file) : file_(std::move(file)) {}

  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    std::lock_guard guard(mutex_);
    return ReadFromFile(*file_.Get(), size);
  }

  std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) override {
    std::lock_guard guard(mutex_);
    // GetPosition and SetPosition lock the mutex again, which works because it is recursive. This
    // call stays outside the try: if it fails, nothing has moved and there is nothing to restore.
    const std::uint64_t saved = GetPosition();
    std::unique_ptr<Buffer> buffer;
    try {
      SetPosition(position);
      buffer = ReadFromFile(*file_.Get(), size);
    } catch (...) {
      MoveBackQuietly(saved);
      throw;
    }
    // Also outside the try: if this seek fails, its error is thrown and the bytes just read are
    // dropped.
    SetPosition(saved);
    return buffer;
  }

  std::uint64_t GetPosition() override {
    std::lock_guard guard(mutex_);
    // A relative seek by 0 moves nothing and yields the current position.
    return CheckedSeekRel(TARVO_ERROR_SITE_AT(kSiteConstant, "GetPosition", __LINE__), *file_.Get(),
                          0);
  }

  void SetPosition(std::uint64_t position) override {
    std::lock_guard guard(mutex_);
    CheckedSeek(TARVO_ERROR_SITE_AT(kSiteConstant, "SetPosition", __LINE__), *file_.Get(),
                position);
  }

 private:
  // After a failed positional read: the read's error is the one to report.
  void MoveBackQuietly(std::uint64_t saved) noexcept {
    // This overload stores a failure in its last argument. A throw here would end the process,
    // since the method is noexcept and runs inside a catch block.
    Common::Error ignored;
    CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *file_.Get(), saved, ignored);
  }

  PointerVariant<ri_file> file_;
  Mutex mutex_;
};

class OutputStreamOverOFile final : public Transactable, public OutputStream {
 public:
  explicit OutputStreamOverOFile(PointerVariant<o_file> file) : file_(std::move(file)) {}
  ~OutputStreamOverOFile() override {
    // The rollback has to start in this class: once this destructor is done, a virtual call from
    // the base could no longer reach the Finalize below.
    RollbackIfActive(kTransactableRollbackTraceLevel);
    file_.Reset();
  }

  void Write(std::unique_ptr<Buffer> data) override {
    CheckActive(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", __LINE__));
    const auto* bytes = static_cast<const std::uint8_t*>(data->GetData());
    std::uint64_t left = data->GetDataSize();
    // A buffer of 4 GiB or more does not fit one file write's count.
    while (left > 0) {
      // For 4 GiB + 5 bytes this gives four writes of 1 GiB and one of 5 bytes. If one throws, the
      // earlier pieces are already in the file. An empty buffer causes no file write.
      const std::uint64_t chunk = std::min(left, kMaxWriteChunkBytes);
      CheckedWrite(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", __LINE__), *file_.Get(), bytes,
                   static_cast<std::uint32_t>(chunk));
      bytes += chunk;
      left -= chunk;
    }
  }

  void Close() override { Commit(); }

 private:
  void Finalize(bool commit) override {
    // A throwing flush skips the Reset below, so the file stays held until the destructor releases
    // it at the latest.
    if (commit)
      CheckedFlush(TARVO_ERROR_SITE_AT(kSiteConstant, "Finalize", __LINE__), *file_.Get());
    file_.Reset();
  }

  PointerVariant<o_file> file_;
};

class DerivedStreamWithOriginExplicitClosing final : public OutputStream {
 public:
  DerivedStreamWithOriginExplicitClosing(PointerVariant<OutputStream> origin,
                                         PointerVariant<OutputStream> derived)
      : origin_(std::move(origin)), derived_(std::move(derived)) {}
  ~DerivedStreamWithOriginExplicitClosing() override {
    // The derived stream goes first because its file writes into the origin, which must still
    // exist while that file is released.
    derived_.Reset();
    origin_.Reset();
  }

  void Write(std::unique_ptr<Buffer> data) override { derived_->Write(std::move(data)); }
  void Close() override {
    // If this throws, the origin is not closed, so output that lacks its last bytes is not
    // completed as if it were whole.
    derived_->Close();
    origin_->Close();
  }

 private:
  PointerVariant<OutputStream> origin_;
  PointerVariant<OutputStream> derived_;
};

}  // namespace

std::unique_ptr<InputStream> CreateInputStreamOverIFile(PointerVariant<i_file> file) {
  return std::make_unique<InputStreamOverIFile>(std::move(file));
}

std::unique_ptr<RandomAccessInputStream> CreateInputStreamOverRiFile(PointerVariant<ri_file> file) {
  return std::make_unique<InputStreamOverRiFile>(std::move(file));
}

std::unique_ptr<OutputStream> CreateOutputStreamOverOFile(PointerVariant<o_file> file) {
  return std::make_unique<OutputStreamOverOFile>(std::move(file));
}

std::unique_ptr<OutputStream> CreateOutputStreamWithOriginClosing(
    PointerVariant<o_file> file, PointerVariant<OutputStream> origin) {
  auto derived = PointerVariant<OutputStream>::Owned(CreateOutputStreamOverOFile(std::move(file)));
  return std::make_unique<DerivedStreamWithOriginExplicitClosing>(std::move(origin),
                                                                  std::move(derived));
}

void ReleaseFileReference(PointerVariant<i_file>& file) { file.Reset(); }

}  // namespace AppBackup
