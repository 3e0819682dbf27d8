// The chunk sequence of one file-system entry, as the entry backup writes it and the entry restore
// reads it, and the interfaces of the caller's side: where chunks go (`BackupChunkWriter`), where
// they come from (`RestoreChunkReader`) and who hears of progress, cancellation and questions
// (`BackupCallback`). How chunks are framed and kept is the caller's business. Integers in chunk
// payloads are little-endian; times are milliseconds since 1970 (0: not reported).
//
// One entry yields, in this order and each only under its condition: Attributes, PlainData,
// Times, EntryRecord, ExtendedAttributes, InodeFlags, ExtraFlags.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"

enum class ChunkKind : uint8_t {
  kAttributes = 1,          // u32 attribute word
  kWindowsStreams = 2,      // Windows backup stream records; read on restore only
  kSecurity = 3,            // not interpreted here
  kPlainData = 4,           // the entry's data bytes
  kTimes = 5,               // i64 modification time, i64 creation time
  kEntryRecord = 6,         // see below
  kExtendedAttributes = 7,  // one record per attribute, see below
  kInodeFlags = 8,          // u32 inode flags
  kExtraFlags = 10,         // u32 extra flags ("GMFN")
};

// Attribute word bit of a directory.
inline constexpr uint32_t kDirectoryAttribute = 0x10;

// EntryRecord:
//   0  u32 size of the whole record
//   4  u32 entry type (dir_object.h)
//   8  i32 owner uid, 12 i32 group gid, 16 i32 mode word (-1: not reported)
//   20 u32 major, 24 u32 minor                      devices only (size 28)
//   20 u16 length L, 22 L UTF-16 units and a zero   symbolic links only (size 24 + 2L)
// Other types: size 20.
inline constexpr uint32_t kEntryRecordHeaderBytes = 20;
inline constexpr uint32_t kDeviceRecordBytes = 28;

// Extended-attribute record:
//   0  u16 name length n, the terminating zero included
//   2  i64 value length v
//   10 n   the name with its namespace prefix, zero-terminated
//   10+n v the value
inline constexpr uint32_t kAttributeHeaderBytes = 10;

// A buffer of a chunk: `size` payload bytes at `data + offset`; `data` is freed with delete[].
class raw_data {
 public:
  raw_data(uint8_t* bytes, uint32_t payload_size, uint32_t payload_offset)
      : data(bytes), size(payload_size), offset(payload_offset) {}
  virtual ~raw_data() { delete[] data; }
  raw_data(const raw_data&) = delete;
  raw_data& operator=(const raw_data&) = delete;

  uint8_t* payload() const { return data + offset; }

  uint8_t* data;
  uint32_t size;
  uint32_t offset;
};

// One chunk being written; its error slot reports write failures. Deleting it completes the chunk,
// whose payload is the concatenation of the buffers written.
class ChunkOutputStream : public virtual file_object {
 public:
  // A new buffer with room for at least `size` payload bytes, its size set to `size`; the caller
  // owns it. Null with the reason in the slot.
  virtual raw_data* Allocate(uint32_t size) = 0;
  // Takes the buffer over (setting it to null) or leaves it to the caller, who deletes it.
  virtual void Write(raw_data*& buffer) = 0;
};

// Where the chunks of a backup go. A file object: `CreateChunk` returning null leaves the reason
// in its slot.
class BackupChunkWriter : public virtual file_object {
 public:
  // A new chunk stream, owned by the caller.
  virtual ChunkOutputStream* CreateChunk(ChunkKind kind) = 0;
};

// Where the chunks of a restore come from.
class RestoreChunkReader {
 public:
  virtual ~RestoreChunkReader() = default;
  // The next chunk as a readable file owned by the caller, or null when none remains.
  virtual i_file* NextChunk(uint8_t& kind) = 0;
};

class BackupCallback {
 public:
  virtual ~BackupCallback() = default;
  // The bytes of the current data chunk so far (backup) or just written (restore).
  virtual void ReportProgress(uint64_t bytes) = 0;
  virtual bool IsCancelled() = 0;
  // A question about `error` concerning `path`; restore answers: 0 fail, 2 keep the entry as it
  // is and succeed, anything else fail after going on.
  virtual int Ask(const Common::Error& error, const char16_t* path) = 0;
};
