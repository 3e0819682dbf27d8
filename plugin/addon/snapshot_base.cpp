#include "plugin/addon/snapshot_base.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include "platform/skrivo/skrivo.h"
#include "plugin/client/archive_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/time_value.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/lazy_values.h"
#include "plugin/items/session_items.h"
#include "plugin/session/archive_session_factory.h"
#include "plugin/values/item_query.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x3E5B0C17A94D62F8;
// 1601-01-01 00:00:00 UTC, the first second a time is broken down for.
constexpr std::int64_t kFirstTimeSeconds = -11644473600;

// Straight to the host's tracer, without line tag or code, as the host expects these two lines.
void TraceToHost(const char16_t* text) {
  LoggingTracer* tracer = Logging_GetTracer();
  if (tracer != nullptr) tracer->Trace(tracer, nullptr, 2, 0, 0, text);
}

std::int64_t SystemClock() {
  TimeValue now;
  const std::int64_t seconds = GetCurrentTimeValue(now).seconds;
  if (seconds != kEmptyTimeSeconds) return seconds;
  // A clock past the last second a time can be broken down for (or unreadable) gives the empty
  // value, the smallest number there is: the backup would take a time before 1970. It gets the
  // last second instead, and one before 1601 the first, which keeps backups in order.
  TimeValue bound;
  return std::time(nullptr) < 0 ? kFirstTimeSeconds : InitMaxTimeValue(bound).seconds;
}

// The items below the root of the archive the session is open on, the session items among them,
// with as little of their data as a selection reads.
ItemSelection StoredSessionItems() {
  ItemQuery query;
  query.What.Traversal = Children;
  ItemSelection selection;
  selection.Queries.push_back(std::move(query));
  SetQueryReadScope(selection, true);
  return selection;
}

// The time of a save into the archive of `session`: the clock's, unless the archive holds a backup
// of that time or later, then one second past the newest. Backups are told apart by their time
// alone, and a clock set back must not give a backup the time of a stored one.
std::int64_t ChooseBackupTime(ArchiveSession& session, std::int64_t clock_time) {
  std::int64_t time = clock_time;
  for (auto items = session.SelectItems(StoredSessionItems()); items->IsValid();
       items->MoveNext()) {
    const ItemUid uid = items->GetUid();
    if (uid.item_type != kSessionItemType) continue;
    // At the largest time there is no later one: such a backup is stored over, as before.
    if (uid.backup_time < std::numeric_limits<std::int64_t>::max()) {
      time = std::max(time, uid.backup_time + 1);
    }
  }
  return time;
}

}  // namespace

std::shared_ptr<ArchiveSession> OpenThroughSessionFactory(ArchiveSessionRequest& request) {
  // A host that hands over no archive gets an error, not a crash in the session's first read.
  TARVO_CHECK(kSiteConstant, request.archive != nullptr);
  // The factory and its opener end here; the session keeps what it needs.
  const std::shared_ptr<ArchiveSessionFactory> factory =
      CreateArchiveSessionFactory(request.context, request.archive, request.archive_id);
  return factory->CreateSessionOpener(request.options)->OpenArchiveSession(1);
}

ArchiveSessionOptions MakeSnapshotSessionOptions() {
  ArchiveSessionOptions options;
  options.ArchiveVersion = CurrentArchiveVersion;
  options.ClientArchiveVersion = CurrentArchiveVersion;
  options.DataCopyDisabled = true;
  options.DataCopyRequested = false;
  options.Options = std::make_shared<PropertyMap>();
  return options;
}

namespace SornBase {

SornSnapshotAddon::SornSnapshotAddon(SnapshotServices services)
    : open_session_(std::move(services.open_session)),
      clock_time_(services.clock ? services.clock() : SystemClock()),
      backup_time_(clock_time_) {}

void SornSnapshotAddon::SetParameter(const char* name) {
  if (name != nullptr) parameter_names_.insert(name);
}

void SornSnapshotAddon::SetHostState(const AppAware::HostState& state) { host_state_ = state; }

void SornSnapshotAddon::SaveLogicalStructure(HostArchive* archive,
                                             AppAware::HostArgument argument) {
  TraceToHost(u"Start saving logical structure");
  const std::shared_ptr<ArchiveSession> session = CreateArchiveSession(archive, argument);
  backup_time_ = ChooseBackupTime(*session, clock_time_);
  const auto storage_properties = std::make_shared<PropertyMap>();
  std::shared_ptr<ItemWriter> root =
      session->CreateItemWriter(kSnapshotStorageName, storage_properties);
  std::shared_ptr<ItemWriter> session_item = WriteBackupId(root);
  FillApplicationProperties(session_item);
  session_item->Close();
  root->Close();
  session->Close();
  TraceToHost(u"Finish saving logical structure");
}

void SornSnapshotAddon::Thaw(AppAware::HostArgument) {}

void SornSnapshotAddon::FillApplicationProperties(std::shared_ptr<ItemWriter>&) {}

std::shared_ptr<ItemWriter> SornSnapshotAddon::WriteBackupId(std::shared_ptr<ItemWriter>& root) {
  std::shared_ptr<ItemWriter> session_item =
      root->CreateChild(0, ItemUid{kSessionItemName, kSessionItemType, backup_time_});
  SaveSessionInfo(ArchiveSessionInfo{}, *session_item);
  Common::Guid backup_id{};
  GenerateGuid(backup_id, 0);
  auto properties = std::make_shared<PropertyMap>();
  properties->emplace(kBackupIdProperty, backup_id);
  session_item->WriteProperties(0, std::move(properties));
  return session_item;
}

std::shared_ptr<ArchiveSession> SornSnapshotAddon::CreateArchiveSession(HostArchive* archive,
                                                                        AppAware::HostArgument) {
  Common::Guid archive_guid{};
  if (!GenerateGuid(archive_guid, 0)) {
    throw MakeExpressionError(TARVO_ERROR_SITE(kSiteConstant), "Common::CreateGuid(archiveID)");
  }
  ArchiveSessionRequest request;
  request.context =
      std::make_shared<PrototypedValueGenerator<std::shared_ptr<GenericExecutionContext>>>(
          CreateFakeExecutionContext());
  request.archive = archive;
  request.archive_id = Utf8ToUtf16String(GuidToString(archive_guid).c_str());
  request.options = MakeSnapshotSessionOptions();
  return open_session_(request);
}

}  // namespace SornBase
}  // namespace AppBackup
