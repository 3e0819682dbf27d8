// Test doubles of the caller's side of the entry backup and restore: a chunk writer that keeps
// chunks in memory (and can refuse a chunk or its writes), a chunk reader over such chunks, and a
// callback that records progress and questions, cancels on cue and answers as told; and the
// "BKUP" and "RSTR" requests of a local directory as calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/file/backup/backup_chunks.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace file_testing {

struct Chunk {
  uint8_t kind;
  std::string bytes;

  bool operator==(const Chunk&) const = default;
};

inline std::vector<uint8_t> Kinds(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> kinds;
  for (const Chunk& chunk : chunks) kinds.push_back(chunk.kind);
  return kinds;
}

class MemoryChunkWriter : public BackupChunkWriter {
 public:
  ChunkOutputStream* CreateChunk(ChunkKind kind) override {
    if (refuse_kind && *refuse_kind == static_cast<uint8_t>(kind)) {
      error_ = MakeFileError(TARVO_ERROR_SITE_AT(0xC4C4, "CreateChunk", 1), kFileWriteError);
      return nullptr;
    }
    return new Stream(*this, static_cast<uint8_t>(kind));
  }

  std::vector<Chunk> chunks;           // completed chunks, in order
  std::optional<uint8_t> refuse_kind;  // CreateChunk of this kind fails
  std::optional<uint8_t> fail_writes;  // writes to chunks of this kind fail with 0x40004
  uint32_t buffer_offset = 3;          // payloads start this far into each buffer
  std::vector<uint32_t> allocations;   // sizes asked of Allocate

 private:
  class Stream : public ChunkOutputStream {
   public:
    Stream(MemoryChunkWriter& writer, uint8_t kind) : writer_(writer), kind_(kind) {}
    ~Stream() override { writer_.chunks.push_back({kind_, bytes_}); }

    raw_data* Allocate(uint32_t size) override {
      writer_.allocations.push_back(size);
      const uint32_t offset = writer_.buffer_offset;
      auto* data = new uint8_t[size + offset];
      std::memset(data, 0xEE, size + offset);
      return new raw_data(data, size, offset);
    }
    void Write(raw_data*& buffer) override {
      if (writer_.fail_writes && *writer_.fail_writes == kind_) {
        error_ = MakeFileError(TARVO_ERROR_SITE_AT(0xC4C4, "Write", 2), kFileDiskFull);
        return;
      }
      bytes_.append(reinterpret_cast<const char*>(buffer->payload()), buffer->size);
      delete buffer;  // taken over
      buffer = nullptr;
    }

   private:
    MemoryChunkWriter& writer_;
    uint8_t kind_;
    std::string bytes_;
  };
};

class MemoryChunkReader : public RestoreChunkReader {
 public:
  explicit MemoryChunkReader(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

  i_file* NextChunk(uint8_t& kind) override {
    if (next_ == chunks_.size()) return nullptr;
    const Chunk& chunk = chunks_[next_++];
    kind = chunk.kind;
    char* copy = new char[chunk.bytes.size() + 1];
    std::memcpy(copy, chunk.bytes.data(), chunk.bytes.size());
    return new buf_ifile<char>(copy, static_cast<uint32_t>(chunk.bytes.size()), true);
  }

  size_t taken() const { return next_; }

 private:
  std::vector<Chunk> chunks_;
  size_t next_ = 0;
};

class RecordingCallback : public BackupCallback {
 public:
  void ReportProgress(uint64_t bytes) override { progress.push_back(bytes); }
  bool IsCancelled() override { return ++cancel_checks > cancel_after; }
  int Ask(const Common::Error& error, const char16_t* path) override {
    questions.push_back({error.GetCode(), path});
    return answer;
  }

  std::vector<uint64_t> progress;
  uint64_t cancel_checks = 0;
  uint64_t cancel_after = UINT64_MAX;  // cancelled from this many checks on
  int answer = 0;
  std::vector<std::pair<uint32_t, std::u16string>> questions;
};

// Backs up `name` of `directory` (empty: the directory itself) through its "BKUP" request.
inline Common::Error BackupEntry(posix_dir& directory, const std::u16string& name,
                                 MemoryChunkWriter& writer, uint32_t flags = 0,
                                 BackupCallback* callback = nullptr) {
  std::unique_ptr<file_identifier> id;
  if (!name.empty()) {
    std::unique_ptr<i_dir::iterator> it(directory.GetIterator(name.c_str()));
    if (it == nullptr) return TakeFileObjectError(directory);
    id.reset(it->GetIdentifier());
  }
  BackupRequest request{kRequestBackup, {&writer, callback, flags}, id.get()};
  directory.IOCTL(&request);
  return TakeFileObjectError(directory);
}

// Restores `name` in `directory` from `chunks` through its "RSTR" request.
inline Common::Error RestoreEntry(posix_dir& directory, const std::u16string& name,
                                  std::vector<Chunk> chunks, uint32_t flags = 0,
                                  BackupCallback* callback = nullptr) {
  MemoryChunkReader reader(std::move(chunks));
  RestoreRequest request{kRequestRestore, {&reader, callback, flags}, name.c_str()};
  directory.IOCTL(&request);
  return TakeFileObjectError(directory);
}

}  // namespace file_testing
