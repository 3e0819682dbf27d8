/*
 * Keeps copies of a raw stream in a cache folder and, when a setting in that folder asks for it,
 * copies a cached stream to a numbered file. DumpCachedRawStream unwraps the decorators down to
 * the raw-stream place, takes the process-wide lock and calls Dump, which reads the setting until
 * one reading succeeds, then the counter, and then copies. Streams, counters and dumps are opened
 * through OpenCacheInTempDir, which shares the folder handle kept in location_. Failures travel as
 * Common::Error; DumpCachedRawStream traces and drops them, while OpenCacheFile lets them reach
 * its caller.
 */
#include "plugin/places/raw_stream_archive_place.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/operations/create_directory.h"
#include "plugin/file/operations/does_file_exist.h"
#include "plugin/file/operations/file_open.h"
#include "plugin/file/operations/file_utils.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/file_name_parsing.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/serialize/xml_document.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x58B3C9E1274DA60F;
#define TARVO_RAW_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

constexpr char16_t kCacheRoot[] = u"archives";
constexpr char16_t kSettingFileName[] = u"archive_cache.config";
constexpr char16_t kCounterSuffix[] = u"_counter.dat";
constexpr char kEnableDumpElement[] = "enable-dump";
constexpr bool kSharedOpen = true;

// The low-level error becomes the cause beneath kInvalidFileError, so a handler sees one outer
// code and the trace still tells what went wrong.
[[noreturn]] void ThrowInvalidFile(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, cause);
}

// A failed removal is traced, not thrown. Taking the error also clears it from the directory, so a
// later check of that object does not report it again.
void RemoveObjectIfExists(rio_dir& directory, const std::u16string& name) {
  if (!FindFileObject(directory, name, false)) return;
  directory.Remove(name.c_str());
  TraceErrorAsDebug(TakeFileObjectError(directory));
}

// Works on the temporary directory itself, not on the cache folder below it: for the name s it
// removes s there and leaves archives/sub/s alone.
void DeleteLegacyCache(const std::u16string& name) {
  std::unique_ptr<rio_dir> temp = OpenDefaultTempDirectory(TARVO_RAW_SITE("DeleteLegacyCache", 58));
  RemoveObjectIfExists(*temp, name);
}

// The returned reference stays owned by location. With create false the folder is opened as it
// stands and is not made.
rio_dir& GetCacheDirectory(RawStreamCacheLocation& location, const Common::LineTag& site,
                           bool create) {
  if (location.directory != nullptr) {
    if (create) {
      // The handle may outlive the folder it stands for, so a caller that is about to create files
      // has the folder and its parents made again if need be.
      const Common::Error failure = CreateDirectoryWithParents(*location.directory, nullptr);
      if (failure.HasError()) {
        Common::Error error =
            InitErrorWithMessage(TARVO_RAW_SITE("GetCacheDirectory", 150), kFileCreateError,
                                 GetMessageText(kMsgFileCreateError));
        throw SetErrorCause(error, failure);
      }
    }
    return *location.directory;
  }
  std::unique_ptr<rio_dir> temp = OpenDefaultTempDirectory(site);
  const std::u16string path = location.subdirectory.empty()
                                  ? std::u16string(kCacheRoot)
                                  : ConcatFilePath(site, kCacheRoot, location.subdirectory);
  if (create) {
    // Assigned only once the folder is open: if this throws, directory stays null and the next
    // call starts over.
    location.directory = CreateDirectoryRecursively(*temp, path);
  } else {
    std::unique_ptr<i_dir> opened = OpenDirectory(*temp, path);
    // Local directories open their children as read-write directories.
    if (dynamic_cast<rio_dir*>(opened.get()) == nullptr) {
      ThrowInvalidFile(site, InitError(site, kFileNotSupported));
    }
    // Ownership is given up only after the cast has been seen to succeed; on the throw above,
    // opened still owns the object and frees it.
    location.directory.reset(dynamic_cast<rio_dir*>(opened.release()));
  }
  return *location.directory;
}

// The cache files are the plug-in's own scratch files: a link or a FIFO put where one goes is
// never written through or waited on. The folder is private to the process's user, so nothing
// else can swap one in between this look and the open.
void RequireNoIrregularFile(rio_dir& directory, const std::u16string& name,
                            const Common::LineTag& site) {
  const char16_t* folder = directory.GetPath();
  // A directory without a path leaves nothing to look up, so the check is skipped.
  if (folder == nullptr) return;
  const std::string path = ConvertToUtf8(ConcatFilePath(site, folder, name));
  struct stat status {};
  // lstat judges a link itself, where stat would judge its target. A name that cannot be looked
  // up, such as one that does not exist yet, passes, and the open that follows creates it or
  // reports the failure.
  if (lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return;
  throw NamedFileError(
      site, NamedFile::kScratchFile, path,
      InitErrorWithMessage(site, kFileOpenError, GetMessageText(kMsgScratchFileNotRegular)));
}

// An existing file is opened as it is, without truncation.
std::unique_ptr<rio_file> OpenFile(rio_dir& directory, const std::u16string& name) {
  RequireNoIrregularFile(directory, name, TARVO_RAW_SITE("OpenFile", 43));
  std::unique_ptr<rio_file> file(directory.OpenIO(name.c_str(), kSharedOpen));
  if (file == nullptr) {
    // The error of the failed open is dropped here, so that the one taken after Create describes
    // the creation and not this first attempt.
    TakeFileObjectError(directory);
    file.reset(directory.Create(name.c_str(), kSharedOpen, nullptr));
  }
  if (file == nullptr)
    ThrowInvalidFile(TARVO_RAW_SITE("OpenFile", 43), TakeFileObjectError(directory));
  return file;
}

// Returns an open file or throws, so callers use the result without a null test. The folder is
// requested with create true, which lets the first use of a place build it.
std::unique_ptr<rio_file> OpenCacheInTempDir(RawStreamCacheLocation& location,
                                             const std::u16string& name) {
  DeleteLegacyCache(name);
  return OpenFile(GetCacheDirectory(location, TARVO_RAW_SITE("OpenCacheInTempDir", 158), true),
                  name);
}

void RequireFileGood(const Common::LineTag& site, file_object& file) {
  if (file.GetError().GetCode() != 0) ThrowInvalidFile(site, TakeFileObjectError(file));
}

// Reading a file to its end can leave kFileEndReached in its slot; for the source of a copy that
// is success, not failure.
void RequireFileGoodOrAtEnd(const Common::LineTag& site, file_object& file) {
  if (file.GetError().GetCode() == kFileEndReached) return;
  RequireFileGood(site, file);
}

// Counter 0, label after_backup_ and name s give 000_after_backup__s; the second underscore is the
// label's own. Three digits are a minimum, so 1000 is written in full, and the ten digits of the
// largest counter fit the buffer. Digits are ASCII, so widening them one by one gives valid
// UTF-16.
std::u16string DumpFileName(std::uint32_t counter, const std::u16string& label,
                            const std::u16string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "%03" PRIu32, counter);
  return std::u16string(number, number + std::char_traits<char>::length(number)) + u"_" + label +
         u"_" + name;
}

// Serialises every dump of the process; recursive, lives until exit.
Mutex& DumpLock() {
  static Mutex lock;
  return lock;
}

// Walks from the outermost layer inwards. A cancel-checking place around a thread-safe place
// around the raw one is found in the third round; a layer that is neither raw nor a decorator ends
// the search. The result shares ownership, so the place stays alive during the dump.
std::shared_ptr<ReadOnlyRawStreamArchivePlace> FindRawStreamPlace(
    std::shared_ptr<ArchivePlace> place) {
  while (place != nullptr) {
    if (auto found = std::dynamic_pointer_cast<ReadOnlyRawStreamArchivePlace>(place)) return found;
    auto* decorator = dynamic_cast<SharedDelegateBase<ArchivePlace>*>(place.get());
    if (decorator == nullptr) return nullptr;
    place = decorator->GetWrapped();
  }
  return nullptr;
}

}  // namespace

// An absent subdirectory leaves location_ empty and turns the cache off; an empty string still
// means a cache, kept directly in archives.
ReadOnlyRawStreamArchivePlace::ReadOnlyRawStreamArchivePlace(
    std::optional<std::u16string> cache_subdirectory)
    : SimpleArchivePlaceBase({}) {
  if (cache_subdirectory) location_.emplace(RawStreamCacheLocation{*cache_subdirectory, nullptr});
}

std::unique_ptr<rio_file> ReadOnlyRawStreamArchivePlace::OpenCacheFile(const std::u16string& name) {
  CheckNotNull(location_ ? &*location_ : nullptr, TARVO_ERROR_SITE(kSiteConstant));
  return OpenCacheInTempDir(*location_, name);
}

// Needs location_ to hold a value, which Dump checks first.
void ReadOnlyRawStreamArchivePlace::ReadDumpEnabledSetting() {
  rio_dir& directory =
      GetCacheDirectory(*location_, TARVO_RAW_SITE("ReadDumpEnabledSetting", 163), false);
  bool enabled = false;
  RequireNoIrregularFile(directory, kSettingFileName,
                         TARVO_RAW_SITE("ReadDumpEnabledSetting", 163));
  std::unique_ptr<ri_file> file(directory.OpenI(kSettingFileName, kSharedOpen));
  if (file == nullptr) {
    // A setting that cannot be opened means dumps are off. Its error is cleared because the
    // directory object is kept and used again.
    TakeFileObjectError(directory);
  } else {
    std::unique_ptr<XmlNode> root;
    std::int32_t line = 0;
    std::int32_t column = 0;
    // Only the presence of the child counts, not its content. A document that does not load or has
    // no root also means off.
    enabled = LoadXmlDocument(root, *file, line, column) && root != nullptr &&
              root->FindChild(kEnableDumpElement) != nullptr;
  }
  // Both flags are set last: a throw above leaves the setting pending, and the next dump tries to
  // read it again.
  dump_setting_pending_ = false;
  dump_enabled_ = enabled;
}

// Runs under the lock taken by DumpCachedRawStream, which keeps the reading and rewriting of the
// counter in one piece.
void ReadOnlyRawStreamArchivePlace::Dump(const std::u16string& name, const std::u16string& label) {
  if (!location_) return;
  if (dump_setting_pending_) ReadDumpEnabledSetting();
  if (!dump_enabled_) return;

  // A short or failed counter read leaves what was read and is not reported.
  std::unique_ptr<rio_file> counter_file = OpenCacheInTempDir(*location_, name + kCounterSuffix);
  // The zeros stand for a new, empty counter file, so the first dump gets number 0.
  unsigned char counter_bytes[4] = {};
  if (counter_file->GetSize() != 0) {
    std::uint32_t done = 0;
    counter_file->Read(counter_bytes, sizeof counter_bytes, &done);
    // Back to the start, so that the new value overwrites the old four bytes instead of following
    // them.
    counter_file->Seek(0);
  }
  TakeFileObjectError(*counter_file);
  auto counter = static_cast<std::uint32_t>(GetLittleEndian(counter_bytes, sizeof counter_bytes));

  // Opening creates a missing stream, so dumping an unknown name yields an empty dump and an empty
  // cache file.
  std::unique_ptr<rio_file> source = OpenCacheInTempDir(*location_, name);
  const std::u16string dump_name = DumpFileName(counter, label, name);
  // The name above used the old value; the file receives the next one. After 4294967295 the
  // counter wraps to 0.
  ++counter;
  std::unique_ptr<rio_file> dump = OpenCacheInTempDir(*location_, dump_name);
  const Common::Error copy_error = SimpleCopyFile(source.get(), dump.get(), kCopyBufferBytes);

  // Stored before the copy's outcome is examined, so a failed copy still uses up its number. A
  // throw while opening the source or the dump comes earlier and leaves the counter unchanged.
  PutLittleEndian(counter_bytes, counter, sizeof counter_bytes);
  std::uint32_t written = 0;
  counter_file->Write(counter_bytes, sizeof counter_bytes, &written);
  counter_file->Flush();
  TakeFileObjectError(*counter_file);

  RequireFileGoodOrAtEnd(TARVO_RAW_SITE("Dump", 128), *source);
  RequireFileGood(TARVO_RAW_SITE("Dump", 129), *dump);
  // The copy moves a failing file's error into its result, so the checks above see clean slots.
  if (copy_error.HasError()) throw copy_error;
}

void DumpCachedRawStream(std::shared_ptr<ArchivePlace> place, const std::u16string& name,
                         const std::u16string& label) {
  Mutex& lock = DumpLock();
  const std::shared_ptr<ReadOnlyRawStreamArchivePlace> raw = FindRawStreamPlace(std::move(place));
  // Places without a raw stream leave before the lock and do not wait for another dump.
  if (raw == nullptr) return;
  std::lock_guard<Mutex> guard(lock);
  // Only Common::Error is swallowed; an exception of another type still reaches the caller.
  try {
    raw->Dump(name, label);
  } catch (const Common::Error& cause) {
    Common::Error error =
        InitErrorWithMessage(TARVO_RAW_SITE("DumpCachedRawStream", 444), kFileOperationError,
                             GetMessageText(kMsgFileOperationFailed));
    TraceErrorAsDebug(SetErrorCause(error, cause));
  }
}

}  // namespace AppBackup
