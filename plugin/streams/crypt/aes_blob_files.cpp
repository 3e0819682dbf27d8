/*
 * Encrypts and decrypts whole objects as AES-CBC streams through two file adapters. The writer
 * passes data to an inner encrypting file, counts what it accepts, and at Flush adds the padding
 * and closes the segment. The reader takes the chaining value from the stream, then holds back the
 * latest cipher text, because only the end of the stream shows which block carries the padding.
 * Both move the wrapped file's error into their own slot and do no further work once an error is
 * set.
 */
#include "plugin/streams/crypt/aes_blob_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/internal/aes_cbc.h"
#include "plugin/streams/crypt/internal/cipher_error.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/inner_file.h"
#include "plugin/streams/stream_errors.h"

namespace Crypto {

namespace {

using Backup::Streams::TakeInnerError;
using internal::AesCbc;
using internal::MakeCipherCallError;

constexpr uint64_t kBlobSite = 0x4B97E2C05A1D3F60;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kHeldBytes = 32;
constexpr uint32_t kPaddingShortError = 0x2070006;
// EVP_DecryptUpdate takes its length as an int, so larger spans are decrypted in pieces of this
// size.
constexpr uint32_t kMaxDecryptChunk = 0x7FFFFFF0;  // whole blocks below 2^31

class SimpleEncryptor final : public o_file {
 public:
  SimpleEncryptor(std::shared_ptr<o_file> target, std::shared_ptr<o_file> encrypting,
                  uint32_t alignment)
      : target_(std::move(target)), encrypting_(std::move(encrypting)), alignment_(alignment) {}
  ~SimpleEncryptor() override { encrypting_.reset(); }  // before the target it writes to

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError() || !EnsureNotClosed()) return;
    encrypting_->Write(buffer, size, done);
    TakeInnerError(*this, *encrypting_);
    // Counts what was accepted, even by a short or failed write, since the padding must fit the
    // bytes really encrypted. A wrap at 2^32 keeps the remainder for alignment 16 right, because
    // 16 divides 2^32.
    bytes_written_ += *done;
  }

  void IOCTL(void* request) override {
    if (HasError() || !EnsureNotClosed()) return;
    // A request begins with its 32-bit code. Padding asked for from outside would come on top of
    // the padding Flush adds.
    if (*static_cast<const uint32_t*>(request) == kPadRequest) {
      error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kBlobSite));  // the object pads itself
      return;
    }
    encrypting_->IOCTL(request);
    TakeInnerError(*this, *encrypting_);
  }

  void Flush() override {
    if (closed_ || HasError()) return;
    // Set before any work, so a second Flush does nothing and a failed one cannot be repeated with
    // another run of padding.
    closed_ = true;
    if (alignment_ != 0 && !WritePadding()) return;
    FillLengthRequest request;
    encrypting_->IOCTL(&request);
    if (TakeInnerError(*this, *encrypting_)) return;
    encrypting_->Flush();
    TakeInnerError(*this, *encrypting_);
  }

 private:
  bool EnsureNotClosed() {
    if (!closed_) return true;
    error_ = MakeStreamError(TARVO_ERROR_SITE(kBlobSite), kStreamFinishedError);
    return false;
  }

  // Writes n bytes of value n straight to encrypting_, as Write refuses once closed_ is set. With
  // alignment 16, 20 data bytes give n = 16 - 4 = 12, and 32 give a full block of 16, so the last
  // byte is padding in either case. The assertion keeps n within one byte and within the array.
  bool WritePadding() {
    TARVO_SAFE_ASSERT(alignment_ > 0 && alignment_ < 256);
    const uint32_t n = alignment_ - bytes_written_ % alignment_;
    uint8_t padding[256];
    std::memset(padding, static_cast<int>(n), n);
    uint32_t done = 0;
    encrypting_->Write(padding, n, &done);
    if (TakeInnerError(*this, *encrypting_)) return false;
    if (done < n) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kBlobSite), kPaddingShortError);
      return false;
    }
    return true;
  }

  std::shared_ptr<o_file> target_;
  std::shared_ptr<o_file> encrypting_;
  uint32_t alignment_;
  uint32_t bytes_written_ = 0;
  bool closed_ = false;
};

// Owns cipher_ and frees it. Once the chaining value is loaded, held_ has at most one block
// between steps, so FillHeld has room for 16 more bytes; asking for 0 bytes would look like the
// end of the stream.
class AESDecryptor final : public i_file {
 public:
  AESDecryptor(std::shared_ptr<i_file> inner, EVP_CIPHER_CTX* cipher)
      : inner_(std::move(inner)), cipher_(cipher) {
    TakeInnerError(*this, *inner_);
  }
  ~AESDecryptor() override { EVP_CIPHER_CTX_free(cipher_); }
  AESDecryptor(const AESDecryptor&) = delete;
  AESDecryptor& operator=(const AESDecryptor&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      if (HasError()) return;
      if (!finished_) {
        if (!iv_loaded_ && !LoadChainValue()) return;
        // Waiting plain bytes go out first. If size is still above zero afterwards, plain_ is
        // empty and the next step may refill it or write straight to out.
        if (Deliver(out, size, done) && (size == 0 || finished_)) return;
        // Above 16 bytes the caller's buffer can take the held bytes and at least one new one,
        // which DecryptLarge needs; smaller requests go through plain_.
        if (size > kBlock) {
          DecryptLarge(out, size, done);
        } else {
          DecryptSmall();
        }
        // The end of the input stands as an error only until ProcessPadding has looked at it: with
        // exactly one block held it is the normal finish, and the error is cleared.
        if (GetError().GetCode() == kFileEndReached) ProcessPadding();
      } else if (plain_position_ == kBlock) {
        return;
      }
      Deliver(out, size, done);
    }
  }

  void IOCTL(void* request) override {
    if (HasError()) return;
    inner_->IOCTL(request);
    TakeInnerError(*this, *inner_);
  }

 private:
  // Copies waiting plain bytes; true when some were.
  bool Deliver(uint8_t*& out, uint32_t& size, uint32_t* done) {
    const uint32_t count = std::min(size, kBlock - plain_position_);
    if (count == 0) return false;
    std::memcpy(out, plain_ + plain_position_, count);
    plain_position_ += count;
    out += count;
    size -= count;
    *done += count;
    return true;
  }

  // One read into the held cipher text; 0 bytes without an error is the end of the stream.
  void FillHeld() {
    uint32_t got = 0;
    inner_->Read(held_ + held_count_, kHeldBytes - held_count_, &got);
    if (!TakeInnerError(*this, *inner_) && got == 0)
      error_ = MakeFileError(TARVO_ERROR_SITE(kBlobSite), kFileEndReached);
    held_count_ += got;
  }

  // The stream's first block is the chaining value. A source that hands out a few bytes per read
  // is read until more than a block is in, so that no read returns empty before the end.
  bool LoadChainValue() {
    // A stream of 16 bytes or fewer stops here with kFileEndReached and does not get as far as
    // ProcessPadding.
    while (held_count_ <= kBlock) {
      FillHeld();
      if (HasError()) return false;
    }
    std::memcpy(chain_, held_, kBlock);
    std::memmove(held_, held_ + kBlock, held_count_ - kBlock);
    held_count_ -= kBlock;
    iv_loaded_ = true;
    return true;
  }

  bool DecryptBlocks(uint8_t* data, uint32_t size) {
    uint8_t next_chain[kBlock];
    // Decryption overwrites data in place, so its last cipher block, which is the chaining value
    // of the next call, is saved first.
    std::memcpy(next_chain, data + size - kBlock, kBlock);
    int written = 0;
    // The null cipher and key keep those already set and replace only the chaining value, so each
    // call starts from chain_.
    if (const int result = EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, chain_);
        result != 1) {
      error_ = MakeCipherCallError(TARVO_ERROR_SITE(kBlobSite), "EVP_DecryptInit_ex", result);
      return false;
    }
    if (const int result = EVP_DecryptUpdate(cipher_, data, &written, data, static_cast<int>(size));
        result != 1) {
      error_ = MakeCipherCallError(TARVO_ERROR_SITE(kBlobSite), "EVP_DecryptUpdate", result);
      return false;
    }
    std::memcpy(chain_, next_chain, kBlock);
    return true;
  }

  // Decrypts in the caller's buffer, always holding back the last block seen: it may be the one
  // with the padding.
  void DecryptLarge(uint8_t*& out, uint32_t& size, uint32_t* done) {
    TARVO_SAFE_ASSERT(held_count_ <= kBlock);
    const uint32_t held = held_count_;
    std::memcpy(out, held_, held);
    uint32_t got = 0;
    inner_->Read(out + held, size - held, &got);
    const bool inner_error = TakeInnerError(*this, *inner_);
    if (got == 0 && !inner_error) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kBlobSite), kFileEndReached);
      return;
    }
    const uint32_t total = held + got;
    uint32_t whole = total / kBlock * kBlock;
    // A total that ends on a block boundary keeps its last block back. With 16 held and 84 read,
    // total is 100, whole 96 and 4 bytes stay held; with 80 read, total is 96, whole 80 and 16
    // stay held.
    if (whole == total && whole > 0) whole -= kBlock;
    held_count_ = total - whole;
    std::memmove(held_, out + whole, held_count_);
    for (uint32_t at = 0; at < whole; at += kMaxDecryptChunk) {
      if (!DecryptBlocks(out + at, std::min(whole - at, kMaxDecryptChunk))) return;
    }
    out += whole;
    size -= whole;
    *done += whole;
  }

  void DecryptSmall() {
    FillHeld();
    // Without a byte beyond it, the block may be the last one, so nothing is decrypted yet and
    // Read comes round to fetch more.
    if (held_count_ <= kBlock) return;
    std::memcpy(plain_, held_, kBlock);
    std::memmove(held_, held_ + kBlock, held_count_ - kBlock);
    held_count_ -= kBlock;
    if (DecryptBlocks(plain_, kBlock)) plain_position_ = 0;
  }

  // The stream ended: the one block held back carries the padding.
  void ProcessPadding() {
    if (held_count_ == 0) return;
    if (held_count_ != kBlock) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kBlobSite), kStreamFormatError, GetError());
      return;
    }
    error_ = Common::Error();
    finished_ = true;
    std::memcpy(plain_, held_, kBlock);
    held_count_ = 0;
    if (!DecryptBlocks(plain_, kBlock)) return;
    const uint8_t p = plain_[kBlock - 1];
    bool valid = p <= kBlock;
    for (uint32_t i = kBlock - std::min<uint32_t>(p, kBlock); valid && i < kBlock; ++i)
      valid = plain_[i] == p;
    if (!valid) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kBlobSite), kStreamFormatError);
      return;
    }
    // Moves the data to the end of plain_, where Deliver expects it. With p = 12 the 4 data bytes
    // go to places 12 to 15 and plain_position_ becomes 12; with p = 16 nothing is left and the
    // next Read returns 0 bytes.
    std::memmove(plain_ + p, plain_, kBlock - p);
    plain_position_ = p;
  }

  std::shared_ptr<i_file> inner_;
  EVP_CIPHER_CTX* cipher_;
  bool iv_loaded_ = false;
  uint8_t chain_[kBlock] = {};
  uint8_t held_[kHeldBytes] = {};  // cipher text read but not yet decrypted
  uint32_t held_count_ = 0;
  uint8_t plain_[kBlock] = {};  // the block being handed out
  uint32_t plain_position_ = kBlock;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<o_file> CreateAESEncryptingOFile(std::shared_ptr<o_file> target,
                                                 const DataKey& key) {
  if (key.empty() || key[0] != kAesKeyFormat)
    RaiseError(TARVO_ERROR_SITE(kBlobSite), kStreamFormatError);
  uint32_t added = 0;
  uint32_t alignment = 1;
  std::shared_ptr<o_file> encrypting = WrapForEncrypting(target, key, added, alignment);
  return std::make_unique<SimpleEncryptor>(std::move(target), std::move(encrypting), alignment);
}

std::unique_ptr<i_file> CreateAESDecryptingIFile(std::shared_ptr<i_file> source,
                                                 const DataKey& key) {
  if (key.empty() || key[0] != kAesKeyFormat)
    RaiseError(TARVO_ERROR_SITE(kBlobSite), kStreamFormatError);
  const EVP_CIPHER* cipher = AesCbc(key.size() - 1);
  if (cipher == nullptr) RaiseError(TARVO_ERROR_SITE(kBlobSite), kStreamFormatError);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) throw MakeFileError(TARVO_ERROR_SITE(kBlobSite), kFileNoMemory);
  if (const int result = EVP_DecryptInit_ex(context, cipher, nullptr, key.data() + 1, nullptr);
      result != 1) {
    // No object owns the context yet, so it has to be freed before the throw.
    EVP_CIPHER_CTX_free(context);
    throw MakeCipherCallError(TARVO_ERROR_SITE(kBlobSite), "EVP_DecryptInit_ex", result);
  }
  // With padding on, EVP_DecryptUpdate would keep back the last block of a call and the in-place
  // output would fall short; ProcessPadding strips the padding instead.
  EVP_CIPHER_CTX_set_padding(context, 0);
  return std::make_unique<AESDecryptor>(std::move(source), context);
}

}  // namespace Crypto
