/*
 * Implements both stubs in one class, with `empty_file_` choosing the behavior once at
 * construction. The three seeks come down to one question, whether the requested offset is 0, and
 * `MoveTo` answers it for all of them.
 */
#include "plugin/file/wrappers/rio_file_stub.h"

#include "plugin/file/model/file_errors.h"

namespace {

constexpr uint64_t kSiteConstant = 0x49D27A0EB3186C50;
constexpr uint32_t kNoCount = 0xFFFFFFFF;
constexpr uint64_t kStubNoPosition = ~uint64_t{0};

class RioFileStub final : public rio_file {
 public:
  explicit RioFileStub(bool empty_file) : empty_file_(empty_file) {}

  void Read(void*, uint32_t, uint32_t* done) override {
    // The end of the data shows as 0 bytes without an error.
    if (empty_file_) {
      *done = 0;
      return;
    }
    *done = kNoCount;
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  uint64_t GetSize() override { return empty_file_ ? 0 : raccess_file::GetSize(); }
  void Write(const void*, uint32_t, uint32_t* done) override {
    *done = kNoCount;
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  void Flush() override { error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant)); }
  uint64_t Seek(uint64_t position) override { return MoveTo(position == 0); }
  // In an empty file the start, the current position and the end are all 0, so a distance of 0 is
  // the one that stays inside.
  uint64_t SeekRel(int64_t distance) override { return MoveTo(distance == 0); }
  uint64_t SeekEnd(int64_t distance) override { return MoveTo(distance == 0); }
  void Truncate(uint64_t) override {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  }

 private:
  uint64_t MoveTo(bool to_start) {
    // Success does not touch the slot, so an earlier error stays there.
    if (empty_file_ && to_start) return 0;
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kSiteConstant, "Seek", __LINE__));
    return kStubNoPosition;
  }

  const bool empty_file_;
};

}  // namespace

std::unique_ptr<rio_file> CreateRioFileStub(bool empty_file) {
  return std::make_unique<RioFileStub>(empty_file);
}
