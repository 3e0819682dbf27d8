// `file_testing::RecordingRiFile`: a random-access input file over bytes in memory for tests of
// decorators that read through it. It records the raw reads (position, size) and the control
// requests it receives, answers each request code with a scripted error (or "not supported"),
// hands out short reads on cue, and offers a positional reader ("PRED") that is safe from many
// threads. Header-only; apart from `Pread`, one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/model/file_requests.h"

namespace file_testing {

inline constexpr uint64_t kRecordingFileSite = 0x7A3C51E9D0B84F20;

class RecordingRiFile : public ri_file, public pread_file {
 public:
  struct RawRead {
    uint64_t position;
    uint32_t size;
  };

  explicit RecordingRiFile(std::vector<uint8_t> data) : data_(std::move(data)) {}

  // Reads deliver at most this many bytes.
  uint32_t read_limit = UINT32_MAX;
  std::vector<RawRead> reads;
  // Each request received, copied whole (`request_bytes` of its code, else the code alone).
  std::vector<std::vector<uint8_t>> requests;
  // The error each request code answers; codes not listed answer "not supported".
  std::map<uint32_t, uint32_t> answers;
  std::map<uint32_t, size_t> request_bytes;
  // Fills in a request that answers with success.
  std::function<void(void*)> on_request;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    reads.push_back({position_, size});
    const uint64_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({size, read_limit, available}));
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
    *done = count;
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t distance) override {
    return position_ += static_cast<uint64_t>(distance);
  }
  uint64_t SeekEnd(int64_t distance) override {
    return position_ = data_.size() + static_cast<uint64_t>(distance);
  }
  void IOCTL(void* request) override {
    const uint32_t code = GetRequestCode(request);
    const auto size = request_bytes.find(code);
    const auto* bytes = static_cast<const uint8_t*>(request);
    requests.emplace_back(bytes, bytes + (size == request_bytes.end() ? 4 : size->second));
    if (code == MakeRequestCode("PRED")) {
      pread_file* self = this;
      std::memcpy(bytes_after_code(request), &self, sizeof(self));
      return;
    }
    const auto answer = answers.find(code);
    const uint32_t error = answer == answers.end() ? kFileNotSupported : answer->second;
    if (error != 0) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kRecordingFileSite), error);
    } else if (on_request) {
      on_request(request);
    }
  }
  Common::Error Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (offset >= data_.size())
      return MakeFileError(TARVO_ERROR_SITE(kRecordingFileSite), kFileEndReached);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - offset));
    std::memcpy(buffer, data_.data() + offset, count);
    *done = count;
    if (count < size) return MakeFileError(TARVO_ERROR_SITE(kRecordingFileSite), kFileEndReached);
    return Common::Error();
  }

  // The codes of the requests received, in order.
  std::vector<uint32_t> request_codes() const {
    std::vector<uint32_t> codes;
    for (const auto& request : requests) codes.push_back(GetRequestCode(request.data()));
    return codes;
  }

 private:
  static uint8_t* bytes_after_code(void* request) { return static_cast<uint8_t*>(request) + 4; }

  std::vector<uint8_t> data_;
  uint64_t position_ = 0;
};

}  // namespace file_testing
