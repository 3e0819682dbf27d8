/*
 * Parses and writes the trailer that ends each encrypted block. Parsing works backwards from the
 * block's end: the magic fixes the version, the version fixes where the placement lies, and the
 * placement decides whether key information precedes the fixed fields. Only then are the lengths
 * read and the block's start computed. Reads go through a small reader that throws on the first
 * file error, so the parser itself checks nothing but values. The field order in the parser and in
 * EncodeTrailer must change together.
 */
#include "plugin/streams/crypt/encrypted_block.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Crypto {

namespace {

constexpr uint64_t kBlockSite = 0x3E58C1A7F24D9B60;
// 4 + 4 + 8 + 4 + 4 bytes, the whole of a version-0 trailer without information.
constexpr uint32_t kFixedTrailerBytes = 24;   // padding, header, data length, placement, magic
constexpr uint32_t kVersionFieldsBytes = 12;  // data offset and version

// The vector grows first and its data pointer is taken afterwards, since growing may move the
// bytes.
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  out.resize(out.size() + bytes);
  PutLittleEndian(out.data() + out.size() - bytes, value, bytes);
}

// Reads one trailer field; a field cut short puts end-of-file into the slot first.
class FieldReader {
 public:
  explicit FieldReader(ri_file& file) : file_(file) {}

  void Seek(uint64_t position) {
    file_.Seek(position);
    Check();
  }
  // `bytes` must not exceed 8, the size of the buffer.
  uint64_t Read(int bytes) {
    uint8_t buffer[8] = {};
    ReadBytes(buffer, static_cast<uint32_t>(bytes));
    return GetLittleEndian(buffer, static_cast<size_t>(bytes));
  }
  void ReadBytes(uint8_t* buffer, uint32_t size) {
    uint32_t done = 0;
    // An empty information vector may have a null data pointer, so a read of nothing is not passed
    // on.
    if (size > 0) file_.Read(buffer, size, &done);
    if (!file_.HasError() && done < size) {
      SetFileObjectError(file_, MakeShortReadError());
    }
    Check();
  }
  void Skip(int64_t distance) {
    file_.SeekRel(distance);
    Check();
  }

 private:
  void Check() { RaiseFileError(TARVO_ERROR_SITE(kBlockSite), file_, kStreamFileError); }

  ri_file& file_;
};

[[noreturn]] void RaiseFormatError() {
  RaiseError(TARVO_ERROR_SITE(kBlockSite), kStreamFormatError);
}

}  // namespace

DecryptionData::DecryptionData(ri_file& file, uint64_t block_end, bool key_info_outside)
    : size(block_end) {
  FieldReader reader(file);
  // Also keeps the subtractions of 4, 8 and 12 below from wrapping.
  if (size < kFixedTrailerBytes) RaiseFormatError();
  reader.Seek(size - 4);
  const uint32_t magic = static_cast<uint32_t>(reader.Read(4));
  if (magic != kTrailerMagic && magic != kTrailerMagicVersion0) RaiseFormatError();
  // Version 0 has the placement right before the magic; version 1 puts its version field between
  // them.
  uint64_t placement_at = size - 8;
  if (magic == kTrailerMagic) {
    reader.Seek(size - 8);
    trailer_version = static_cast<int32_t>(reader.Read(4));
    if (trailer_version > 1) RaiseError(TARVO_ERROR_SITE(kBlockSite), kStreamVersionError);
    placement_at = size - 12;
  }
  reader.Seek(placement_at);
  const uint32_t placement = static_cast<uint32_t>(reader.Read(4));
  // A block with its own information read as if the stream's were outside would give a wrong
  // start; one without read as if it had information would read data as a length.
  if ((placement == kKeyInfoOutside) != key_info_outside) RaiseFormatError();
  trailer_length = key_info_outside ? kFixedTrailerBytes : kFixedTrailerBytes + 4;
  if (trailer_version > 0) trailer_length += kVersionFieldsBytes;
  // 30 bytes pass the first check but cannot hold a 36-byte trailer; size - trailer_length would
  // wrap.
  if (trailer_length > size) RaiseFormatError();
  if (!key_info_outside) {
    reader.Seek(size - trailer_length);
    info_length = static_cast<uint32_t>(reader.Read(4));
    // A damaged length must not ask for gigabytes or reach before the container's start.
    if (info_length > size - trailer_length) RaiseFormatError();
    // With 80 bytes of information the trailer grows from 40 to 120: the information starts at
    // size - 120 and its length field at size - 40.
    trailer_length += info_length;
    information.resize(info_length);
    reader.Seek(size - trailer_length);
    reader.ReadBytes(information.data(), info_length);
    // Steps over the length field, already read, to the padding length.
    reader.Skip(4);
  } else {
    reader.Seek(size - trailer_length);
  }
  padding_length = static_cast<uint32_t>(reader.Read(4));
  header_length = static_cast<uint32_t>(reader.Read(4));
  data_length = reader.Read(8);
  if (magic == kTrailerMagic) data_offset = reader.Read(8);
  const uint64_t room = size - trailer_length;
  // Testing data_length first keeps room - data_length from wrapping, and the 64-bit sum keeps two
  // large 32-bit lengths from overflowing.
  if (data_length > room || uint64_t{header_length} + padding_length > room - data_length)
    RaiseFormatError();
  // For a block ending at 248 with a 120-byte trailer, a 28-byte header and no data or padding:
  // 128 - 28 = 100.
  start = room - data_length - header_length - padding_length;
}

std::vector<uint8_t> EncodeTrailer(uint32_t padding_length, uint32_t header_length,
                                   uint64_t data_length, uint64_t data_offset,
                                   const std::vector<uint8_t>& information) {
  std::vector<uint8_t> trailer(information);
  // The length follows the information, because a reader coming from the end must know it before
  // it can find the information's start.
  if (!information.empty()) AppendLittleEndian(trailer, information.size(), 4);
  AppendLittleEndian(trailer, padding_length, 4);
  AppendLittleEndian(trailer, header_length, 4);
  AppendLittleEndian(trailer, data_length, 8);
  AppendLittleEndian(trailer, data_offset, 8);
  AppendLittleEndian(trailer, information.empty() ? kKeyInfoOutside : kKeyInfoInBlock, 4);
  AppendLittleEndian(trailer, 1, 4);
  AppendLittleEndian(trailer, kTrailerMagic, 4);
  return trailer;
}

}  // namespace Backup::Streams::Crypto
