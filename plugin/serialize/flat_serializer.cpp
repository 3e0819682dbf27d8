/*
 * Builds a flat record by appending to `buffer_`: `Reset` empties it and puts the header in, the
 * write methods add fields in call order, and `TakeResult` hands the bytes over. Fields get their
 * tag and type from `WriteFieldHeader`, where the wide form of versions 1 and 2 and the one-byte
 * form of version 3 part ways. The methods above it pick the code, size class and payload width,
 * which have to agree because a reader derives the width from the type.
 */
#include "plugin/serialize/flat_serializer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

namespace {

constexpr std::uint64_t kSiteConstant = 0x0E94C2B7A53D1F86;

// Header bytes a field adds before its payload at most (version 1 and 2: 32-bit tag, 16-bit type).
constexpr std::size_t kMaxFieldHeaderBytes = 6;

}  // namespace

// A version 1 header has no room for the content version, so a value other than 1 would be lost. A
// format version above 3 passes here and is refused by `Reset`.
FlatSerializer::FlatSerializer(std::uint8_t format_version, std::uint8_t content_version,
                               std::uint32_t options)
    : format_version_(format_version), content_version_(content_version), options_(options) {
  if (format_version == 1 && content_version != Serialize::UndefinedContentVersion) {
    ThrowExpressionError(
        TARVO_ERROR_SITE(kSiteConstant),
        "(FormatVersion != 1) || (ContentVersion == Serialize::UndefinedContentVersion)");
  }
}

void FlatSerializer::Reset() {
  buffer_.clear();
  if (IsUntagged()) return;
  AppendLittleEndian(kFlatMagic);
  buffer_.push_back(format_version_);
  if (format_version_ > kLatestFlatFormatVersion) {
    throw MakeErrorWithTwoNumbers(TARVO_ERROR_SITE(kSiteConstant), kFlatVersionError,
                                  GetMessageText(kMsgFlatVersionUnsupported), format_version_,
                                  kLatestFlatFormatVersion);
  }
  // Makes the header 6 bytes long, against 5 in version 1.
  if (format_version_ >= 2) buffer_.push_back(content_version_);
}

// `payload_size` serves the reservation and is not written. In version 3 `type` arrives with its
// size class already merged in: 0x03 | 0x20 becomes A3 once bit 7 is set.
void FlatSerializer::WriteFieldHeader(std::uint8_t tag, std::uint8_t type,
                                      std::uint32_t payload_size) {
  const std::size_t needed = buffer_.size() + kMaxFieldHeaderBytes + payload_size;
  // Grow geometrically: reserving exactly what each field needs would copy the record every time.
  if (buffer_.capacity() < needed) buffer_.reserve(std::max(needed, 2 * buffer_.capacity()));
  if (format_version_ >= 3) {
    if (!IsUntagged()) buffer_.push_back(tag);
    buffer_.push_back(static_cast<std::uint8_t>(type | kFlatOneByteType));
    return;
  }
  // The explicit integer types decide how many bytes are appended: tag 1 becomes 01 00 00 00 and
  // type 3 becomes 03 00.
  if (!IsUntagged()) AppendLittleEndian(std::uint32_t{tag});
  AppendLittleEndian(std::uint16_t{type});
}

// The type of the value passed to `WritePod` sets the payload width, so each cast must match its
// size class. In version 3, 5 gives A3 05, 300 gives C3 2C 01 and 70000 gives E3 70 11 01 00.
void FlatSerializer::WriteUInt32(std::uint8_t tag, std::uint32_t value) {
  if (format_version_ < 3) {
    WritePod(tag, kFlatVarUInt, std::uint64_t{value});
  } else if (value < 0x100) {
    WritePod(tag, kFlatVarUInt | kFlatClass8, static_cast<std::uint8_t>(value));
  } else if (value < 0x10000) {
    WritePod(tag, kFlatVarUInt | kFlatClass16, static_cast<std::uint16_t>(value));
  } else {
    WritePod(tag, kFlatVarUInt | kFlatClass32, value);
  }
}

void FlatSerializer::WriteBuffer(std::uint8_t tag, std::uint8_t code, const void* data,
                                 std::uint32_t length) {
  // The code has five bits in a version 3 type byte; 32 would spill into the size class and read
  // as `kFlatClass8`.
  if (code > kFlatMaxTypeCode) {
    throw MakeErrorWithInt64(TARVO_ERROR_SITE(kSiteConstant), kFlatUnsupportedTypeError,
                             GetMessageText(kMsgFlatUnsupportedType), code);
  }
  // Class 0 stands for a 32-bit length, so the bare code serves both the old versions and lengths
  // from 65536 up.
  if (format_version_ < 3 || length > 0xFFFF) {
    WritePod(tag, code, length);
  } else if (length <= 0xFF) {
    WritePod(tag, code | kFlatClass8, static_cast<std::uint8_t>(length));
  } else {
    WritePod(tag, code | kFlatClass16, static_cast<std::uint16_t>(length));
  }
  AppendPayload(data, length);
}

void FlatSerializer::Write(std::uint8_t tag, std::u16string_view text) {
  if ((options_ & kFlatUtf8Strings) == 0) {
    // The length counts bytes, not units: u"ab" is stored with length 4.
    const std::uint32_t length =
        CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), text.size() * sizeof(char16_t));
    WriteBuffer(tag, kFlatUtf16Text, text.data(), length);
    return;
  }
  std::string utf8;
  AppendUtf8Whole(utf8, text);
  WriteBuffer(tag, kFlatByteString, utf8.data(),
              CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), utf8.size()));
}

void FlatSerializer::WriteByteField(std::uint8_t value) {
  if (format_version_ >= 3) {
    WritePod(0, kFlatByte, value);
  } else {
    // Versions 1 and 2 store the marker's value as a 4-byte number: marker 2 is 00 81 02 in
    // version 3 but 00 00 00 00 02 00 02 00 00 00 in version 1.
    WritePod(0, kFlatUInt32, std::uint32_t{value});
  }
}

std::vector<std::uint8_t> FlatSerializer::TakeResult() {
  // Also reached by an untagged record without fields, since `Reset` adds nothing to it; a tagged
  // one holds at least its header.
  if (buffer_.empty()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "TakeResult", 220),
                               kFlatResultLostError, GetMessageText(kMsgFlatResultLost));
  }
  // Leaves `buffer_` empty, so a second call throws until something is written again.
  return std::exchange(buffer_, {});
}

void WriteTaggedByte(FlatSerializer& writer, std::uint8_t tag, std::uint8_t type,
                     std::uint8_t value) {
  // The 8-bit value keeps the payload at one byte in all format versions, unlike `WriteByteField`.
  writer.WritePod(tag, type, value);
}
