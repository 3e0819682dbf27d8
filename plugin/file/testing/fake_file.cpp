/*
 * Keeps the content in a string and moves one shared position through it for reads, writes and
 * seeks. Each call counts itself first, then looks for a scripted failure, and only then touches
 * content or position.
 */
#include "plugin/file/testing/fake_file.h"

#include <algorithm>
#include <cstring>

#include "plugin/file/file_errors.h"

namespace file_testing {
namespace {

constexpr uint64_t kSiteConstant = 0x6A0F2E8D41C7B350;

}  // namespace

// An empty `code` means nothing was scripted, so callers can pass their setting unchecked. A
// scripted error replaces one already in the slot.
bool FakeFile::Fail(std::optional<uint32_t> code, const char* function) {
  if (!code) return false;
  error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1), *code);
  return true;
}

void FakeFile::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // Counted before the pending error is checked, so a refused call uses up a call number too.
  const uint32_t call = ++reads_;
  if (HasError()) return;
  if (read_failure_ && read_failure_->call == call) {
    Fail(read_failure_->code, "Read");
    return;
  }
  if (position_ >= content_.size()) return;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>({size, read_limit_, content_.size() - position_}));
  std::memcpy(buffer, content_.data() + position_, count);
  position_ += count;
  bytes_read_ += count;
  *done = count;
}

void FakeFile::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  const uint32_t call = ++writes_;
  if (HasError()) return;
  if (write_failure_ && write_failure_->call == call) {
    Fail(write_failure_->code, "Write");
    return;
  }
  const uint32_t count = std::min(size, write_limit_);
  // Writing past the end fills the gap with zeros: 3 bytes at position 10 of an empty file make
  // 13.
  if (content_.size() < position_ + count) content_.resize(position_ + count);
  std::memcpy(content_.data() + position_, buffer, count);
  position_ += count;
  *done = count;
}

void FakeFile::Flush() {
  ++flushes_;
  if (!HasError()) Fail(flush_failure_, "Flush");
}

uint64_t FakeFile::Seek(uint64_t position) {
  ++seeks_;
  if (Fail(seek_failure_, "Seek")) return ~uint64_t{0};
  return position_ = position;
}

uint64_t FakeFile::SeekRel(int64_t distance) {
  ++seeks_;
  if (Fail(seek_failure_, "SeekRel")) return ~uint64_t{0};
  // The unsigned sum wraps, so 6 plus a distance of -4 gives 2.
  return position_ += static_cast<uint64_t>(distance);
}

uint64_t FakeFile::SeekEnd(int64_t distance) {
  ++seeks_;
  if (Fail(seek_failure_, "SeekEnd")) return ~uint64_t{0};
  return position_ = content_.size() + static_cast<uint64_t>(distance);
}

uint64_t FakeFile::GetSize() {
  ++size_queries_;
  if (Fail(size_failure_, "GetSize")) return 0;
  return content_.size();
}

void FakeFile::Truncate(uint64_t size) {
  if (!HasError()) content_.resize(size);
}

}  // namespace file_testing
