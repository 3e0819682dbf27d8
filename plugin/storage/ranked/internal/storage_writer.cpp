/*
 * Carries one modifying session of a ranked storage from opening to storing. `OpenRoot` records
 * the bunch, creates its tables and builds the stack of item writers; `Save` closes the rank
 * databases and mirrors them to the place; `Close` prunes the records, writes the chain list and
 * stores the writer database last. `opened_bunches_` carries the databases from `OpenRoot` to
 * `Save`, and `root_opened_` tells `Close` whether there is a writer database to store. The
 * coordinator must be set before these calls need the current bunch, and removals must come before
 * a `Close` that shuts the writer database's connection.
 */
#include "plugin/storage/ranked/internal/storage_writer.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/archive_place.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/ranked/backup_time_gathering_writer.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/internal/archive_versions.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/root_item_writer.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/storage_version.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x4B91E07D25C3A8F6;
constexpr std::uint32_t kModeFlagBit = 0x80000000u;
constexpr std::uint32_t kDefaultArchiveVersion = 8;
const char kDesiredArchiveVersionKey[] = "DesiredArchiveVersion";
const char16_t kChainsProperty[] = u"SqliteRanked.chains";
// A row that would break a uniqueness constraint of the table is skipped without an error.
const char16_t kInsertPropertyEncodingSql[] =
    u"INSERT OR IGNORE INTO {0}.propertyEncoding VALUES (?,?)";

// The top bit is masked off before the comparison: 0x80000003 becomes 3 and counts as an append
// mode, while 0x80000002 becomes 2 and does not.
bool IsAppendMode(std::uint32_t mode) {
  const std::uint32_t bits = mode & ~kModeFlagBit;
  return bits == 1 || bits == 3 || bits == 4;
}

std::u16string WriterDatabaseName(std::uint64_t bunch) {
  return GetBunchName(bunch, GetRankDatabaseName(kWriterDatabaseRank));
}

// Writes every id of the storage's name encoder into `propertyEncoding`.
class PropertyNameEncodingSaver final : public PropertyNameEncodingCallback {
 public:
  explicit PropertyNameEncodingSaver(std::unique_ptr<Data::Command> command)
      : command_(std::move(command)) {}

  void OnPropertyRegistered(const std::string& name, std::uint16_t id) override {
    std::u16string wide;
    Utf8ToUtf16Whole(wide, name);
    // Item writers on several threads enter names; the one prepared command takes one at a time.
    const std::lock_guard<Mutex> guard(lock_);
    // SQLite refuses to bind values to a statement that has been run and not reset, so the reset
    // comes before the binds.
    command_->ResetAll();
    command_->BindInt32(1, id);
    command_->BindString(2, wide);
    command_->ExecuteNonQuery();
  }

 private:
  Mutex lock_;
  const std::unique_ptr<Data::Command> command_;
};

// The saver lives exactly as long as its registration; the registration goes first, so the
// encoder stops calling before the saver is freed.
struct SaverRegistration {
  // Members are destroyed in reverse order of declaration, so `saver` must stay declared before
  // `registration`.
  std::shared_ptr<PropertyNameEncodingSaver> saver;
  PropertyNameEncoder::Registration registration;
};

class SqliteRankedStorageWriter final : public BaseItemStorageWriter {
 public:
  SqliteRankedStorageWriter(std::shared_ptr<ArchivePlace> place, std::uint32_t mode,
                            std::shared_ptr<Data::Database> writer_database,
                            Core::Optional<std::uint64_t> last_intact_bunch,
                            Core::Optional<std::uint64_t> last_bunch,
                            std::shared_ptr<ReadWriteBunchProvider> bunch_provider,
                            std::shared_ptr<RenamingMirroringEngine> meta_engine,
                            std::shared_ptr<FileMirroringEngine> rank_engine)
      : place_(std::move(place)),
        mode_(mode),
        writer_database_(std::move(writer_database)),
        last_intact_bunch_(std::move(last_intact_bunch)),
        last_bunch_(std::move(last_bunch)),
        bunch_provider_(std::move(bunch_provider)),
        meta_engine_(std::move(meta_engine)),
        rank_engine_(std::move(rank_engine)),
        orphan_cleanup_(place_->GetDeletionCoordinator()->IsCoordinatingDeletion()) {}

  // Hands back the newest bunch even when it is not intact; `last_intact_bunch_` may name an older
  // one or be empty.
  Core::Optional<std::uint64_t> SetCoordinator(
      std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    BaseItemStorageWriter::SetCoordinator(std::move(coordinator));
    return last_bunch_;
  }

  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override;
  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder> encoder) override;
  void Save() override;
  bool Close(std::uint8_t flag) override;

 private:
  // Asked anew on each use, so `OpenRoot`, `Save` and `Close` depend on the coordinator giving the
  // same number throughout the session.
  std::uint64_t CurrentBunch() const { return GetCoordinator()->GetChainNumber(); }
  void RefuseAppendToCorruptedBunch(std::uint64_t bunch) const;
  std::uint32_t ReadArchiveVersion(const PropertyMap& root_properties) const;
  void RegisterSaver(const std::shared_ptr<PropertyNameEncoder>& encoder);
  // A storage of layout 1 keeps one writer database for all bunches under its own name.
  bool HasOneWriterDatabase() const;
  std::vector<std::uint64_t> FindOrphanedBunches(std::uint64_t current);
  void StoreWriterDatabase();

  const std::shared_ptr<ArchivePlace> place_;
  const std::uint32_t mode_;
  const std::shared_ptr<Data::Database> writer_database_;
  const Core::Optional<std::uint64_t> last_intact_bunch_;
  const Core::Optional<std::uint64_t> last_bunch_;
  const std::shared_ptr<ReadWriteBunchProvider> bunch_provider_;
  const std::shared_ptr<RenamingMirroringEngine> meta_engine_;
  const std::shared_ptr<FileMirroringEngine> rank_engine_;
  // Initialised from the member `place_`, because the constructor's parameter has been moved from
  // by then; `place_` must therefore stay declared earlier. It governs only the cleanup in `Save`:
  // `Close` prunes rows whatever its value.
  const bool orphan_cleanup_;
  // Stays false when `OpenRoot` was not called or refused the append; `Close` then leaves the
  // writer database unstored.
  bool root_opened_ = false;
  // Databases of the bunches opened for writing, whose connections `Save` closes.
  std::map<std::uint64_t, std::shared_ptr<RankedDatabaseProvider>> opened_bunches_;
  SpinLock registration_lock_;  // guards registration_
  std::shared_ptr<SaverRegistration> registration_;
};

std::unique_ptr<ItemWriter> SqliteRankedStorageWriter::OpenRoot(
    PropertyMapHolder root_properties, std::shared_ptr<LinkResolver> resolver) {
  // Comes before any write, so a refused mode leaves the writer database as it was.
  if (!IsAppendMode(mode_)) ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  const std::uint64_t bunch = CurrentBunch();
  RefuseAppendToCorruptedBunch(bunch);
  // Only now: after a refused append, Close would store this writer database over the file of
  // the corrupted bunch.
  root_opened_ = true;
  InsertBunch(*writer_database_, bunch);
  const std::uint32_t archive_version = ReadArchiveVersion(*root_properties);
  RankedSchema::CreateMetaTables(*writer_database_, archive_version);
  auto context =
      std::make_shared<EncodingContext>(EncodingContext{resolver->GetPropertyNameEncoder()});
  // Registered before the root writer exists, so ids entered while items are written reach the
  // saver. For versions up to the limit nothing is saved to `propertyEncoding`.
  if (archive_version > kLastTextNamesVersion) RegisterSaver(context->encoder);

  const ReadWriteBunch opened = bunch_provider_->GetReadWriteBunch(bunch);
  // Remembered here because `Save` releases the provider's bunches first and still needs this
  // one's connection in order to close it.
  opened_bunches_[bunch] = opened.database_provider;
  RankedSchema::CreateRankTables(*opened.database_provider, archive_version);
  std::shared_ptr<BlobRankStatistics> statistics =
      CreateBlobRankStatistics(writer_database_, bunch);
  std::shared_ptr<ItemWriter> root = CreateSqliteRankedRootWriter(
      opened.items_buffer, opened.blob_writer, opened.database_provider, std::move(statistics),
      std::move(context), archive_version);
  // The gathering writer is the outermost layer, so the caller's operations meet it before the
  // root writer.
  return CreateBackupTimeGatheringWriter(std::move(root), writer_database_, bunch);
}

// Only the newest bunch can be refused, and only when it is not also the last intact one. With
// newest 7 and intact 7, appending to 7 passes; with intact 6 or none, appending to 7 throws,
// while starting bunch 8 passes.
void SqliteRankedStorageWriter::RefuseAppendToCorruptedBunch(std::uint64_t bunch) const {
  if (last_bunch_.IsEmpty() || last_bunch_.Get() != bunch) return;
  if (last_intact_bunch_.HasValue() && last_intact_bunch_.Get() == bunch) return;
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenRoot", __LINE__),
                             kLastBunchCorruptedErrorCode,
                             GetMessageText(kMsgCannotAppendToCorruptedChain));
}

// Without the property the version is 8. A given value is read as 64 bits and narrowed with a
// check, so 4294967296 throws instead of wrapping to 0. The error names `OpenRoot`, the caller, as
// its site.
std::uint32_t SqliteRankedStorageWriter::ReadArchiveVersion(
    const PropertyMap& root_properties) const {
  const auto found = root_properties.find(kDesiredArchiveVersionKey);
  if (found == root_properties.end()) return kDefaultArchiveVersion;
  std::uint64_t version = 0;
  ExtractPropertyValue(found->second, version);
  return CheckedNumericCast(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenRoot", __LINE__), version);
}

void SqliteRankedStorageWriter::RegisterSaver(const std::shared_ptr<PropertyNameEncoder>& encoder) {
  const std::lock_guard<SpinLock> guard(registration_lock_);
  // One saver serves the writer until `Close`; further calls change nothing.
  if (registration_ != nullptr) return;
  auto holder = std::make_shared<SaverRegistration>();
  holder->saver =
      std::make_shared<PropertyNameEncodingSaver>(writer_database_->GetConnection()->CreateCommand(
          FormatText(kInsertPropertyEncodingSql, writer_database_->GetName())));
  holder->registration = encoder->RegisterCallback(holder->saver);
  // Assigned last, so a failure to prepare the command or to register leaves the field null and a
  // later call can try again.
  registration_ = std::move(holder);
}

bool SqliteRankedStorageWriter::HasOneWriterDatabase() const {
  // Read from the place on each call, which is why `Close` keeps the answer it got before writing
  // the version itself.
  return SqliteRankedStorageVersion(place_).GetStoredVersion() ==
         kSqliteRankedLayoutWithOneWriterDatabase;
}

// Finds bunches that the writer database records but the place no longer holds. With 3, 4 and 5
// recorded, 5 current and only 4 in the place, the result is 3: the current bunch is spared
// without looking for it. Ids are collected first, so no query is open on the table when the
// callers delete.
std::vector<std::uint64_t> SqliteRankedStorageWriter::FindOrphanedBunches(std::uint64_t current) {
  std::vector<std::uint64_t> orphans;
  for (auto rows = SelectBunchIds(*writer_database_); rows->IsValid(); rows->MoveNext()) {
    const auto bunch = static_cast<std::uint64_t>(rows->GetInt64(0));
    if (bunch != current && !DoesBunchExist(*place_, bunch)) orphans.push_back(bunch);
  }
  return orphans;
}

void SqliteRankedStorageWriter::Save() {
  if (IsAppendMode(mode_)) {
    bunch_provider_->ReleaseAllBunches();
    // The mirror copies only files SQLite has closed: a reader still holding the bunch would keep
    // its rank databases out of the place, so their connection closes here.
    for (const auto& [bunch, databases] : opened_bunches_) {
      databases->GetReadWriteConnection()->Close();
    }
    // Emptied so that a second `Save` does not try to close the same connections again.
    opened_bunches_.clear();
    rank_engine_->CopyToPlace();
  }
  // In layout 1 no bunch has a file of its own: every older bunch would look orphaned.
  if (!orphan_cleanup_ || HasOneWriterDatabase()) return;
  const std::uint64_t current = CurrentBunch();
  // The search for orphans and their deletion run in one transaction, so the list matches the rows
  // being deleted from.
  TransactionScope transaction(writer_database_->GetConnection());
  DeleteBunches(*place_, *writer_database_, FindOrphanedBunches(current));
  transaction.Commit();
}

// The flag is ignored. The result tells whether the writer database was stored.
bool SqliteRankedStorageWriter::Close(std::uint8_t) {
  {
    const std::lock_guard<SpinLock> guard(registration_lock_);
    // The saver holds a prepared command on the writer database, so it has to go before
    // `StoreWriterDatabase` closes that connection. Dropping the registration also ends the
    // encoder's calls into it.
    registration_.reset();
  }
  // Layout 1 stays layout 1: its one writer database returns under its own name, and a layout-2
  // version over it would hide the earlier bunches from the next opening.
  const bool one_writer_database = HasOneWriterDatabase();
  if (!one_writer_database) SqliteRankedStorageVersion(place_).Write();
  const std::uint64_t current = CurrentBunch();
  if (!one_writer_database) {
    TransactionScope transaction(writer_database_->GetConnection());
    // Unlike `DeleteBunches` in `Save`, this call is given no place and works on the database
    // alone. It runs before the ids are read below, so the chain list leaves out bunches that have
    // vanished.
    DeleteBunchesRows(*writer_database_, FindOrphanedBunches(current));
    transaction.Commit();
  }
  ChainIds chains;
  for (auto rows = SelectBunchIds(*writer_database_); rows->IsValid(); rows->MoveNext()) {
    chains.insert(static_cast<std::uint64_t>(rows->GetInt64(0)));
  }
  WriteChainMapProperty(*place_, kChainsProperty, chains);
  // By now the chain list is written, and the version too outside layout 1; only the writer
  // database is left out, with its connection still open.
  if (!root_opened_) return false;
  StoreWriterDatabase();
  return true;
}

void SqliteRankedStorageWriter::StoreWriterDatabase() {
  const std::uint64_t current = CurrentBunch();
  // The source name is that of the last intact bunch, or of bunch 1 when there is none. With
  // intact 6 and current 7, the file known under the name for 6 is stored under the name for 7.
  const std::uint64_t opened_from = last_intact_bunch_.HasValue() ? last_intact_bunch_.Get() : 1;
  // The rename counts only for files closed after it, so it comes before the connection closes.
  meta_engine_->AddRenaming(WriterDatabaseName(opened_from), WriterDatabaseName(current));
  // From here on nothing may query the writer database, so this stays the last use of it in
  // `Close`.
  writer_database_->GetConnection()->Close();
  meta_engine_->CopyToPlace();
}

// Removal works on whole bunches: the versions listed for a bunch are not looked at. Bunches the
// writer database does not record are skipped, so a request for 3 and 9 with only 3 recorded
// deletes 3, and a request with none recorded changes nothing.
void SqliteRankedStorageWriter::RemoveItems(const ChainMap& chains,
                                            std::shared_ptr<PropertyNameEncoder>) {
  std::vector<std::uint64_t> recorded;
  for (const auto& [bunch, versions] : chains) {
    if (IsBunchRecorded(*writer_database_, bunch)) recorded.push_back(bunch);
  }
  if (recorded.empty()) return;
  // The provider lets go of each bunch before its data is deleted, so it does not keep databases
  // of a removed bunch in use.
  for (const std::uint64_t bunch : recorded) bunch_provider_->ReleaseBunch(bunch);
  DeleteBunches(*place_, *writer_database_, recorded);
}

}  // namespace

std::shared_ptr<ItemStorageWriter> CreateSqliteRankedStorageWriter(
    std::shared_ptr<ArchivePlace> place, std::uint32_t mode,
    std::shared_ptr<Data::Database> writer_database,
    Core::Optional<std::uint64_t> last_intact_bunch, Core::Optional<std::uint64_t> last_bunch,
    std::shared_ptr<ReadWriteBunchProvider> bunch_provider,
    std::shared_ptr<RenamingMirroringEngine> meta_engine,
    std::shared_ptr<FileMirroringEngine> rank_engine) {
  return std::make_shared<SqliteRankedStorageWriter>(
      std::move(place), mode, std::move(writer_database), std::move(last_intact_bunch),
      std::move(last_bunch), std::move(bunch_provider), std::move(meta_engine),
      std::move(rank_engine));
}

}  // namespace AppBackup
