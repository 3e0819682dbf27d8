/*
 * Decodes the fields of a flat record, from a memory buffer or a file, in the order the caller
 * asks for them. Construction reads the header, if there is one; a field read then takes tag and
 * type, compares both with what was asked, and goes on to the payload. A headerless record has
 * types but no tags. While such a record is being probed, saved_start_ and pending_ hold where it
 * began and which tags were asked for, so that a type mismatch can go back and demand a header.
 */
#include "plugin/serialize/flat_deserializer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/message_format.h"

namespace {

constexpr std::uint64_t kSiteConstant = 0x71D3A50E2C8B96F4;

// A bulk read from a file, whose remaining size is unknown, grows its target by at most this much
// at a time, so a stored length far beyond the data costs no more than what actually arrives.
constexpr std::size_t kBulkChunkBytes = 64 * 1024;
// Room reserved up front for a container read from a file.
constexpr std::size_t kMaxBlindReserve = 1024;

[[noreturn]] void ThrowInvalidFile(i_file& source) {
  Common::Error error =
      InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "FlatDeserializer", 300),
                           kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, TakeFileObjectError(source));
}

[[noreturn]] void ThrowWithTwoNumbers(const Common::LineTag& site, std::uint32_t code,
                                      MessageId message, std::uint64_t first,
                                      std::uint64_t second) {
  throw MakeErrorWithTwoNumbers(site, code, GetMessageText(message), first, second);
}

}  // namespace

// The buffer is not copied and must outlive the object. An untagged record starts at offset 0,
// which is where a retry returns to.
FlatDeserializer::FlatDeserializer(const void* data, std::size_t size, std::uint32_t mode)
    : data_(static_cast<const std::uint8_t*>(data)), size_(size), mode_(mode) {
  if (IsUntagged()) saved_start_ = 0;
  Init();
}

FlatDeserializer::FlatDeserializer(i_file& source, std::uint32_t mode)
    : file_(&source), seekable_(dynamic_cast<raccess_file*>(&source)), mode_(mode) {
  if (source.HasError()) ThrowInvalidFile(source);
  // Only a seekable file can be probed. Its current position is taken as the start, so a record
  // may lie anywhere in the file; without seeking there is no way back.
  if (seekable_ != nullptr) {
    const std::uint64_t start = seekable_->SeekRel(0);
    if (source.HasError()) ThrowInvalidFile(source);
    if (IsUntagged()) saved_start_ = static_cast<std::int64_t>(start);
  }
  Init();
}

// Runs at construction and again from RetryWithHeader, which clears the untagged flag first so
// that the header becomes mandatory and a wrong magic throws.
void FlatDeserializer::Init() {
  if (IsUntagged()) {
    // A headerless record's first byte is a type byte; the magic's first byte would read as a
    // UTF-16 text type, so a record that starts with the magic is taken as headered outright.
    if (!StartsWithMagic()) return;
    mode_ &= ~kFlatReadUntagged;
    saved_start_ = -1;
  }
  const auto magic = static_cast<std::uint32_t>(ReadNumber(4));
  if (magic != kFlatMagic) {
    ThrowWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatSignatureError,
                        kMsgFlatSignatureIncorrect, magic, kFlatMagic);
  }
  ReadBytes(&format_version_, 1);
  // A version 1 header ends here after five bytes; the other accepted versions carry a sixth, the
  // content version.
  if (format_version_ == 1) {
    content_version_ = Serialize::UndefinedContentVersion;
    return;
  }
  if (format_version_ > kLatestFlatFormatVersion) {
    ThrowWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatVersionError,
                        kMsgFlatVersionUnsupported, format_version_, kLatestFlatFormatVersion);
  }
  ReadBytes(&content_version_, 1);
}

// Looks at the first four bytes without using them up: memory is compared in place, a file is read
// and sought back. Fewer than four bytes mean no magic, not an error.
bool FlatDeserializer::StartsWithMagic() {
  std::uint8_t head[4];
  if (file_ == nullptr) {
    return size_ - position_ >= sizeof(head) &&
           GetLittleEndian<std::uint32_t>(data_ + position_) == kFlatMagic;
  }
  if (!IsProbing()) return false;  // a file without seeks cannot be peeked at
  const std::uint32_t got =
      CheckedReadUpTo(TARVO_ERROR_SITE(kSiteConstant), *file_, head, sizeof(head));
  SeekSource(static_cast<std::uint64_t>(saved_start_));
  return got == sizeof(head) && GetLittleEndian<std::uint32_t>(head) == kFlatMagic;
}

// The first value, string or blob read with the type it should have settles that the record is
// headerless; later type mismatches then throw at once.
void FlatDeserializer::EndProbing() {
  if (!IsProbing()) return;
  saved_start_ = -1;
  pending_.clear();
}

// A headerless record holds no tag bytes, so the tag is only noted for a replay. Otherwise it
// takes one byte in version 3 and four in the others.
void FlatDeserializer::ReadTag(std::uint8_t tag) {
  if (IsUntagged()) {
    if (IsProbing()) pending_.push_back({false, tag});
    return;
  }
  const std::uint64_t found = ReadNumber(format_version_ == 3 ? 1 : 4);
  if (found != tag) {
    ThrowWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatTagError, kMsgFlatTagIncorrect, found,
                        tag);
  }
}

FlatDeserializer::TypeInfo FlatDeserializer::ReadType() {
  if (format_version_ == 3) {
    return {true, static_cast<std::uint8_t>(ReadNumber(1) & 0x7F)};
  }
  if (format_version_ != 0) {
    const std::uint64_t type = ReadNumber(2);
    if (type > 0xFF) {
      throw MakeErrorWithNumbers(TARVO_ERROR_SITE(kSiteConstant), kValueOutOfRangeErrorCode,
                                 GetMessageText(kMsgValueOutOfRange), type, 2, 1);
    }
    return {false, static_cast<std::uint8_t>(type)};
  }
  // No header read: bit 7 tells the one-byte form from the two-byte one.
  const auto first = static_cast<std::uint8_t>(ReadNumber(1));
  // The data itself tells the form: 0x85 is type 5 in one byte, 0x05 0x00 is type 5 in two, and
  // 0x05 0x01 is refused and reported as 5 + 256 = 261.
  if ((first & kFlatOneByteType) != 0) return {true, static_cast<std::uint8_t>(first & 0x7F)};
  const auto second = static_cast<std::uint8_t>(ReadNumber(1));
  if (second != 0) {
    throw MakeErrorWithInt64(TARVO_ERROR_SITE(kSiteConstant), kFlatUnsupportedTypeError,
                             GetMessageText(kMsgFlatUnsupportedType), first + 256 * second);
  }
  return {false, first};
}

void FlatDeserializer::ThrowTypeError(std::uint32_t found, std::uint32_t expected) {
  ThrowWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatTypeError, kMsgFlatTypeIncorrect, found,
                      expected);
}

std::uint64_t FlatDeserializer::ReadFixed(std::uint8_t tag, std::uint8_t code, std::size_t width) {
  // Most fields of a version 3 record in memory: tag and one-byte type as expected. Anything else
  // takes the general road below, which reports what is wrong.
  if (format_version_ == 3 && !IsUntagged() && file_ == nullptr && size_ - position_ >= 2 &&
      data_[position_] == tag && (data_[position_ + 1] & 0x7F) == code) {
    position_ += 2;
    const std::uint64_t value = ReadNumber(width);
    EndProbing();
    return value;
  }
  // At most two rounds: a retry succeeds only while the record is untagged and clears that flag,
  // so a second mismatch throws. Each round reads the tag anew.
  for (;;) {
    ReadTag(tag);
    const TypeInfo type = ReadType();
    if (type.type == code) break;
    if (!RetryWithHeader()) ThrowTypeError(type.type, code);
  }
  const std::uint64_t value = ReadNumber(width);
  EndProbing();
  return value;
}

std::uint64_t FlatDeserializer::ReadSize(std::uint8_t tag) {
  TypeInfo type{};
  for (;;) {
    ReadTag(tag);
    type = ReadType();
    if (type.code() == kFlatVarUInt) break;
    if (!RetryWithHeader()) ThrowTypeError(type.type, kFlatVarUInt);
  }
  switch (type.size_class()) {
    case kFlatClass8:
      return ReadNumber(1);
    case kFlatClass16:
      return ReadNumber(2);
    case kFlatClass32:
      return ReadNumber(4);
    default:
      return ReadNumber(8);
  }
}

// Lengths take at most four bytes, so the result fits 32 bits; a class not listed throws instead
// of being read as a wider number.
std::uint32_t FlatDeserializer::ReadContainerSize(std::uint8_t size_class) {
  switch (size_class) {
    case kFlatClass8:
      return static_cast<std::uint32_t>(ReadNumber(1));
    case kFlatClass16:
      return static_cast<std::uint32_t>(ReadNumber(2));
    case kFlatClassWide:
      return static_cast<std::uint32_t>(ReadNumber(4));
    default:
      throw MakeErrorWithInt64(TARVO_ERROR_SITE(kSiteConstant), kFlatUnsupportedTypeError,
                               GetMessageText(kMsgFlatUnsupportedType), size_class);
  }
}

std::uint32_t FlatDeserializer::ReadLength(const TypeInfo& type) {
  return ReadContainerSize(type.size_class());
}

void FlatDeserializer::ReadString(std::uint8_t tag, std::string& value) {
  TypeInfo type{};
  for (;;) {
    ReadTag(tag);
    type = ReadType();
    if (type.code() == kFlatByteString) break;
    if (type.code() == kFlatUtf16Text) {
      if ((mode_ & kFlatConvertStrings) == 0) ThrowTypeError(kFlatUtf16Text, kFlatByteString);
      std::u16string wide;
      const std::uint32_t length = ReadLength(type);
      // The length counts bytes, two for each UTF-16 unit. 5 would give two units and a stray
      // byte, which ReadBulk has no room for.
      if (length % 2 != 0) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kFlatStringSizeError,
                                   GetMessageText(kMsgFlatStringSizeInconsistent));
      }
      ReadBulk(wide, length);
      std::string narrow;
      AppendUtf8Whole(narrow, wide);
      value = std::move(narrow);
      EndProbing();
      return;
    }
    if (!RetryWithHeader()) ThrowTypeError(type.code(), kFlatByteString);
  }
  ReadBulk(value, ReadLength(type));
  EndProbing();
}

void FlatDeserializer::ReadString(std::uint8_t tag, std::u16string& value) {
  TypeInfo type{};
  for (;;) {
    ReadTag(tag);
    type = ReadType();
    if (type.code() == kFlatUtf16Text) break;
    if (type.code() == kFlatByteString) {
      if ((mode_ & kFlatConvertStrings) == 0) ThrowTypeError(kFlatByteString, kFlatUtf16Text);
      std::string narrow;
      ReadBulk(narrow, ReadLength(type));
      std::u16string wide;
      // Invalid UTF-8 is an error here, and `value` still holds its old text when it is thrown.
      if (!Utf8ToUtf16Whole(wide, narrow)) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kUtf8ToUcs2Error,
                                   GetMessageText(kMsgUtf8ToUcs2Failed));
      }
      value = std::move(wide);
      EndProbing();
      return;
    }
    if (!RetryWithHeader()) ThrowTypeError(type.code(), kFlatUtf16Text);
  }
  const std::uint32_t length = ReadLength(type);
  if (length % 2 != 0) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kFlatStringSizeError,
                               GetMessageText(kMsgFlatStringSizeInconsistent));
  }
  std::u16string wide;
  ReadBulk(wide, length);
  value = std::move(wide);
  EndProbing();
}

void FlatDeserializer::ReadBlob(std::uint8_t tag, std::uint8_t code,
                                std::vector<std::uint8_t>& value) {
  TypeInfo type{};
  for (;;) {
    ReadTag(tag);
    type = ReadType();
    // Both block types match a caller that asks for kFlatBlock, and errors name kFlatBlock for
    // either.
    const std::uint8_t found =
        type.code() == kFlatOldBlock ? std::uint8_t{kFlatBlock} : type.code();
    if (found == code) break;
    if (!RetryWithHeader()) ThrowTypeError(found, code);
  }
  ReadBulk(value, ReadLength(type));
  EndProbing();
}

void FlatDeserializer::ReadAndVerifyTag(std::uint8_t field) {
  if (IsUntagged()) {
    if (IsProbing()) pending_.push_back({true, field});
    return;
  }
  // A marker is a field of its own with tag 0 and the field number as value. Field 7 in version 3
  // is a zero byte, a type byte and 7; in the other headered versions it takes 4 + 2 + 4 bytes.
  const std::uint64_t found =
      format_version_ == 3 ? ReadFixed(0, kFlatByte, 1) : ReadFixed(0, kFlatUInt32, 4);
  if (found != field) {
    ThrowWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatTagError, kMsgFlatTagIncorrect, found,
                        field);
  }
}

// Goes back to the start of a probed record and reads it as a headered one. False means that no
// way back was left or the file failed, and the caller then throws its type error; a record
// without the magic leaves through Init with the signature error instead.
bool FlatDeserializer::RetryWithHeader() {
  if (!IsUntagged() || !IsProbing()) return false;
  if (file_ != nullptr) {
    // The file must still answer for its position before it is moved back.
    seekable_->SeekRel(0);
    if (file_->HasError()) return false;
    seekable_->Seek(static_cast<std::uint64_t>(saved_start_));
    if (file_->HasError()) return false;
  } else {
    position_ = static_cast<std::size_t>(saved_start_);
  }
  // Cleared before Init, which would otherwise take the headerless branch, and before the replay,
  // where ReadTag would skip the tags instead of reading them.
  mode_ &= ~kFlatReadUntagged;
  saved_start_ = -1;
  Init();
  const std::vector<Pending> replay = std::exchange(pending_, {});
  // The last entry belongs to the read that failed; it reads its own tag when repeated.
  for (std::size_t i = 0; i + 1 < replay.size(); ++i) {
    if (replay[i].marker) {
      ReadAndVerifyTag(replay[i].value);
    } else {
      ReadTag(replay[i].value);
    }
  }
  return true;
}

std::size_t FlatDeserializer::ReservableCount(std::uint64_t count) const {
  // Every element takes at least one byte.
  const std::uint64_t bound = file_ == nullptr ? size_ - position_ : kMaxBlindReserve;
  // Only a hint for reserving: a stored count of 4,000,000,000 with 10 bytes left in memory gives
  // 10, and 5,000 from a file gives 1,024. The reads themselves find out whether the elements
  // exist.
  return static_cast<std::size_t>(std::min(count, bound));
}

void FlatDeserializer::ReadBytesSlow(void* out, std::size_t size) {
  if (file_ != nullptr) {
    CheckedRead(TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 0), *file_, out,
                static_cast<std::uint32_t>(size));
    return;
  }
  // Compared with the remainder, as position_ + size could wrap around. A short read leaves the
  // position where it was.
  if (size > size_ - position_) throw MakeShortReadError();
  std::memcpy(out, data_ + position_, size);
  position_ += size;
}

template <class Bytes>
void FlatDeserializer::ReadBulk(Bytes& out, std::uint64_t size) {
  using Unit = typename Bytes::value_type;
  // `size` is in bytes and must be a multiple of the unit, since the memory branch copies `size`
  // bytes into `units` elements.
  const std::uint64_t units = size / sizeof(Unit);
  out.clear();
  if (file_ == nullptr) {
    if (size > size_ - position_) throw MakeShortReadError();
    out.resize(static_cast<std::size_t>(units));
    // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
    if (size != 0) std::memcpy(out.data(), data_ + position_, static_cast<std::size_t>(size));
    position_ += static_cast<std::size_t>(size);
    return;
  }
  constexpr std::uint64_t kChunkUnits = kBulkChunkBytes / sizeof(Unit);
  // 100,000 bytes of UTF-16 are 50,000 units: the first round adds 32,768 and the second 17,232.
  // Data that ends early throws in the round that meets the end, before the target grows further.
  while (out.size() < units) {
    const std::size_t done = out.size();
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(units - done, kChunkUnits));
    out.resize(done + step);
    ReadBytes(out.data() + done, step * sizeof(Unit));
  }
}

void FlatDeserializer::SeekSource(std::uint64_t position) {
  CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *seekable_, position);
}
