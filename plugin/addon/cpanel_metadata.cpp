// The cPanel snapshot's record of the panel metadata: the panel instance item keeping the metadata
// file byte for byte, and under it one item per account with its databases, mailboxes and sites.
//
//   item          rank  name                       properties (at the item's rank)
//   panel         1     "cPanel"                   BackupMetadata, Instance, JSON
//   account       2     "id"                       DirectoryPath = "homeDir"
//   group         3     Databases/Emails/Websites  none
//   database      4     "name"                     Name, Type
//   mailbox       4     "email"                    Name
//   web site      4     member of "domainsData"    FQDN, Type
//
// Every item has type 4 and the snapshot's backup time.
#include <json/json.h>

#include <map>
#include <memory>
#include <string>

#include "plugin/addon/command_runner.h"
#include "plugin/addon/hosting_snapshot.h"
#include "plugin/addon/internal/metadata_outline.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/text/safe_json.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/session_items.h"

namespace TarvoBackup {
namespace {

using AppBackup::ItemUid;
using AppBackup::ItemWriter;
using AppBackup::PropertyMap;

constexpr uint64_t kSiteConstant = 0x2D94E7B1C05A68F3;
constexpr uint32_t kTreeItemType = 4;
constexpr uint32_t kPanelRank = 1;
constexpr uint32_t kAccountRank = 2;
constexpr uint32_t kGroupRank = 3;
constexpr uint32_t kMemberRank = 4;

// Items of the tree, all of one backup time.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::int64_t backup_time) : backup_time_(backup_time) {}

  std::unique_ptr<ItemWriter> Child(ItemWriter& parent, uint32_t rank,
                                    const std::string& name) const {
    return parent.CreateChild(
        rank, ItemUid{Utf8ToUtf16String(name.c_str()), kTreeItemType, backup_time_});
  }

  // A member item, closed after its properties: the item exists before they are read, as an error
  // in them leaves it.
  template <class ReadProperties>
  void Member(ItemWriter& group, const std::string& name, ReadProperties read) const {
    const std::unique_ptr<ItemWriter> item = Child(group, kMemberRank, name);
    item->WriteProperties(kMemberRank, std::make_shared<PropertyMap>(read()));
    item->Close();
  }

  void Account(ItemWriter& panel, const SafeJson& account) const {
    const std::unique_ptr<ItemWriter> item =
        Child(panel, kAccountRank, account["id"].SafeJsonAsString());
    item->WriteProperties(
        kAccountRank, std::make_shared<PropertyMap>(
                          PropertyMap{{"DirectoryPath", account["homeDir"].SafeJsonAsString()}}));
    if (account.SafeJsonIsMember("dbs")) Databases(*item, account["dbs"]);
    if (account.SafeJsonIsMember("emails")) Mailboxes(*item, account["emails"]);
    if (account.SafeJsonIsMember("domainsData")) Sites(*item, account["domainsData"]);
    item->Close();
  }

 private:
  void Databases(ItemWriter& account, const SafeJson& databases) const {
    const std::unique_ptr<ItemWriter> group = Child(account, kGroupRank, "Databases");
    for (const Json::Value& database : databases.Value()) {
      const SafeJson checked = WrapJsonValue(database);
      std::string name = checked["name"].SafeJsonAsString();
      Member(*group, name, [&] {
        return PropertyMap{{"Name", std::move(name)}, {"Type", checked["type"].SafeJsonAsString()}};
      });
    }
    group->Close();
  }

  void Mailboxes(ItemWriter& account, const SafeJson& mailboxes) const {
    const std::unique_ptr<ItemWriter> group = Child(account, kGroupRank, "Emails");
    for (const Json::Value& mailbox : mailboxes.Value()) {
      const std::string email = WrapJsonValue(mailbox)["email"].SafeJsonAsString();
      Member(*group, email, [&] { return PropertyMap{{"Name", email}}; });
    }
    group->Close();
  }

  void Sites(ItemWriter& account, const SafeJson& sites) const {
    const std::unique_ptr<ItemWriter> group = Child(account, kGroupRank, "Websites");
    // jsoncpp lists the members of objects (and of null) only; anything else is refused here.
    // Members come in the order of their names, as the listing of names gives them, without a
    // copy of the names or a second look-up of each member.
    if (!sites.Value().isNull()) sites.ValueShouldBe(Json::objectValue);
    for (auto site = sites.Value().begin(); site != sites.Value().end(); ++site) {
      const std::string domain = site.name();
      Member(*group, domain, [&] {
        return PropertyMap{{"FQDN", domain},
                           {"Type", WrapJsonValue(*site)["type"].SafeJsonAsString()}};
      });
    }
    group->Close();
  }

  std::int64_t backup_time_;
};

Common::Error MetadataError(uint32_t message, const std::u16string& path,
                            const Common::Error* cause) {
  Common::Error error = InitErrorWithMessage(
      TARVO_ERROR_SITE(kSiteConstant), AppBackup::Tarvo::kCommandFailedErrorCode,
      FormatWithArgument(GetMessageText(message), path).c_str());
  if (cause != nullptr) SetErrorCause(error, *cause);
  return error;
}

void WarnAboutMetadata(uint32_t message, const std::u16string& path) {
  TraceErrorAsWarning(MetadataError(message, path, nullptr));
}

// The account tree from the metadata file's content; a content that cannot be unpacked or parsed,
// or has no "accounts", is only a warning. The whole text is checked before the first account is
// written, so a text that is not JSON leaves no account; then each account is parsed from its
// place alone, so the parsed tree of the whole document is never held.
void WriteAccountTree(ItemWriter& panel, const std::u16string& path, std::string content,
                      std::int64_t backup_time) {
  if (AppBackup::Tarvo::HasGzipMagic(content)) {
    const std::string command =
        "tar -zxOf " + QuoteForShell(ConvertToUtf8(path)) + " metadata.json";
    if (AppBackup::Tarvo::CreateProcessWaitCollectOutProcessError(command, content).HasError()) {
      return;
    }
  }
  const MetadataOutline outline = OutlineMetadata(content);
  if (!outline.parsed) {
    WarnAboutMetadata(kMsgCannotParseCpanelMetadata, path);
    return;
  }
  const std::unique_ptr<Json::CharReader> reader = NewMetadataReader();
  if (!outline.root_is_object) {
    // Refused by the first look-up, as before: its message shows the value.
    Json::Value root;
    reader->parse(content.data(), content.data() + content.size(), &root, nullptr);
    WrapJsonValue(root).SafeJsonIsMember("accounts");
  }
  if (!outline.has_accounts) {
    WarnAboutMetadata(kMsgNoAccountsInMetadata, path);
    return;
  }
  const TreeBuilder tree(backup_time);
  for (const TextSpan& place : outline.accounts) {
    Json::Value account;
    if (!reader->parse(content.data() + place.begin, content.data() + place.end, &account,
                       nullptr)) {
      // The outline took the whole text: the reader disagreeing on a part is a fault, raised.
      throw MetadataError(kMsgCannotParseCpanelMetadata, path, nullptr);
    }
    tree.Account(panel, WrapJsonValue(account));
  }
}

}  // namespace

std::shared_ptr<ItemWriter> WritePanelInstance(ItemWriter& parent, const std::u16string& panel_name,
                                               const std::u16string& metadata_path,
                                               std::int64_t backup_time, std::string& content) {
  {
    const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
    EnsureFileObjectNotNull(TARVO_ERROR_SITE(kSiteConstant), current.get());
    const Common::Error read = AppBackup::Tarvo::ReadMetadata(*current, metadata_path, content);
    // The freeze said it wrote the file: without it the backup would hold no panel at all (an
    // agent configured to write it elsewhere, say), and passing that as saved hides the loss.
    if (read.HasError()) {
      throw MetadataError(kMsgCannotReadCpanelMetadata, metadata_path, &read);
    }
  }
  std::shared_ptr<ItemWriter> panel =
      parent.CreateChild(kPanelRank, ItemUid{panel_name, kTreeItemType, backup_time});
  TraceText(1, 0, 0,
            FormatMessageWithNumber(GetMessageText(kMsgCpanelMetadataSize),
                                    static_cast<uint32_t>(content.size()))
                .c_str());
  auto properties = std::make_shared<PropertyMap>();
  AppBackup::SetBackupMetadata(*properties, {{"FullPath", metadata_path}});
  properties->emplace("Instance", panel_name);
  properties->emplace("JSON", AppBackup::PropertyBytes(content.begin(), content.end()));
  panel->WriteProperties(kPanelRank, std::move(properties));
  return panel;
}

void SornCPanelSnapshotAddon::WriteMetadata(std::shared_ptr<ItemWriter>& session_item) {
  const std::u16string& path = MetadataPath();
  std::string content;
  const std::shared_ptr<ItemWriter> panel =
      WritePanelInstance(*session_item, GetPanelName(), path, GetBackupTime(), content);
  WriteAccountTree(*panel, path, std::move(content), GetBackupTime());
  // Closed on every normal return, the warnings' included: only a raised error leaves it open.
  panel->Close();
}

}  // namespace TarvoBackup
