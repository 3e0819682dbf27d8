// `file_testing::FakeFile`: a scriptable random-access file over memory for tests of code that
// reads or writes through the file interfaces. It counts calls and, on cue, delivers short reads,
// takes short writes, or puts an error into its slot (at a given call of `Read` or `Write`, or on
// every `GetSize`, `Seek` or `Flush`, or when a write reaches a given byte), take nothing from a
// given write on, and answer control requests as scripted: "AGPI" with a padding unit or an
// error, "WPAD" optionally by writing padding of its own; every request is recorded, and those
// not scripted keep the default answer, not supported. Like every
// file object it never throws, and a pending error stops reads and writes until taken. Counters
// are atomic; the rest is one thread at a time.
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
#include <vector>

#include "plugin/file/model/file_object.h"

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
  // Requests not scripted below keep the file object's default: not supported.
  void IOCTL(void* request) override;

  // A request seen by `IOCTL`: its code and its value ("WPAD" position, "HDCH" tag, else 0).
  struct Request {
    uint32_t code;
    int64_t value;
  };

  // Scripting. Call numbers count from 1 over the object's life.
  void LimitReads(uint32_t bytes) { read_limit_ = bytes; }
  void LimitWrites(uint32_t bytes) { write_limit_ = bytes; }
  void FailRead(uint32_t call, uint32_t code) { read_failure_ = Failure{call, code}; }
  void FailWrite(uint32_t call, uint32_t code) { write_failure_ = Failure{call, code}; }
  void FailGetSize(uint32_t code) { size_failure_ = code; }
  void FailSeek(uint32_t code) { seek_failure_ = code; }
  void FailFlush(uint32_t code) { flush_failure_ = code; }
  // The write that would reach byte `offset` writes up to it, then fails with `code`.
  void FailAtByte(uint64_t offset, uint32_t code) { byte_failure_ = ByteFailure{offset, code}; }
  // Writes from call `call` on take nothing and report no error.
  void WriteNothingFrom(uint32_t call) { write_nothing_from_ = call; }
  // "AGPI" answers `padding_unit` (0 is an answer too).
  void AnswerPaddingUnit(uint32_t padding_unit) { padding_answer_ = padding_unit; }
  // Requests with `request_code` fail with `code`.
  void FailRequest(uint32_t request_code, uint32_t code) {
    request_failure_ = Failure{request_code, code};
  }
  // "WPAD" is answered: the file writes `bytes` zero bytes of its own padding and reports them.
  void AnswerPad(uint32_t bytes) { pad_answer_ = bytes; }

  const std::string& content() const { return content_; }
  uint64_t position() const { return position_; }
  uint32_t reads() const { return reads_; }
  uint32_t writes() const { return writes_; }
  uint32_t seeks() const { return seeks_; }
  uint32_t size_queries() const { return size_queries_; }
  uint32_t flushes() const { return flushes_; }
  uint64_t bytes_read() const { return bytes_read_; }
  const std::vector<Request>& requests() const { return requests_; }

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
  struct ByteFailure {
    uint64_t offset;
    uint32_t code;
  };
  std::optional<ByteFailure> byte_failure_;
  std::optional<uint32_t> write_nothing_from_;
  std::optional<uint32_t> padding_answer_;
  std::optional<Failure> request_failure_;  // `call` holds the request code
  std::optional<uint32_t> pad_answer_;
  std::vector<Request> requests_;
  std::atomic<uint32_t> reads_ = 0;
  std::atomic<uint32_t> writes_ = 0;
  std::atomic<uint32_t> seeks_ = 0;
  std::atomic<uint32_t> size_queries_ = 0;
  std::atomic<uint32_t> flushes_ = 0;
  std::atomic<uint64_t> bytes_read_ = 0;
};

}  // namespace file_testing
