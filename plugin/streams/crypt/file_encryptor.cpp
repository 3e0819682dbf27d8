#include "plugin/streams/crypt/file_encryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/text/random_bytes.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/internal/aes_cbc.h"
#include "plugin/streams/inner_file.h"

namespace Crypto {

namespace {

using Backup::Streams::TakeInnerError;
using Backup::Streams::WriteAll;
using internal::AesCbc;

constexpr uint64_t kEncryptorSite = 0x2F8C61B4E07A5D30;
constexpr uint32_t kEncryptorBlock = 16;
constexpr uint32_t kPendingBytes = 32;
constexpr uint32_t kDefaultOutputBytes = 16384;

class FileEncryptor final : public o_file {
 public:
  FileEncryptor(o_file& inner, const uint8_t* key, size_t key_size)
      : inner_(inner), cipher_(EVP_CIPHER_CTX_new()), output_(kDefaultOutputBytes) {
    if (cipher_ == nullptr ||
        EVP_EncryptInit_ex(cipher_, AesCbc(key_size), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_, 0) != 1) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileNotSupported);
    }
    TakeInnerError(*this, inner_);
  }
  ~FileEncryptor() override { EVP_CIPHER_CTX_free(cipher_); }
  FileEncryptor(const FileEncryptor&) = delete;
  FileEncryptor& operator=(const FileEncryptor&) = delete;

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (Stopped() || size == 0) return;
    if (pending_count_ == 0) return SetInvalidUsage();
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (first_tag_ < current_tag_ && pending_count_ < kPendingBytes) first_tag_ = current_tag_;
    if (current_tag_ > second_tag_ || pending_count_ <= kEncryptorBlock) second_tag_ = current_tag_;
    for (;;) {
      const uint32_t room = kPendingBytes - pending_count_;
      if (size <= room) {
        std::memcpy(pending_ + pending_count_, data, size);
        pending_count_ += size;
        *done += size;
        return;
      }
      std::memcpy(pending_ + pending_count_, data, room);
      pending_count_ = kPendingBytes;
      *done += room;
      data += room;
      size -= room;
      if (!ForwardTag()) return;
      if (second_tag_ == first_tag_ && size >= kEncryptorBlock) {
        if (current_tag_ == first_tag_ && size >= kPendingBytes) return WriteBulk(data, size, done);
        if (!EncryptPending(kPendingBytes)) return;
        first_tag_ = second_tag_ = current_tag_;
      } else {
        if (!EncryptPending(kEncryptorBlock)) return;
        first_tag_ = second_tag_;
        second_tag_ = current_tag_;
      }
    }
  }

  void Flush() override {
    if (Stopped()) return;
    if (pending_count_ > 0) return SetInvalidUsage();
    inner_.Flush();
    TakeInnerError(*this, inner_);
  }

  void IOCTL(void* request) override {
    const uint32_t code = *static_cast<const uint32_t*>(request);
    if (code == kPadRequest) return StartSegment(*static_cast<PadRequest*>(request));
    if (code == kFillLengthRequest) return EndSegment(*static_cast<FillLengthRequest*>(request));
    if (code == kTagRequest) return SetTag(static_cast<TagRequest*>(request));
    if (code == kBufferSizeRequest) return SetOutputSize(*static_cast<BufferSizeRequest*>(request));
    inner_.IOCTL(request);
    if (!HasError()) TakeInnerError(*this, inner_);
  }

 private:
  // True while the slot holds an error. After a failed inner write the inner file holds an unknown
  // part of the cipher text and the chain may have moved past it: nothing written from then on
  // could be decrypted, so the failure comes back into the slot at every later attempt.
  bool Stopped() {
    if (HasError()) return true;
    if (!failure_.HasError()) return false;
    error_ = failure_;
    return true;
  }

  // Writes cipher text (or alignment bytes) to the inner file; a failure stops the encryptor.
  bool WriteInner(const uint8_t* data, uint32_t size) {
    if (WriteAll(*this, inner_, data, size)) return true;
    failure_ = error_;
    pending_count_ = 0;
    return false;
  }

  void SetInvalidUsage() {
    error_ = MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileInvalidUsage);
  }

  // CBC from the chain value; the chain moves on to the last cipher block.
  bool Encrypt(const uint8_t* in, uint32_t size, uint8_t* out) {
    int written = 0;
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, chain_) != 1 ||
        EVP_EncryptUpdate(cipher_, out, &written, in, static_cast<int>(size)) != 1 ||
        static_cast<uint32_t>(written) != size) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileNotSupported);
      return false;
    }
    std::memcpy(chain_, out + size - kEncryptorBlock, kEncryptorBlock);
    return true;
  }

  // Encrypts and writes the first `size` pending bytes; false on error.
  bool EncryptPending(uint32_t size) {
    if (!Encrypt(pending_, size, output_.data())) return false;
    if (!WriteInner(output_.data(), size)) return false;
    bytes_written_ += size;
    pending_count_ -= size;
    std::memmove(pending_, pending_ + size, pending_count_);
    return true;
  }

  // Pending bytes and the rest of a call under one tag: straight from the caller's data, keeping
  // the last whole block (and any partial one) pending.
  void WriteBulk(const uint8_t* data, uint32_t size, uint32_t* done) {
    if (!Encrypt(pending_, kPendingBytes, output_.data())) return;
    const uint32_t keep = kEncryptorBlock + size % kEncryptorBlock;
    uint32_t direct = size - keep;
    pending_count_ = keep;
    uint32_t offset = kPendingBytes;
    while (direct > 0) {
      const uint32_t n = std::min<uint32_t>(direct, static_cast<uint32_t>(output_.size()) - offset);
      if (!Encrypt(data, n, output_.data() + offset)) {
        pending_count_ = 0;  // the chain has moved past cipher text that never went out
        return;
      }
      if (!WriteInner(output_.data(), offset + n)) return;
      *done += n;
      bytes_written_ += offset + n;
      data += n;
      direct -= n;
      offset = 0;
    }
    std::memcpy(pending_, data, keep);
    *done += keep;
  }

  // Tells the inner file the tag of the block about to be written; not supported is fine.
  bool ForwardTag() {
    if (first_tag_ == forwarded_tag_) return true;
    TagRequest request;
    request.tag = first_tag_;
    inner_.IOCTL(&request);
    if (inner_.HasError()) {
      Common::Error error = TakeFileObjectError(inner_);
      if (error.GetCode() != kFileNotSupported) {
        error_ = error;
        return false;
      }
    }
    forwarded_tag_ = first_tag_;
    return true;
  }

  void StartSegment(PadRequest& request) {
    if (Stopped()) return;
    if (pending_count_ > 0 && pending_count_ + bytes_written_ == request.position) {
      request.block_size = kEncryptorBlock;  // the open segment simply continues
      request.flag = 0;
      return;
    }
    inner_.IOCTL(&request);
    if (inner_.HasError()) {
      Common::Error error = TakeFileObjectError(inner_);
      if (error.GetCode() != kFileNotSupported) {
        error_ = error;
        return;
      }
    }
    request.block_size = kEncryptorBlock;
    request.flag = 0;
    pending_count_ = 0;
    bytes_written_ = request.position + request.added;
    const uint32_t align = static_cast<uint32_t>(
        (kEncryptorBlock - bytes_written_ % kEncryptorBlock) % kEncryptorBlock);
    // Bytes 0 to 15: the leading block's plain text; then the alignment bytes.
    if (!GetRandomBytes(pending_, kEncryptorBlock + align, false)) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileNotSupported);
      return;
    }
    if (align > 0 && !WriteInner(pending_ + kEncryptorBlock, align)) return;
    // The leading block's plain text is random and never read back: any chain value does.
    std::memset(chain_, 0, kEncryptorBlock);
    bytes_written_ += align;
    request.added += align + kEncryptorBlock;
    pending_count_ = kEncryptorBlock;
    first_tag_ = second_tag_ = 0;
  }

  void EndSegment(FillLengthRequest& request) {
    if (Stopped() || pending_count_ == 0) return;
    const uint32_t zeros = (kEncryptorBlock - pending_count_ % kEncryptorBlock) % kEncryptorBlock;
    request.zeros = zeros;
    std::memset(pending_ + pending_count_, 0, zeros);
    pending_count_ += zeros;
    if (!ForwardTag()) return;
    if (first_tag_ != second_tag_ && pending_count_ == kPendingBytes) {
      if (!EncryptPending(kEncryptorBlock)) return;
      first_tag_ = second_tag_;
      second_tag_ = current_tag_;
      if (!ForwardTag()) return;
    }
    if (!EncryptPending(pending_count_)) return;
    first_tag_ = second_tag_ = current_tag_;
    ForwardTag();
  }

  void SetTag(TagRequest* request) {
    if (Stopped()) return;
    if (pending_count_ > 0) {
      current_tag_ = request->tag;  // the inner file hears it with the block
      return;
    }
    inner_.IOCTL(request);
    if (TakeInnerError(*this, inner_)) return;
    forwarded_tag_ = first_tag_ = second_tag_ = current_tag_ = request->tag;
  }

  void SetOutputSize(const BufferSizeRequest& request) {
    if (Stopped()) return;
    if (request.size < kPendingBytes) return SetInvalidUsage();
    output_.assign(request.size / kEncryptorBlock * kEncryptorBlock, 0);
  }

  o_file& inner_;
  EVP_CIPHER_CTX* cipher_;
  uint8_t pending_[kPendingBytes] = {};  // plain text not yet encrypted, two 16-byte halves
  uint8_t chain_[kEncryptorBlock] = {};  // the last cipher block written
  uint32_t pending_count_ = 0;
  uint64_t bytes_written_ = 0;  // the inner file's position as counted here
  int32_t forwarded_tag_ = 0;   // last tag sent to the inner file
  int32_t first_tag_ = 0;       // tags of the two pending halves
  int32_t second_tag_ = 0;
  int32_t current_tag_ = 0;  // applies to data written from now on
  std::vector<uint8_t> output_;
  Common::Error failure_;  // the failed write that stopped the encryptor
};

}  // namespace

Common::Error WrapForEncryption(o_file* inner, const DataKey& key,
                                std::unique_ptr<o_file>& encryptor) {
  encryptor.reset();
  if (inner == nullptr) return MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileOpenError);
  if (!IsValidDataKey(key)) return MakeFileError(TARVO_ERROR_SITE(kEncryptorSite), kFileCorrupted);
  if (key[0] != kAesKeyFormat) return Common::Error();
  encryptor = std::make_unique<FileEncryptor>(*inner, key.data() + 1, key.size() - 1);
  return Common::Error();
}

}  // namespace Crypto
