#include "plugin/places/database_page_checksums.h"

#include <libdeflate.h>

#include <algorithm>
#include <vector>

#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/places/internal/zlib_crc32.h"

namespace AppBackup {
namespace {

constexpr std::size_t kPageHeaderBytes = 100;
constexpr char kPageSqliteMagic[] = "SQLite format 3";  // with its NUL, 16 bytes

// zlib's CRC-32 and Adler-32, the CRC-32 folded by 64-byte vectors where the processor can and
// the Adler-32 as libdeflate computes it: the same values at several times zlib's speed, which
// every page read or written pays, and every page a save copies (twice each database).
std::uint64_t PageChecksum(const char* page, std::uint32_t page_size, std::uint64_t number) {
  const std::size_t covered = page_size - kPageChecksumBytes;
  // Begun from the page number, so that a sound page put in another's place fails.
  const std::uint32_t crc =
      Detail::ZlibCrc32(static_cast<std::uint32_t>(number * 0x9E3779B1u), page, covered);
  const std::uint32_t adler = libdeflate_adler32(1, page, covered);
  return static_cast<std::uint64_t>(crc) | (static_cast<std::uint64_t>(adler) << 32);
}

void PutSeal(char* out, std::uint64_t value) {
  for (int i = 0; i < kPageChecksumBytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

std::uint64_t GetSeal(const char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < kPageChecksumBytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return value;
}

// Few calls, and the chunk stays in the core's cache.
constexpr std::uint32_t kScanChunkBytes = 1 << 18;

}  // namespace

std::optional<std::uint32_t> ChecksummedPageSize(std::string_view head) {
  if (head.size() < kPageHeaderBytes ||
      head.substr(0, 16) != std::string_view(kPageSqliteMagic, 16)) {
    return std::nullopt;
  }
  std::uint32_t page_size =
      (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0 ||
      static_cast<unsigned char>(head[20]) != kPageChecksumBytes) {
    return std::nullopt;
  }
  return page_size;
}

void SealPage(char* page, std::uint32_t page_size, std::uint64_t number) {
  PutSeal(page + page_size - kPageChecksumBytes, PageChecksum(page, page_size, number));
}

bool IsPageSealed(const char* page, std::uint32_t page_size, std::uint64_t number) {
  return GetSeal(page + page_size - kPageChecksumBytes) == PageChecksum(page, page_size, number);
}

PageChecksumScan::PageChecksumScan(std::uint32_t page_size) : page_size_(page_size) {
  page_.reserve(page_size);
}

void PageChecksumScan::Update(const char* data, std::size_t size) {
  while (size > 0 && !failed_.has_value()) {
    // Whole pages straight from the caller's buffer; a page split across pieces gathered first.
    if (page_.empty() && size >= page_size_) {
      if (!IsPageSealed(data, page_size_, number_)) failed_ = number_;
      ++number_;
      data += page_size_;
      size -= page_size_;
      continue;
    }
    const std::size_t taken = std::min<std::size_t>(size, page_size_ - page_.size());
    page_.append(data, taken);
    data += taken;
    size -= taken;
    if (page_.size() < page_size_) continue;
    if (!IsPageSealed(page_.data(), page_size_, number_)) failed_ = number_;
    ++number_;
    page_.clear();
  }
}

}  // namespace AppBackup

namespace AppBackup {

std::optional<std::uint64_t> FindUnsealedPage(ri_file& file, std::uint64_t size) {
  const Common::LineTag site = TARVO_ERROR_SITE_AT(0x6A0D3B7E19C4F258, "FindUnsealedPage", 1);
  std::vector<char> buffer(kScanChunkBytes);
  CheckedSeek(site, file, 0);
  std::optional<PageChecksumScan> scan;
  for (std::uint64_t left = size; left > 0;) {
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kScanChunkBytes));
    const std::uint32_t got = CheckedReadUpTo(site, file, buffer.data(), wanted);
    if (got == 0) break;
    if (!scan.has_value()) {
      // The header comes whole with the first read of a chunk this size, or not at all.
      const std::optional<std::uint32_t> page_size =
          ChecksummedPageSize(std::string_view(buffer.data(), got));
      if (!page_size.has_value()) return std::nullopt;
      scan.emplace(*page_size);
    }
    scan->Update(buffer.data(), got);
    if (scan->first_failed().has_value()) return scan->first_failed();
    left -= got;
  }
  return std::nullopt;
}

}  // namespace AppBackup
