/*
 * Wraps a random-access file so that a cancelled operation stops at its next read, while other
 * calls still get through. One template holds the behaviour shared by read-only and read-write
 * files, and a subclass adds the changing operations. Calls pass through `Forward`, which gives up
 * when the decorator's slot is occupied and otherwise collects the wrapped file's error on the way
 * out. `Read` alone consults the canceller first, and it stores a thrown `Common::Error` in the
 * slot instead of letting it reach the caller.
 */
#include "plugin/file/wrappers/cancel_checking_file.h"

#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x5A17E2C94B0D3F60;

template <typename File>
class CancelCheckingFile : public File {
 public:
  CancelCheckingFile(std::shared_ptr<File> file, std::shared_ptr<AppBackup::Canceller> canceller)
      : file_(std::move(file)), canceller_(std::move(canceller)) {
    // Takes over an error that was waiting before the wrapping, so calls are refused until it is
    // taken out. `this->` is needed because the base class is a template parameter.
    if (file_ != nullptr) this->error_ = TakeFileObjectError(*file_);
  }
  CancelCheckingFile(const CancelCheckingFile&) = delete;
  CancelCheckingFile& operator=(const CancelCheckingFile&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    try {
      // Runs before the count is zeroed, so a cancelled read leaves `*done` as it was. It also
      // runs before the pending-error test in `Forward`, which lets cancellation replace an older
      // error.
      canceller_->CheckCancelled(TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 40));
      *done = 0;
      Forward([&](File& file) { file.Read(buffer, size, done); });
    } catch (const Common::Error& error) {
      // When the wrapped read throws, `ErrorHandOver` has already run during unwinding, so the
      // thrown error wins over the one collected there.
      this->error_ = error;
    }
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&](File& file) { file.LockShared(offset, length, wait); });
  }
  void IOCTL(void* request) override {
    Forward([&](File& file) { file.IOCTL(request); });
  }
  void Rewind() override {
    Forward([](File& file) { file.Rewind(); });
  }
  uint64_t GetSize() override {
    return Forward([](File& file) { return file.GetSize(); });
  }
  uint64_t Seek(uint64_t position) override {
    return Forward([&](File& file) { return file.Seek(position); });
  }
  uint64_t SeekRel(int64_t distance) override {
    return Forward([&](File& file) { return file.SeekRel(distance); });
  }
  uint64_t SeekEnd(int64_t distance) override {
    return Forward([&](File& file) { return file.SeekEnd(distance); });
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    Forward([&](File& file) { file.Unlock(offset, length); });
  }

 protected:
  // Runs `call` on the wrapped file unless an error is pending (the result is then the neutral
  // value), and moves the wrapped file's error into this slot afterwards, also while an exception
  // passes.
  template <typename Call>
  auto Forward(Call call) -> decltype(call(std::declval<File&>())) {
    using Result = decltype(call(std::declval<File&>()));
    if (this->HasError()) return Result();
    // Created only after the pending-error test, since its destructor overwrites the slot. It also
    // covers the null-file return below, which is how a missing file becomes an error.
    const ErrorHandOver hand_over(*this);
    if (file_ == nullptr) return Result();
    return call(*file_);
  }

 private:
  class ErrorHandOver {
   public:
    explicit ErrorHandOver(CancelCheckingFile& owner) : owner_(owner) {}
    ~ErrorHandOver() {
      owner_.error_ =
          owner_.file_ != nullptr
              ? TakeFileObjectError(*owner_.file_)
              : MakeNotSupportedError(TARVO_ERROR_SITE_AT(kSiteConstant, "~ErrorHelper", 51));
    }
    ErrorHandOver(const ErrorHandOver&) = delete;
    ErrorHandOver& operator=(const ErrorHandOver&) = delete;

   private:
    CancelCheckingFile& owner_;
  };

  // Declared in this order so that destruction releases the canceller first.
  std::shared_ptr<File> file_;
  std::shared_ptr<AppBackup::Canceller> canceller_;
};

class CancelCheckingRioFile final : public CancelCheckingFile<rio_file> {
 public:
  using CancelCheckingFile::CancelCheckingFile;

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    // The count is zeroed outside `Forward` so that a refused write reports 0 bytes.
    Forward([&](rio_file& file) { file.Write(buffer, size, done); });
  }
  void Flush() override {
    Forward([](rio_file& file) { file.Flush(); });
  }
  void Truncate(uint64_t size) override {
    Forward([&](rio_file& file) { file.Truncate(size); });
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&](rio_file& file) { file.LockExclusive(offset, length, wait); });
  }
};

}  // namespace

std::unique_ptr<ri_file> CreateCancelCheckingRiFile(
    std::shared_ptr<ri_file> file, std::shared_ptr<AppBackup::Canceller> canceller) {
  // `Read` dereferences the canceller unchecked, so null is rejected before the object exists.
  CheckNotNull(canceller.get(), TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<CancelCheckingFile<ri_file>>(std::move(file), std::move(canceller));
}

std::unique_ptr<rio_file> CreateCancelCheckingRioFile(
    std::shared_ptr<rio_file> file, std::shared_ptr<AppBackup::Canceller> canceller) {
  CheckNotNull(canceller.get(), TARVO_ERROR_SITE(kSiteConstant));
  return std::make_unique<CancelCheckingRioFile>(std::move(file), std::move(canceller));
}
