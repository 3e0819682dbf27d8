/*
 * Joins a reading and a writing part into one read-write file. A forwarding method returns early
 * while the slot is occupied, otherwise calls its part and moves that part's error into the slot,
 * so the part is not left blocked by it. Only `IOCTL` may call both parts. Neither pointer is
 * checked, so both parts must be present.
 */
#include "plugin/file/wrappers/combined_rio_file.h"

#include <utility>

#include "plugin/file/model/file_errors.h"

namespace {

constexpr uint64_t kSiteConstant = 0x6E0B93D1C45A2F80;
// Stands for a position or size that was not obtained, because 0 would be a valid answer.
constexpr uint64_t kNoPosition = ~uint64_t{0};

class CombinedRioFile final : public rio_file {
 public:
  CombinedRioFile(std::shared_ptr<ri_file> reader, std::shared_ptr<o_file> writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  CombinedRioFile(const CombinedRioFile&) = delete;
  CombinedRioFile& operator=(const CombinedRioFile&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    reader_->Read(buffer, size, done);
    error_ = TakeFileObjectError(*reader_);
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    if (HasError()) return;
    reader_->LockShared(offset, length, wait);
    error_ = TakeFileObjectError(*reader_);
  }
  void Rewind() override {
    if (HasError()) return;
    reader_->Rewind();
    error_ = TakeFileObjectError(*reader_);
  }
  uint64_t GetSize() override {
    return Position([this] { return reader_->GetSize(); });
  }
  uint64_t Seek(uint64_t position) override {
    return Position([&] { return reader_->Seek(position); });
  }
  uint64_t SeekRel(int64_t distance) override {
    return Position([&] { return reader_->SeekRel(distance); });
  }
  uint64_t SeekEnd(int64_t distance) override {
    return Position([&] { return reader_->SeekEnd(distance); });
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    if (HasError()) return;
    reader_->Unlock(offset, length);
    error_ = TakeFileObjectError(*reader_);
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    writer_->Write(buffer, size, done);
    error_ = TakeFileObjectError(*writer_);
  }
  void Flush() override {
    if (HasError()) return;
    writer_->Flush();
    error_ = TakeFileObjectError(*writer_);
  }
  void Truncate(uint64_t) override {
    // Keeps an earlier error instead of replacing it.
    if (!HasError()) error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  }

  void IOCTL(void* request) override {
    if (HasError()) return;
    reader_->IOCTL(request);
    error_ = TakeFileObjectError(*reader_);
    // Success and other failures both end here with the reader's outcome. Only a not-supported
    // answer goes on, and the writer's outcome then replaces it: a request the writer knows leaves
    // the slot empty.
    if (error_.GetCode() != kFileNotSupported) return;
    writer_->IOCTL(request);
    error_ = TakeFileObjectError(*writer_);
  }

 private:
  template <typename Call>
  uint64_t Position(Call call) {
    if (HasError()) return kNoPosition;
    // If the call itself fails, the reader's own return value is passed on, so all bits set is
    // certain only for a refused call.
    const uint64_t result = call();
    error_ = TakeFileObjectError(*reader_);
    return result;
  }

  // Declared in this order so that destruction releases the writing part first.
  std::shared_ptr<ri_file> reader_;
  std::shared_ptr<o_file> writer_;
};

}  // namespace

std::unique_ptr<rio_file> CreateCombinedRioFile(std::shared_ptr<ri_file> reader,
                                                std::shared_ptr<o_file> writer) {
  return std::make_unique<CombinedRioFile>(std::move(reader), std::move(writer));
}
