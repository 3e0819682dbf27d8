// `FlatSerializer`: writes one flat record (flat_format.h) into a growing byte vector. Callers
// `Reset` once (the header), write the record's fields in order, then `TakeResult`. One thread.
// Errors are thrown `Common::Error`s: 0x15d0836 a format version above 3, 0x15d083b a type code
// above 31, 0x15d0839 `TakeResult` of an empty buffer, 0x15d001f format version 1 with a content
// version other than 1.
//
//   FlatSerializer writer(3, 1, kFlatUtf8Strings);
//   writer.Reset();
//   writer.WriteUInt32(1, count);
//   writer.Write(2, name);
//   std::vector<std::uint8_t> record = writer.TakeResult();
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "plugin/serialize/flat_format.h"

class FlatSerializer {
 public:
  FlatSerializer(std::uint8_t format_version, std::uint8_t content_version, std::uint32_t options);

  std::uint8_t FormatVersion() const { return format_version_; }
  std::uint8_t ContentVersion() const { return content_version_; }
  std::uint32_t Options() const { return options_; }
  bool IsUntagged() const { return (options_ & kFlatUntagged) != 0; }

  // Empties the buffer and writes the header unless untagged.
  void Reset();

  // A field header for a payload of `payload_size` bytes, which the caller appends next (with
  // `AppendPayload` or `WritePod`); room for it is reserved.
  void WriteFieldHeader(std::uint8_t tag, std::uint8_t type, std::uint32_t payload_size);
  void AppendPayload(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
  // A fixed-size field: header, then the value's little-endian bytes.
  template <class T>
  void WritePod(std::uint8_t tag, std::uint8_t code, T value) {
    WriteFieldHeader(tag, code, sizeof(T));
    AppendLittleEndian(value);
  }

  // A count or small number (code 3): 8 bytes in versions 1 and 2, the smallest class in 3.
  void WriteUInt32(std::uint8_t tag, std::uint32_t value);
  // A length-prefixed field of `code`.
  void WriteBuffer(std::uint8_t tag, std::uint8_t code, const void* data, std::uint32_t length);
  // A UTF-16 text: code 5, or UTF-8 as code 10 with `kFlatUtf8Strings`. Zero units are kept.
  void Write(std::uint8_t tag, std::u16string_view text);
  // The tag marker of field `value`; only tagged records have markers.
  void WriteByteField(std::uint8_t value);

  // Moves the record out, leaving the serializer empty.
  std::vector<std::uint8_t> TakeResult();

 private:
  template <class T>
  void AppendLittleEndian(T value) {
    // Byte by byte: the room is reserved by the field header, and a range insert of a few bytes
    // costs more than the bytes themselves.
    auto raw = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      buffer_.push_back(static_cast<std::uint8_t>(raw));
      raw >>= 8;
    }
  }

  std::uint8_t format_version_;
  std::uint8_t content_version_;
  std::uint32_t options_;
  std::vector<std::uint8_t> buffer_;
};

// One tagged field whose payload is a single byte.
void WriteTaggedByte(FlatSerializer& writer, std::uint8_t tag, std::uint8_t type,
                     std::uint8_t value);
