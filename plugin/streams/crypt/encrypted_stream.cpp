/*
 * Writes one block of a crypt stream to a target file: plain data goes through an encrypting file,
 * and the first flush ends the block with padding and a trailer. Between the encrypting file and
 * the target sits a view that forwards writes and requests, while the trailer and the tags around
 * it go to the target directly. With an empty password, or when the wrapping hands the view back
 * unchanged, data goes straight to the target and no trailer is written. Errors of the files below
 * are moved into the stream's own slot, where the first one stays. The block's position and
 * lengths can be asked for only once it is finished.
 */
#include "plugin/streams/crypt/encrypted_stream.h"

#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kEncryptedStreamSite = 0x2F7C61D8B5039E40;

constexpr uint32_t kEncryptAsyncReadRequest = MakeRequestCode("ASYR");
constexpr uint32_t kEncryptAsyncWriteRequest = MakeRequestCode("ASYW");
// Finish announces the trailer with this tag and then returns the target to kDataTag, so what
// follows the block is not marked as trailer.
constexpr int32_t kTrailerTag = 3;
constexpr int32_t kDataTag = 0;

}  // namespace

void NoFlushingOFile::Write(const void* buffer, uint32_t size, uint32_t* done) {
  target_->Write(buffer, size, done);
  AdoptTargetError();
}

void NoFlushingOFile::IOCTL(void* request) {
  target_->IOCTL(request);
  AdoptTargetError();
}

// The target's slot is emptied even when this file already holds an error; the earlier one is kept
// and the new one dropped.
void NoFlushingOFile::AdoptTargetError() {
  if (!target_->HasError()) return;
  Common::Error error = TakeFileObjectError(*target_);
  if (!HasError()) error_ = std::move(error);
}

// The information travels inside the block: it goes into the trailer when the block is finished.
EncryptedStream::EncryptedStream(std::shared_ptr<o_file> target, const std::u16string& password,
                                 int32_t algorithm, uint64_t start, uint64_t data_offset)
    : target_(std::move(target)),
      start_(start),
      data_offset_(data_offset),
      key_info_placement_(kKeyInfoInBlock) {
  InitWriter(password, &algorithm);
}

// The caller holds the information, shared by several blocks, so the trailer leaves it out. No
// algorithm is passed on.
EncryptedStream::EncryptedStream(std::shared_ptr<o_file> target, const std::u16string& password,
                                 const ::Crypto::EncryptionParameters& information, uint64_t start,
                                 uint64_t data_offset)
    : target_(std::move(target)),
      information_(information),
      start_(start),
      data_offset_(data_offset),
      key_info_placement_(kKeyInfoOutside) {
  // Construction goes on after a report: the encrypting file then has no key to make.
  if (!password.empty() && information.empty()) {
    SafeAssertFailed("password.empty() || !information.empty()", __FILE__, __LINE__);
  }
  InitWriter(password, nullptr);
}

EncryptedStream::~EncryptedStream() {
  // Ends a block the owner did not flush. An error here disappears with the object, so a caller
  // who must know the outcome has to flush first.
  if (!finished_) Flush();
  // The encrypting file borrows the view below it.
  writer_.reset();
}

void EncryptedStream::InitWriter(const std::u16string& password, const int32_t* algorithm) {
  if (password.empty()) {
    writer_ = target_;
    return;
  }
  no_flushing_ = std::make_shared<NoFlushingOFile>(target_);
  uint32_t block_size = 0;
  writer_ = ::Crypto::WrapForEncrypting(no_flushing_, password, algorithm, start_, information_,
                                        header_length_, block_size, key_);
  // Getting the view itself back means that nothing is encrypted. The comparison must come before
  // writer_ is replaced by the target.
  encrypting_ = writer_ != no_flushing_;
  if (!encrypting_) writer_ = target_;
}

void EncryptedStream::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  if (finished_) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kEncryptedStreamSite), kStreamFinishedError);
    return;
  }
  writer_->Write(buffer, size, done);
  // Counts the bytes accepted even when the write then fails; the trailer's data length comes from
  // this sum.
  data_length_ += *done;
  Adopt(*writer_);
}

// Ends the block, so it works once: a later Write, Flush or IOCTL records kStreamFinishedError.
// The target is flushed after the trailer has been written.
void EncryptedStream::Flush() {
  if (HasError()) return;
  if (finished_) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kEncryptedStreamSite), kStreamFinishedError);
    return;
  }
  Finish();
  if (HasError()) return;
  target_->Flush();
  Adopt(*target_);
}

void EncryptedStream::IOCTL(void* request) {
  if (HasError()) return;
  if (finished_) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kEncryptedStreamSite), kStreamFinishedError);
    return;
  }
  const uint32_t code = GetRequestCode(request);
  // Refused by code before the writer sees them; other requests pass on unchanged.
  if (code == kPadRequest || code == kEncryptAsyncReadRequest ||
      code == kEncryptAsyncWriteRequest) {
    error_ = MakeNotSupportedError(TARVO_ERROR_SITE(kEncryptedStreamSite));
    return;
  }
  writer_->IOCTL(request);
  Adopt(*writer_);
}

// The order matters: the padding is asked for while the encrypting file still exists, its last
// bytes are flushed, it is closed, and only then does the trailer follow. finished_ is set last,
// so a failure on the way leaves the block unfinished.
void EncryptedStream::Finish() {
  if (!encrypting_ && writer_ != nullptr) {
    finished_ = true;
    return;
  }
  // The writer is gone once an earlier finish failed after closing the cipher: the block cannot
  // be completed any more.
  if (writer_ == nullptr) {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kEncryptedStreamSite), kStreamFinishedError);
    return;
  }
  FillLengthRequest fill;
  writer_->IOCTL(&fill);
  if (Adopt(*writer_)) return;
  // Five data bytes need 11 zeros to fill a 16-byte cipher block; the trailer records them so that
  // a reader can find the start.
  padding_length_ = static_cast<uint32_t>(fill.zeros);
  writer_->Flush();
  if (Adopt(*writer_)) return;
  writer_.reset();

  if (!Tag(kTrailerTag)) return;
  // Passing an empty vector makes EncodeTrailer write placement 1.
  static const std::vector<uint8_t> kNoInformation;
  const std::vector<uint8_t> trailer =
      EncodeTrailer(padding_length_, header_length_, data_length_, data_offset_,
                    key_info_placement_ == kKeyInfoInBlock ? information_ : kNoInformation);
  uint32_t done = 0;
  target_->Write(trailer.data(), static_cast<uint32_t>(trailer.size()), &done);
  if (!target_->HasError() && done < trailer.size())
    SetFileObjectError(*target_, MakeShortWriteError());
  if (Adopt(*target_)) return;
  if (!Tag(kDataTag)) return;
  finished_ = true;
}

// Tags are optional: a target that does not support them counts as success and its error is
// discarded. Any other error is adopted and gives false.
bool EncryptedStream::Tag(int32_t tag) {
  TagRequest request;
  request.tag = tag;
  target_->IOCTL(&request);
  if (target_->HasError() && target_->GetError().GetCode() == kFileNotSupported)
    TakeFileObjectError(*target_);
  return !Adopt(*target_);
}

// Answers whether `file` had an error, even if that error is dropped in favour of an earlier one.
bool EncryptedStream::Adopt(file_object& file) {
  if (!file.HasError()) return false;
  Common::Error error = TakeFileObjectError(file);
  if (!HasError()) error_ = std::move(error);
  return true;
}

// Must agree with the size EncodeTrailer produces, or the end position would miss the next block's
// start.
uint32_t EncryptedStream::TrailerLength() const {
  if (!encrypting_) return 0;
  if (key_info_placement_ == kKeyInfoInBlock)
    return static_cast<uint32_t>(information_.size()) + 40;
  return 36;
}

// UINT64_MAX stands for an unknown end. For example, start 100, header 28, data 5, padding 11 and
// a trailer of 36 end at 180.
uint64_t EncryptedStream::GetEndPosition() const {
  if (HasError() || !finished_) return UINT64_MAX;
  return start_ + header_length_ + data_length_ + padding_length_ + TrailerLength();
}

// Gives the writer's side of what the parser reads from a trailer, without reading the target.
// Asked too early, it leaves `data` untouched and records kStreamNotFinishedError unless an error
// is already held.
bool EncryptedStream::GetDecryptionData(DecryptionData& data) {
  if (!finished_) {
    if (!HasError())
      error_ = MakeStreamError(TARVO_ERROR_SITE(kEncryptedStreamSite), kStreamNotFinishedError);
    return false;
  }
  data.info_length =
      key_info_placement_ == kKeyInfoInBlock ? static_cast<uint32_t>(information_.size()) : 0;
  data.trailer_length = TrailerLength();
  data.header_length = header_length_;
  data.size = GetEndPosition();
  data.data_offset = data_offset_;
  data.data_length = data_length_;
  data.start = start_;
  return true;
}

}  // namespace Backup::Streams::Crypto
