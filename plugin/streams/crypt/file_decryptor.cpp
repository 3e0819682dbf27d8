/*
 * Presents a file of CBC cipher text as plain bytes at the same positions, decrypting blocks of 16
 * with OpenSSL, each chained to the cipher block before it. `Read` takes its position from the
 * inner file, works with one cipher context, `chain_` and a one-block cache, and then moves the
 * inner position behind the bytes delivered. `Pread` uses none of that state: it borrows a context
 * per call and needs a pread request through `IOCTL` first. The volume request leaves a boundary
 * for the next `Read`. Advice and preload ranges are widened to cipher blocks before they are
 * passed on.
 */
#include "plugin/streams/crypt/file_decryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/internal/aes_cbc.h"
#include "plugin/streams/inner_file.h"

namespace Crypto {

namespace {

using Backup::Streams::TakeInnerError;
using internal::AesCbc;

constexpr uint64_t kDecryptorSite = 0x5B71E09C4A3D2F60;
constexpr uint32_t kDecryptorBlock = 16;
constexpr uint64_t kNone = ~uint64_t{0};
// The split read at a volume start: up to 15 bytes before it, up to 31 of alignment and leading
// block.
constexpr uint32_t kWorkBytes = 48;

// Clears the low four bits, so 37 gives 32. The mask is built in 64 bits because a 32-bit one
// would also clear the upper half of the position.
uint64_t RoundDown(uint64_t value) { return value & ~uint64_t{kDecryptorBlock - 1}; }
uint64_t RoundUp(uint64_t value) { return RoundDown(value + kDecryptorBlock - 1); }
bool IsNegative(uint64_t position) { return static_cast<int64_t>(position) < 0; }

// The key is set up once and without a vector, which `DecryptBlocks` supplies for each run.
// Padding is off because OpenSSL would otherwise hold back the last block of an update and the
// output would be shorter than the input. Answers null on failure; otherwise the caller frees the
// context.
EVP_CIPHER_CTX* NewDecryption(const uint8_t* key, size_t key_size) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context != nullptr &&
      (EVP_DecryptInit_ex(context, AesCbc(key_size), nullptr, key, nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(context, 0) != 1)) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

// CBC decryption of `size` bytes (a multiple of 16) from `iv`; `out` may be `in`.
bool DecryptBlocks(EVP_CIPHER_CTX* context, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                   uint64_t size) {
  // Passing null for cipher and key keeps both and only restarts the chain at `iv`.
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1) return false;
  while (size > 0) {
    // OpenSSL takes lengths as `int`. 2^30 is a multiple of 16, so a chunk ends on a block and the
    // context carries the chain into the next.
    const int chunk = static_cast<int>(std::min<uint64_t>(size, 1u << 30));
    int written = 0;
    if (EVP_DecryptUpdate(context, out, &written, in, chunk) != 1 || written != chunk) return false;
    in += chunk;
    out += chunk;
    size -= static_cast<uint64_t>(chunk);
  }
  return true;
}

bool DecryptInPlace(EVP_CIPHER_CTX* context, const uint8_t* iv, uint8_t* data, uint64_t size) {
  return DecryptBlocks(context, iv, data, data, size);
}

// Positional reads whose cipher range is at most this long go through a buffer on the stack in
// one inner read; longer ones are read into the caller's buffer and decrypted there.
constexpr uint32_t kSmallPreadBytes = 4096;

class FileDecryptor final : public ri_file, public pread_file {
 public:
  FileDecryptor(ri_file& inner, const uint8_t* key, size_t key_size)
      : inner_(inner),
        read_cipher_(NewDecryption(key, key_size)),
        pread_cipher_(NewDecryption(key, key_size)) {
    if (read_cipher_ == nullptr || pread_cipher_ == nullptr) SetError(kFileNoMemory);
    TakeInnerError(*this, inner_);
  }
  // No `Pread` may still be running: a context on loan is not in the idle list and would be handed
  // back to a destroyed object. Freeing null is allowed, so a failed construction needs no special
  // case.
  ~FileDecryptor() override {
    EVP_CIPHER_CTX_free(read_cipher_);
    EVP_CIPHER_CTX_free(pread_cipher_);
    for (EVP_CIPHER_CTX* context : idle_pread_ciphers_) EVP_CIPHER_CTX_free(context);
  }
  FileDecryptor(const FileDecryptor&) = delete;
  FileDecryptor& operator=(const FileDecryptor&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  // Plain and cipher positions are equal, so seeks go straight through. They need not touch the
  // cache, which is looked up by position, and `Read` asks the inner file where it stands.
  uint64_t Seek(uint64_t position) override { return Moved(inner_.Seek(position)); }
  uint64_t SeekRel(int64_t distance) override { return Moved(inner_.SeekRel(distance)); }
  uint64_t SeekEnd(int64_t distance) override { return Moved(inner_.SeekEnd(distance)); }
  void IOCTL(void* request) override;
  Common::Error Pread(void* buffer, uint64_t position, uint32_t size, uint32_t* done) override;

 private:
  void SetError(uint32_t code) { error_ = MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), code); }
  uint64_t Moved(uint64_t result) {
    TakeInnerError(*this, inner_);
    return result;
  }

  // Positional reads decrypt concurrently, each with a context of its own: a copy of
  // `pread_cipher_`, kept for reuse. The lock guards only the list of idle contexts.
  class PreadCipher {
   public:
    explicit PreadCipher(FileDecryptor& owner);
    ~PreadCipher();
    PreadCipher(const PreadCipher&) = delete;
    PreadCipher& operator=(const PreadCipher&) = delete;
    EVP_CIPHER_CTX* get() const { return context_; }

   private:
    FileDecryptor& owner_;
    EVP_CIPHER_CTX* context_ = nullptr;
  };

  uint32_t ReadRaw(uint64_t position, uint8_t* buffer, uint32_t size);
  void NoteRead(uint64_t position, uint32_t got);
  // The aligned blocks at `position` into `buffer`: `size` is a multiple of 16 and the chain is
  // at `position` - 16. Returns the bytes decrypted, a multiple of 16.
  uint32_t ReadBlocks(uint64_t position, uint8_t* buffer, uint32_t size);
  bool ViewBlocks(uint64_t position, uint8_t* buffer, uint32_t size, uint32_t& decrypted);
  // Decrypts the whole blocks a positional read got into `work` (cipher text from `start`, its
  // first block the chain) and copies what falls in [position, position + size) to `buffer`,
  // adding the count to `done`; false when the cipher failed.
  static bool DeliverPread(EVP_CIPHER_CTX* cipher, uint8_t* work, uint64_t start, uint32_t got,
                           uint64_t position, uint32_t size, uint8_t* buffer, uint32_t* done);
  Common::Error PreadDirect(EVP_CIPHER_CTX* cipher, uint8_t* buffer, uint64_t position,
                            uint32_t size, uint32_t* done);
  AdviceRequest ComputeAdvice(uint64_t position, uint64_t size) const;
  bool Advise(uint64_t position, uint64_t size);
  // Decrypts the block at `cached_position_ + 16` into the cache; false on a short read or error.
  bool LoadNextBlock();
  bool ReadChain(uint64_t position);
  bool Decrypt(uint8_t* data, uint64_t size);
  uint32_t ReadAt(uint64_t position, uint8_t* buffer, uint32_t size);
  uint32_t ReadAcrossVolumeStart(uint64_t cur, uint8_t* buffer, uint32_t size);
  void AnswerVolume(CurrentVolumeRequest& request);
  void AnswerAlignedSize(AlignedSizeRequest& request);

  // Borrowed; it must outlive the decryptor.
  ri_file& inner_;
  EVP_CIPHER_CTX* read_cipher_;   // Read, ReadAt and the requests
  EVP_CIPHER_CTX* pread_cipher_;  // keyed, never used: the pattern of the Pread contexts
  Mutex pread_lock_;
  std::vector<EVP_CIPHER_CTX*> idle_pread_ciphers_;  // under pread_lock_
  uint8_t chain_[kDecryptorBlock] = {};              // cipher text of the block at cached_position_
  uint8_t cached_block_[kDecryptorBlock] = {};       // its plain text, when cached_valid_
  // Aligned position of the block in `chain_`, which makes the next block that can be decrypted
  // the one 16 bytes further on. `kNone` equals no aligned position, so comparisons with it fail.
  uint64_t cached_position_ = kNone;
  bool cached_valid_ = false;
  uint64_t boundary_start_ = 0;   // first data position of the current volume; 0: none
  uint32_t boundary_offset_ = 0;  // boundary_start_ minus the volume's start (16 to 31)
  pread_file* inner_pread_ = nullptr;
  uint64_t advice_start_ = 0;  // the cipher range last advised; advice_end_ 0: none
  uint64_t advice_end_ = 0;
  bool advice_enabled_ = true;  // false once the inner file said it takes no advice
  bool view_enabled_ = true;    // false once the inner file said it holds no memory view
};

uint32_t FileDecryptor::ReadRaw(uint64_t position, uint8_t* buffer, uint32_t size) {
  uint32_t got = 0;
  inner_.Seek(position);
  if (!inner_.HasError()) inner_.Read(buffer, size, &got);
  TakeInnerError(*this, inner_);
  NoteRead(position, got);
  return got;
}

// Keeps the advised window in step with what was taken from the inner file.
void FileDecryptor::NoteRead(uint64_t position, uint32_t got) {
  // A read at the front of the window consumes it: with [80, 160) advised, a 16-byte read at 80
  // leaves 96 as the front. A read elsewhere drops the window, so the next `Advise` asks again.
  if (position == advice_start_) {
    advice_start_ += got;
  } else {
    advice_end_ = 0;
  }
}

// True when the inner file's memory view served the read (`decrypted` then says how much, 0 at
// the end); false to read through the copy instead.
bool FileDecryptor::ViewBlocks(uint64_t position, uint8_t* buffer, uint32_t size,
                               uint32_t& decrypted) {
  if (!view_enabled_) return false;
  MemoryViewRequest view;
  view.position = position;
  inner_.IOCTL(&view);
  if (inner_.HasError()) {
    Common::Error error = TakeFileObjectError(inner_);
    if (error.GetCode() != kFileNotSupported) {
      error_ = error;
      decrypted = 0;
      return true;
    }
    view_enabled_ = false;
    return false;
  }
  // Only whole blocks count: a view of 40 bytes for a request of 64 gives 32, and one of fewer
  // than 16 gives 0, the same as the end.
  decrypted = static_cast<uint32_t>(RoundDown(std::min<uint64_t>(size, uint64_t{view.size})));
  NoteRead(position, decrypted);
  if (decrypted == 0) return true;
  if (!DecryptBlocks(read_cipher_, chain_, view.data, buffer, decrypted)) {
    SetError(kFileReadError);
    decrypted = 0;
    return true;
  }
  // The view still holds cipher text, since the output went to `buffer`, so the last block can be
  // copied after decrypting, unlike in `Decrypt`.
  std::memcpy(chain_, view.data + decrypted - kDecryptorBlock, kDecryptorBlock);
  return true;
}

// Advances `chain_` to the last block decrypted but not `cached_position_`; the caller must add
// the returned count to it at once.
uint32_t FileDecryptor::ReadBlocks(uint64_t position, uint8_t* buffer, uint32_t size) {
  uint32_t decrypted = 0;
  if (ViewBlocks(position, buffer, size, decrypted)) return decrypted;
  decrypted = static_cast<uint32_t>(RoundDown(ReadRaw(position, buffer, size)));
  if (decrypted > 0 && !Decrypt(buffer, decrypted)) return 0;
  return decrypted;
}

// Works out which cipher bytes a plain read will take from the inner file. For position 100 and
// size 50 the end is 160; the start is 80 with nothing held, 96 when `chain_` holds block 80, and
// 112 when the plain text of block 96 is cached.
AdviceRequest FileDecryptor::ComputeAdvice(uint64_t position, uint64_t size) const {
  uint64_t start = RoundDown(position);
  if (cached_valid_ && start == cached_position_) {
    start = cached_position_ + kDecryptorBlock;  // that block is in hand
  } else if (start - kDecryptorBlock != cached_position_) {
    start -= kDecryptorBlock;  // the chaining block is needed too
  }
  const uint64_t end = RoundUp(position + size);
  AdviceRequest advice;
  advice.start = start;
  advice.size = end > start ? end - start : 0;
  return advice;
}

// False when the read must stop (an error other than "not supported").
bool FileDecryptor::Advise(uint64_t position, uint64_t size) {
  if (!advice_enabled_) return true;
  AdviceRequest advice = ComputeAdvice(position, size);
  // Sequential reads land on the front of a window that is not yet used up, and then no new
  // request is sent.
  if (advice.size == 0 || (advice.start == advice_start_ && advice_start_ < advice_end_))
    return true;
  inner_.IOCTL(&advice);
  if (inner_.HasError()) {
    advice_end_ = 0;
    Common::Error error = TakeFileObjectError(inner_);
    if (error.GetCode() != kFileNotSupported) {
      error_ = error;
      return false;
    }
    advice_enabled_ = false;
    return true;
  }
  advice_start_ = advice.start;
  advice_end_ = advice.start + advice.size;
  return true;
}

// `size` must be a multiple of 16 and not 0, and `chain_` must hold the block before `data`. The
// last cipher block is saved first, because decrypting in place destroys it and the next call
// needs it.
bool FileDecryptor::Decrypt(uint8_t* data, uint64_t size) {
  uint8_t last[kDecryptorBlock];
  std::memcpy(last, data + size - kDecryptorBlock, kDecryptorBlock);
  if (!DecryptInPlace(read_cipher_, chain_, data, size)) {
    SetError(kFileReadError);
    return false;
  }
  std::memcpy(chain_, last, kDecryptorBlock);
  return true;
}

bool FileDecryptor::ReadChain(uint64_t position) {
  if (position == cached_position_) return true;
  // Forgotten before reading, because a short read would leave `chain_` partly overwritten while
  // it still claimed its old position.
  cached_position_ = kNone;
  cached_valid_ = false;
  if (ReadRaw(position, chain_, kDecryptorBlock) < kDecryptorBlock || HasError()) return false;
  cached_position_ = position;
  return true;
}

bool FileDecryptor::LoadNextBlock() {
  cached_valid_ = false;
  if (ReadRaw(cached_position_ + kDecryptorBlock, cached_block_, kDecryptorBlock) <
          kDecryptorBlock ||
      HasError())
    return false;
  if (!Decrypt(cached_block_, kDecryptorBlock)) return false;
  cached_position_ += kDecryptorBlock;
  cached_valid_ = true;
  return true;
}

// Delivers in up to four steps: the rest of a cached block, the block the read starts inside,
// whole blocks straight into `buffer`, and a last partial block through the cache. With nothing
// cached, 50 bytes at 100 chain from 80, take 12 bytes from block 96, 32 from 112 on and 6 from
// block 144. A step that comes up short ends the read, and what was delivered up to there is
// returned.
uint32_t FileDecryptor::ReadAt(uint64_t position, uint8_t* buffer, uint32_t size) {
  if (!Advise(position, size)) return 0;
  uint32_t count = 0;
  auto copy_cached = [&] {
    const uint32_t n = static_cast<uint32_t>(
        std::min<uint64_t>(size, cached_position_ + kDecryptorBlock - position));
    std::memcpy(buffer, cached_block_ + (position - cached_position_), n);
    position += n;
    buffer += n;
    size -= n;
    count += n;
  };
  if (cached_valid_ && position >= cached_position_ &&
      position < cached_position_ + kDecryptorBlock) {
    copy_cached();
    if (size == 0) return count;
  }
  // When the cached block was just used up, this names that same block and nothing is read.
  if (!ReadChain(RoundDown(position - kDecryptorBlock))) return count;
  if (position != cached_position_ + kDecryptorBlock) {
    if (!LoadNextBlock()) return count;
    copy_cached();
    if (size == 0) return count;
  }
  if (size >= kDecryptorBlock) {
    const uint32_t asked = static_cast<uint32_t>(RoundDown(size));
    const uint32_t got = ReadBlocks(position, buffer, asked);
    if (got > 0) {
      cached_position_ += got;
      cached_valid_ = false;
      position += got;
      buffer += got;
      size -= got;
      count += got;
    }
    if (HasError() || got < asked || size == 0) return count;
  }
  if (size > 0) {
    if (!LoadNextBlock()) return count;
    std::memcpy(buffer, cached_block_, size);
    count += size;
  }
  return count;
}

// A read from before the volume start S into its data: no single inner read crosses S, and the
// volume's leading block, not the cipher text before S, chains its first data block.
uint32_t FileDecryptor::ReadAcrossVolumeStart(uint64_t cur, uint8_t* buffer, uint32_t size) {
  // With S = 1000 the volume's leading 24 bytes run to the first data position 1024, e is 8 and f
  // is 992. 100 bytes at 980 are put together from 56 bytes at 1024, then 12 up to 992, then 32
  // from the blocks at 992, whose cipher text is joined in `work` from both sides of S.
  const uint64_t volume_start = boundary_start_ - boundary_offset_;
  const uint32_t e = static_cast<uint32_t>(volume_start % kDecryptorBlock);
  const uint64_t f = volume_start - e;
  uint8_t work[kWorkBytes];
  const uint32_t got = ReadRaw(volume_start, work + e, boundary_offset_);
  if (HasError()) return 0;
  if (got >= boundary_offset_) {
    std::memcpy(chain_, work + e + boundary_offset_ - kDecryptorBlock, kDecryptorBlock);
    cached_position_ = boundary_start_ - kDecryptorBlock;
    cached_valid_ = false;
  } else {
    // The volume's start is incomplete, so the read is cut to the whole blocks that did arrive; if
    // that ends it at or before f, nothing in `work` is needed.
    const uint64_t whole = f + RoundDown(got + e);
    if (cur >= whole) return 0;
    if (whole < cur + size) size = static_cast<uint32_t>(whole - cur);
    if (cur + size <= f) return ReadAt(cur, buffer, size);
  }
  uint32_t tail = 0;
  if (boundary_start_ < cur + size) {
    const uint64_t skip = boundary_start_ - cur;
    // Read first because `chain_` already holds the block before the data. Should it fail, 0 is
    // returned: the bytes in front of it have not been fetched, so nothing contiguous exists.
    tail = ReadAt(boundary_start_, buffer + skip, size - static_cast<uint32_t>(skip));
    if (HasError()) return 0;
    size = static_cast<uint32_t>(skip);
  }
  boundary_start_ = 0;
  boundary_offset_ = 0;
  uint32_t read = 0;
  if (cur < f) {
    read = ReadAt(cur, buffer, static_cast<uint32_t>(f - cur));
    if (HasError() || read < f - cur) return read;
  }
  if (!ReadChain(f - kDecryptorBlock)) return read;
  // Completes the block that S falls in, with a read that stops at S.
  if (e > 0 && (ReadRaw(f, work, e) < e || HasError())) return read;
  const uint64_t decrypted = RoundUp(cur + size - f);
  if (!Decrypt(work, decrypted)) return read;
  cached_position_ += decrypted;
  const uint64_t from = cur + read;
  std::memcpy(buffer + read, work + (from - f), cur + size - from);
  return size + tail;
}

void FileDecryptor::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError() || size == 0) return;
  const uint64_t cur = inner_.SeekRel(0);
  if (TakeInnerError(*this, inner_) || IsNegative(cur)) return;
  // The first block has no cipher block before it to chain from.
  if (cur < kDecryptorBlock) return SetError(kFileInvalidUsage);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t read = 0;
  if (cur >= boundary_start_) {
    read = ReadAt(cur, out, size);
  } else {
    const uint64_t volume_start = boundary_start_ - boundary_offset_;
    if (cur + size <= volume_start - volume_start % kDecryptorBlock) {
      boundary_start_ = 0;
      boundary_offset_ = 0;
      read = ReadAt(cur, out, size);
    } else {
      read = ReadAcrossVolumeStart(cur, out, size);
    }
  }
  *done = read;
  // Reads for the chain and for whole blocks left the inner position elsewhere, and a memory view
  // serves bytes without a read, so the position is set explicitly.
  inner_.Seek(cur + read);
  if (!HasError()) TakeInnerError(*this, inner_);
}

FileDecryptor::PreadCipher::PreadCipher(FileDecryptor& owner) : owner_(owner) {
  {
    std::lock_guard<Mutex> lock(owner_.pread_lock_);
    if (!owner_.idle_pread_ciphers_.empty()) {
      // Its key is still set up, and the vector left from its last use is replaced by
      // `DecryptBlocks`.
      context_ = owner_.idle_pread_ciphers_.back();
      owner_.idle_pread_ciphers_.pop_back();
      return;
    }
  }
  // None idle: a new one, from the keyed pattern.
  context_ = EVP_CIPHER_CTX_new();
  if (context_ == nullptr) return;
  std::lock_guard<Mutex> lock(owner_.pread_lock_);  // one reader of the pattern at a time
  if (EVP_CIPHER_CTX_copy(context_, owner_.pread_cipher_) != 1) {
    EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
  }
}

FileDecryptor::PreadCipher::~PreadCipher() {
  if (context_ == nullptr) return;
  // Growing the list can throw, which a destructor must not let out; the context is then freed,
  // and a later read makes a new one.
  try {
    std::lock_guard<Mutex> lock(owner_.pread_lock_);
    owner_.idle_pread_ciphers_.push_back(context_);
  } catch (const std::bad_alloc&) {
    EVP_CIPHER_CTX_free(context_);
  }
}

bool FileDecryptor::DeliverPread(EVP_CIPHER_CTX* cipher, uint8_t* work, uint64_t start,
                                 uint32_t got, uint64_t position, uint32_t size, uint8_t* buffer,
                                 uint32_t* done) {
  got = static_cast<uint32_t>(RoundDown(got));
  const uint64_t end = start + got;
  // Also catches 0 and 16 bytes, where no block follows the chain and the subtraction below would
  // wrap or give 0. `done` stays as it is, and that is no failure.
  if (end <= position) return true;
  if (!DecryptInPlace(cipher, work, work + kDecryptorBlock, got - kDecryptorBlock)) return false;
  const auto delivered = static_cast<uint32_t>(std::min<uint64_t>(size, end - position));
  // For position 100 and start 80 with 40 bytes received, 32 count, the end is 112 and 12 bytes
  // are copied from offset 20.
  std::memcpy(buffer, work + (position - start), delivered);
  *done += delivered;
  return true;
}

// A long positional read: the whole blocks inside the caller's range are read into the caller's
// buffer and decrypted there; only the partial blocks at either end pass through a small buffer.
Common::Error FileDecryptor::PreadDirect(EVP_CIPHER_CTX* cipher, uint8_t* buffer, uint64_t position,
                                         uint32_t size, uint32_t* done) {
  const Common::Error cipher_failed =
      MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileReadError);
  // 5000 bytes at 100: start 80, first 112, last 5088, so a head of 12, a middle of 4976 and a
  // tail of 12. The middle cannot be negative, because only ranges longer than `kSmallPreadBytes`
  // come here.
  const uint64_t start = RoundDown(position - kDecryptorBlock);
  const uint64_t first = RoundUp(position);          // where the whole blocks start
  const uint64_t last = RoundDown(position + size);  // and end
  const auto head = static_cast<uint32_t>(first - position);
  const auto middle = static_cast<uint32_t>(last - first);
  const auto tail = static_cast<uint32_t>(position + size - last);
  uint8_t work[2 * kDecryptorBlock];
  uint8_t chain[kDecryptorBlock];
  uint32_t got = 0;
  // The chain block, and the block holding the head when the read starts inside one.
  const auto lead = static_cast<uint32_t>(first - start);
  Common::Error error = inner_pread_->Pread(work, start, lead, &got);
  if (got < lead) return error;  // no whole block of the range
  std::memcpy(chain, work + lead - kDecryptorBlock, kDecryptorBlock);
  if (!DeliverPread(cipher, work, start, lead, position, head, buffer, done)) return cipher_failed;
  if (error.HasError()) return error;

  uint8_t* blocks = buffer + head;
  error = inner_pread_->Pread(blocks, first, middle, &got);
  got = static_cast<uint32_t>(RoundDown(got));
  if (got > 0) {
    // `work` becomes the vector for this run, because `chain` has to take the last cipher block
    // before the decryption overwrites it.
    std::memcpy(work, chain, kDecryptorBlock);
    std::memcpy(chain, blocks + got - kDecryptorBlock, kDecryptorBlock);
    if (!DecryptInPlace(cipher, work, blocks, got)) return cipher_failed;
    *done += got;
  }
  // The tail is read only when the middle is complete, so the bytes counted in `done` have no gap.
  if (got < middle || error.HasError() || tail == 0) return error;

  std::memcpy(work, chain, kDecryptorBlock);
  error = inner_pread_->Pread(work + kDecryptorBlock, last, kDecryptorBlock, &got);
  if (!DeliverPread(cipher, work, last - kDecryptorBlock, kDecryptorBlock + got, last, tail,
                    blocks + middle, done))
    return cipher_failed;
  return error;
}

// Leaves the slot, the chain and the cache alone and returns its error directly. Bytes that could
// be decrypted are delivered and counted even when the inner read also reports an error.
Common::Error FileDecryptor::Pread(void* buffer, uint64_t position, uint32_t size, uint32_t* done) {
  *done = 0;
  if (IsNegative(position) || size == 0) return Common::Error();
  if (position < kDecryptorBlock || inner_pread_ == nullptr)
    return MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileInvalidUsage);
  PreadCipher cipher(*this);
  if (cipher.get() == nullptr)
    return MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileNoMemory);
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t start = RoundDown(position - kDecryptorBlock);
  const uint64_t length = RoundUp(position + size) - start;
  if (length > kSmallPreadBytes) return PreadDirect(cipher.get(), out, position, size, done);
  uint8_t work[kSmallPreadBytes];
  uint32_t got = 0;
  Common::Error error = inner_pread_->Pread(work, start, static_cast<uint32_t>(length), &got);
  if (!DeliverPread(cipher.get(), work, start, got, position, size, out, done))
    return MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileReadError);
  return error;
}

// Translates the inner file's volume into plain ranges. A volume from 1000 to 3000 has its data in
// [1024, 2992): the start moves past the 16-byte leading block and up, the end down. Depending on
// the current position the answer is that range, the transition before it, [992, 1024), or the one
// after it, [2992, 3024). The data start is also kept for `Read`.
void FileDecryptor::AnswerVolume(CurrentVolumeRequest& request) {
  inner_.IOCTL(&request);
  if (TakeInnerError(*this, inner_)) return;
  const uint64_t volume_start = request.start;
  const uint64_t volume_end = request.start + request.size;
  const uint64_t lbound = RoundUp(volume_start + kDecryptorBlock);
  const uint64_t rbound = RoundDown(volume_end);
  if (lbound >= rbound) SafeAssertFailed("lbound < rbound", __FILE__, __LINE__);
  // A volume from 1000 to 1020 ends before its first data position; the inner answer then stays in
  // `request`.
  if (rbound < lbound) {
    boundary_start_ = 0;
    boundary_offset_ = 0;
    return;
  }
  boundary_start_ = lbound;
  boundary_offset_ = static_cast<uint32_t>(lbound - volume_start);
  const uint64_t cur = inner_.SeekRel(0);
  if (TakeInnerError(*this, inner_)) return;
  if (cur < lbound) {
    request.start = RoundDown(volume_start);
    request.size = lbound - request.start;
  } else if (cur < rbound) {
    request.start = lbound;
    request.size = rbound - lbound;
  } else {
    request.start = rbound;
    request.size = RoundUp(volume_end + kDecryptorBlock) - rbound;
  }
  if (cur < request.start || cur >= request.start + request.size)
    SafeAssertFailed("req.Start <= pos && pos < req.Start+req.Size", __FILE__, __LINE__);
}

void FileDecryptor::AnswerAlignedSize(AlignedSizeRequest& request) {
  inner_.IOCTL(&request);
  if (inner_.HasError()) {
    Common::Error error = TakeFileObjectError(inner_);
    if (error.GetCode() == kFileNotSupported) {
      request.value = inner_.GetSize();
      TakeInnerError(*this, inner_);
    } else {
      error_ = error;
    }
  }
  request.value = RoundDown(request.value);
}

void FileDecryptor::IOCTL(void* request) {
  const uint32_t code = GetRequestCode(request);
  // Answered ahead of the error check, so the block size can be asked even when the slot holds an
  // error.
  if (code == kBlockSizeRequest) {
    static_cast<BlockSizeRequest*>(request)->size = kDecryptorBlock;
    return;
  }
  if (HasError()) return;
  if (code == kPreadRequest) {
    auto* pread = static_cast<PreadRequest*>(request);
    // The inner reader is fetched once and kept. The caller gets this object as its reader, so
    // that pointer is good only as long as the decryptor lives.
    if (inner_pread_ == nullptr) {
      PreadRequest inner_request;
      inner_.IOCTL(&inner_request);
      if (TakeInnerError(*this, inner_)) return;
      inner_pread_ = inner_request.reader;
    }
    pread->reader = this;
  } else if (code == kPreloadRequest) {
    const auto* preload = static_cast<const PreloadRequest*>(request);
    PreloadRequest cipher;
    // 50 bytes at 100 become 80 bytes at 80: the chain block first, then whole blocks.
    cipher.offset = RoundDown(preload->offset) - kDecryptorBlock;
    cipher.length = RoundUp(preload->offset + preload->length) - cipher.offset;
    inner_.IOCTL(&cipher);
    TakeInnerError(*this, inner_);
  } else if (code == kSkipRequest) {
    inner_.IOCTL(request);
    if (TakeInnerError(*this, inner_)) return;
    // Steps over the leading block and up to the next multiple of 16, the same data start that
    // `AnswerVolume` computes: from 1000 to 1016 to 1024.
    const uint64_t p = inner_.SeekRel(kDecryptorBlock);
    if (p % kDecryptorBlock != 0)
      inner_.SeekRel(
          static_cast<int64_t>((kDecryptorBlock - p % kDecryptorBlock) % kDecryptorBlock));
    TakeInnerError(*this, inner_);
  } else if (code == kCurrentVolumeRequest) {
    AnswerVolume(*static_cast<CurrentVolumeRequest*>(request));
  } else if (code == kReassignRequest) {
    SetError(kFileNotSupported);
  } else if (code == kAdviceRequest) {
    const auto* advice = static_cast<const AdviceRequest*>(request);
    if (advice->kind != kAdviceRange) return;
    AdviceRequest cipher = ComputeAdvice(advice->start, advice->size);
    if (cipher.size == 0) return;
    inner_.IOCTL(&cipher);
    // Here "not supported" is passed on to the caller, while `Advise` swallows it.
    if (TakeInnerError(*this, inner_)) {
      advice_end_ = 0;
    } else {
      advice_start_ = cipher.start;
      advice_end_ = cipher.start + cipher.size;
    }
  } else if (code == kAlignedSizeRequest) {
    AnswerAlignedSize(*static_cast<AlignedSizeRequest*>(request));
  } else {
    inner_.IOCTL(request);
    TakeInnerError(*this, inner_);
  }
}

}  // namespace

// Borrows `inner`, which must outlive the result; `key` is needed only during the call. Success
// with an empty `decryptor` means the key has a format other than AES and nothing was wrapped. A
// failure to set up the ciphers is not returned here but waits in the new object's slot.
Common::Error WrapForDecryption(ri_file* inner, const DataKey& key,
                                std::unique_ptr<ri_file>& decryptor) {
  decryptor.reset();
  if (inner == nullptr) return MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileOpenError);
  if (!IsValidDataKey(key)) {
    SafeAssertFailed("false", __FILE__, __LINE__);
    return MakeFileError(TARVO_ERROR_SITE(kDecryptorSite), kFileCorrupted);
  }
  if (key[0] != kAesKeyFormat) return Common::Error();
  decryptor = std::make_unique<FileDecryptor>(*inner, key.data() + 1, key.size() - 1);
  return Common::Error();
}

}  // namespace Crypto
