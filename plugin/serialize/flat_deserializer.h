// `FlatDeserializer`: reads one flat record (flat_format.h) field by field, in the order written,
// from a byte range or from a file at its position; both are borrowed and must outlive it.
// One thread; nothing else may move the file's position meanwhile.
//
// Mode `kFlatReadUntagged` reads a headerless, untagged record, and probes: a record that begins
// with the header's magic is read with its header and tags instead, and so is one whose first
// field has a type the first read does not expect (the read is then repeated). The first
// successful value read ends probing.
//
// Errors are thrown `Common::Error`s: 0x15d0835 signature, 0x15d0836 version, 0x15d0837 tag,
// 0x15d0838 type, 0x15d083a odd UTF-16 length, 0x15d083b unsupported type or size class,
// 0x15d0010 invalid UTF-8 for a UTF-16 target, 0x15d0130 a file that already holds an error, and
// end of data (0x40002, as the cause of the checked read's error for a file). Stored lengths and
// counts are never trusted for allocation: what is allocated is bounded by the bytes that arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/serialize/flat_format.h"

class i_file;
class raccess_file;

class FlatDeserializer {
 public:
  FlatDeserializer(const void* data, std::size_t size, std::uint32_t mode);
  FlatDeserializer(i_file& source, std::uint32_t mode);
  FlatDeserializer(const FlatDeserializer&) = delete;
  FlatDeserializer& operator=(const FlatDeserializer&) = delete;

  // 0 until a header has been read.
  std::uint8_t FormatVersion() const { return format_version_; }
  std::uint8_t ContentVersion() const { return content_version_; }

  // A fixed-size field of exactly `code` (size class 0): T is std::uint8_t, bool, std::uint32_t
  // or std::uint64_t. A bool is true for any non-zero byte.
  template <class T>
  void ReadPod(std::uint8_t tag, std::uint8_t code, T& value) {
    value = static_cast<T>(ReadFixed(tag, code, sizeof(T)));
  }
  // A count or number of code 3, any size class.
  std::uint64_t ReadSize(std::uint8_t tag);
  // Text of code 10 (8-bit) or 5 (UTF-16); with `kFlatConvertStrings` also the other code.
  void ReadString(std::uint8_t tag, std::string& value);
  void ReadString(std::uint8_t tag, std::u16string& value);
  // A length-prefixed block of `code` (a stored 8 counts as 7).
  void ReadBlob(std::uint8_t tag, std::uint8_t code, std::vector<std::uint8_t>& value);
  // The tag marker of field `field`.
  void ReadAndVerifyTag(std::uint8_t field);

  // How many elements a container of `count` may reserve room for before reading them.
  std::size_t ReservableCount(std::uint64_t count) const;

 private:
  struct TypeInfo {
    bool one_byte_form;
    std::uint8_t type;  // one-byte form: the type byte without bit 7; else the 16-bit type
    std::uint8_t size_class() const { return one_byte_form ? (type & 0x60) : 0; }
    std::uint8_t code() const { return one_byte_form ? (type & 0x1F) : type; }
  };
  struct Pending {
    bool marker;
    std::uint8_t value;
  };

  void Init();
  bool IsUntagged() const { return (mode_ & kFlatReadUntagged) != 0; }
  bool IsProbing() const { return saved_start_ >= 0; }
  void EndProbing();
  // Peeks at the first bytes while probing: a record that starts with the magic has a header.
  bool StartsWithMagic();

  void ReadTag(std::uint8_t tag);
  TypeInfo ReadType();
  std::uint64_t ReadFixed(std::uint8_t tag, std::uint8_t code, std::size_t width);
  std::uint32_t ReadContainerSize(std::uint8_t size_class);
  std::uint32_t ReadLength(const TypeInfo& type);
  bool RetryWithHeader();
  [[noreturn]] void ThrowTypeError(std::uint32_t found, std::uint32_t expected);

  // The source: exact reads, bounded bulk reads, positions.
  void ReadBytes(void* out, std::size_t size) {
    if (file_ == nullptr && size <= size_ - position_) {
      std::memcpy(out, data_ + position_, size);
      position_ += size;
      return;
    }
    ReadBytesSlow(out, size);
  }
  void ReadBytesSlow(void* out, std::size_t size);
  template <class Bytes>
  void ReadBulk(Bytes& out, std::uint64_t size);
  std::uint8_t ReadByte() {
    if (file_ == nullptr && position_ < size_) return data_[position_++];
    std::uint8_t byte = 0;
    ReadBytesSlow(&byte, 1);
    return byte;
  }
  // A little-endian number of 1, 2, 4 or 8 bytes.
  std::uint64_t ReadNumber(std::size_t width) {
    if (width == 1) return ReadByte();
    std::uint8_t bytes[8];
    if (width == 8) {
      ReadBytes(bytes, 8);
    } else if (width == 4) {
      ReadBytes(bytes, 4);
    } else {
      ReadBytes(bytes, 2);
    }
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
  }
  void SeekSource(std::uint64_t position);

  // A byte range: [data_, data_ + size_) with the read position `position_`.
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
  // A file, when there is one; `seekable_` is its random-access side, if it has one.
  i_file* file_ = nullptr;
  raccess_file* seekable_ = nullptr;

  std::uint32_t mode_;
  std::int64_t saved_start_ = -1;  // where the record began while probing is possible
  std::uint8_t format_version_ = 0;
  std::uint8_t content_version_ = 0;
  std::vector<Pending> pending_;  // tags and markers skipped while probing
};
