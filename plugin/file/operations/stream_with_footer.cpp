#include "plugin/file/operations/stream_with_footer.h"

#include <algorithm>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"

namespace {

constexpr uint64_t kSiteConstant = 0x2F9C04B6E17A5D30;
constexpr int64_t kLengthFieldBytes = 8;
// The largest N for which -8 - N is still a position before the end.
constexpr uint64_t kMaxFooterBytes = (uint64_t{1} << 63) - kLengthFieldBytes;
constexpr uint64_t kMaxPieceBytes = uint64_t{1} << 30;

void ThrowPendingError(ri_file& file) {
  if (file.HasError()) throw TakeFileObjectError(file);
}

}  // namespace

uint64_t SeekFooter(ri_file& file) {
  file.SeekEnd(-kLengthFieldBytes);
  ThrowPendingError(file);
  unsigned char field[kLengthFieldBytes];
  CheckedRead(TARVO_ERROR_SITE_AT(kSiteConstant, "SeekFooter", 28), file, field, sizeof(field));
  uint64_t footer_bytes = 0;
  for (int i = kLengthFieldBytes - 1; i >= 0; --i) footer_bytes = footer_bytes << 8 | field[i];
  // A larger N would wrap -8 - N round to a position the file may accept.
  if (footer_bytes > kMaxFooterBytes) {
    throw MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted);
  }
  file.SeekEnd(-kLengthFieldBytes - static_cast<int64_t>(footer_bytes));
  ThrowPendingError(file);
  // A file that accepts any position (memory) leaves a length beyond its start to this check.
  const uint64_t size = file.GetSize();
  ThrowPendingError(file);
  if (footer_bytes > size - std::min<uint64_t>(size, kLengthFieldBytes)) {
    throw MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted);
  }
  return footer_bytes;
}

std::unique_ptr<AppBackup::Buffer> ReadFooter(ri_file& file) {
  const uint64_t footer_bytes = SeekFooter(file);
  // One byte more, so that an empty footer still has an address to read into.
  std::vector<uint8_t> footer(footer_bytes + 1);
  // One transfer carries at most 2^32 - 1 bytes; the empty footer is still one (empty) read.
  uint64_t done = 0;
  do {
    const uint32_t piece = static_cast<uint32_t>(std::min(footer_bytes - done, kMaxPieceBytes));
    CheckedRead(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadFooter", 86), file, footer.data() + done,
                piece);
    done += piece;
  } while (done < footer_bytes);
  footer.pop_back();
  return CreateBufferOverBlob(footer);
}
