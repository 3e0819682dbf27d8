#include "plugin/places/archive_place_over_archive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_reader.h"
#include "plugin/places/internal/content_digest.h"
#include "plugin/places/internal/database_judge.h"
#include "plugin/places/internal/database_list.h"
#include "plugin/places/internal/entry_switch.h"
#include "plugin/places/internal/host_entry.h"
#include "plugin/places/internal/scratch_copy.h"
#include "plugin/places/internal/writer_hold.h"

namespace AppBackup {
namespace {

using Detail::HoldsWriterLock;
using Detail::OpenSoundEntry;
using Detail::ReadMark;
using Detail::RequireSoundEntry;
using Detail::RequireWriterLock;
using Detail::WriterHold;

constexpr std::uint64_t kSiteConstant = 0x6D1FA93C07E45B82;
#define TARVO_PLACE_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

// The host takes the name up to its first NUL.
std::string EntryName(const std::u16string& name) {
  return ConvertToUtf8(name.substr(0, name.find(u'\0')));
}

// `file`, the entry `entry` as opened for writing, cut to nothing: a file written whole must not
// keep the tail of a longer content before it, which a reader would take for part of the new one.
std::unique_ptr<rio_file> EmptyEntry(std::unique_ptr<rio_file> file, const Common::LineTag& site,
                                     const std::string& entry) {
  file->Truncate(0);
  return RequireSoundEntry(std::move(file), site, entry);
}

constexpr std::int32_t kWarningLevel = 3;
// The rank database every saved backup has.
constexpr char16_t kFirstRankEntry[] = u"bunch_1_rank_1_meta.sqlite";
// The ranks of a bunch a reader copies together at most: the storage keeps three.
constexpr std::uint32_t kMaxCopiedRanks = 16;

// A shadow as this session writes it: the "HDCH" value it is sent, which the live entry gets when
// the shadow is copied over it, and the digest of what was written, while it is written in order
// from its start (else the commit reads the shadow back for it).
struct StagedShadow {
  std::uint32_t hdch_value = Detail::kNoHdchValue;
  Detail::ContentDigest digest;
  bool in_order = true;
};

// Forwards every call to the host's file of a shadow entry, checking before each write that the
// writer still holds the archive (a writer let in since may be writing the same shadow), and notes
// what `StagedShadow` keeps.
class ShadowFile final : public rio_file {
 public:
  ShadowFile(std::unique_ptr<rio_file> file, std::shared_ptr<StagedShadow> staged,
             std::shared_ptr<const WriterHold> hold)
      : file_(std::move(file)), staged_(std::move(staged)), hold_(std::move(hold)) {}

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    staged_->in_order = false;
    Forward([&] { file_->Read(buffer, size, done); });
  }
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    if (HasError()) return;
    try {
      RequireWriterLock(*hold_, TARVO_PLACE_SITE("Write"));
    } catch (const Common::Error& error) {
      error_ = error;
      return;
    }
    Forward([&] { file_->Write(buffer, size, done); });
    if (done == nullptr || position_ != staged_->digest.bytes()) staged_->in_order = false;
    const std::uint32_t written = done == nullptr ? 0 : *done;
    if (staged_->in_order) staged_->digest.Update(buffer, written);
    position_ += written;
  }
  void Flush() override {
    Forward([&] { file_->Flush(); });
  }
  void Rewind() override {
    Forward([&] { file_->Rewind(); });
  }
  uint64_t GetSize() override {
    return Forward([&] { return file_->GetSize(); });
  }
  uint64_t Seek(uint64_t position) override {
    return position_ = Forward([&] { return file_->Seek(position); });
  }
  uint64_t SeekRel(int64_t distance) override {
    return position_ = Forward([&] { return file_->SeekRel(distance); });
  }
  uint64_t SeekEnd(int64_t distance) override {
    return position_ = Forward([&] { return file_->SeekEnd(distance); });
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    Forward([&] { file_->Unlock(offset, length); });
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&] { file_->LockShared(offset, length, wait); });
  }
  void Truncate(uint64_t size) override {
    if (size != staged_->digest.bytes()) staged_->in_order = false;
    Forward([&] { file_->Truncate(size); });
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&] { file_->LockExclusive(offset, length, wait); });
  }
  void IOCTL(void* request) override {
    std::uint32_t code = 0;
    std::memcpy(&code, request, sizeof code);
    if (code == MakeRequestCode("HDCH")) {
      std::memcpy(&staged_->hdch_value, static_cast<const char*>(request) + 4,
                  sizeof(std::uint32_t));
    }
    Forward([&] { file_->IOCTL(request); });
  }

 private:
  // The wrapped file's error moves into this one's slot after each call.
  template <typename Call>
  auto Forward(Call call) -> decltype(call()) {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      if (file_->HasError()) error_ = TakeFileObjectError(*file_);
    } else {
      const auto result = call();
      if (file_->HasError()) error_ = TakeFileObjectError(*file_);
      return result;
    }
  }

  std::unique_ptr<rio_file> file_;
  std::shared_ptr<StagedShadow> staged_;
  std::shared_ptr<const WriterHold> hold_;
  std::uint64_t position_ = 0;  // opened emptied, at its start
};

// What a reader notes of the archive: the lock entry's token, then the switch record, when it
// opens; the record, then the token, when it is done. A save changes a database only while its
// record stands, and its writer renews the token after the copies of its switch and before it
// clears the record; a writer that finished a switch it found renews it again before it writes a
// shadow. So no save can change what a reader reads and leave both as the reader first found them.
struct ArchiveMarks {
  std::string writer_token;
  std::string record;
  bool operator==(const ArchiveMarks&) const = default;
};

class ArchivePlaceOverArchive final : public SimpleArchivePlaceBase {
 public:
  ArchivePlaceOverArchive(HostArchive* archive, const std::u16string& name, bool writer)
      : SimpleArchivePlaceBase(MakeMetadataFileNameMap()),
        archive_(archive),
        name_(name),
        writer_(writer),
        hold_(std::make_shared<WriterHold>()),
        coordinator_(CreateNullDeletionCoordinator()) {
    hold_->archive = archive;
    if (writer_) {
      Detail::TakeWriterLock(*hold_);
      FinishCommittedSwitch();
      // No save builds on an archive that lost a database: its next backup would read as whole.
      if (const auto listed = Detail::ReadDatabaseList(*archive_)) {
        Detail::RequireListedDatabases(
            *archive_, *listed, [](const std::string& entry) { return entry; },
            TARVO_PLACE_SITE("ArchivePlaceOverArchive"));
      }
    } else {
      TakeOpeningMarks();
    }
  }
  ~ArchivePlaceOverArchive() override { Detail::ReleaseWriterLock(*hold_); }

  std::u16string GetUri() override { return name_; }
  std::uint32_t GetPlaceFlags() override { return 0; }

  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t) override {
    RequireWriterDatabaseBesideBackups(name);
    if (writer_) {
      RequireSoundLiveDatabase(name);
    } else if (Detail::IsSwitchedEntryName(EntryName(name))) {
      return OpenDatabaseCopy(name);
    } else if (!Detail::IsBlobEntryName(EntryName(name))) {
      std::lock_guard<Mutex> guard(lock_);
      read_in_place_ = true;
    }
    return RequireSoundEntry(Open(name, kHostEntryReadOnly), TARVO_PLACE_SITE("OpenForRead"),
                             EntryName(name));
  }
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name, std::uint32_t flags) override {
    if (writer_ && (flags & kPlaceOpenReplace) != 0) return OpenShadow(name);
    const std::string entry = CurrentEntry(name);
    return EmptyEntry(OpenWritable(name, entry), TARVO_PLACE_SITE("OpenForWrite"), entry);
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name, std::uint32_t) override {
    return OpenWritable(name, CurrentEntry(name));
  }

  void Rename(const std::u16string&, const std::u16string&) override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("Rename"));
  }
  Common::Error CheckDataIntegrity(const std::u16string&) override { return Common::Error(); }
  bool DoesExist(const std::u16string& name) override;
  // Whether `name` opens and holds any byte.
  bool HoldsData(const std::u16string& name);
  void Delete(const std::u16string&) override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("Delete"));
  }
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
  void Commit(const Core::Optional<Common::Guid>&, bool final) override;
  // A reader's close fails with 0x15e0036 when a database copy was refused, or when a save changed
  // the archive while it was open and it read an entry in place that a save may change (one
  // neither a database, which it reads from its copy, nor a blob file, which saves only append
  // to): what it read may then mix two states.
  void Close() override {
    std::lock_guard<Mutex> guard(lock_);
    staged_.clear();
    copies_.clear();
    Detail::ReleaseWriterLock(*hold_);
    if (!writer_ && (refused_ || (read_in_place_ && ClosingMarks() != opening_marks_))) {
      ThrowArchiveChanged(TARVO_PLACE_SITE("Close"));
    }
  }
  std::shared_ptr<ArchiveLocation> GetLocation() override {
    ThrowOperationNotSupported(TARVO_PLACE_SITE("GetLocation"));
  }
  std::uint32_t GetPlaceKind() override { return 0; }
  void SetStoredContentReader(const std::u16string& name, StoredContentReader reader) override {
    std::lock_guard<Mutex> guard(lock_);
    readers_[EntryName(name)] = std::move(reader);
  }
  // What a switch holds in its shadow is read from there: damage found in it is the shadow's, and
  // naming the live entry would send whoever mends it to the wrong file.
  std::u16string GetReportedName(const std::u16string& name) override {
    const std::string entry = CurrentEntry(name);
    return entry == EntryName(name) ? name : ConvertFromUtf8(entry);
  }

 private:
  // The entry that holds `name`'s content for this place: its shadow while a switch is staged or
  // committed but not finished, the live entry otherwise.
  std::string CurrentEntry(const std::u16string& name) { return CurrentEntry(EntryName(name)); }
  std::string CurrentEntry(const std::string& entry) {
    std::lock_guard<Mutex> guard(lock_);
    return CurrentEntryLocked(entry);
  }
  std::string CurrentEntryLocked(const std::string& entry) const {
    if (staged_.count(entry) != 0 || shadowed_.count(entry) != 0) {
      return Detail::ShadowEntryName(entry);
    }
    return entry;
  }

  // Whether the host has `entry`; a failure other than a missing entry counts as there, for the
  // open that follows to report.
  bool EntryExists(const std::string& entry) {
    try {
      std::unique_ptr<rio_file> file(archive_->OpenNamedEntry(entry, kHostEntryReadOnly));
      return !ErrorChainHasCode(file->GetError(), kFileNotFound);
    } catch (const Common::Error& error) {
      return !ErrorChainHasCode(error, kFileNotFound);
    }
  }

  // An emptied writer database beside a saved backup's first rank database is damage, in an
  // archive that lists no databases too: read as empty, it would answer "no such table".
  void RequireWriterDatabaseBesideBackups(const std::u16string& name) {
    if (EntryName(name) != Detail::kMetadataEntry || CurrentEntry(name) != Detail::kMetadataEntry) {
      return;
    }
    try {
      const std::unique_ptr<rio_file> file = Open(name, kHostEntryReadOnly);
      if (file->HasError() || file->GetSize() != 0 || file->HasError()) return;
    } catch (const Common::Error&) {
      return;  // its own open says what is wrong
    }
    if (!HoldsData(kFirstRankEntry)) return;
    throw InitErrorWithMessage(TARVO_PLACE_SITE("OpenForRead"), kArchiveDatabaseLostErrorCode,
                               GetMessageText(kMsgWriterDatabaseEmptied));
  }

  // A save builds only on sound databases: a live one it reads is judged first, once, so that
  // damage the disk did fails the save naming the entry instead of going into its backup.
  void RequireSoundLiveDatabase(const std::u16string& name) {
    const std::string entry = EntryName(name);
    if (!Detail::IsSwitchedEntryName(entry) || CurrentEntry(name) != entry) return;
    std::lock_guard<Mutex> guard(lock_);
    if (judged_.count(entry) != 0 || !EntryExists(entry)) return;
    const Common::LineTag site = TARVO_PLACE_SITE("OpenForRead");
    std::unique_ptr<rio_file> file = OpenSoundEntry(*archive_, entry, kHostEntryReadOnly, site);
    const std::uint64_t size = file->GetSize();
    RequireSoundEntry(std::move(file), site, entry);
    std::optional<std::u16string> damage;
    const auto reader = readers_.find(entry);
    try {
      damage = Detail::FindDatabaseDamage(
          *archive_, entry, size, Detail::DatabaseCheck::kWholeUnlessChecksummed,
          reader == readers_.end() ? StoredContentReader() : reader->second);
    } catch (const Common::Error& error) {
      throw NamedFileError(site, NamedFile::kArchiveEntry, entry, error);
    }
    if (damage.has_value()) {
      throw InitErrorWithMessage(site, kFileCorrupted,
                                 FormatWithTwoArguments(GetMessageText(kMsgLiveDatabaseUnsound),
                                                        Utf8ToUtf16String(entry.c_str()), *damage)
                                     .c_str());
    }
    judged_.insert(entry);
  }

  std::unique_ptr<rio_file> Open(const std::u16string& name, std::int32_t mode) {
    return std::unique_ptr<rio_file>(archive_->OpenNamedEntry(CurrentEntry(name), mode));
  }

  // `entry`: `CurrentEntry(name)`, taken by the caller, which may name it in errors of its own.
  std::unique_ptr<rio_file> OpenWritable(const std::u16string& name, const std::string& entry) {
    std::lock_guard<Mutex> guard(lock_);
    read_in_place_ = true;
    // A reading place that writes reads what it wrote: its copies of the state it opened on go.
    copies_.clear();
    if (writer_) RequireWriterLock(*hold_, TARVO_PLACE_SITE("OpenForReadWrite"));
    std::unique_ptr<rio_file> file =
        OpenSoundEntry(*archive_, entry, kHostEntryReadWrite, TARVO_PLACE_SITE("OpenForReadWrite"));
    known_.insert(name);
    return file;
  }

  // The empty shadow of `name`, staged for the switch at the commit; the live entry is untouched.
  std::unique_ptr<rio_file> OpenShadow(const std::u16string& name) {
    const std::string entry = EntryName(name);
    // The next writer and every reader refuse a switch of anything else.
    if (!Detail::IsSwitchedEntryName(entry)) {
      ThrowOperationNotSupported(TARVO_PLACE_SITE("OpenForWrite"));
    }
    std::lock_guard<Mutex> guard(lock_);
    RequireWriterLock(*hold_, TARVO_PLACE_SITE("OpenForWrite"));
    const std::string shadow = Detail::ShadowEntryName(entry);
    std::unique_ptr<rio_file> file = EmptyEntry(
        OpenSoundEntry(*archive_, shadow, kHostEntryReadWrite, TARVO_PLACE_SITE("OpenForWrite")),
        TARVO_PLACE_SITE("OpenForWrite"), shadow);
    auto& staged = staged_[entry];
    staged = std::make_shared<StagedShadow>();
    known_.insert(name);
    return std::make_unique<ShadowFile>(std::move(file), staged, hold_);
  }

  // A reader's copy of the database `name` as the archive held it when the reader opened: a save
  // that switches it later does not reach the copy. The first database a reader opens brings the
  // copies of all the archive's databases with it, as a read reads them all soon; one opened later
  // that none of those is (an entry only a later save made) is copied then, with the other rank
  // databases of its bunch. A save that changed the archive while they were copied fails the read
  // with 0x15e0036, unless nothing was read yet: the reader then takes the archive as it is now and
  // copies once more. A database that is not whole by its header, or that the scratch space cannot
  // hold, is read in place, and the close tells whether a save changed the archive meanwhile.
  std::unique_ptr<ri_file> OpenDatabaseCopy(const std::u16string& name) {
    const Common::LineTag site = TARVO_PLACE_SITE("OpenForRead");
    const std::string wanted = EntryName(name);
    // One copying at a time: a reader that takes the archive anew must not keep a copy another
    // thread took of the state before.
    std::lock_guard<Mutex> copying(copy_lock_);
    for (bool again = false;; again = true) {
      {
        std::lock_guard<Mutex> guard(lock_);
        const auto copy = copies_.find(wanted);
        if (copy != copies_.end()) return copy->second->Open(site);
      }
      std::map<std::string, std::unique_ptr<Detail::ScratchCopy>> copied;
      Common::Error without_room;
      for (const std::string& database : DatabasesToCopy(wanted)) {
        const std::string entry = CurrentEntry(database);
        if (!IsWholeDatabase(entry)) continue;
        std::unique_ptr<Detail::ScratchCopy> copy =
            Detail::ScratchCopy::Take(*archive_, entry, site, &without_room);
        if (copy == nullptr) break;  // the scratch space is full: the rest are read in place
        copied.emplace(database, std::move(copy));
      }
      std::lock_guard<Mutex> guard(lock_);
      if (without_room.HasError()) without_room_ = without_room;
      if (ClosingMarks() == opening_marks_) {
        copies_.merge(copied);
        const auto copy = copies_.find(wanted);
        if (copy != copies_.end()) return copy->second->Open(site);
        read_in_place_ = true;
        return RequireSoundEntry(std::unique_ptr<rio_file>(archive_->OpenNamedEntry(
                                     CurrentEntryLocked(wanted), kHostEntryReadOnly)),
                                 site, wanted);
      }
      if (again || !copies_.empty() || read_in_place_) {
        // The close says it too: a caller may see this error only as the cause of its own.
        refused_ = true;
        ThrowArchiveChanged(site);
      }
      TakeOpeningMarks();
    }
  }
  // The databases to copy for `database`: it and the other rank databases of its bunch not yet
  // copied and, for the first, every database the archive holds (metadata.sqlite, then the ranks
  // of bunch 1 on up to the first bunch missing).
  std::vector<std::string> DatabasesToCopy(const std::string& database) {
    std::vector<std::string> wanted{database};
    std::lock_guard<Mutex> guard(lock_);
    AddBunchDatabases(database, wanted);
    if (!copies_.empty()) return wanted;
    if (database != Detail::kMetadataEntry && EntryExistsLocked(Detail::kMetadataEntry)) {
      wanted.push_back(Detail::kMetadataEntry);
    }
    for (std::uint64_t bunch = 1;; ++bunch) {
      const std::string first = Detail::RankDatabaseName(bunch, 1);
      if (std::find(wanted.begin(), wanted.end(), first) != wanted.end()) continue;
      if (!EntryExistsLocked(first)) break;
      wanted.push_back(first);
      AddBunchDatabases(first, wanted);
    }
    return wanted;
  }
  // Appends to `wanted` the rank databases of `database`'s bunch that the archive holds, from rank
  // 1 up to the first it lacks, but those copied or wanted already.
  void AddBunchDatabases(const std::string& database, std::vector<std::string>& wanted) {
    for (std::uint32_t rank = 1; rank <= kMaxCopiedRanks; ++rank) {
      const std::string sibling = Detail::RankDatabaseSibling(database, rank);
      if (sibling.empty()) return;
      if (copies_.count(sibling) != 0 ||
          std::find(wanted.begin(), wanted.end(), sibling) != wanted.end()) {
        continue;
      }
      if (!EntryExistsLocked(sibling)) return;
      wanted.push_back(sibling);
    }
  }
  // Whether `entry` is a database by its header, as long as the header says: only such a one is
  // copied. Another (damaged, or a sparse file of any size) is read in place, where SQLite reads no
  // more of it than it needs and reports the damage it meets. A failure is left to the copy.
  bool IsWholeDatabase(const std::string& entry) {
    try {
      std::unique_ptr<rio_file> file(archive_->OpenNamedEntry(entry, kHostEntryReadOnly));
      if (file->HasError()) return true;
      const std::uint64_t size = file->GetSize();
      if (file->HasError()) return true;
      return !Detail::FindDatabaseDamage(*archive_, entry, size, Detail::DatabaseCheck::kHeader)
                  .has_value();
    } catch (const Common::Error&) {
      return true;
    }
  }
  // Whether the entry that holds `entry`'s content opens; a failure is left to its own open.
  bool EntryExistsLocked(const std::string& entry) {
    try {
      std::unique_ptr<rio_file> probe(
          archive_->OpenNamedEntry(CurrentEntryLocked(entry), kHostEntryReadOnly));
      return !probe->HasError();
    } catch (const Common::Error&) {
      return false;
    }
  }
  // Where the databases were read in place because the scratch space could not hold their
  // copies, that is what the reader must mend: reading again alone meets the same.
  [[noreturn]] void ThrowArchiveChanged(const Common::LineTag& site) const {
    if (!without_room_.HasError()) {
      throw InitErrorWithMessage(site, kArchiveChangedWhileReadErrorCode,
                                 GetMessageText(kMsgArchiveChangedWhileRead));
    }
    Common::Error error = InitErrorWithMessage(
        site, kArchiveChangedWhileReadErrorCode,
        FormatWithArgument(GetMessageText(kMsgReadInPlaceChanged), without_room_.GetText())
            .c_str());
    throw SetErrorCause(error, without_room_);
  }
  // A reader's: the marks, then the switch it reads through.
  void TakeOpeningMarks() {
    opening_marks_.writer_token = ReadMark(*archive_, Detail::kWriterLockEntry);
    opening_marks_.record = ReadMark(*archive_, Detail::kSwitchRecordEntry);
    shadowed_.clear();
    FollowCommittedSwitch();
    RequireListedDatabases();
  }
  // A reader of an archive that lost a database would read fewer backups as if that were all.
  void RequireListedDatabases() {
    std::optional<std::set<std::string>> listed;
    try {
      listed = Detail::ReadDatabaseList(*archive_);
    } catch (const Common::Error& error) {
      TraceError(kWarningLevel, error);  // the databases' own opens say more
    }
    if (!listed.has_value()) return;
    Detail::RequireListedDatabases(
        *archive_, *listed, [this](const std::string& entry) { return CurrentEntryLocked(entry); },
        TARVO_PLACE_SITE("OpenForRead"));
  }

  void RenewWriterToken() {
    std::lock_guard<Mutex> guard(lock_);
    Detail::RenewWriterToken(*hold_);
  }
  ArchiveMarks ClosingMarks() {
    ArchiveMarks marks;
    marks.record = ReadMark(*archive_, Detail::kSwitchRecordEntry);
    marks.writer_token = ReadMark(*archive_, Detail::kWriterLockEntry);
    return marks;
  }
  // What the commit records for the entries staged: what this session wrote into each shadow.
  std::vector<Detail::SwitchedEntry> StagedEntries();
  // The steps of a final commit. The staged entries, held to what the next writer and the
  // readers will hold the record to (`lock_` held), with the copies that passed; a refusal leaves
  // the archive as it was.
  std::vector<Detail::SwitchedEntry> CheckBeforeRecord(Detail::VerifiedShadows& verified);
  // The record written, from which on the backup counts, or taken back where the writer lost the
  // archive before it: another writer may then have begun from the live entries.
  void WriteRecordOrTakeItBack(const std::vector<Detail::SwitchedEntry>& entries);
  // The copies of the record's shadows over the live entries and the record's clearing.
  void FinishOwnSwitch(const std::vector<Detail::SwitchedEntry>& entries,
                       const Detail::VerifiedShadows& verified);
  void FinishCommittedSwitch();
  void FollowCommittedSwitch();

  HostArchive* archive_;
  std::u16string name_;
  const bool writer_;
  Mutex lock_;
  std::set<std::u16string> known_;  // opened for writing or found to exist; never shrinks
  // Entries written whole into their shadows this session.
  std::map<std::string, std::shared_ptr<StagedShadow>> staged_;
  // Entries a committed, unfinished switch left in their shadows (a reader's view only).
  std::set<std::string> shadowed_;
  std::set<std::string> judged_;  // live databases found sound (a writer's)
  // How the entries a decorator encodes read as their content, by live entry.
  Detail::ContentReaders readers_;
  std::shared_ptr<WriterHold> hold_;
  ArchiveMarks opening_marks_;  // a reader's, taken as it opened
  // A reader's copies of the databases, by entry, each opened anew whenever it is opened again.
  std::map<std::string, std::unique_ptr<Detail::ScratchCopy>> copies_;
  bool read_in_place_ = false;  // an entry was opened that a save may change in place
  bool refused_ = false;        // a reader's: a database copy was refused
  Common::Error without_room_;  // a reader's: why the scratch space took no copy
  Mutex copy_lock_;             // a reader's, taken before `lock_`
  std::shared_ptr<DeletionCoordinator> coordinator_;
};

void ArchivePlaceOverArchive::FinishCommittedSwitch() {
  const std::optional<std::vector<Detail::SwitchedEntry>> record =
      Detail::ReadSwitchRecord(*archive_);
  if (!record.has_value()) return;
  Detail::FinishFoundSwitch(
      *archive_, *record, [this] { RequireWriterLock(*hold_, TARVO_PLACE_SITE("FinishSwitch")); });
  // A reader that opened on the shadows must not find this writer's next record in the same mark.
  RenewWriterToken();
}

void ArchivePlaceOverArchive::FollowCommittedSwitch() {
  // A reader must not fail where the host cannot even say whether there is a record: the live
  // entries are then all it has.
  std::optional<std::vector<Detail::SwitchedEntry>> record;
  try {
    record = Detail::ReadSwitchRecord(*archive_);
  } catch (const Common::Error& error) {
    TraceError(kWarningLevel, error);
  }
  if (!record.has_value()) return;
  // What a writer would refuse to finish is not read either: the live entries then hold the
  // backups saved before the switch, and the warning tells that the newest one is not among them.
  try {
    Detail::CheckSwitch(*archive_, *record, Detail::SwitchCheck::kFound);
  } catch (const Common::Error& error) {
    // Unless the live entries hold the newest backup already: its switch was copied whole.
    if (!Detail::SwitchCopied(*archive_, *record)) TraceError(kWarningLevel, error);
    return;
  }
  for (const Detail::SwitchedEntry& entry : *record) shadowed_.insert(entry.name);
}

std::vector<Detail::SwitchedEntry> ArchivePlaceOverArchive::StagedEntries() {
  std::vector<Detail::SwitchedEntry> entries;
  for (const auto& [entry, staged] : staged_) {
    const std::string shadow = Detail::ShadowEntryName(entry);
    Detail::SwitchedEntry switched{entry, staged->digest.bytes(), staged->hdch_value,
                                   staged->digest.head(), staged->digest.whole()};
    // Written otherwise than in order: its own bytes as the shadow holds them are all there is.
    if (!staged->in_order) switched = Detail::DigestEntry(*archive_, shadow, switched);
    // An entry the host will not open for writing fails the save before anything counts; one
    // missing is created by the copy only, so that a save that does not commit leaves none.
    if (EntryExists(entry)) {
      OpenSoundEntry(*archive_, entry, kHostEntryReadWrite, TARVO_PLACE_SITE("OpenForReadWrite"));
    }
    entries.push_back(switched);
  }
  return entries;
}

void ArchivePlaceOverArchive::Commit(const Core::Optional<Common::Guid>&, bool final) {
  std::vector<Detail::SwitchedEntry> entries;
  Detail::VerifiedShadows verified;
  {
    std::lock_guard<Mutex> guard(lock_);
    if (!final || staged_.empty()) {
      staged_.clear();
      return;
    }
    entries = CheckBeforeRecord(verified);
  }
  // Until the record is whole the earlier state stands; from then on the new one does.
  WriteRecordOrTakeItBack(entries);
  FinishOwnSwitch(entries, verified);
}

std::vector<Detail::SwitchedEntry> ArchivePlaceOverArchive::CheckBeforeRecord(
    Detail::VerifiedShadows& verified) {
  // No second writer may have come in (a removed lock entry lets one in).
  RequireWriterLock(*hold_, TARVO_PLACE_SITE("Commit"));
  std::vector<Detail::SwitchedEntry> entries = StagedEntries();
  staged_.clear();
  // What the next writer and the readers will hold the record to; the shadows are read back
  // whole, so one that another process cut or replaced while this save wrote it fails here, into
  // the private copies the live entries are then written from: what changes a shadow after this
  // reaches none of them.
  verified = Detail::CheckAndCopySwitch(*archive_, entries, Detail::SwitchCheck::kOwn, readers_);
  RequireWriterLock(*hold_, TARVO_PLACE_SITE("Commit"));
  // A record this writer did not write is another's commit since this one began, which this
  // one's would drop.
  if (Detail::ReadSwitchRecord(*archive_).has_value()) {
    throw InitErrorWithMessage(TARVO_PLACE_SITE("Commit"), kWriterLockLostErrorCode,
                               GetMessageText(kMsgWriterLockLost));
  }
  return entries;
}

void ArchivePlaceOverArchive::WriteRecordOrTakeItBack(
    const std::vector<Detail::SwitchedEntry>& entries) {
  Detail::WriteSwitchRecord(*archive_, entries);
  // Held after the record: any writer let in from now on finds the record and finishes this
  // switch before it writes anything.
  if (HoldsWriterLock(*hold_)) return;
  // Another writer came in between the last check and the record, and would lose its backup
  // to it: taken back, as far as no one has acted on it yet (the lock is lost either way).
  try {
    std::unique_ptr<rio_file> record(
        archive_->OpenNamedEntry(Detail::kSwitchRecordEntry, kHostEntryReadWrite));
    record->Truncate(0);
    record->Flush();
  } catch (const Common::Error& error) {
    TraceError(kWarningLevel, error);
  }
  throw InitErrorWithMessage(TARVO_PLACE_SITE("Commit"), kWriterLockLostErrorCode,
                             GetMessageText(kMsgWriterLockLost));
}

void ArchivePlaceOverArchive::FinishOwnSwitch(const std::vector<Detail::SwitchedEntry>& entries,
                                              const Detail::VerifiedShadows& verified) {
  const auto require_lock = [this] {
    RequireWriterLock(*hold_, TARVO_PLACE_SITE("Commit"), kMsgWriterLockLostInSwitch);
  };
  try {
    Detail::FinishOwnSwitch(*archive_, entries, verified, require_lock,
                            [this] { RenewWriterToken(); });
    // A lock lost once the switch was done is told of too: someone took the entry for stale.
    require_lock();
  } catch (const Common::Error& error) {
    // A copy that is not what was checked: the next writer refuses this switch, so the backup is
    // not saved.
    if (error.GetCode() == kArchiveSwitchDamagedErrorCode) throw;
    // Otherwise saved all the same: readers take the shadows the record names, and the next
    // writer (one let in once the lock was lost, too) finishes the copy before it writes
    // anything. A writer that lost the lock has stopped writing.
    TraceError(kWarningLevel, error);
  }
}

bool ArchivePlaceOverArchive::HoldsData(const std::u16string& name) {
  try {
    const std::unique_ptr<rio_file> file = Open(name, kHostEntryReadOnly);
    return !file->HasError() && file->GetSize() > 0;
  } catch (const Common::Error&) {
    return false;  // missing, or failing: no backup this check can vouch for
  }
}

bool ArchivePlaceOverArchive::DoesExist(const std::u16string& name) {
  std::lock_guard<Mutex> guard(lock_);
  if (known_.count(name) != 0) return true;
  std::unique_ptr<rio_file> file;
  try {
    file = Open(name, kHostEntryReadOnly);
  } catch (const Common::Error& error) {
    if (ErrorChainHasCode(error, kFileNotFound)) return false;
    throw;
  }
  if (file->GetError().GetCode() != 0) return false;
  // An empty database holds nothing: what a save that created it and did not commit left. An
  // emptied archive database beside the first bunch of a saved backup is damage instead, which the
  // read that follows reports rather than "no backup".
  const std::string entry = EntryName(name);
  if (Detail::IsSwitchedEntryName(entry) && file->GetSize() == 0 && !file->HasError() &&
      (entry != Detail::kMetadataEntry || !HoldsData(kFirstRankEntry))) {
    return false;
  }
  known_.insert(name);
  return true;
}

}  // namespace

StoragePropertyMap MakeMetadataFileNameMap() {
  return {{u"SqliteRanked.meta", u"metadata.sqlite"}};
}

std::unique_ptr<ArchivePlace> CreateArchivePlaceOverArchive(HostArchive* archive,
                                                            const std::u16string& place_name) {
  return std::make_unique<ArchivePlaceOverArchive>(archive, place_name, false);
}

std::unique_ptr<ArchivePlace> CreateWritingArchivePlaceOverArchive(
    HostArchive* archive, const std::u16string& place_name) {
  return std::make_unique<ArchivePlaceOverArchive>(archive, place_name, true);
}

}  // namespace AppBackup
