/*
 * Plays a random-access file out of a string, with one position shared by reads, writes and seeks.
 * Reads and writes are counted first, then stopped by a pending error or a scripted failure, and
 * only then cut to the scripted limits and copied. Control requests are recorded before they are
 * answered, so a test can inspect even the refused ones.
 */
#include "plugin/file/model/testing/fake_file.h"

#include <algorithm>
#include <cstring>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/system/little_endian.h"

namespace file_testing {
namespace {

constexpr uint64_t kSiteConstant = 0x6A0F2E8D41C7B350;

// Request layouts, packed: "AGPI" {code, u32 answer}; "WPAD" {code, u64 position, u64 added, ...};
// "HDCH" {code, i32 tag}.
constexpr uint32_t kPaddingUnitCode = MakeRequestCode("AGPI");
constexpr uint32_t kPadCode = MakeRequestCode("WPAD");
constexpr uint32_t kTagCode = MakeRequestCode("HDCH");

}  // namespace

bool FakeFile::Fail(std::optional<uint32_t> code, const char* function) {
  if (!code) return false;
  // Overwrites whatever the slot holds, so reads, writes and flushes check for a pending error
  // before coming here.
  error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1), *code);
  return true;
}

void FakeFile::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // Calls stopped by a pending error use up a number too, which matters when choosing the call to
  // fail.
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
  // Tested after the scripted failure, so a call that matches both reports the error.
  if (write_nothing_from_ && call >= *write_nothing_from_) return;
  uint32_t count = std::min(size, write_limit_);
  // A write ending exactly at the offset still succeeds. With offset 10 and position 8, 2 bytes
  // pass, while 5 are cut to 2 and then fail.
  const bool reaches_fault = byte_failure_ && position_ + count > byte_failure_->offset;
  if (reaches_fault) {
    // A position already past the offset gives 0 here instead of wrapping.
    count =
        static_cast<uint32_t>(byte_failure_->offset - std::min(position_, byte_failure_->offset));
  }
  // After a seek past the end, the gap is filled with zero bytes.
  if (content_.size() < position_ + count) content_.resize(position_ + count);
  if (count != 0) std::memcpy(content_.data() + position_, buffer, count);
  position_ += count;
  *done = count;
  // Set last, so the caller sees both the partial count and the error.
  if (reaches_fault) Fail(byte_failure_->code, "Write");
}

void FakeFile::IOCTL(void* request) {
  auto* bytes = static_cast<uint8_t*>(request);
  const uint32_t code = GetLittleEndian<uint32_t>(bytes);
  Request seen{code, 0};
  if (code == kPadCode) seen.value = GetLittleEndian<int64_t>(bytes + 4);
  if (code == kTagCode) seen.value = GetLittleEndian<int32_t>(bytes + 4);
  requests_.push_back(seen);
  if (request_failure_ && request_failure_->call == code) {
    Fail(request_failure_->code, "IOCTL");
    return;
  }
  if (code == kPaddingUnitCode && padding_answer_) {
    PutLittleEndian(bytes + 4, *padding_answer_, 4);
  } else if (code == kPadCode && pad_answer_) {
    const std::string zeros(*pad_answer_, '\0');
    uint32_t done = 0;
    // Goes through the ordinary write, so padding lands at the current position, counts as a write
    // and obeys the scripted limits.
    Write(zeros.data(), *pad_answer_, &done);
    // Byte 12 follows the 4-byte code and 8-byte position; the bytes really written are added to
    // the total there.
    PutLittleEndian(bytes + 12, GetLittleEndian<uint64_t>(bytes + 12) + done, 8);
  } else {
    file_object::IOCTL(request);
  }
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
  // A negative distance works through unsigned wrap-around: 10 and -4 give 6.
  return position_ += static_cast<uint64_t>(distance);
}

uint64_t FakeFile::SeekEnd(int64_t distance) {
  ++seeks_;
  if (Fail(seek_failure_, "SeekEnd")) return ~uint64_t{0};
  return position_ = content_.size() + static_cast<uint64_t>(distance);
}

// Replaces the default made of seeks, so asking for the size leaves the seek count and position
// alone.
uint64_t FakeFile::GetSize() {
  ++size_queries_;
  if (Fail(size_failure_, "GetSize")) return 0;
  return content_.size();
}

void FakeFile::Truncate(uint64_t size) {
  if (!HasError()) content_.resize(size);
}

}  // namespace file_testing
