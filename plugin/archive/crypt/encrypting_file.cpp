#include "plugin/archive/crypt/encrypting_file.h"

#include <algorithm>

#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/crypt/decrypting_file.h"
#include "plugin/archive/crypt/internal/ri_file_ioctl_wrapper.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_decryptor.h"
#include "plugin/streams/crypt/file_encryptor.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x72D0C4E9B15A863F;
constexpr uint32_t kCipherAlignment = 16;

// The first key byte is the format, and 0 means a password key, which needs no cipher. The empty
// check must come first, since it protects the index.
bool IsBlockCipherKey(const EncryptionSettings& settings) {
  return !settings.key.empty() && settings.key[0] != 0;
}

// The result doubles as the answer to the padding unit request: 16 for a block cipher key, 0 when
// no padding is needed.
uint32_t AlignmentOf(const EncryptionSettings& settings) {
  return IsBlockCipherKey(settings) ? kCipherAlignment : 0;
}

Common::Error CannotOpen(const char* function, int32_t line) {
  return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), kFileOpenError);
}

// Takes `from`'s error state (error or none) into `into`'s slot.
void AdoptState(file_object& into, file_object& from) {
  // The state is moved, not copied: the source slot is emptied, so one error is not reported
  // twice, and a source without an error clears the target's slot.
  SetFileObjectError(into, TakeFileObjectError(from));
}

// The encryptor of a file, closing each cipher block on a flush.
class OFileAligned final : public o_file {
 public:
  explicit OFileAligned(std::unique_ptr<o_file> encryptor) : encryptor_(std::move(encryptor)) {
    // Making the encryptor may already have left an error in its slot; CreateEncryptingOFile
    // collects it from here.
    AdoptState(*this, *encryptor_);
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    encryptor_->Write(buffer, size, done);
    AdoptState(*this, *encryptor_);
  }

  void Flush() override {
    if (HasError()) return;
    // The fill must come before the flush: a block cipher cannot write out part of a block, so up
    // to 15 bytes would otherwise stay behind. If the fill fails, the flush is skipped and the
    // error is kept.
    FillLengthRequest fill;
    encryptor_->IOCTL(&fill);
    AdoptState(*this, *encryptor_);
    if (HasError()) return;
    encryptor_->Flush();
    AdoptState(*this, *encryptor_);
  }

  void IOCTL(void* request) override {
    encryptor_->IOCTL(request);
    AdoptState(*this, *encryptor_);
  }

 private:
  std::unique_ptr<o_file> encryptor_;
};

// The file that encrypts into `target` (null: `target` itself takes the data, for a key that
// needs no cipher); fails when that file holds an error.
Common::Error CreateEncryptingOFile(o_file& target, const EncryptionSettings& settings,
                                    std::unique_ptr<o_file>& encrypting) {
  encrypting.reset();
  std::unique_ptr<o_file> encryptor;
  Common::Error error = Crypto::WrapForEncryption(&target, settings.key, encryptor);
  if (error.HasError()) return error;
  // No encryptor and no error means that the key needs no cipher; encrypting stays null and the
  // caller writes to target directly.
  if (!encryptor) return TakeFileObjectError(target);
  encrypting = std::make_unique<OFileAligned>(std::move(encryptor));
  return TakeFileObjectError(*encrypting);
}

// Runs `call` unless `self` holds an error (then `failed`), and takes `target`'s state over.
template <typename Result, typename Call>
Result Guarded(file_object& self, file_object& target, Result failed, Call call) {
  // A file holding an error is not touched again until the caller takes that error, so the first
  // failure is the one reported.
  if (self.HasError()) return failed;
  const Result result = call();
  AdoptState(self, target);
  return result;
}

// The write-only wrapper. It owns the caller's file and the encryptor, if there is one, and sends
// its calls to whichever of the two takes the data.
class OWrapperHelper final : public o_file {
 public:
  OWrapperHelper(uint32_t alignment, std::unique_ptr<o_file> caller,
                 std::unique_ptr<o_file> encrypting)
      : alignment_(alignment),
        caller_(std::move(caller)),
        encrypting_(std::move(encrypting)),
        writing_(encrypting_ ? encrypting_.get() : caller_.get()) {}

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    // The calls return nothing, so the comma expression supplies the value Guarded needs; the
    // result is dropped.
    Guarded(*this, *writing_, false, [&] { return writing_->Write(buffer, size, done), true; });
  }

  void Flush() override {
    Guarded(*this, *writing_, false, [&] { return writing_->Flush(), true; });
  }

  void IOCTL(void* request) override {
    if (HasError()) return;
    // Answered here, since a file without an encryptor would not know that its alignment is 0.
    if (GetRequestCode(request) == kPaddingUnitRequest) {
      static_cast<PaddingUnitRequest*>(request)->padding_unit = alignment_;
      return;
    }
    Guarded(*this, *writing_, false, [&] { return writing_->IOCTL(request), true; });
  }

 private:
  uint32_t alignment_;
  std::unique_ptr<o_file> caller_;
  std::unique_ptr<o_file> encrypting_;  // goes before the caller's file it writes to
  o_file* writing_;
};

// Reads and writes one file through two sides that share it. The constructor only stores its
// arguments; Initialise must succeed before any other call, because read_ and write_ are null
// until then.
class RioWrapperHelper final : public rio_file {
 public:
  RioWrapperHelper(std::unique_ptr<rio_file> caller, const EncryptionSettings& settings)
      : alignment_(AlignmentOf(settings)),
        key_(IsBlockCipherKey(settings) ? settings.key : Crypto::DataKey{}),
        caller_(std::move(caller)) {}

  // The encrypting write side, the decrypting read side and the data start.
  Common::Error Initialise(const EncryptionSettings& settings, bool skip_data_block) {
    // The file stands at its end when the encryptor is made over it, so existing contents are not
    // written over.
    caller_->SeekEnd(0);
    if (Common::Error error = TakeFileObjectError(*caller_); error.HasError()) return error;
    Common::Error error = CreateEncryptingOFile(*caller_, settings, owned_write_);
    if (error.HasError()) return error;
    write_ = owned_write_ ? owned_write_.get() : static_cast<o_file*>(caller_.get());
    std::unique_ptr<ri_file> decryptor;
    error = Crypto::WrapForDecryption(caller_.get(), settings.key, decryptor);
    if (error.HasError()) return error;
    if (skip_data_block) {
      // Reads the caller's file directly, since the block is in clear. It comes after the write
      // side was made at the end and leaves the file at the start of the data.
      error = SkipEncryptionDataBlock(*caller_, IsBlockCipherKey(settings));
      if (error.HasError()) return error;
    }
    // Made after the skip, so it finds the file behind the block; when nothing is skipped, it
    // finds it wherever the steps above left it.
    owned_read_ = std::make_unique<RiFileIOCTLWrapper>(caller_.get(), std::move(decryptor));
    read_ = owned_read_.get();
    return TakeFileObjectError(*owned_read_);
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    Guarded(*this, *read_, false, [&] { return read_->Read(buffer, size, done), true; });
  }
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    Guarded(*this, *write_, false, [&] { return write_->Write(buffer, size, done), true; });
  }
  void Flush() override {
    Guarded(*this, *write_, false, [&] { return write_->Flush(), true; });
  }
  uint64_t GetSize() override {
    return Guarded(*this, *read_, uint64_t{0}, [&] { return read_->GetSize(); });
  }
  uint64_t Seek(uint64_t position) override {
    return Guarded(*this, *read_, uint64_t{0}, [&] { return read_->Seek(position); });
  }
  uint64_t SeekRel(int64_t distance) override {
    return Guarded(*this, *read_, uint64_t{0}, [&] { return read_->SeekRel(distance); });
  }
  uint64_t SeekEnd(int64_t distance) override {
    return Guarded(*this, *read_, uint64_t{0}, [&] { return read_->SeekEnd(distance); });
  }

  void IOCTL(void* request) override {
    if (HasError()) return;
    const uint32_t code = GetRequestCode(request);
    // Padding, tag and fill requests concern the cipher text being written and go to the write
    // side; all others, such as the data start or releasing storage, go to the read side.
    if (code == kPaddingUnitRequest) {
      static_cast<PaddingUnitRequest*>(request)->padding_unit = alignment_;
    } else if (code == kPadRequest || code == kTagRequest || code == kFillLengthRequest) {
      Guarded(*this, *write_, false, [&] { return write_->IOCTL(request), true; });
    } else {
      Guarded(*this, *read_, false, [&] { return read_->IOCTL(request), true; });
    }
  }

  // Never below the data start: the encryption data block stays whatever the caller asks.
  void Truncate(uint64_t size) override {
    // Only the read side knows the data start, so it is asked before the file is cut. With a start
    // of 49, Truncate(0) leaves 49 bytes.
    DataStartRequest start;
    read_->IOCTL(&start);
    if (read_->HasError()) {
      AdoptState(*this, *read_);
      return;
    }
    const uint64_t data_start = start.position;
    caller_->Truncate(static_cast<uint64_t>(
        std::max(static_cast<int64_t>(size), static_cast<int64_t>(data_start))));
    if (caller_->HasError()) {
      AdoptState(*this, *caller_);
      return;
    }
    // Without a cipher there is no decryptor that could hold old plain text.
    if (alignment_ != 0) RenewDecryption(data_start);
  }

 private:
  // The bytes behind the cut will be written again: a decryptor made now holds no plain text of
  // what was there before (the old one keeps the last block it read in hand).
  void RenewDecryption(uint64_t data_start) {
    std::unique_ptr<ri_file> decryptor;
    Common::Error error = Crypto::WrapForDecryption(caller_.get(), key_, decryptor);
    if (error.HasError()) {
      SetFileObjectError(*this, error);
      return;
    }
    // The start found before the cut is passed on to the new wrapper. The old one is destroyed by
    // this assignment, so read_ has to be set again at once.
    owned_read_ =
        std::make_unique<RiFileIOCTLWrapper>(caller_.get(), std::move(decryptor), data_start);
    read_ = owned_read_.get();
  }

  uint32_t alignment_;
  Crypto::DataKey key_;  // AES keys only, for `RenewDecryption`
  // Destroyed in reverse: the read side, the write side, then the caller's file they use.
  std::unique_ptr<rio_file> caller_;
  std::unique_ptr<o_file> owned_write_;
  std::unique_ptr<ri_file> owned_read_;
  // Plain pointers to whatever takes the calls: write_ is the encryptor or, for a key without a
  // cipher, the caller's file itself.
  o_file* write_ = nullptr;
  ri_file* read_ = nullptr;
};

}  // namespace

Common::Error WrapForEncryption(std::unique_ptr<o_file>& file, const EncryptionSettings& settings) {
  if (!file || settings.key.empty()) return CannotOpen("WrapForEncryption", 735);
  std::unique_ptr<o_file> encrypting;
  // The caller's file has not been moved yet, so it is still the caller's after this failure.
  if (CreateEncryptingOFile(*file, settings, encrypting).HasError()) {
    return CannotOpen("WrapForEncryption", 742);
  }
  // The encryptor keeps pointing to the right file, because moving the owner does not move the
  // object.
  file = std::make_unique<OWrapperHelper>(AlignmentOf(settings), std::move(file),
                                          std::move(encrypting));
  return {};
}

Common::Error WrapForEncryptionAndDecryption(std::unique_ptr<rio_file>& file,
                                             const EncryptionSettings& settings,
                                             bool skip_data_block) {
  if (!file || settings.key.empty()) return CannotOpen("WrapForEncryptionAndDecryption", 701);
  // Ownership passes before Initialise runs, so on a failure the caller's file is destroyed with
  // the wrapper and file is left null.
  auto wrapper = std::make_unique<RioWrapperHelper>(std::move(file), settings);
  // The cause goes with the wrapper: the caller learns only that the file could not be opened.
  if (wrapper->Initialise(settings, skip_data_block).HasError()) {
    return CannotOpen("WrapForEncryptionAndDecryption", 708);
  }
  file = std::move(wrapper);
  return {};
}

}  // namespace ArchiveApi
