// `AppBackup::SornBase::SornSnapshotAddon`: the plug-in's snapshot object. Saving the logical
// structure opens an archive session over the host's archive, writes the "Session" item of the
// "SqliteRanked" storage with the session information and a new "BackupId", lets the subclass add
// its items (`FillApplicationProperties`), then closes item, root and session in that order. Each
// save has its own session and one backup time for all its items: the clock's when the object was
// built, or one second past the newest backup the archive holds when that is later, since backups
// are told apart by their time alone (two saves within a second, a clock set back). Not for two
// threads at once; failures are thrown `Common::Error`s and end the save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "plugin/addon/app_aware.h"
#include "plugin/addon/execution_context.h"
#include "plugin/foundation/system/value_generator.h"
#include "plugin/items/archive_session_options.h"

namespace AppBackup {

using ExecutionContextGenerator = ValueGenerator<std::shared_ptr<GenericExecutionContext>>;

// What an archive session is opened with: the execution context the session works in, the host's
// archive, the archive id (a new GUID as text) and the options.
struct ArchiveSessionRequest {
  std::shared_ptr<ExecutionContextGenerator> context;
  HostArchive* archive = nullptr;
  std::u16string archive_id;
  ArchiveSessionOptions options;
};

// Opens the session of one save. The default goes through the session factory over the host's
// archive and opens mode 1: a simple session over a batching write session.
using SessionOpenFunction = std::function<std::shared_ptr<ArchiveSession>(ArchiveSessionRequest&)>;
std::shared_ptr<ArchiveSession> OpenThroughSessionFactory(ArchiveSessionRequest& request);

// The options every session of a snapshot gets: archive and client version 8, no data copy from
// earlier backups, an empty options map.
ArchiveSessionOptions MakeSnapshotSessionOptions();

inline constexpr std::uint32_t kSessionItemType = 0x80000001;
inline constexpr char16_t kSessionItemName[] = u"Session";
inline constexpr char16_t kSnapshotStorageName[] = u"SqliteRanked";
inline constexpr char kBackupIdProperty[] = "BackupId";

// Replaceable for tests: where sessions come from and what time it is (seconds since 1970 UTC).
struct SnapshotServices {
  SessionOpenFunction open_session = OpenThroughSessionFactory;
  std::function<std::int64_t()> clock;  // empty: the system clock
};

namespace SornBase {

class SornSnapshotAddon : public AppAware::Snapshot {
 public:
  explicit SornSnapshotAddon(SnapshotServices services = {});
  ~SornSnapshotAddon() override = default;

  void SetParameter(const char* name) override;
  void SetHostState(const AppAware::HostState& state) override;
  void SaveLogicalStructure(HostArchive* archive, AppAware::HostArgument argument) override;
  void Thaw(AppAware::HostArgument argument) override;
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void FillApplicationProperties(std::shared_ptr<ItemWriter>& session_item) override;
  std::shared_ptr<ItemWriter> WriteBackupId(std::shared_ptr<ItemWriter>& root) override;
  std::shared_ptr<ArchiveSession> CreateArchiveSession(HostArchive* archive,
                                                       AppAware::HostArgument argument) override;

  // The time of the save under way or last made; before any, the clock's.
  std::int64_t GetBackupTime() const { return backup_time_; }
  const std::set<std::string>& GetParameterNames() const { return parameter_names_; }

 private:
  SessionOpenFunction open_session_;
  const std::int64_t clock_time_;  // seconds since 1970 UTC, read when the object was built
  std::int64_t backup_time_;
  std::set<std::string> parameter_names_;
  AppAware::HostState host_state_{};
};

}  // namespace SornBase
}  // namespace AppBackup
