#include "plugin/places/database_page_checksums.h"

#include <zlib.h>

#include <algorithm>

namespace AppBackup {
namespace {

constexpr std::size_t kPageHeaderBytes = 100;
constexpr char kPageSqliteMagic[] = "SQLite format 3";  // with its NUL, 16 bytes

std::uint64_t PageChecksum(const char* page, std::uint32_t page_size, std::uint64_t number) {
  const auto* bytes = reinterpret_cast<const Bytef*>(page);
  const auto covered = static_cast<uInt>(page_size - kPageChecksumBytes);
  // Begun from the page number, so that a sound page put in another's place fails.
  const auto crc = static_cast<std::uint32_t>(
      crc32(static_cast<uLong>(number * 0x9E3779B1u) & 0xFFFFFFFFu, bytes, covered));
  const auto adler = static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), bytes, covered));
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
