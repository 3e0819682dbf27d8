/*
 * Finds the 22-byte end record of a zip archive and returns its offset, or 0 with the reason in
 * `error`. The ELF search comes first: it walks the section table to ".zip" and expects the record
 * at the very end of that section. If that fails for any reason, the tail of the source is scanned
 * backwards for the signature. Each read follows a seek or rewind, so the position at the call
 * does not matter, but nobody else may move it meanwhile.
 */
#include "plugin/file/zip/zip_location.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/zip/internal/exact_read.h"
#include "plugin/file/zip/internal/zip_site.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

// The size of a 64-bit header, demanded of 32-bit files too, although theirs takes only 52 bytes.
constexpr uint32_t kElfHeaderBytes = 64;
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint32_t kScanWindowBytes = 1024;
constexpr uint64_t kScanLimitBytes = 65517;  // a maximal comment (65535) behind a 22-byte record

// 0x40001 with the source's pending error moved out as cause.
Common::Error LocationReadFailure(const Common::LineTag& site, ri_file& source) {
  Common::Error error = MakeFileError(site, kFileReadError);
  return SetErrorCause(error, TakeFileObjectError(source));
}

// The fields of the ELF header that locate the section table, for either class.
struct ElfLayout {
  bool wide;  // 64-bit class
  uint32_t version;
  uint16_t header_bytes;
  uint64_t table_offset;
  uint16_t entry_bytes;
  uint16_t entry_count;
  uint16_t names_index;

  uint32_t StandardEntryBytes() const { return wide ? 64 : 40; }
  uint16_t MinimumHeaderBytes() const { return wide ? 64 : 52; }
};

ElfLayout ReadElfLayout(const uint8_t* header) {
  ElfLayout layout{};
  // Any class byte other than 2 is read as 32-bit, so the caller must have admitted only 1 and 2,
  // as SearchElfSection does.
  layout.wide = header[4] == 2;
  layout.version = GetLittleEndian<uint32_t>(header + 20);
  if (layout.wide) {
    layout.header_bytes = GetLittleEndian<uint16_t>(header + 52);
    layout.table_offset = GetLittleEndian<uint64_t>(header + 40);
    layout.entry_bytes = GetLittleEndian<uint16_t>(header + 58);
    layout.entry_count = GetLittleEndian<uint16_t>(header + 60);
    layout.names_index = GetLittleEndian<uint16_t>(header + 62);
  } else {
    layout.header_bytes = GetLittleEndian<uint16_t>(header + 40);
    layout.table_offset = GetLittleEndian<uint32_t>(header + 32);
    layout.entry_bytes = GetLittleEndian<uint16_t>(header + 46);
    layout.entry_count = GetLittleEndian<uint16_t>(header + 48);
    layout.names_index = GetLittleEndian<uint16_t>(header + 50);
  }
  return layout;
}

// Offset and size of one section header.
std::pair<uint64_t, uint64_t> SectionPlace(const ElfLayout& layout, const uint8_t* entry) {
  if (layout.wide)
    return {GetLittleEndian<uint64_t>(entry + 24), GetLittleEndian<uint64_t>(entry + 32)};
  return {GetLittleEndian<uint32_t>(entry + 16), GetLittleEndian<uint32_t>(entry + 20)};
}

// True when `end` bytes from the start fit in the source: checked before any buffer is sized from
// a header field, so a forged count cannot ask for gigabytes.
bool FitsInSource(ri_file& source, uint64_t offset, uint64_t length) {
  const uint64_t size = source.GetSize();
  // Testing `offset` first keeps size - offset from wrapping: with size 100, offset 90 and length
  // 20, the test 20 <= 10 fails without a sum that could overflow. A failed GetSize leaves its
  // error in the source for the caller to take out.
  return !source.HasError() && offset <= size && length <= size - offset;
}

// The offset and size of the section ".zip"; false with the reason in `error`.
bool GetElfZipSection(ri_file& source, const uint8_t* header, uint64_t& offset, uint64_t& size,
                      Common::Error& error) {
  const ElfLayout layout = ReadElfLayout(header);
  // Entries shorter than the standard size would be walked past the table's end below, and a
  // name-table index beyond the table would point outside it.
  if (layout.version != 1 || layout.header_bytes < layout.MinimumHeaderBytes() ||
      layout.entry_bytes < layout.StandardEntryBytes() || layout.entry_count == 0 ||
      layout.names_index >= layout.entry_count) {
    error = MakeFileError(ZIP_SITE("GetElfZipSection", 322), kFileCorrupted);
    return false;
  }
  // Two 16-bit factors fit in 32 bits: 65535 * 65535 = 4294836225, just under 2^32.
  const uint32_t table_bytes = uint32_t{layout.entry_bytes} * layout.entry_count;
  if (!FitsInSource(source, layout.table_offset, table_bytes)) {
    // Called only to empty the source's error slot: an error left by GetSize would make the
    // fallback scan give up at once.
    TakeFileObjectError(source);
    error = MakeFileError(ZIP_SITE("GetElfZipSection", 331), kFileCorrupted);
    return false;
  }
  std::vector<uint8_t> table(table_bytes);
  source.Seek(layout.table_offset);
  const uint32_t table_read = ReadUpTo(source, table.data(), table_bytes);
  if (source.HasError()) {
    error = LocationReadFailure(ZIP_SITE("GetElfZipSection", 329), source);
    return false;
  }
  if (table_read < table_bytes) {
    error = MakeFileError(ZIP_SITE("GetElfZipSection", 331), kFileCorrupted);
    return false;
  }

  const auto [names_offset, names_size_wide] =
      SectionPlace(layout, table.data() + size_t{layout.names_index} * layout.entry_bytes);
  const uint32_t names_size = static_cast<uint32_t>(names_size_wide);
  if (!FitsInSource(source, names_offset, names_size)) {
    TakeFileObjectError(source);
    error = MakeFileError(ZIP_SITE("GetElfZipSection", 340), kFileCorrupted);
    return false;
  }
  std::vector<uint8_t> names(names_size);
  source.Seek(names_offset);
  const uint32_t names_read = ReadUpTo(source, names.data(), names_size);
  if (source.HasError()) {
    error = LocationReadFailure(ZIP_SITE("GetElfZipSection", 338), source);
    return false;
  }
  if (names_read < names_size) {
    error = MakeFileError(ZIP_SITE("GetElfZipSection", 340), kFileCorrupted);
    return false;
  }

  static constexpr char kZipName[] = ".zip";  // compared with its terminating zero
  for (uint32_t i = 0; i < layout.entry_count; ++i) {
    const uint8_t* entry = table.data() + size_t{i} * layout.StandardEntryBytes();
    const uint32_t name = GetLittleEndian<uint32_t>(entry);
    if (name >= names_size) {
      error = MakeFileError(ZIP_SITE("GetElfZipSection", 346), kFileCorrupted);
      return false;
    }
    // Five bytes are compared, so ".zipped" does not match. The subtraction cannot wrap after the
    // check above and keeps the comparison inside the name table.
    if (names_size - name >= sizeof kZipName &&
        std::memcmp(names.data() + name, kZipName, sizeof kZipName) == 0) {
      std::tie(offset, size) = SectionPlace(layout, entry);
      return true;
    }
  }
  error = MakeFileError(ZIP_SITE("GetElfZipSection", 354), kFileCorrupted);
  return false;
}

// The end record that closes the ELF section ".zip"; 0 with the reason in `error`.
uint64_t SearchElfSection(ri_file& source, Common::Error& error) {
  source.Rewind();
  uint8_t header[kElfHeaderBytes];
  const uint32_t header_read = ReadUpTo(source, header, sizeof header);
  if (source.HasError()) {
    error = LocationReadFailure(ZIP_SITE("SearchCentralDirInElf", 366), source);
    return 0;
  }
  // Bytes 4 to 6 are the ELF class, byte order and version. Only little-endian files pass, which
  // the GetLittleEndian calls on the header and the section table rely on.
  if (header_read < sizeof header || std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0 ||
      (header[4] != 1 && header[4] != 2) || header[5] != 1 || header[6] != 1) {
    error = MakeFileError(ZIP_SITE("SearchCentralDirInElf", 378), kFileCorrupted);
    return 0;
  }
  uint64_t offset = 0;
  uint64_t size = 0;
  if (!GetElfZipSection(source, header, offset, size, error)) return 0;

  uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end) || source.GetSize() < end ||
      end < kZipEndRecordBytes) {
    TakeFileObjectError(source);
    error = MakeFileError(ZIP_SITE("SearchCentralDirInElf", 394), kFileCorrupted);
    return 0;
  }
  uint8_t record[kZipEndRecordBytes];
  // For a section of 500 bytes at 1000 the record must start at 1478. An archive comment behind
  // the record makes the signature check fail, and the scan takes over.
  source.Seek(end - kZipEndRecordBytes);
  const uint32_t record_read = ReadUpTo(source, record, sizeof record);
  if (source.HasError()) {
    error = LocationReadFailure(ZIP_SITE("SearchCentralDirInElf", 404), source);
    return 0;
  }
  if (record_read < sizeof record) {
    error = MakeFileError(ZIP_SITE("SearchCentralDirInElf", 409), kFileCorrupted);
    return 0;
  }
  if (GetLittleEndian<uint32_t>(record) != kZipEndRecordSignature) {
    error = MakeFileError(ZIP_SITE("SearchCentralDirInElf", 419), kFileCorrupted);
    return 0;
  }
  error = Common::Error();
  // This is not 0: offset 0 holds the ELF magic, so a record there would have failed the signature
  // check.
  return end - kZipEndRecordBytes;
}

// The last end-record signature in the final 64 KiB, scanning backwards in overlapping windows.
uint64_t SearchCentralDir(ri_file& source, Common::Error& error) {
  const uint64_t size = source.GetSize();
  if (source.HasError()) {
    error = LocationReadFailure(ZIP_SITE("SearchCentralDir", 460), source);
    return 0;
  }
  if (size > 18) {
    // With size - 19 as the limit, `start` never falls below 1, so 0 stays free to mean failure. A
    // source that is nothing but an end record is therefore not found.
    const uint64_t limit = std::min<uint64_t>(size - 19, kScanLimitBytes);
    uint8_t window[kScanWindowBytes];
    for (uint64_t back = 4; back < limit;) {
      // `back` counts from size - 18, so the first window ends with the four bytes at size - 22,
      // where a record without a comment begins. For a size of 10000 the windows are 8958 to 9982,
      // then 7938 to 8962; the 4 shared bytes keep a signature split between two windows from
      // being missed.
      back = std::min<uint64_t>(back + kScanWindowBytes - 4, limit);
      const uint64_t start = (size - 18) - back;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(back, kScanWindowBytes));
      source.Seek(start);
      if (!ReadExactly(source, window, length)) {
        error = LocationReadFailure(ZIP_SITE("SearchCentralDir", 460), source);
        return 0;
      }
      // `length` is at least 5, as `back` has grown past its initial 4, so length - 4 cannot wrap.
      // The test for 0 ends the body because `at` is unsigned and would wrap below it.
      for (uint32_t at = length - 4;; --at) {
        if (GetLittleEndian<uint32_t>(window + at) == kZipEndRecordSignature) {
          error = Common::Error();
          return start + at;
        }
        if (at == 0) break;
      }
    }
  }
  error = MakeFileError(ZIP_SITE("SearchCentralDir", 472), kFileCorrupted);
  return 0;
}

}  // namespace

uint64_t SearchCentralDirInElf(ri_file& source, Common::Error& error) {
  // The scan sets `error` on each of its paths, so the reason the ELF search failed is replaced:
  // callers see the scan's own failure, or no error once it succeeds.
  const uint64_t found = SearchElfSection(source, error);
  if (found != 0) return found;
  return SearchCentralDir(source, error);
}
