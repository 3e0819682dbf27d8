// `file_testing::FakeFile`: a scriptable random-access file over memory for tests of code that
// reads or writes through the file interfaces. It counts calls and, on cue, delivers short reads,
// takes short writes, or puts an error into its slot (at a given call of `Read` or `Write`, or on
// every `GetSize`, `Seek` or `Flush`). Like every file object it never throws, and a pending error
// stops reads and writes until taken. Counters are atomic; the rest is one thread at a time.
//
//   file_testing::FakeFile source("abcdef");
//   source.LimitReads(2);                  // every read delivers at most 2 bytes
//   source.FailRead(3, kFileReadError);    // the third read fails
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "plugin/file/file_object.h"

namespace file_testing {

class FakeFile : public rio_file {
 public:
  explicit FakeFile(std::string content = {}) : content_(std::move(content)) {}
  FakeFile(const FakeFile&) = delete;
  FakeFile& operator=(const FakeFile&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  void Flush() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  uint64_t GetSize() override;
  void Truncate(uint64_t size) override;

  // Scripting. Call numbers count from 1 over the object's life.
  void LimitReads(uint32_t bytes) { read_limit_ = bytes; }
  void LimitWrites(uint32_t bytes) { write_limit_ = bytes; }
  void FailRead(uint32_t call, uint32_t code) { read_failure_ = Failure{call, code}; }
  void FailWrite(uint32_t call, uint32_t code) { write_failure_ = Failure{call, code}; }
  void FailGetSize(uint32_t code) { size_failure_ = code; }
  void FailSeek(uint32_t code) { seek_failure_ = code; }
  void FailFlush(uint32_t code) { flush_failure_ = code; }

  const std::string& content() const { return content_; }
  uint64_t position() const { return position_; }
  uint32_t reads() const { return reads_; }
  uint32_t writes() const { return writes_; }
  uint32_t seeks() const { return seeks_; }
  uint32_t size_queries() const { return size_queries_; }
  uint32_t flushes() const { return flushes_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  struct Failure {
    uint32_t call;
    uint32_t code;
  };

  // Puts `code` into the slot at this class's site for `function`; false when there is none.
  bool Fail(std::optional<uint32_t> code, const char* function);

  std::string content_;
  uint64_t position_ = 0;
  uint32_t read_limit_ = std::numeric_limits<uint32_t>::max();
  uint32_t write_limit_ = std::numeric_limits<uint32_t>::max();
  std::optional<Failure> read_failure_;
  std::optional<Failure> write_failure_;
  std::optional<uint32_t> size_failure_;
  std::optional<uint32_t> seek_failure_;
  std::optional<uint32_t> flush_failure_;
  std::atomic<uint32_t> reads_ = 0;
  std::atomic<uint32_t> writes_ = 0;
  std::atomic<uint32_t> seeks_ = 0;
  std::atomic<uint32_t> size_queries_ = 0;
  std::atomic<uint32_t> flushes_ = 0;
  std::atomic<uint64_t> bytes_read_ = 0;
};

}  // namespace file_testing
