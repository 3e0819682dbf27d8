/*
 * Rebuilds one directory entry from a sequence of chunks. DoRestore takes chunks from the reader
 * until none is left and hands each to ProcessChunk; data, entry records and the directory
 * attribute create the entry at once, while times, owner, mode and flags wait in fields for
 * Finish. All creation goes through RestoreTarget, which fixes the entry's kind at the first
 * creation and keeps the current error. That error stops the chunk loop and, if still set at
 * destruction, makes the target remove what it created. Windows stream records take their own
 * path, where the processor is offered each header before the common code places the data.
 */
#include "plugin/file/backup/file_restore.h"

#include <algorithm>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/operations/file_utils.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

constexpr uint64_t kSiteConstant = 0x1F6B0D92A4C57E80;
constexpr uint32_t kRestoreBufferBytes = 16384;
constexpr uint32_t kRestoreEntryRegularLike = 6;
// The longest entry record: a link target of 4096 units and its zero.
constexpr uint32_t kMaxEntryRecordBytes = 24 + 2 * 4096;
// Must stay equal to the array bound in ProcessWinntStream's signature, or the header can no
// longer be passed to it.
constexpr uint32_t kWindowsHeaderBytes = 20;
constexpr uint32_t kStreamData = 1;
constexpr uint32_t kStreamSparseBlock = 9;
constexpr uint64_t kMaxPlainBytes = (uint64_t{1} << 63) - 1;
// Owner read and write only, used for nodes whose record carries no mode.
constexpr uint32_t kUnreportedNodeMode = 0600;

bool Cancelled(BackupCallback* callback) { return callback != nullptr && callback->IsCancelled(); }

Common::Error RestoreCanceledAt(const char* function, int32_t line) {
  return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), kFileCanceled);
}

Common::Error CorruptAt(const char* function, int32_t line) {
  return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), kFileCorrupted);
}

// Receives the size of the piece just written rather than a running total, unlike the backup side.
// The result is always success and the callers ignore it.
Common::Error ReportProgress(BackupCallback* callback, uint64_t bytes) {
  if (callback != nullptr) callback->ReportProgress(bytes);
  return Common::Error();
}

// Copies `count` bytes of `chunk` into `file` (null: drops them), checking for cancellation
// around each piece.
Common::Error CopyPieces(i_file& chunk, o_file* file, uint64_t count, BackupCallback* callback,
                         int32_t before_line, int32_t after_line) {
  uint8_t piece[kRestoreBufferBytes];
  while (count > 0) {
    // The last piece shrinks to what is left: 40000 bytes go as 16384, 16384 and 7232. Unlike a
    // plain copy, running out early is an error, because the record's header promised the count.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(count, kRestoreBufferBytes));
    if (Cancelled(callback)) return RestoreCanceledAt("RestoreWindowsStream", before_line);
    if (!ReadExact(chunk, piece, size)) return TakeFileObjectError(chunk);
    count -= size;
    // Dropped bytes still have to be read so that the next header is found at its place, but they
    // are not reported as progress.
    if (file == nullptr) continue;
    if (Cancelled(callback)) return RestoreCanceledAt("RestoreWindowsStream", after_line);
    if (!WriteExact(*file, piece, size)) return TakeFileObjectError(*file);
    ReportProgress(callback, size);
  }
  return Common::Error();
}

}  // namespace

bool ReadExact(i_file& file, void* buffer, uint32_t size) {
  // One read must deliver everything. A short count, zero included, is turned into an error in the
  // file's own slot, so callers collect both kinds of failure with TakeFileObjectError. A request
  // for 0 bytes succeeds if the read reports no error.
  uint32_t done = 0;
  file.Read(buffer, size, &done);
  if (file.HasError()) return false;
  if (done == size) return true;
  SetFileObjectError(file, MakeShortReadError());
  return false;
}

bool WriteExact(o_file& file, const void* buffer, uint32_t size) {
  // Mirrors ReadExact: a partial write without an error of its own becomes one in the file's slot.
  uint32_t done = 0;
  file.Write(buffer, size, &done);
  if (file.HasError()) return false;
  if (done == size) return true;
  SetFileObjectError(file, MakeShortWriteError());
  return false;
}

// RestoreTarget

RestoreTarget::~RestoreTarget() {
  // The file is closed before it is removed, since some systems refuse to delete an open file.
  file_.reset();
  // A kind of -1 means this target created nothing, so an entry of that name which was there
  // before stays. The decision rests on error_ alone: whoever wants to keep the entry after a
  // failure must clear it first.
  if (kind_ != -1 && kind_ != static_cast<int32_t>(kEntryDirectory) && error_.HasError()) {
    directory_.Remove(name_.c_str());
  }
}

bool RestoreTarget::AdoptDirectoryError(uint32_t tolerated) {
  // Overwrites error_ whatever it held, which is why the Apply methods return early when an error
  // is already set. Without that an earlier failure could be lost to a later success.
  error_ = TakeFileObjectError(directory_);
  if (!error_.HasError() || error_.GetCode() == tolerated) {
    error_ = Common::Error();
    return true;
  }
  return false;
}

// False has two meanings, told apart by kind_: at -1 nothing exists yet and the caller goes on to
// create; otherwise an entry of another kind exists and error_ now says corrupt. The Make methods
// therefore test kind_ after this call. With a file already made, asking for a directory returns
// false and sets the error, while asking for the file again returns true and creates nothing.
bool RestoreTarget::MayCreate(int32_t wanted) {
  if (kind_ == wanted) return true;
  if (kind_ == -1) return false;
  error_ = CorruptAt("MayCreate", 1093);
  return false;
}

bool RestoreTarget::MakeDirectory() {
  constexpr int32_t kDirectory = static_cast<int32_t>(kEntryDirectory);
  if (MayCreate(kDirectory) || kind_ != -1) return kind_ == kDirectory;
  // A directory that already exists is accepted and used as it is; the other Make methods tolerate
  // no error.
  directory_.CreateDir(name_.c_str(), nullptr);
  if (!AdoptDirectoryError(kFileAlreadyExists)) return false;
  kind_ = kDirectory;
  return true;
}

bool RestoreTarget::MakeFile() {
  if (MayCreate(kEntryRegular) || kind_ != -1) return kind_ == kEntryRegular;
  // The file stays open in file_ for the data chunks and for setting the times by handle.
  file_.reset(directory_.Create(name_.c_str(), false, nullptr));
  const bool result = AdoptDirectoryError(0);
  if ((file_ != nullptr) != result) SafeAssertFailed("(FileTarget != 0) == result", "backup", 965);
  if (!result) return false;
  // Set only after success, so a failed creation leaves -1 and the destructor removes nothing.
  kind_ = kEntryRegular;
  return true;
}

bool RestoreTarget::MakeDeviceNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  const int32_t wanted = static_cast<int32_t>(type);
  if (MayCreate(wanted) || kind_ != -1) return kind_ == wanted;
  // Also serves FIFOs and sockets, whose device numbers are passed as 0. The type asked for
  // becomes the kind, so a second record with a different type is rejected.
  directory_.CreateDeviceNode(name_.c_str(), type, mode, major, minor);
  if (!AdoptDirectoryError(0)) return false;
  kind_ = wanted;
  return true;
}

bool RestoreTarget::MakeSymLink(const char16_t* target) {
  constexpr int32_t kLink = static_cast<int32_t>(kEntrySymbolicLink);
  if (MayCreate(kLink) || kind_ != -1) return kind_ == kLink;
  directory_.CreateSymLink(name_.c_str(), target);
  if (!AdoptDirectoryError(0)) return false;
  kind_ = kLink;
  return true;
}

bool RestoreTarget::ApplyDOSAttributes(uint32_t attributes) {
  if (error_.HasError()) return false;
  directory_.SetDOSAttributes(name_.c_str(), attributes);
  // A directory that does not support DOS attributes is no reason to fail the restore; the same
  // holds for permissions and owner below.
  return AdoptDirectoryError(kFileNotSupported);
}

bool RestoreTarget::ApplyUnixPermissions(uint32_t mode) {
  if (error_.HasError()) return false;
  directory_.SetUnixPermissions(name_.c_str(), mode);
  return AdoptDirectoryError(kFileNotSupported);
}

bool RestoreTarget::ApplyUnixOwner(uint32_t uid, uint32_t gid) {
  if (error_.HasError()) return false;
  directory_.SetUnixOwner(name_.c_str(), uid, gid);
  return AdoptDirectoryError(kFileNotSupported);
}

bool RestoreTarget::ApplyTimes(int64_t modification, int64_t creation, int64_t access) {
  if (error_.HasError()) return false;
  // The order of these two lines matters, since access may take a modification time that was
  // itself filled in. Times of 0, 500 and 0 become 500 for all three; a creation time of 0 is
  // passed on unchanged.
  if (modification == 0) modification = creation;
  if (access == 0) access = modification;
  // An open file gets its times through its handle, and there every error counts. Entries without
  // one are addressed by name, where missing support is tolerated.
  if (file_ != nullptr) {
    FileTimesRequest request{kRequestSetFileTimes, modification, creation, access};
    file_->IOCTL(&request);
    error_ = TakeFileObjectError(*file_);
    return !error_.HasError();
  }
  EntryTimesRequest request{kRequestSetEntryTimes, name_.c_str(), modification, creation, access};
  directory_.IOCTL(&request);
  return AdoptDirectoryError(kFileNotSupported);
}

void RestoreTarget::ApplyExtraFlags(uint32_t flags) {
  if (file_ != nullptr) {
    static_cast<void>(SetFileExtraFlags(*file_, flags));
  } else {
    static_cast<void>(SetEntryExtraFlags(directory_, name_.c_str(), flags));
  }
}

Common::Error RestoreTarget::SetError(const Common::Error& error) {
  // Passing a success clears an earlier error. The value is returned as well, so callers can
  // record and return it in one statement.
  error_ = error;
  return error_;
}

// The data writers

Common::Error RestorePlainStream(i_file& chunk, o_file& file, uint64_t maximum,
                                 BackupCallback* callback) {
  uint8_t piece[kRestoreBufferBytes];
  uint64_t copied = 0;
  // Short reads are fine here and a read of zero bytes ends the copy successfully. With a maximum
  // of 20000 the full pieces are 16384 and 3616 bytes, after which the loop stops without another
  // read.
  do {
    if (Cancelled(callback)) return RestoreCanceledAt("RestorePlainStream", 283);
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<uint64_t>(kRestoreBufferBytes, maximum - copied));
    uint32_t done = 0;
    chunk.Read(piece, wanted, &done);
    if (chunk.HasError()) return TakeFileObjectError(chunk);
    if (done == 0) return Common::Error();
    if (Cancelled(callback)) return RestoreCanceledAt("RestorePlainStream", 298);
    if (!WriteExact(file, piece, done)) return TakeFileObjectError(file);
    ReportProgress(callback, done);
    copied += done;
  } while (copied < maximum);
  return Common::Error();
}

Common::Error RestoreWindowsStream(RestoreHelpers::CommonRestoreChunkProcessor& processor,
                                   std::unique_ptr<i_file> chunk, o_file& file,
                                   BackupCallback* callback) {
  // Gaps are made by seeking, so a file that cannot be positioned is refused before anything is
  // read from the chunk.
  auto* positioned = dynamic_cast<raccess_file*>(&file);
  if (positioned == nullptr) return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  uint64_t position = 0;  // where the file stands
  uint64_t end = 0;       // the end of the last block placed
  for (;;) {
    uint8_t header[kWindowsHeaderBytes];
    uint32_t done = 0;
    chunk->Read(header, kWindowsHeaderBytes, &done);
    if (chunk->HasError()) return TakeFileObjectError(*chunk);
    // The chunk may end only between records; a partly filled header is an error.
    if (done == 0) break;
    if (done != kWindowsHeaderBytes) {
      return MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "RestoreWindowsStream", 705),
                           kFileEndReached);
    }
    // Success means the processor has consumed the record's whole body, because the next read
    // expects a header. An answer of not supported must leave the body unread, because the common
    // code continues right after the header.
    const Common::Error offered = processor.ProcessWinntStream(*chunk, header, callback);
    if (!offered.HasError()) continue;
    if (offered.GetCode() != kFileNotSupported) return offered;

    const uint32_t id = GetLittleEndian<uint32_t>(header);
    const int64_t size = GetLittleEndian<int64_t>(header + 8);
    const uint32_t name_size = GetLittleEndian<uint32_t>(header + 16);
    // A negative size would make every count below meaningless.
    if (size < 0) return CorruptAt("RestoreWindowsStream", 760);
    // A data record carries no offset and is placed at 0, so it passes the check below only while
    // no earlier block has moved `end` past 0.
    int64_t offset = 0;
    int64_t block_size = size;
    if (id == kStreamSparseBlock && name_size == 0) {
      if (size < 8) return CorruptAt("RestoreWindowsStream", 728);
      uint8_t field[8];
      if (!ReadExact(*chunk, field, 8)) return TakeFileObjectError(*chunk);
      offset = GetLittleEndian<int64_t>(field);
      // The stated size includes the 8-byte offset: a size of 4104 means 4096 bytes of data.
      block_size = size - 8;
    } else if (id != kStreamData || name_size != 0) {
      // Named streams and other ids are skipped together with their name. The sum fits in 64 bits,
      // as size is below 2^63 and the name length below 2^32.
      const uint64_t skipped = uint64_t{name_size} + static_cast<uint64_t>(size);
      if (Common::Error error = CopyPieces(*chunk, nullptr, skipped, callback, 745, 745);
          error.HasError()) {
        return error;
      }
      continue;
    }
    // A block may only follow the data already placed, and must end within 2^63.
    if (offset < 0 || static_cast<uint64_t>(offset) < end || block_size > INT64_MAX - offset) {
      return CorruptAt("RestoreWindowsStream", 760);
    }
    // The check above keeps this sum within int64_t. An empty block moves `end` but not
    // `position`, which lets it set the file's length without data.
    end = static_cast<uint64_t>(offset + block_size);
    if (block_size == 0) continue;
    // The offset is never below `end`, and `end` never below `position`, so the seek only goes
    // forward. From 4096 to a block at 65536 it skips 61440 bytes.
    if (position < static_cast<uint64_t>(offset)) {
      positioned->SeekRel(static_cast<int64_t>(static_cast<uint64_t>(offset) - position));
      if (file.HasError()) return TakeFileObjectError(file);
    }
    if (Common::Error error =
            CopyPieces(*chunk, &file, static_cast<uint64_t>(block_size), callback, 780, 792);
        error.HasError()) {
      return error;
    }
    position = end;
  }
  // Seeking alone does not lengthen a file. With data up to 4096 and an empty block at 1048576,
  // the seek covers 1044479 bytes and the zero lands at 1048575, giving a length of exactly
  // 1048576.
  if (position < end) {
    // The last block was empty and lay beyond the data: reach its end with one zero byte.
    positioned->SeekRel(static_cast<int64_t>(end - position - 1));
    if (file.HasError()) return TakeFileObjectError(file);
    const uint8_t zero = 0;
    if (!WriteExact(file, &zero, 1)) return TakeFileObjectError(file);
  }
  return Common::Error();
}

int Ask4SecurityWriting(RestoreTarget& target, const BackupContext& context) {
  constexpr int kKeepEntry = 2;
  // With nobody to ask, the entry is kept and its error dropped by Finish.
  if (context.callback == nullptr) return kKeepEntry;
  std::u16string path;
  // A target that cannot also be read as an i_dir has no path to offer, and the question then
  // names the entry alone.
  if (auto* readable = dynamic_cast<i_dir*>(&target.directory())) {
    if (const char16_t* directory_path = readable->GetPath()) path = directory_path;
  }
  path += target.name();
  Common::Error error = MakeFileError(
      TARVO_ERROR_SITE_AT(kSiteConstant, "Ask4SecurityWriting", 919), kFileSecurityError);
  // The target's own error travels as the cause, so the callback can see what actually failed.
  SetErrorCause(error, target.error());
  return context.callback->Ask(error, path.c_str());
}

// The common processor

namespace RestoreHelpers {

Common::Error CommonRestoreChunkProcessor::ReadExactly(i_file& chunk, void* buffer, uint32_t size) {
  // Storing the failure in the target as well makes sure its destructor removes a half-made entry.
  if (ReadExact(chunk, buffer, size)) return Common::Error();
  return target_.SetError(TakeFileObjectError(chunk));
}

Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file&, const uint8_t (&)[20],
                                                              BackupCallback*) {
  // Declines the record without touching the chunk, which leaves it to RestoreWindowsStream. A
  // derived processor overrides this to place records itself.
  return MakeNotSupportedError(TARVO_ERROR_SITE_AT(kSiteConstant, "ProcessWinntStream", 1350));
}

Common::Error CommonRestoreChunkProcessor::ProcessData(uint8_t kind, std::unique_ptr<i_file>& chunk,
                                                       const BackupContext& context) {
  // A failed creation returns success here, but its error is already in the target, where
  // DoRestore finds it at the top of its loop.
  if (target_.kind() == -1 && !target_.MakeFile()) return Common::Error();
  o_file* file = target_.file();
  if (file == nullptr) return Common::Error();  // a directory or special node has no data
  const Common::Error result =
      kind == static_cast<uint8_t>(ChunkKind::kPlainData)
          ? RestorePlainStream(*chunk, *file, kMaxPlainBytes, context.callback)
          : RestoreWindowsStream(*this, std::move(chunk), *file, context.callback);
  target_.SetError(result);
  if (!result.HasError()) {
    // Buffered writes may fail only when flushed, so the file's error is collected once more
    // before the data counts as restored.
    file->Flush();
    target_.SetError(TakeFileObjectError(*file));
  }
  return target_.error();
}

Common::Error CommonRestoreChunkProcessor::ProcessEntryRecord(i_file& chunk) {
  uint8_t header[kEntryRecordHeaderBytes];
  if (Common::Error error = ReadExactly(chunk, header, sizeof(header)); error.HasError()) {
    return error;
  }
  // Owner and mode are only remembered here and applied by Finish, which takes the size field as
  // the sign that a record was read. Only the type is acted on at once.
  record_size_ = GetLittleEndian<uint32_t>(header);
  record_type_ = GetLittleEndian<uint32_t>(header + 4);
  uid_ = GetLittleEndian<int32_t>(header + 8);
  gid_ = GetLittleEndian<int32_t>(header + 12);
  mode_ = GetLittleEndian<int32_t>(header + 16);
  const uint32_t type = record_type_;
  // A node whose mode was not reported (-1) is made for its owner only, not with every bit.
  const uint32_t mode = mode_ != -1 ? static_cast<uint32_t>(mode_) : kUnreportedNodeMode;
  // Checked before the vector is sized, so a bad length cannot cause a huge allocation. The limit
  // works out at 8216 bytes.
  if (record_size_ > kMaxEntryRecordBytes)
    return target_.SetError(MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted));

  // A size below the header's would wrap around in the subtraction, so it counts as no extra
  // bytes.
  std::vector<uint8_t> extra(
      record_size_ > kEntryRecordHeaderBytes ? record_size_ - kEntryRecordHeaderBytes : 0);
  if (!extra.empty()) {
    if (Common::Error error = ReadExactly(chunk, extra.data(), static_cast<uint32_t>(extra.size()));
        error.HasError()) {
      return error;
    }
  }
  switch (type) {
    case kEntryRegular:
    case kRestoreEntryRegularLike:
      // The results of the Make calls are not tested, because a failure is in the target's error,
      // returned at the end.
      target_.MakeFile();
      break;
    case kEntryCharDevice:
    case kEntryBlockDevice:
      if (extra.size() < 8) return target_.SetError(CorruptAt("ProcessChunk", 1301));
      target_.MakeDeviceNode(type, mode, GetLittleEndian<uint32_t>(extra.data()),
                             GetLittleEndian<uint32_t>(extra.data() + 4));
      break;
    case kEntryFifo:
    case kEntrySocket:
      target_.MakeDeviceNode(type, mode, 0, 0);
      break;
    case kEntrySymbolicLink: {
      // The target by its stored length, its zero unit inside the record and none before it.
      const size_t length = extra.size() >= 2 ? GetLittleEndian<uint16_t>(extra.data()) : 0;
      // The count, its units and the closing zero must all fit. For "abc" the length is 3 and 2 +
      // 2 * 4 = 10 bytes are needed, just what the backup stores after the header.
      if (extra.size() < 2 || 2 + 2 * (length + 1) > extra.size()) {
        return target_.SetError(CorruptAt("ProcessChunk", 1318));
      }
      std::u16string link(length + 1, u'\0');
      for (size_t i = 0; i <= length; ++i) {
        link[i] = GetLittleEndian<uint16_t>(extra.data() + 2 + 2 * i);
      }
      // MakeSymLink takes a zero-terminated string, so a zero inside the target would silently
      // shorten the link.
      if (link[length] != 0 || link.find(u'\0') != length) {
        return target_.SetError(CorruptAt("ProcessChunk", 1318));
      }
      target_.MakeSymLink(link.c_str());
      break;
    }
    case kEntryDirectory:
      target_.MakeDirectory();
      break;
    default:
      // An unknown type is reported, and a regular file is made unless something already exists.
      SafeAssertFailed("!\"What type is it? You shall create this item.\"", "backup", 1327);
      if (target_.kind() == -1) target_.MakeFile();
  }
  return target_.error();
}

Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t kind,
                                                        std::unique_ptr<i_file>& chunk,
                                                        const BackupContext& context) {
  switch (static_cast<ChunkKind>(kind)) {
    case ChunkKind::kAttributes: {
      uint8_t word[4];
      if (Common::Error error = ReadExactly(*chunk, word, 4); error.HasError()) return error;
      attributes_ = GetLittleEndian<uint32_t>(word);
      // Creating the directory now fixes the kind, so a later data chunk finds no file and is
      // passed over instead of creating one. Without the bit nothing is created yet.
      if (attributes_ & kDirectoryAttribute) target_.MakeDirectory();
      return target_.error();
    }
    case ChunkKind::kWindowsStreams:
    case ChunkKind::kPlainData:
      return ProcessData(kind, chunk, context);
    case ChunkKind::kSecurity:
      // Security data has no handling here: it is ignored once the entry exists, and ends the
      // restore with an error when nothing has been created.
      if (target_.kind() != -1) return Common::Error();
      return target_.SetError(
          MakeNotSupportedError(TARVO_ERROR_SITE_AT(kSiteConstant, "ProcessChunk", 1249)));
    case ChunkKind::kTimes: {
      // Leaving both fields at 0 makes Finish skip the times. Otherwise they are kept until then,
      // since data written later would change the modification time again.
      if (context.flags & kRestoreIgnoresTimes) return Common::Error();
      uint8_t times[16];
      if (Common::Error error = ReadExactly(*chunk, times, 16); error.HasError()) return error;
      modification_time_ = GetLittleEndian<int64_t>(times);
      creation_time_ = GetLittleEndian<int64_t>(times + 8);
      return Common::Error();
    }
    case ChunkKind::kEntryRecord:
      return ProcessEntryRecord(*chunk);
    case ChunkKind::kExtraFlags: {
      uint8_t word[4];
      if (Common::Error error = ReadExactly(*chunk, word, 4); error.HasError()) return error;
      extra_flags_ = GetLittleEndian<uint32_t>(word);
      return Common::Error();
    }
    default:
      return Common::Error();
  }
}

Common::Error CommonRestoreChunkProcessor::DoRestore(const BackupContext& context) {
  // A null reader counts as an empty sequence, which ends in an empty file. The cast is unchecked,
  // so a non-null pointer must be a RestoreChunkReader.
  auto* reader = static_cast<RestoreChunkReader*>(context.chunks);
  for (;;) {
    // Catches errors that a handler left in the target while returning success.
    if (target_.error().HasError()) return target_.error();
    if (Cancelled(context.callback)) {
      return target_.SetError(RestoreCanceledAt("DoRestore", 1143));
    }
    uint8_t kind = 0;
    // Owned by the loop body, so each chunk is released before the next one is requested.
    std::unique_ptr<i_file> chunk(reader != nullptr ? reader->NextChunk(kind) : nullptr);
    if (chunk == nullptr) return Finish(context);
    if (Common::Error error = ProcessChunk(kind, chunk, context); error.HasError()) {
      return target_.SetError(error);
    }
  }
}

Common::Error CommonRestoreChunkProcessor::Finish(const BackupContext& context) {
  // No chunk has created anything, so the entry is taken to be an empty regular file.
  if (target_.kind() == -1 && !target_.MakeFile()) return target_.error();
  if (attributes_ != ~uint32_t{0}) target_.ApplyDOSAttributes(attributes_);
  if (modification_time_ != 0 || creation_time_ != 0) {
    target_.ApplyTimes(modification_time_, creation_time_, 0);
  }
  if (record_size_ >= kEntryRecordHeaderBytes) {
    // Owner comes before mode because on POSIX systems a change of owner can clear the set-id
    // bits. If setting the owner fails, the mode is not tried.
    target_.ApplyUnixOwner(static_cast<uint32_t>(uid_), static_cast<uint32_t>(gid_));
    // A mode that was not reported (-1) would set every permission bit, set-id bits included.
    if (mode_ != -1) target_.ApplyUnixPermissions(static_cast<uint32_t>(mode_));
    if (target_.error().HasError()) {
      const int answer = Ask4SecurityWriting(target_, context);
      // The error stays in the target, so its destructor removes a created file or node.
      if (answer == 0) return target_.error();
      if (answer == 2) {
        // Keep the entry as it is: a failure left in the target would remove it.
        target_.ClearError();
        return Common::Error();
      }
      if (answer == 1) SafeAssertFailed("false", "backup", 1184);
    }
  }
  // Reaching this point does not depend on support for the flags, and their outcome cannot change
  // the result.
  if (extra_flags_ != 0) target_.ApplyExtraFlags(extra_flags_);
  return target_.error();
}

}  // namespace RestoreHelpers
