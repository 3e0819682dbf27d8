/*
 * Presents the decrypted data of an encrypted block as a seekable stream whose position 0 is the
 * first data byte. `raw_` is the encrypted file and `inner_` the decrypting file laid over it;
 * positions are shifted by Base() on the way in and out, and reads and seeks are held within
 * `data_.data_length`. After an operation on `inner_`, AdoptInnerError moves its error into this
 * stream's own slot. While that slot is filled, reads, moves and requests do nothing, and the
 * seeks merely report the position.
 */
#include "plugin/streams/crypt/decrypted_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kDecryptedStreamSite = 0x5B2E90C47A1D3F80;

constexpr uint32_t kAsyncReadRequest = MakeRequestCode("ASYR");
constexpr uint32_t kAsyncWriteRequest = MakeRequestCode("ASYW");

// `from` + `distance` when it lies in 0..`limit`; false otherwise (overflow included).
bool MoveWithin(uint64_t from, int64_t distance, uint64_t limit, uint64_t& to) {
  // Worked out in unsigned arithmetic, because negating the smallest int64_t would overflow; here
  // it gives 2^63.
  const uint64_t magnitude =
      distance < 0 ? 0 - static_cast<uint64_t>(distance) : static_cast<uint64_t>(distance);
  if (distance < 0) {
    if (magnitude > from) return false;
    to = from - magnitude;
  } else {
    // The first test keeps `limit - magnitude` from wrapping, and the second avoids computing a
    // sum that could. From 90 by 20 with a limit of 100: 90 > 80, so the move is refused.
    if (magnitude > limit || from > limit - magnitude) return false;
    to = from + magnitude;
  }
  return true;
}

}  // namespace

DecryptedStream::DecryptedStream(std::shared_ptr<ri_file> raw, const std::u16string& password,
                                 const DecryptionData& data,
                                 const std::vector<uint8_t>* information)
    : raw_(std::move(raw)), data_(data) {
  // An error already waiting on the raw file is raised before anything is read through it.
  RaiseFileError(TARVO_ERROR_SITE(kDecryptedStreamSite), *raw_, kStreamFileError);
  Init(password, information);
}

DecryptedStream::DecryptedStream(std::shared_ptr<ri_file> raw, const ::Crypto::DataKey& key,
                                 const DecryptionData& data)
    : raw_(std::move(raw)), data_(data) {
  RaiseFileError(TARVO_ERROR_SITE(kDecryptedStreamSite), *raw_, kStreamFileError);
  inner_ = ::Crypto::WrapForDecrypting(raw_, key);
  StartInner();
}

void DecryptedStream::Init(const std::u16string& password,
                           const std::vector<uint8_t>* information) {
  if (information != nullptr) {
    inner_ = ::Crypto::WrapForDecrypting(raw_, password, *information);
  } else {
    // The block carries its own information at the start of its trailer.
    std::vector<uint8_t> own(data_.info_length);
    raw_->Seek(data_.size - data_.trailer_length);
    RaiseFileError(TARVO_ERROR_SITE(kDecryptedStreamSite), *raw_, kStreamFileError);
    uint32_t done = 0;
    if (!own.empty()) raw_->Read(own.data(), static_cast<uint32_t>(own.size()), &done);
    // A read that ends early without an error gets one here, so the next line raises both kinds of
    // failure and truncated information never reaches the key recovery.
    if (!raw_->HasError() && done < own.size()) SetFileObjectError(*raw_, MakeShortReadError());
    RaiseFileError(TARVO_ERROR_SITE(kDecryptedStreamSite), *raw_, kStreamFileError);
    inner_ = ::Crypto::WrapForDecrypting(raw_, password, own);
  }
  StartInner();
}

void DecryptedStream::StartInner() {
  // A failure stays in the inner slot and reaches the caller with the first operation.
  inner_->Seek(Base());
}

DecryptedStream::~DecryptedStream() {
  // The decrypting file may borrow the raw file: it goes first.
  inner_.reset();
}

void DecryptedStream::AdoptInnerError() {
  if (!inner_->HasError()) return;
  Common::Error error = TakeFileObjectError(*inner_);
  // The first error wins: a later one is taken from the inner file but dropped.
  if (!HasError()) error_ = std::move(error);
}

uint64_t DecryptedStream::Position() {
  const uint64_t inner = inner_->SeekRel(0);
  AdoptInnerError();
  return inner - Base();
}

uint64_t DecryptedStream::MoveTo(uint64_t position) {
  const uint64_t inner = inner_->Seek(Base() + position);
  AdoptInnerError();
  return inner - Base();
}

void DecryptedStream::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  const uint64_t inner = inner_->SeekRel(0);
  // `inner < Base()` has to be tested before the subtraction, which would wrap. At the end of the
  // data the call returns with 0 bytes done and no error.
  AdoptInnerError();
  // Outside the data (a failed inner seek) nothing is read rather than padding or trailer bytes.
  if (HasError() || inner < Base() || inner - Base() >= data_.data_length) return;
  const uint64_t left = data_.data_length - (inner - Base());
  // At position 90 of 100, a request for 50 bytes becomes 10. The minimum never exceeds `size`, so
  // the cast loses nothing.
  inner_->Read(buffer, static_cast<uint32_t>(std::min<uint64_t>(size, left)), done);
  AdoptInnerError();
}

uint64_t DecryptedStream::Seek(uint64_t position) {
  if (HasError()) return Position();
  // The end itself is a valid position; one past it is an error and leaves the stream where it
  // was. Positions with the top bit set, such as a negative number converted to unsigned, are
  // refused whatever the length.
  if (static_cast<int64_t>(position) < 0 || position > data_.data_length) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kDecryptedStreamSite), kStreamSeekError);
    return Position();
  }
  return MoveTo(position);
}

uint64_t DecryptedStream::SeekRel(int64_t distance) {
  const uint64_t current = Position();
  if (HasError()) return current;
  uint64_t target = 0;
  if (!MoveWithin(current, distance, data_.data_length, target)) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kDecryptedStreamSite), kStreamSeekError);
    return current;
  }
  // A zero distance just asks for the position, which is already known, so the inner file is not
  // moved.
  return distance == 0 ? current : MoveTo(target);
}

uint64_t DecryptedStream::SeekEnd(int64_t distance) {
  if (HasError()) return Position();
  uint64_t target = 0;
  // Only zero or negative distances are accepted: -10 in 100 bytes of data leads to 90, and -101
  // is an error.
  if (distance > 0 || !MoveWithin(data_.data_length, distance, data_.data_length, target)) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kDecryptedStreamSite), kStreamSeekError);
    return Position();
  }
  return MoveTo(target);
}

void DecryptedStream::Rewind() {
  // Rewinding does not clear an error; the stream stays where it is.
  if (HasError()) return;
  MoveTo(0);
}

void DecryptedStream::IOCTL(void* request) {
  if (HasError()) return;
  const uint32_t code = GetRequestCode(request);
  // Refused here, so these requests never reach the inner file.
  if (code == kPadRequest || code == kCurrentVolumeRequest || code == kAsyncReadRequest ||
      code == kAsyncWriteRequest) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kDecryptedStreamSite));
    return;
  }
  if (code == kPreloadRequest) {
    // The container range behind the plain one. A length shorter than the header would wrap to
    // nearly 2^64 bytes: it asks for nothing instead.
    PreloadRequest moved;
    // The request is adjusted in a copy, so the caller's own offset and length stay as they were.
    std::memcpy(&moved, request, sizeof moved);
    moved.offset += Base();
    moved.length = moved.length > data_.header_length ? moved.length - data_.header_length : 0;
    inner_->IOCTL(&moved);
  } else {
    inner_->IOCTL(request);
  }
  // Covers both branches, so a request that fails inside shows up as this stream's error.
  AdoptInnerError();
}

}  // namespace Backup::Streams::Crypto
