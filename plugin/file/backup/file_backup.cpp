/*
 * Turns one directory entry into a sequence of chunks for the writer held in the backup context.
 * The directory overload finds the entry, opens its data when it is a regular file, and passes
 * both to the iterator overload, which writes attributes, data, times and entry record in that
 * order. Small chunks are built in memory and written in one piece, while file data is streamed
 * buffer by buffer. The first failure stops the work, and the directory overload wraps a failure
 * of the inner step with path and name.
 */
#include "plugin/file/backup/file_backup.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/parameter_error.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

constexpr uint64_t kSiteConstant = 0x7D3A18C65E02B940;
constexpr uint32_t kDataBufferBytes = 16384;
// The record stores the link length in two bytes, so 65535 units is the largest count it can
// state.
constexpr uint32_t kMaxLinkTargetUnits = 0xFFFF;
// An entry type backed up like a regular file.
constexpr uint32_t kEntryRegularLike = 6;

bool Cancelled(const BackupContext& context) {
  return context.callback != nullptr && context.callback->IsCancelled();
}

Common::Error CanceledAt(const char* function, int32_t line) {
  return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), kFileCanceled);
}

// The stream's pending error, or 0x40006 when it gave no buffer and no reason.
Common::Error AllocationFailure(ChunkOutputStream& chunk) {
  if (chunk.HasError()) return TakeFileObjectError(chunk);
  return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileNoMemory);
}

std::vector<uint8_t> MakeEntryRecord(i_dir::iterator& it, uint32_t type, int32_t mode) {
  // The record begins with its own total size, so the size is settled before any field is written.
  // Types without extra fields keep the bare header.
  uint32_t size = kEntryRecordHeaderBytes;
  std::u16string target;
  if (type == kEntryCharDevice || type == kEntryBlockDevice) {
    size = kDeviceRecordBytes;
  } else if (type == kEntrySymbolicLink) {
    if (const char16_t* link = it.GetLinkTarget()) target = link;
    // A length beyond the u16 field cannot be stored; no system has such link targets.
    if (target.size() > kMaxLinkTargetUnits) target.resize(kMaxLinkTargetUnits);
    // The four extra bytes are the 16-bit unit count and a closing zero unit: the target "abc"
    // gives 20 + 4 + 6 = 30 bytes. A null link target leaves the string empty and adds just those
    // four.
    size = kEntryRecordHeaderBytes + 4 + 2 * static_cast<uint32_t>(target.size());
  }
  // The zero fill also supplies the closing zero unit of a link target, which nothing below
  // writes.
  std::vector<uint8_t> record(size, 0);
  PutLittleEndian(&record[0], size, 4);
  PutLittleEndian(&record[4], type, 4);
  PutLittleEndian(&record[8], static_cast<uint32_t>(it.GetUid()), 4);
  PutLittleEndian(&record[12], static_cast<uint32_t>(it.GetGid()), 4);
  PutLittleEndian(&record[16], static_cast<uint32_t>(mode), 4);
  if (size == kDeviceRecordBytes) {
    PutLittleEndian(&record[20], it.GetDeviceMajor(), 4);
    PutLittleEndian(&record[24], it.GetDeviceMinor(), 4);
  } else if (type == kEntrySymbolicLink) {
    PutLittleEndian(&record[20], target.size(), 2);
    for (size_t i = 0; i < target.size(); ++i) PutLittleEndian(&record[22 + 2 * i], target[i], 2);
  }
  return record;
}

}  // namespace

Common::Error WriteSmallChunk(BackupChunkWriter& writer, ChunkKind kind, const void* payload,
                              uint32_t size, bool check_stream) {
  std::unique_ptr<ChunkOutputStream> chunk(writer.CreateChunk(kind));
  if (chunk == nullptr) return TakeFileObjectError(writer);
  raw_data* buffer = chunk->Allocate(size);
  if (buffer == nullptr) return AllocationFailure(*chunk);
  std::memcpy(buffer->payload(), payload, size);
  buffer->size = size;
  chunk->Write(buffer);
  // Write leaves the buffer with this function, so it is freed here before the stream's error is
  // looked at.
  delete buffer;
  if (check_stream && chunk->HasError()) return TakeFileObjectError(*chunk);
  return Common::Error();
}

Common::Error BackupPlainStream(i_file& file, ChunkOutputStream& chunk,
                                const BackupContext& context) {
  // Counts the bytes the chunk has taken without an error. A file of 40000 bytes read in full
  // buffers reports 16384, 32768 and then 40000.
  uint64_t total = 0;
  for (;;) {
    if (Cancelled(context)) return CanceledAt("BackupPlainStream", 242);
    std::unique_ptr<raw_data> buffer(chunk.Allocate(kDataBufferBytes));
    if (buffer == nullptr) return AllocationFailure(chunk);
    uint32_t done = 0;
    file.Read(buffer->payload(), kDataBufferBytes, &done);
    if (file.HasError()) return TakeFileObjectError(file);
    // Only a read of zero bytes ends the copy; a short read is written and followed by another. An
    // empty file therefore leaves a data chunk with nothing in it.
    if (done == 0) return Common::Error();
    buffer->size = done;
    // Asked again because the read may have taken long: a cancel during it keeps this buffer from
    // being written.
    if (Cancelled(context)) return CanceledAt("BackupPlainStream", 258);
    raw_data* handed = buffer.release();
    chunk.Write(handed);
    delete handed;
    if (chunk.HasError()) return TakeFileObjectError(chunk);
    total += done;
    if (context.callback != nullptr) context.callback->ReportProgress(total);
  }
}

Common::Error CommonBackupFile(i_file* file, i_dir::iterator* it, const BackupContext& context) {
  if (it == nullptr) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CommonBackupFile", 113),
                         kFileOpenError);
  }
  // The cast checks nothing, so the caller must have put a BackupChunkWriter into the context.
  auto* writer = static_cast<BackupChunkWriter*>(context.chunks);
  if (writer == nullptr) {
    return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CommonBackupFile", 117),
                         kFileWriteError);
  }
  const uint32_t type = it->GetType();
  int32_t reported = it->GetAttributes();
  // An attribute value of -1 means none was reported. The word is then derived from the type:
  // above 127 it is the directory attribute, otherwise 0. The times step below relies on this word
  // too.
  const uint32_t attributes = reported != -1 ? static_cast<uint32_t>(reported)
                              : type > 127   ? kDirectoryAttribute
                                             : 0;
  const bool only_data = (context.flags & kBackupOnlyPlainData) != 0;

  if (!only_data) {
    uint8_t word[4];
    PutLittleEndian(word, attributes, 4);
    if (Common::Error error = WriteSmallChunk(*writer, ChunkKind::kAttributes, word, 4);
        error.HasError()) {
      return error;
    }
  }
  if (file != nullptr) {
    std::unique_ptr<ChunkOutputStream> chunk(writer->CreateChunk(ChunkKind::kPlainData));
    if (chunk == nullptr) return TakeFileObjectError(*writer);
    if (Common::Error error = BackupPlainStream(*file, *chunk, context); error.HasError()) {
      return error;
    }
  }
  if ((attributes & kDirectoryAttribute) == 0 && !only_data) {
    // Modification time goes first, then creation time; the restore reads the 16 bytes in the same
    // order. When both are 0 no chunk is written.
    const int64_t times[2] = {it->GetModificationTime(), it->GetCreationTime()};
    if (times[0] != 0 || times[1] != 0) {
      uint8_t payload[16];
      for (int t = 0; t < 2; ++t)
        PutLittleEndian(payload + 8 * t, static_cast<uint64_t>(times[t]), 8);
      if (Common::Error error = WriteSmallChunk(*writer, ChunkKind::kTimes, payload, 16);
          error.HasError()) {
        return error;
      }
    }
  }
  const int32_t mode = it->GetUnixMode();
  if (only_data) return Common::Error();
  // Device nodes, links and the types numbered between them need a record even without a mode,
  // because the restore learns from it what to create. Other types get one only when a mode was
  // reported.
  const bool special = type >= kEntryCharDevice && type <= kEntrySymbolicLink;
  if (special || mode != -1) {
    const std::vector<uint8_t> record = MakeEntryRecord(*it, type, mode);
    return WriteSmallChunk(*writer, ChunkKind::kEntryRecord, record.data(),
                           static_cast<uint32_t>(record.size()));
  }
  return Common::Error();
}

Common::Error CommonBackupFile(i_dir& directory, const file_identifier* entry,
                               const BackupContext& context) {
  std::unique_ptr<i_dir::iterator> it(entry != nullptr ? directory.GetIterator(entry)
                                                       : directory.GetSelfIterator());
  if (it == nullptr) return TakeFileObjectError(directory);
  const uint32_t type = it->GetType();
  Common::Error result;
  // Data is opened only for a named regular entry and only if the flags allow it; otherwise the
  // null file makes the inner overload leave out the data chunk.
  if (entry != nullptr && (type == kEntryRegular || type == kEntryRegularLike) &&
      (context.flags & kBackupNoPlainData) == 0) {
    std::unique_ptr<i_file> file(directory.OpenI(it.get(), true));
    if (file == nullptr) return TakeFileObjectError(directory);
    result = CommonBackupFile(file.get(), it.get(), context);
  } else {
    result = CommonBackupFile(nullptr, it.get(), context);
  }
  // Success passes through as it is. A failure becomes the cause of a new error that tells which
  // entry was being backed up.
  if (!result.HasError()) return result;
  const char16_t* path = directory.GetPath();
  Common::Error error =
      MakeParameterError(TARVO_ERROR_SITE_AT(kSiteConstant, "CommonBackupFile", 103),
                         kFileBackupError, FileErrorText(kFileBackupError),
                         {{"path", path != nullptr ? path : u""}, {"name", it->GetName()}});
  return SetErrorCause(error, result);
}
