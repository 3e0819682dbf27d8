/*
 * Backs up one directory entry as a series of chunks and rebuilds an entry from such chunks. The
 * backup lets the common code write its chunks, then adds a chunk of extended attributes and, for
 * regular files and directories, the flags that are not zero. The restore hands a chunk to the
 * common processor before it applies any attribute records through the descriptor of the file
 * being restored. Both directions share one attribute record layout: a 2-byte name count, an
 * 8-byte value length, the name with its zero, then the value, all numbers little-endian.
 */
#include "plugin/file/local/posix_backup.h"

#include <sys/xattr.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/backup/file_backup.h"
#include "plugin/file/backup/file_restore.h"
#include "plugin/file/local/file_name.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/file_utils.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

constexpr uint64_t kSiteConstant = 0x1D6A92C4E07B3F50;
// Attribute names are at most 255 bytes; values at most 64 KiB (the VFS limit).
constexpr uint32_t kMaxAttributeNameBytes = 255 + 1;
// Signed and 64 bits wide like the length read from a record, so RestoreAttributes can compare the
// two without a sign conversion.
constexpr int64_t kMaxAttributeValueBytes = 65536;

// The kernel returns the names as one run of zero-terminated strings, so the first call asks for
// the size and the second fills a buffer of that size. For a link, its own attributes are listed,
// not those of its target.
Common::Error ListAttributeNames(const std::string& path, std::vector<std::string>& names) {
  const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) {
    return MakePosixError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetXAttrNameList", 188),
                          kFileNotSupported, FileErrorText(kFileNotSupported), path.c_str());
  }
  if (size == 0) return Common::Error();
  std::vector<char> list(static_cast<size_t>(size));
  // The list can change between the two calls: a longer one fails and a shorter one returns a
  // smaller count. Both end as an error, so a partial list is not used.
  if (llistxattr(path.c_str(), list.data(), list.size()) != size) {
    return MakePosixError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetXAttrNameList", 202),
                          kFileNotSupported, FileErrorText(kFileNotSupported), path.c_str());
  }
  // For "user.a" and "user.b" the list has 14 bytes: `at` goes 0, 7, 14 and the loop ends. The
  // bound on strnlen keeps the scan inside the buffer.
  for (size_t at = 0; at < list.size();) {
    const size_t length = strnlen(list.data() + at, list.size() - at);
    if (length > 0) names.emplace_back(list.data() + at, length);
    at += length + 1;
  }
  return Common::Error();
}

// One record per attribute, each its own buffer sized for it.
Common::Error BackupAttributes(const std::string& path, BackupChunkWriter& writer) {
  // Created before the names are known, so an entry without attributes still gets a chunk, an
  // empty one. RestoreAttributes takes that as an immediate end.
  std::unique_ptr<ChunkOutputStream> chunk(writer.CreateChunk(ChunkKind::kExtendedAttributes));
  if (chunk == nullptr) return TakeFileObjectError(writer);
  std::vector<std::string> names;
  if (Common::Error error = ListAttributeNames(path, names); error.HasError()) return error;
  for (const std::string& name : names) {
    size_t length = 0;
    if (Common::Error error = GetXattr(path.c_str(), name.c_str(), nullptr, 0, length);
        error.HasError()) {
      return error;
    }
    // For "user.note" with the value "hello" this is 10 + 9 + 1 = 20, so the value starts at
    // payload + 20 and the record has 25 bytes.
    const uint32_t header = kAttributeHeaderBytes + static_cast<uint32_t>(name.size()) + 1;
    std::unique_ptr<raw_data> buffer(chunk->Allocate(header + static_cast<uint32_t>(length)));
    if (buffer == nullptr) {
      if (chunk->HasError()) return TakeFileObjectError(*chunk);
      return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileNoMemory);
    }
    uint8_t* payload = buffer->payload();
    // A value that shrank since is recorded with its new length; one that grew fails the read.
    if (Common::Error error =
            GetXattr(path.c_str(), name.c_str(), payload + header, length, length);
        error.HasError()) {
      return error;
    }
    // The stored count includes the zero, so a name of 255 bytes is written as 256, which needs
    // the second byte.
    PutLittleEndian(payload, name.size() + 1, 2);
    PutLittleEndian(payload + 2, static_cast<uint64_t>(static_cast<int64_t>(length)), 8);
    std::memcpy(payload + kAttributeHeaderBytes, name.c_str(), name.size() + 1);
    buffer->size = header + static_cast<uint32_t>(length);
    // The unique_ptr gives up the buffer before Write, so the delete below is the only one made
    // here. It does nothing if Write leaves the pointer null.
    raw_data* handed = buffer.release();
    chunk->Write(handed);
    delete handed;
    if (chunk->HasError()) return TakeFileObjectError(*chunk);
  }
  return Common::Error();
}

// Flags are best effort: an error while reading or writing them is dropped and the backup goes on.
// Flags of zero write no chunk, so a missing chunk can mean either zero or unreadable.
void BackupFlags(posix_dir& directory, const char16_t* name, BackupChunkWriter& writer) {
  uint32_t flags = 0;
  if (!GetEntryInodeFlags(directory, name, flags).HasError() && flags != 0) {
    uint8_t word[4];
    PutLittleEndian(word, flags, 4);
    static_cast<void>(WriteSmallChunk(writer, ChunkKind::kInodeFlags, word, 4, false));
  }
  uint32_t extra = 0;
  if (!GetEntryExtraFlags(directory, name, extra).HasError() && extra != 0) {
    uint8_t word[4];
    PutLittleEndian(word, extra, 4);
    static_cast<void>(WriteSmallChunk(writer, ChunkKind::kExtraFlags, word, 4, false));
  }
}

class PosixRestoreChunkProcessor final : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(o_dir& directory, const char16_t* directory_path, const char16_t* name)
      : CommonRestoreChunkProcessor(directory, name),
        directory_path_(directory_path != nullptr ? directory_path : u"") {}

  Common::Error ProcessChunk(uint8_t kind, std::unique_ptr<i_file>& chunk,
                             const BackupContext& context) override {
    // The constructor turns a null path into an empty one and cannot return an error, so the
    // refusal happens here, before the common code acts on the chunk.
    if (directory_path_.empty()) {
      return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "ProcessChunk", 436), kFileReadError);
    }
    if (Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, context);
        error.HasError()) {
      return error;
    }
    if (kind != static_cast<uint8_t>(ChunkKind::kExtendedAttributes)) return Common::Error();
    // The cast also gives null when there is no open file. The attributes are then left out and
    // the chunk still counts as restored.
    auto* local = dynamic_cast<posix_file*>(target().file());
    if (local == nullptr) return Common::Error();
    return RestoreAttributes(*chunk, local->GetDescriptor());
  }

 private:
  Common::Error RestoreAttributes(i_file& chunk, int descriptor) {
    const std::string path = Utf16ToFileName((directory_path_ + target().name()).c_str());
    for (;;) {
      uint8_t header[kAttributeHeaderBytes];
      uint32_t done = 0;
      chunk.Read(header, sizeof(header), &done);
      // Tested before `done`, because a failed read that leaves `done` at 0 would otherwise pass
      // for the end of the chunk. A real end falls between records; 1 to 9 header bytes are a
      // truncated record.
      if (chunk.HasError()) return TakeFileObjectError(chunk);
      if (done == 0) return Common::Error();
      if (done != sizeof(header)) {
        return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "ProcessChunk", 474),
                             kFileEndReached);
      }
      const uint32_t name_bytes = static_cast<uint32_t>(header[0]) | header[1] << 8;
      int64_t value_bytes = 0;
      for (int i = 7; i >= 0; --i) value_bytes = value_bytes << 8 | header[2 + i];
      // The smallest name is one character and its zero, hence 2. The limits are applied before
      // the buffers are made, so a corrupt length cannot ask for a huge allocation, and eight 0xFF
      // bytes, read as -1, are refused too.
      if (name_bytes < 2 || name_bytes > kMaxAttributeNameBytes || value_bytes < 0 ||
          value_bytes > kMaxAttributeValueBytes) {
        return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted);
      }
      std::vector<char> name(name_bytes + 1, '\0');
      // One byte more, so that an empty value still has an address.
      std::vector<uint8_t> value(static_cast<size_t>(value_bytes) + 1);
      if (!ReadExact(chunk, name.data(), name_bytes) ||
          !ReadExact(chunk, value.data(), static_cast<uint32_t>(value_bytes))) {
        return TakeFileObjectError(chunk);
      }
      // The name's own zero must end it, and nothing before.
      if (strnlen(name.data(), name_bytes) != name_bytes - 1) {
        return MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted);
      }
      // Flags of 0 create the attribute or replace an existing one, so restoring the same record
      // twice succeeds.
      if (fsetxattr(descriptor, name.data(), value.data(), static_cast<size_t>(value_bytes), 0) ==
          0)
        continue;
      Common::Error error =
          MakePosixError(TARVO_ERROR_SITE_AT(kSiteConstant, "SetXattr", 172), kFileWriteError,
                         FileErrorText(kFileWriteError), path.c_str(), name.data());
      const bool ignorable = std::strcmp(name.data(), "security.selinux") == 0 ||
                             std::strcmp(name.data(), "trusted.pfcache") == 0;
      // The code is asked of the error itself, since it can differ from the kFileWriteError passed
      // in. These two names are skipped only when unsupported; another failure on them still ends
      // the restore.
      if (error.GetCode() == kFileNotSupported && ignorable) continue;
      return error;
    }
  }

  const std::u16string directory_path_;
};

}  // namespace

Common::Error GetXattr(const char* path, const char* name, void* buffer, size_t buffer_size,
                       size_t& length) {
  const ssize_t result = lgetxattr(path, name, buffer, buffer_size);
  if (result < 0) {
    length = 0;
    return MakePosixError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetXattr", 155), kFileReadError,
                          FileErrorText(kFileReadError), path, name);
  }
  length = static_cast<size_t>(result);
  return Common::Error();
}

Common::Error PosixBackupFile(posix_dir& directory, const file_identifier* entry,
                              const BackupContext& context) {
  if (Common::Error error = CommonBackupFile(directory, entry, context); error.HasError()) {
    return error;
  }
  std::unique_ptr<i_dir::iterator> it(entry != nullptr ? directory.GetIterator(entry)
                                                       : directory.GetSelfIterator());
  if (it == nullptr) return TakeFileObjectError(directory);
  const std::u16string name = entry != nullptr ? it->GetName() : u"";
  // Joined without a separator, so GetPath() has to end in one. For the directory itself the name
  // is empty and the path is the directory's own.
  const std::string path = Utf16ToFileName((directory.GetPath() + name).c_str());
  auto& writer = *static_cast<BackupChunkWriter*>(context.chunks);
  if (Common::Error error = BackupAttributes(path, writer); error.HasError()) return error;
  const uint32_t type = it->GetType();
  if (type == kEntryRegular || type == kEntryDirectory)
    BackupFlags(directory, name.c_str(), writer);
  return Common::Error();
}

Common::Error PosixRestoreFile(o_dir& directory, const char16_t* directory_path,
                               const char16_t* name, const BackupContext& context) {
  PosixRestoreChunkProcessor processor(directory, directory_path, name);
  const Common::Error result = processor.DoRestore(context);
  // An error that already has the outer code is passed on as it is, so kFileRecoverError is not
  // wrapped in itself.
  if (!result.HasError() || result.GetCode() == kFileRecoverError) return result;
  Common::Error error =
      MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "PosixRestoreFile", 559), kFileRecoverError);
  return SetErrorCause(error, result);
}
