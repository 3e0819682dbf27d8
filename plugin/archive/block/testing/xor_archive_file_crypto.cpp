/*
 * Wraps archive files so that bytes behind a leading encryption information block are XORed with
 * the data key on their way through. Key generation fills the settings; the two wrap methods then
 * need the non-empty key from them and replace the caller's file with an `XorFile` that owns it.
 * Reads decode in place after the inner read, while writes encode a copy first, and both take the
 * offset from the inner file's position.
 */
#include "plugin/archive/block/testing/xor_archive_file_crypto.h"

#include <vector>

#include "plugin/archive/block/block_format.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace archive_testing {
namespace {

constexpr uint64_t kSiteConstant = 0x5A3F0D7E2B9C4168;

// XORs behind the information block; the inner file's errors move into this file's slot.
class XorFile : public rio_file {
 public:
  // One of `reader` and `both` is given, the other is null, and `key` must not be empty because
  // `Apply` divides by its size. The length of the clear block is read only here, so an
  // information block has to be in the file before it is wrapped.
  XorFile(std::unique_ptr<ri_file> reader, std::unique_ptr<rio_file> both, Crypto::DataKey key)
      : reader_(std::move(reader)), both_(std::move(both)), key_(std::move(key)) {
    ri_file& inner = Inner();
    const uint64_t position = inner.SeekRel(0);
    uint8_t word[4] = {};
    uint32_t done = 0;
    inner.Seek(0);
    inner.Read(word, 4, &done);
    const uint32_t header = GetLittleEndian<uint32_t>(word);
    // Without a complete first word of this type, `clear_bytes_` stays 0 and the XOR starts at
    // offset 0. With a packed size of 60, offsets 0 to 63 stay clear and offset 64 is the first
    // one coded.
    if (done == 4 && ArchiveApi::GetBlockType(header) == ArchiveApi::kEncryptionInfoType) {
      clear_bytes_ = 4 + ArchiveApi::GetBlockPackedSize(header);
    }
    // Puts the caller's position back after the look at the start of the file.
    inner.Seek(position);
    Collect();
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    // The position has to be taken before the read moves it, since it selects the key bytes.
    const uint64_t position = Inner().SeekRel(0);
    Inner().Read(buffer, size, done);
    // Only the bytes actually delivered are decoded; the rest of the buffer is left alone.
    Apply(static_cast<uint8_t*>(buffer), *done, position);
    Collect();
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (!both_) {
      error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
      return;
    }
    const uint64_t position = both_->SeekRel(0);
    // The caller's buffer is const, so the coding is done on a copy.
    std::vector<uint8_t> coded(static_cast<const uint8_t*>(buffer),
                               static_cast<const uint8_t*>(buffer) + size);
    Apply(coded.data(), size, position);
    both_->Write(coded.data(), size, done);
    Collect();
  }

  void Flush() override {
    if (both_) both_->Flush();
    Collect();
  }
  uint64_t Seek(uint64_t position) override { return Collected(Inner().Seek(position)); }
  uint64_t SeekRel(int64_t distance) override { return Collected(Inner().SeekRel(distance)); }
  uint64_t SeekEnd(int64_t distance) override { return Collected(Inner().SeekEnd(distance)); }
  uint64_t GetSize() override { return Collected(Inner().GetSize()); }
  void Truncate(uint64_t size) override {
    if (both_) both_->Truncate(size);
    Collect();
  }
  void IOCTL(void* request) override {
    Inner().IOCTL(request);
    Collect();
  }

 private:
  ri_file& Inner() { return both_ ? static_cast<ri_file&>(*both_) : *reader_; }

  // The key byte follows from the absolute offset, so the same call codes and decodes, and a range
  // can be read in other pieces than it was written in.
  void Apply(uint8_t* bytes, uint32_t size, uint64_t position) const {
    for (uint32_t i = 0; i < size; ++i) {
      const uint64_t offset = position + i;
      if (offset >= clear_bytes_) bytes[i] ^= key_[offset % key_.size()];
    }
  }

  // An error already held here is kept, and a later one then stays in the inner file.
  void Collect() {
    if (Inner().HasError() && !HasError()) error_ = TakeFileObjectError(Inner());
  }
  uint64_t Collected(uint64_t value) {
    Collect();
    return value;
  }

  std::unique_ptr<ri_file> reader_;
  std::unique_ptr<rio_file> both_;
  Crypto::DataKey key_;
  uint64_t clear_bytes_ = 0;
};

Common::Error NoKey() { return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileOpenError); }

}  // namespace

// No protectors means no encryption: the call succeeds and leaves the key and the information
// empty. Otherwise at least one protector must have a password, and the algorithm is set only once
// the key has been generated.
Common::Error XorArchiveFileCrypto::GenerateEncryptionParameters(
    const Crypto::KeyProtectionSettings& protection, ArchiveApi::EncryptionSettings& settings,
    Crypto::EncryptionParameters& information) {
  settings.key.clear();
  information.clear();
  if (protection.protectors.empty()) return {};
  bool has_password = false;
  for (const Crypto::KeyProtector& protector : protection.protectors) {
    has_password = has_password || !protector.password.empty();
  }
  if (!has_password) return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileWriteError);
  Common::Error error = Crypto::GenerateKey(protection, settings.key, information);
  if (error.HasError()) return error;
  settings.algorithm = protection.algorithm;
  return {};
}

// On failure `file` is left as it was; on success it holds the wrapper, which owns the former
// file.
Common::Error XorArchiveFileCrypto::WrapArchiveForDecryption(
    std::unique_ptr<ri_file>& file, const ArchiveApi::EncryptionSettings& settings) {
  if (!file || settings.key.empty()) return NoKey();
  file = std::make_unique<XorFile>(std::move(file), nullptr, settings.key);
  return {};
}

Common::Error XorArchiveFileCrypto::WrapForEncryptionAndDecryption(
    std::unique_ptr<rio_file>& file, const ArchiveApi::EncryptionSettings& settings, bool) {
  // The block's length is read from the file itself, so skipping needs no flag here.
  if (!file || settings.key.empty()) return NoKey();
  file = std::make_unique<XorFile>(nullptr, std::move(file), settings.key);
  return {};
}

}  // namespace archive_testing
