// The page checksums the archive's databases carry, so that a changed page (a value or the
// structure, by the disk or another process) shows wherever the page is read, at the cost of what
// is read. A database that carries them has `kPageChecksumBytes` reserved at the end of each page
// (the SQLite header's byte 20), and those bytes hold a checksum of the rest of the page and of
// its number: a page moved elsewhere fails too. A database without them (every archive written
// before) has no reserved bytes and reads as it always did.
//
// The checksum, little-endian in the reserved bytes: the zlib CRC-32 of the page's other bytes,
// begun from the page number, then their Adler-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/file/model/file_object.h"

namespace AppBackup {

inline constexpr int kPageChecksumBytes = 8;

// The page size of the database whose header `head` (its first 100 bytes at least) is, when that
// database carries page checksums; empty otherwise (no header, or none of its pages reserved
// for them).
std::optional<std::uint32_t> ChecksummedPageSize(std::string_view head);

// Writes the checksum of `page` (`page_size` bytes, page `number` counted from 1) into its
// reserved bytes.
void SealPage(char* page, std::uint32_t page_size, std::uint64_t number);
// Whether the reserved bytes of `page` hold its checksum.
bool IsPageSealed(const char* page, std::uint32_t page_size, std::uint64_t number);

// The first page of a checksummed database of `page_size` bytes a page whose checksum fails,
// among the pages fed to it in order from the file's start; fed in pieces of any size.
class PageChecksumScan {
 public:
  explicit PageChecksumScan(std::uint32_t page_size);
  void Update(const char* data, std::size_t size);
  // The first page that failed; empty while all held. A page left incomplete at the end is not
  // counted.
  std::optional<std::uint64_t> first_failed() const { return failed_; }

 private:
  std::uint32_t page_size_;
  std::uint64_t number_ = 1;
  std::string page_;  // the part of the current page fed so far
  std::optional<std::uint64_t> failed_;
};

// The first page of the `size` bytes `file` holds from its start whose checksum fails; empty when
// every page holds, or when they are no database that carries checksums. A failed read is thrown.
std::optional<std::uint64_t> FindUnsealedPage(ri_file& file, std::uint64_t size);

}  // namespace AppBackup
