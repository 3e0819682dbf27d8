// Fakes for decorator tests: a source that hands out a few bytes per read and a target whose
// writes can be short, take nothing or fail, both recording what happened. Header-only; used by
// one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"

namespace file_testing {

constexpr uint64_t kScriptedFileSite = 0x4D2E9A17C05B3F80;

// Reads `data` at most `chunk` bytes at a time. At the end it reads 0 bytes, with 0x40002 in the
// slot when `end_error` is set; from byte `fail_at` on it fails with `fail_code`.
class ChunkedSource : public i_file {
 public:
  explicit ChunkedSource(std::vector<uint8_t> data, uint32_t chunk = 3)
      : data_(std::move(data)), chunk_(chunk) {}

  bool end_error = false;
  uint64_t fail_at = UINT64_MAX;
  uint32_t fail_code = kFileReadError;
  std::vector<uint32_t> requests;  // IOCTL codes seen
  uint32_t reads = 0;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    ++reads;
    if (HasError()) return;
    if (position_ >= fail_at) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kScriptedFileSite), fail_code);
      return;
    }
    const uint64_t available = std::min<uint64_t>(data_.size(), fail_at) - position_;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({size, chunk_, available}));
    if (count == 0 && end_error) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kScriptedFileSite), kFileEndReached);
      return;
    }
    if (count > 0) std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
    *done = count;
  }
  void IOCTL(void* request) override {
    requests.push_back(*static_cast<uint32_t*>(request));
    file_object::IOCTL(request);
  }

 private:
  std::vector<uint8_t> data_;
  uint32_t chunk_;
  uint64_t position_ = 0;
};

// Collects written bytes. Each write takes at most `max_write` bytes; once `capacity` bytes are
// in, writes take nothing and report nothing (a full device that does not say so); the write
// numbered `fail_write` (from 0) fails with `fail_code` and takes nothing. IOCTL records the code
// and answers with `ioctl_code` (0: success).
class ScriptedTarget : public o_file {
 public:
  std::vector<uint8_t> bytes;
  uint32_t max_write = UINT32_MAX;
  uint64_t capacity = UINT64_MAX;
  uint32_t fail_write = UINT32_MAX;
  uint32_t fail_code = kFileWriteError;
  uint32_t ioctl_code = kFileNotSupported;
  uint32_t writes = 0;
  uint32_t flushes = 0;
  std::vector<uint32_t> requests;
  std::vector<uint32_t> write_sizes;  // sizes offered, in order
  std::vector<uint32_t> events;       // 0 for a write, else the request code, in order

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    write_sizes.push_back(size);
    events.push_back(0);
    if (writes++ == fail_write) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kScriptedFileSite), fail_code);
      return;
    }
    const uint64_t room = capacity > bytes.size() ? capacity - bytes.size() : 0;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({size, max_write, room}));
    const auto* data = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), data, data + count);
    *done = count;
  }
  void Flush() override { ++flushes; }
  void IOCTL(void* request) override {
    requests.push_back(*static_cast<uint32_t*>(request));
    events.push_back(requests.back());
    if (ioctl_code != 0) error_ = MakeFileError(TARVO_ERROR_SITE(kScriptedFileSite), ioctl_code);
  }
};

}  // namespace file_testing
