#include "plugin/sqlite/database_mirroring_engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/operations/copy_stream.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/file_name_parsing.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/core_thread_pool.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/database_page_checksums.h"
#include "plugin/progress/progress.h"
#include "plugin/sqlite/internal/mirror_file.h"
#include "plugin/sqlite/internal/mirror_folder_owner.h"
#include "plugin/sqlite/sqlite_errors.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xD58A1C3E70B294F6;
#define TARVO_MIRROR_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

constexpr std::uint32_t kPlaceOpenPlain = 1;
constexpr std::uint32_t kMirroredDatabaseTag = 3;

[[noreturn]] void ThrowInvalidFile(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, cause);
}

void RequireFlatName(const std::u16string& name) {
  if (name.find_first_of(u"/\\") == std::u16string::npos && name.rfind(u"file:", 0) != 0) return;
  throw InitErrorWithMessage(
      TARVO_ERROR_SITE(kSiteConstant), kSqliteNameNotFlatErrorCode,
      FormatWithArgument(GetMessageText(kMsgSqliteNameNotFlat), name).c_str());
}

// Each write of the copy back hands the place this much of the mirror: it stays in the core's own
// cache from the read through the place's digest to the write.
constexpr std::uint32_t kCopyBackChunkBytes = 1 << 18;

void Copy(i_file& source, o_file& target) {
  const CopyStreamOptions options{false, CreateSharedStreamBufferProvider(),
                                  CreateNullProgressUnit()};
  CopyStreamResult result;
  if (CopyStream(source, target, options, result) != kCopyStreamCopied) throw result.error;
}

bool SameFile(const struct stat& before, const struct stat& after) {
  return before.st_ino == after.st_ino && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// The mirror is read into a buffer of the engine's own and that is what the place is handed, never
// a mapping of the file: a mirror cut under a mapping kills whoever touches the lost pages, the
// host too, with SIGBUS. Nothing should change the mirror during the copy (a local file in the
// engine's private directory); a mirror that did, cut or written over, is an error naming it rather
// than a database copied as part old, part new.
void CopyMirror(ri_file& source, o_file& target, const std::u16string& mirror_name) {
  auto* local = dynamic_cast<posix_file*>(&source);
  struct stat before = {};
  if (local == nullptr || fstat(local->GetDescriptor(), &before) != 0) return Copy(source, target);
  const auto size = static_cast<std::uint64_t>(before.st_size);
  std::vector<char> buffer(kCopyBackChunkBytes);
  std::uint64_t done = 0;
  while (done < size) {
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, kCopyBackChunkBytes));
    const std::uint32_t got =
        CheckedReadUpTo(TARVO_MIRROR_SITE("CopyToPlace", 90), source, buffer.data(), wanted);
    if (got == 0) break;
    CheckedWrite(TARVO_MIRROR_SITE("CopyToPlace", 95), target, buffer.data(), got);
    done += got;
  }
  struct stat after = {};
  if (done == size && fstat(local->GetDescriptor(), &after) == 0 && SameFile(before, after)) return;
  throw InitErrorWithMessage(
      TARVO_MIRROR_SITE("CopyToPlace", 97), kInvalidFileError,
      FormatWithArgument(GetMessageText(kMsgMirrorChanged), mirror_name).c_str());
}

// A copied mirror's last descriptor: closing it frees the file's pages, which takes long for a big
// one (some 90 ms for 256 MiB that were never written back, page by page), so it is closed on a
// thread of the pool beside the next step. Its name is gone by then: a kill leaves nothing behind.
std::int32_t CloseMirror(void* mirror) {
  delete static_cast<ri_file*>(mirror);
  return 0;
}

class PlaceMirroringEngine final : public FileMirroringEngine {
 public:
  PlaceMirroringEngine(std::shared_ptr<ArchivePlace> place, std::unique_ptr<rio_dir> working)
      : place_(std::move(place)),
        working_(std::move(working)),
        temporary_(std::make_shared<BaseTemporaryObject>(OpenTempDirectory(*working_), u"", true)),
        mirror_(OpenMirrorDirectory()) {
    // Marked before anything else looks: the folder of a save that is running is never removed.
    std::string folder = ConvertToUtf8(temporary_->GetPath());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    owner_ = std::make_unique<MirrorFolderOwner>(folder);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    RemoveAbandonedMirrorFolders(folder.substr(0, slash), folder.substr(slash + 1),
                                 static_cast<std::int64_t>(std::time(nullptr)));
  }
  ~PlaceMirroringEngine() override { WaitForClosedMirror(); }

  std::u16string CreateEmptyFile(const std::u16string& place_name,
                                 const std::u16string& mirror_name) override {
    RequireFlatName(place_name);
    RequireFlatName(mirror_name);
    // SQLite resolves the name on every open and ATTACH: refilling would drop uncopied changes.
    if (filled_.count(mirror_name) == 0 && place_->DoesExist(place_name)) {
      Load(place_name, mirror_name);
      filled_.insert(mirror_name);
    }
    return ConcatFilePath(TARVO_MIRROR_SITE("ComposeFullTmpPath", 79), temporary_->GetPath(),
                          mirror_name);
  }

  void ScheduleCopy(const std::u16string& mirror_name, const std::u16string& place_name) override {
    schedule_.emplace(mirror_name, place_name);
  }

  void CopyToPlace() override {
    for (const auto& [mirror_name, place_name] : schedule_) {
      UploadFile(mirror_name, place_name);
      filled_.erase(mirror_name);
    }
    schedule_.clear();
  }

 private:
  std::unique_ptr<rio_dir> OpenMirrorDirectory() {
    std::unique_ptr<rio_dir> mirror(working_->OpenDir(temporary_->GetPath().c_str()));
    if (mirror == nullptr)
      ThrowInvalidFile(TARVO_ERROR_SITE(kSiteConstant), TakeFileObjectError(*working_));
    return mirror;
  }

  void Load(const std::u16string& place_name, const std::u16string& mirror_name) {
    std::unique_ptr<ri_file> source = place_->OpenForRead(place_name, kPlaceOpenPlain);
    std::unique_ptr<rio_file> target = CreateEmptyMirror(mirror_name);
    try {
      const std::optional<std::uint64_t> unsealed = CopyCheckingPages(*source, *target);
      if (unsealed.has_value()) ThrowUnsealedPage(place_name, *unsealed);
      CheckedFlush(TARVO_MIRROR_SITE("Load", 57), *target);
    } catch (const Common::Error& error) {
      // Only the mirror is written: a full disk is the scratch space's.
      if (!ErrorChainHasCode(error, kFileDiskFull)) throw;
      throw NamedFileError(TARVO_MIRROR_SITE("Load", 57), NamedFile::kScratchFile,
                           MirrorPath(mirror_name), error);
    }
  }

  // A database that carries page checksums is checked whole as it is mirrored, from the buffer each
  // chunk is copied through, so that no save builds on a page the disk changed, read or not; the
  // first page that fails is given.
  static std::optional<std::uint64_t> CopyCheckingPages(ri_file& source, o_file& target) {
    std::vector<char> buffer(kCopyBackChunkBytes);
    std::optional<PageChecksumScan> pages;
    bool first = true;
    for (;;) {
      // Each chunk filled, so that the header comes whole with the first one.
      std::uint32_t got = 0;
      while (got < kCopyBackChunkBytes) {
        const std::uint32_t more = CheckedReadUpTo(TARVO_MIRROR_SITE("Load", 55), source,
                                                   buffer.data() + got, kCopyBackChunkBytes - got);
        if (more == 0) break;
        got += more;
      }
      if (got == 0) break;
      if (std::exchange(first, false)) {
        const std::optional<std::uint32_t> page_size =
            ChecksummedPageSize(std::string_view(buffer.data(), got));
        if (page_size.has_value()) pages.emplace(*page_size);
      }
      if (pages.has_value()) pages->Update(buffer.data(), got);
      CheckedWrite(TARVO_MIRROR_SITE("Load", 56), target, buffer.data(), got);
    }
    return pages.has_value() ? pages->first_failed() : std::nullopt;
  }

  [[noreturn]] static void ThrowUnsealedPage(const std::u16string& place_name, std::uint64_t page) {
    throw InitErrorWithMessage(
        TARVO_MIRROR_SITE("Load", 58), kFileCorrupted,
        FormatWithTwoArguments(GetMessageText(kMsgLiveDatabaseUnsound), place_name,
                               FormatWithArgument(GetMessageText(kMsgDatabasePageUnsealed),
                                                  ConvertFromUtf8(std::to_string(page))))
            .c_str());
  }

  // The engine's own opens of a mirror take only a regular file (internal/mirror_file.h).
  std::string MirrorPath(const std::u16string& name) {
    return ConvertToUtf8(
        ConcatFilePath(TARVO_MIRROR_SITE("CreateEmptyFile", 28), temporary_->GetPath(), name));
  }

  std::unique_ptr<rio_file> CreateEmptyMirror(const std::u16string& name) {
    return OpenMirrorFile(MirrorPath(name), O_RDWR | O_CREAT | O_TRUNC);
  }

  void UploadFile(const std::u16string& mirror_name, const std::u16string& place_name) {
    std::unique_ptr<ri_file> source = OpenMirrorFile(MirrorPath(mirror_name), O_RDONLY);
    {
      // Written whole: a place that can keeps the earlier content until the session commits.
      std::unique_ptr<rio_file> target =
          place_->OpenForWrite(place_name, kPlaceOpenPlain | kPlaceOpenReplace);
      try {
        SendHdchRequest(TARVO_MIRROR_SITE("WriteHdchHeader", 94), *target, kMirroredDatabaseTag);
        CopyMirror(*source, *target, mirror_name);
        CheckedFlush(TARVO_MIRROR_SITE("CopyToPlace", 96), *target);
      } catch (const Common::Error& error) {
        // The host shows the first line alone: it names the entry and the cause, not only "an
        // invalid file" or "a file operation". An error without a cause names the entry itself.
        const std::u16string cause = GetCauseText(error);
        if (cause.empty()) throw;
        throw AppendToErrorText(error, FormatWithTwoArguments(GetMessageText(kMsgArchiveEntryCause),
                                                              place_name, cause));
      }
    }
    // Only the name: the pages stay until `source` is closed.
    mirror_->Remove(mirror_name.c_str());
    if (mirror_->HasError()) {
      // Removed by another process meanwhile, say: the line a host shows names the copy.
      throw NamedFileError(TARVO_MIRROR_SITE("UploadFile", 86), NamedFile::kScratchFile,
                           MirrorPath(mirror_name), TakeFileObjectError(*mirror_));
    }
    CloseBeside(std::move(source));
  }

  void CloseBeside(std::unique_ptr<ri_file> mirror) {
    WaitForClosedMirror();
    try {
      closing_ = Common::CreateThread(&CloseMirror, mirror.get(), Common::kNormalPriority);
      mirror.release();
    } catch (const Common::Error&) {
      // No thread to be had: closed here, as it always could be.
    }
  }

  void WaitForClosedMirror() {
    if (closing_ != nullptr) closing_->Wait();
    closing_.reset();
  }

  std::shared_ptr<ArchivePlace> place_;
  std::unique_ptr<rio_dir> working_;
  // Let go only once the folder is removed, with the members below it.
  std::unique_ptr<MirrorFolderOwner> owner_;
  std::shared_ptr<TemporaryFileObject> temporary_;
  std::unique_ptr<rio_dir> mirror_;
  std::map<std::u16string, std::u16string> schedule_;  // mirror name → place name
  std::set<std::u16string> filled_;                    // mirrors in use since their last copy
  std::unique_ptr<Common::ThreadAccessor> closing_;    // the last copied mirror's close
};

class RenamingFileMirroringEngineDelegate final : public RenamingMirroringEngine {
 public:
  explicit RenamingFileMirroringEngineDelegate(std::shared_ptr<FileMirroringEngine> engine)
      : engine_(std::move(engine)) {}

  std::u16string CreateEmptyFile(const std::u16string& place_name,
                                 const std::u16string& mirror_name) override {
    return engine_->CreateEmptyFile(place_name, mirror_name);
  }
  void ScheduleCopy(const std::u16string& mirror_name, const std::u16string& place_name) override {
    const auto renamed = renamings_.find(place_name);
    engine_->ScheduleCopy(mirror_name, renamed == renamings_.end() ? place_name : renamed->second);
  }
  void CopyToPlace() override { engine_->CopyToPlace(); }
  void AddRenaming(const std::u16string& place_name, const std::u16string& replacement) override {
    renamings_[place_name] = replacement;
  }

 private:
  std::shared_ptr<FileMirroringEngine> engine_;
  std::map<std::u16string, std::u16string> renamings_;
};

}  // namespace

std::unique_ptr<FileMirroringEngine> CreateDatabaseMirroringEngine(
    std::shared_ptr<ArchivePlace> place) {
  std::unique_ptr<rio_dir> working(OpenCurrentDirectory());
  EnsureFileObjectNotNull(TARVO_MIRROR_SITE("CreateDatabaseMirroringEngine", 110), working.get());
  return std::make_unique<PlaceMirroringEngine>(std::move(place), std::move(working));
}

std::shared_ptr<RenamingMirroringEngine> CreateRenamingFileMirroringEngineDelegate(
    std::shared_ptr<FileMirroringEngine> engine) {
  return std::make_shared<RenamingFileMirroringEngineDelegate>(std::move(engine));
}

}  // namespace AppBackup
