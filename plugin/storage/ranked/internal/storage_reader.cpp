/*
 * Answers which bunches and versions an archive holds, from the tables of its writer database, and
 * opens the root reader over them. Construction picks the source of known chains and reads the
 * archive version; `SetCoordinator` later adds a registry that also takes deletions and bunch
 * files into account. Each question about chains builds a new mapper on the registry in force at
 * that moment, so setting a coordinator changes later answers. The mapper goes both ways between
 * versions and bunches, using the items' backup times and the time range recorded for each bunch.
 */
#include "plugin/storage/ranked/internal/storage_reader.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plugin/foundation/text/message_format.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/chains/chain_registries.h"
#include "plugin/storage/chains/storage_utilities.h"
#include "plugin/storage/chains/version_maps.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/internal/last_bunch_finder.h"
#include "plugin/storage/ranked/internal/storage_root.h"
#include "plugin/storage/ranked/storage_version.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6A0F3C82D7B1E594;

// "{0}" is the writer database's schema.
const char16_t* const kArchiveVersionSql =
    u"SELECT value FROM {0}.archiveProperties WHERE name='ArchiveVersion'";
const char16_t* const kPropertyEncodingSql = u"SELECT id, name FROM {0}.propertyEncoding";
// The items table has no index on backupTime: its times are read in one pass per chain question,
// not scanned again for each version or bunch asked about.
const char16_t* const kBackupTimesSql = u"SELECT backupTime FROM {0}.items";
// BETWEEN includes both ends: a bunch from 100 to 200 holds the times 100 and 200.
const char16_t* const kBunchOfTimeSql =
    u"SELECT bunchId FROM {0}.bunches WHERE ?1 BETWEEN firstTime AND lastTime LIMIT 1";
const char16_t* const kRangeOfBunchSql =
    u"SELECT firstTime, lastTime FROM {0}.bunches WHERE bunchId=?1";

// Puts the schema name into the text, because SQL parameters can stand for values but not for
// schema names; the values themselves are bound later through ?1.
std::unique_ptr<Data::Command> Prepare(Data::Database& database, const char16_t* text) {
  return database.GetConnection()->CreateCommand(FormatWithArgument(text, database.GetName()));
}

// A bunch is known when the writer database's bunches table lists it (asked every time).
class BunchExistenceRegistry final : public ExistenceRegistry {
 public:
  explicit BunchExistenceRegistry(std::shared_ptr<Data::Database> database)
      : database_(std::move(database)) {}
  bool GetValue(const std::uint64_t& bunch_id) override {
    return IsBunchRecorded(*database_, bunch_id);
  }

 private:
  const std::shared_ptr<Data::Database> database_;
};

// Holds a share of the place, so a registry that keeps this functor can still ask after the reader
// is gone.
struct BunchFileExists {
  std::shared_ptr<ArchivePlace> place;
  bool operator()(std::uint64_t bunch_id) const { return DoesBunchExist(*place, bunch_id); }
};

// Lives for one chain question; each statement is prepared once and reset per query.
class SqliteRankedChainMapper final : public ChainMapper {
 public:
  // The const methods rebind these statements and fill `times_` without a lock, so a mapper is for
  // one thread at a time.
  SqliteRankedChainMapper(Data::Database& database, std::shared_ptr<ExistenceRegistry> actual)
      : backup_times_(Prepare(database, kBackupTimesSql)),
        bunch_of_version_(Prepare(database, kBunchOfTimeSql)),
        range_of_bunch_(Prepare(database, kRangeOfBunchSql)),
        actual_(std::move(actual)) {}

  // A version is some item's backup time; its chain is the first bunch whose range holds it.
  std::vector<std::uint64_t> GetChains(std::uint64_t version) const override {
    // The range alone is not enough: with items at 100 and 200 in a bunch from 100 to 200, version
    // 150 lies within the range but is no item's time, so it has no chain.
    if (!Times().contains(static_cast<std::int64_t>(version))) return {};
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the bind.
    bunch_of_version_->ResetAll();
    bunch_of_version_->BindInt64(1, static_cast<std::int64_t>(version));
    const auto result = bunch_of_version_->ExecuteQuery();
    if (!result->IsValid()) return {};
    const auto bunch_id = static_cast<std::uint64_t>(result->GetInt64(0));
    // The bunches table may still list a bunch that the registry no longer counts as existing; its
    // versions then have no chain.
    if (!actual_->GetValue(bunch_id)) return {};
    return {bunch_id};
  }

  // The backup times of items within the bunch's range; none without a range (or a bound).
  VersionSet GetVersions(std::uint64_t bunch_id) const override {
    // Asked before the query, so a bunch that does not count as existing costs no look-up of its
    // range.
    if (!actual_->GetValue(bunch_id)) return {};
    range_of_bunch_->ResetAll();
    range_of_bunch_->BindInt64(1, static_cast<std::int64_t>(bunch_id));
    const auto range = range_of_bunch_->ExecuteQuery();
    if (!range->IsValid() || range->IsNull(0) || range->IsNull(1)) return {};
    const std::int64_t first = range->GetInt64(0);
    const std::int64_t last = range->GetInt64(1);
    VersionSet versions;
    for (const std::int64_t time : Times()) {
      // Both ends count, as with BETWEEN in the other direction: times 100, 150 and 300 against a
      // range of 100 to 200 give 100 and 150. The comparison is made on signed values, as the
      // database stores them.
      if (first <= time && time <= last) versions.insert(static_cast<std::uint64_t>(time));
    }
    return versions;
  }

 private:
  const std::unordered_set<std::int64_t>& Times() const {
    if (times_.has_value()) return *times_;
    // A set, because many items can share one backup time and `GetChains` needs a quick membership
    // test.
    std::unordered_set<std::int64_t> times;
    for (auto result = backup_times_->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      times.insert(result->GetInt64(0));
    }
    backup_times_->ResetAll();
    // Kept only once whole: a failed read leaves no partial set behind.
    return times_.emplace(std::move(times));
  }

  const std::unique_ptr<Data::Command> backup_times_;
  const std::unique_ptr<Data::Command> bunch_of_version_;
  const std::unique_ptr<Data::Command> range_of_bunch_;
  const std::shared_ptr<ExistenceRegistry> actual_;
  mutable std::optional<std::unordered_set<std::int64_t>> times_;  // read on first use
};

// Root readers receive a shared pointer to this object through `shared_from_this`, so it must be
// owned by a `std::shared_ptr` before `OpenRootReader` is called.
class SqliteRankedStorageReader final
    : public BaseItemStorageReader,
      public std::enable_shared_from_this<SqliteRankedStorageReader> {
 public:
  // Already queries the archive for its layout, its version and, in some layouts, its chain list,
  // so an error in any of these means that no reader is created.
  SqliteRankedStorageReader(std::shared_ptr<ArchivePlace> place,
                            std::shared_ptr<Data::Database> writer_database,
                            std::shared_ptr<ReadonlyBunchProvider> bunch_provider)
      : place_(std::move(place)),
        writer_database_(std::move(writer_database)),
        bunch_provider_(std::move(bunch_provider)),
        known_chains_(CreateKnownChainRegistry()),
        bunch_files_(CreateThreadSafeValueRegistry(
            std::make_unique<Detail::CachingFactory<std::uint64_t, bool, BunchFileExists>>(
                BunchFileExists{place_}))),
        archive_version_(ReadArchiveVersion()) {}

  void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) override {
    // The base class gets its copy first, since the next statement moves the pointer away.
    BaseItemStorageReader::SetCoordinator(coordinator);
    actual_chains_ = CreateActualChainRegistry(place_->GetDeletionCoordinator(), known_chains_,
                                               bunch_files_, std::move(coordinator));
  }

  // Recorded, but without a writer database file of its own (as written, a listed bunch whose
  // file is missing is held).
  bool ContainsChain(std::uint64_t chain) const override {
    return known_chains_->GetValue(chain) && !bunch_files_->GetValue(chain);
  }

  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override {
    // A new mapper for each call reads the backup times again, so items added since the last
    // question are seen.
    const SqliteRankedChainMapper mapper(*writer_database_, GetActualChains());
    return BuildReverseVersionMap(mapper, versions);
  }

  ChainMap GetVersionsOfChains(const ChainMap& chains) const override {
    // The actual registry is passed here too, so both directions leave out the same bunches.
    const SqliteRankedChainMapper mapper(*writer_database_, GetActualChains());
    return FilterVersionMap(mapper, chains);
  }

  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override {
    // The encoder has to know the archive's names before the root reads items, and it is reached
    // through `resolver`, which the next statement moves away.
    FillPropertyNameEncoding(*resolver->GetPropertyNameEncoder());
    // The root is given the registry in force now; a coordinator set later does not replace the
    // one passed here.
    return CreateSqliteRankedStorageRoot(shared_from_this(), writer_database_, bunch_provider_,
                                         GetActualChains(), std::move(resolver), archive_version_);
  }

  // Returns the value read at construction, so the resolver is not needed and the database is not
  // asked again.
  Core::Optional<std::uint32_t> GetArchiveVersion(std::shared_ptr<LinkResolver>) const override {
    return archive_version_;
  }

  // This and the next two refuse by throwing, so a caller cannot take the refusal for a finished
  // check or copy.
  void CheckItems(const ChainMap&, ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  bool Check(ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  void ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  // Nothing to stop: the check and replication calls above throw at once.
  void Cancel() override {}

 private:
  std::shared_ptr<ExistenceRegistry> CreateKnownChainRegistry() {
    // Only this one layout asks the bunches table, and does so live. Any other version takes its
    // list from the chains property, read once here, so a bunch recorded there later is unknown to
    // this reader.
    if (SqliteRankedStorageVersion(place_).GetStoredVersion() ==
        kSqliteRankedLayoutWithOneWriterDatabase) {
      return std::make_shared<BunchExistenceRegistry>(writer_database_);
    }
    return CreateSimpleChainExistenceRegistry(
        ReadChainMapProperty(*place_, SqliteRankedLastBunchFinder().GetChainsName()));
  }

  // Version 2 without the archiveProperties table; none without its row.
  Core::Optional<std::uint32_t> ReadArchiveVersion() {
    if (!Data::DoesTableExist(*writer_database_, u"archiveProperties")) return 2u;
    const auto command = Prepare(*writer_database_, kArchiveVersionSql);
    const auto result = command->ExecuteQuery();
    if (!result->IsValid()) return {};
    return static_cast<std::uint32_t>(result->GetInt32(0));
  }

  void FillPropertyNameEncoding(PropertyNameEncoder& encoder) {
    // Without the table the encoder stays as the resolver supplied it.
    if (!Data::DoesTableExist(*writer_database_, u"propertyEncoding")) return;
    const auto command = Prepare(*writer_database_, kPropertyEncodingSql);
    for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      // The encoder takes 16-bit ids: 65535 fits and 65536 fails the check. A negative id fails
      // too, since -1 becomes 4294967295 in the cast, so no id is cut down to that of another
      // name.
      const std::uint16_t id = CheckedNarrowToUInt16(
          TARVO_ERROR_SITE(kSiteConstant), static_cast<std::uint32_t>(result->GetInt32(0)));
      encoder.Register(result->GetUtf8String(1), id);
    }
  }

  // Before any coordinator, the place coordinates no deletion as far as this reader knows: the
  // known bunches are the actual ones.
  std::shared_ptr<ExistenceRegistry> GetActualChains() const {
    return actual_chains_ ? actual_chains_ : known_chains_;
  }

  // Members are initialised in the order of declaration. The place and the writer database must
  // stay ahead of the registries and the archive version, whose initialisers use them.
  const std::shared_ptr<ArchivePlace> place_;
  const std::shared_ptr<Data::Database> writer_database_;
  const std::shared_ptr<ReadonlyBunchProvider> bunch_provider_;
  const std::shared_ptr<ExistenceRegistry> known_chains_;
  // Shared with the registry that `SetCoordinator` builds, so both ask the same source about bunch
  // files.
  const std::shared_ptr<ExistenceRegistry> bunch_files_;
  // Null until `SetCoordinator`, which assigns it without a lock; set the coordinator before other
  // threads use the reader.
  std::shared_ptr<ExistenceRegistry> actual_chains_;
  const Core::Optional<std::uint32_t> archive_version_;
};

}  // namespace

// Callers see only the `ItemStorageReader` interface. `std::make_shared` also sets up the shared
// ownership that `shared_from_this` relies on.
std::shared_ptr<ItemStorageReader> CreateSqliteRankedStorageReader(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<Data::Database> writer_database,
    std::shared_ptr<ReadonlyBunchProvider> bunch_provider) {
  return std::make_shared<SqliteRankedStorageReader>(std::move(place), std::move(writer_database),
                                                     std::move(bunch_provider));
}

}  // namespace AppBackup
