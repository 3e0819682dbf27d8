/*
 * Presents a host archive as an archive place by turning file names into entry names and opening
 * them through the host. Opened files are checked before they are handed out, and an error found
 * in one is thrown as the cause of an invalid-file error. Names opened for writing or found to
 * exist are remembered under a mutex, which lets `DoesExist` answer for them without asking the
 * host again. Operations such as renaming, deleting and measuring throw.
 */
#include "plugin/session/archive_place_over_archive.h"

#include <cstdint>
#include <mutex>
#include <set>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/storage/common/item_reader.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6D1FA93C07E45B82;
// `__LINE__` expands where the macro is used, so a tag carries the line of the code that raises
// the error.
#define TARVO_PLACE_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

// The host takes the name up to its first NUL.
std::string EntryName(const std::u16string& name) {
  // Without a NUL, `find` returns `npos` and `substr` keeps the whole name.
  return ConvertToUtf8(name.substr(0, name.find(u'\0')));
}

// Searches the whole cause chain, so a `kFileNotFound` wrapped in another error is still found.
bool HoldsCode(const Common::Error& error, std::uint32_t code) {
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    if (record->code == code) return true;
  }
  return false;
}

// The file, or 0x15d0130 with the file's error as cause (the file deleted).
std::unique_ptr<rio_file> RequireSoundEntry(std::unique_ptr<rio_file> file,
                                            const Common::LineTag& site) {
  if (file->GetError().GetCode() == 0) return file;
  // The error has to be taken out before the file that holds it is destroyed.
  const Common::Error cause = TakeFileObjectError(*file);
  file.reset();
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  throw SetErrorCause(error, cause);
}

class ArchivePlaceOverArchive final : public SimpleArchivePlaceBase {
 public:
  ArchivePlaceOverArchive(HostArchive* archive, const std::u16string& name)
      : SimpleArchivePlaceBase(MakeMetadataFileNameMap()),
        archive_(archive),
        name_(name),
        coordinator_(CreateNullDeletionCoordinator()) {}

  std::u16string GetUri() override { return name_; }
  std::uint32_t GetPlaceFlags() override { return 0; }

  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t) override {
    // Does not record the name, so a later `DoesExist` still asks the host.
    return RequireSoundEntry(Open(name, kHostEntryReadOnly), TARVO_PLACE_SITE("OpenForRead"));
  }
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name, std::uint32_t) override {
    return OpenWritable(name);
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name, std::uint32_t) override {
    return OpenWritable(name);
  }

  void Rename(const std::u16string&, const std::u16string&) override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("Rename"));
  }
  Common::Error CheckDataIntegrity(const std::u16string&) override { return Common::Error(); }
  bool DoesExist(const std::u16string& name) override;
  void Delete(const std::u16string&) override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("Delete"));
  }
  // No return statement is needed, as the call throws; the same holds for the other unsupported
  // operations that have a result type.
  bool DeleteAll() override { ThrowOperationNotSupported(TARVO_PLACE_SITE("DeleteAll")); }
  std::uint64_t GetSize() override { ThrowOperationNotSupported(TARVO_PLACE_SITE("GetSize")); }
  std::uint64_t GetSize(const std::u16string&) override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("GetSize"));
  }
  std::shared_ptr<BackupsAccessor> GetBackupsAccessor() override { return nullptr; }
  std::shared_ptr<DeletionCoordinator> GetDeletionCoordinator() override { return coordinator_; }
  std::unique_ptr<TapeSliceEnumerator> GetTapeSliceEnumerator() override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("GetTapeSliceEnumerator"));
  }
  void Commit(const Core::Optional<Common::Guid>&, bool) override {}
  void Close() override {}
  std::shared_ptr<ArchiveLocation> GetLocation() override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("GetLocation"));
  }
  std::uint32_t GetPlaceKind() override { return 0; }

 private:
  std::unique_ptr<rio_file> Open(const std::u16string& name, std::int32_t mode) {
    return std::unique_ptr<rio_file>(archive_->OpenNamedEntry(EntryName(name), mode));
  }

  // Serves both writing modes. The lock spans the open and the insert, so a concurrent `DoesExist`
  // waits and then finds the name.
  std::unique_ptr<rio_file> OpenWritable(const std::u16string& name) {
    const std::string entry = EntryName(name);
    std::lock_guard<Mutex> guard(lock_);
    std::unique_ptr<rio_file> file = RequireSoundEntry(
        std::unique_ptr<rio_file>(archive_->OpenNamedEntry(entry, kHostEntryReadWrite)),
        TARVO_PLACE_SITE("OpenForReadWrite"));
    // Reached only when the entry opened without error; a failed open leaves the name unrecorded.
    known_.insert(name);
    return file;
  }

  // Borrowed: the place never deletes it, so the archive must outlive the place.
  HostArchive* archive_;
  std::u16string name_;
  Mutex lock_;
  std::set<std::u16string> known_;  // opened for writing or found to exist; never shrinks
  std::shared_ptr<DeletionCoordinator> coordinator_;
};

// Tests existence by opening the entry for reading and dropping the file again. `Open` takes no
// lock itself, so it can be called with `lock_` held.
bool ArchivePlaceOverArchive::DoesExist(const std::u16string& name) {
  std::lock_guard<Mutex> guard(lock_);
  if (known_.count(name) != 0) return true;
  std::unique_ptr<rio_file> file;
  try {
    file = Open(name, kHostEntryReadOnly);
  } catch (const Common::Error& error) {
    // Only a missing entry means "no" here; other thrown errors go on to the caller, who could
    // otherwise mistake a failed open for absence.
    if (HoldsCode(error, kFileNotFound)) return false;
    throw;
  }
  if (file->GetError().GetCode() != 0) return false;
  // Only positive answers are remembered, so a name found missing is looked up again next time.
  known_.insert(name);
  return true;
}

}  // namespace

// The constructor of the place hands this map to its base class.
StoragePropertyMap MakeMetadataFileNameMap() {
  return {{u"SqliteRanked.meta", u"metadata.sqlite"}};
}

std::unique_ptr<ArchivePlace> CreateArchivePlaceOverArchive(HostArchive* archive,
                                                            const std::u16string& place_name) {
  return std::make_unique<ArchivePlaceOverArchive>(archive, place_name);
}

}  // namespace AppBackup
