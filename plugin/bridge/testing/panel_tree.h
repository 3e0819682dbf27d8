// A cPanel-shaped backup for tests and benchmarks of the backup road: the session item "Session"
// (type 0x80000001) with the default session information, "BackupId", "BackupTime" and
// "ItemType" (what the session lookups select by), the panel instance
// "cPanel" with "FullPath", "Instance" and "JSON", and per account the groups "Databases",
// "Emails" and "Websites" with two members each. Header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/text/guid.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/session_info.h"

namespace AppBackup::testing {

inline constexpr std::uint32_t kSessionItemType = 0x80000001;
inline constexpr int kPanelItemsPerAccount = 1 + 3 * 3;

inline std::shared_ptr<PropertyMap> PanelProps(PropertyMap map) {
  return std::make_shared<PropertyMap>(std::move(map));
}

inline std::u16string PanelNumber(int n) {
  const std::string text = std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// Writes the backup below `root`; returns how many items it wrote.
inline int WritePanelTree(ItemWriter& root, std::int64_t time, int accounts,
                          const Common::Guid& backup_id) {
  auto session = root.CreateChild(0, ItemUid{u"Session", kSessionItemType, time});
  PropertyMap session_properties;
  WriteSessionInfoProperty(ArchiveSessionInfo{}, session_properties);
  session_properties.emplace("BackupId", backup_id);
  session_properties.emplace("BackupTime", static_cast<std::uint64_t>(time));
  session_properties.emplace("ItemType", std::uint64_t{kSessionItemType});
  session->WriteProperties(0, PanelProps(std::move(session_properties)));
  auto panel = session->CreateChild(1, ItemUid{u"cPanel", 2, time});
  panel->WriteProperties(0, PanelProps({{"FullPath", std::string("/home/metadata.json")},
                                        {"Instance", std::string("cPanel")},
                                        {"JSON", std::string("{\"accounts\":[]}")}}));
  int items = 2;
  for (int a = 0; a < accounts; ++a) {
    const std::u16string name = u"user" + PanelNumber(a);
    auto account = panel->CreateChild(2, ItemUid{name, 3, time});
    account->WriteProperties(0, PanelProps({{"name", name}, {"index", std::uint64_t(a)}}));
    for (const char16_t* group : {u"Databases", u"Emails", u"Websites"}) {
      auto members = account->CreateChild(3, ItemUid{group, 4, time});
      for (int m = 0; m < 2; ++m) {
        auto member = members->CreateChild(3, ItemUid{name + u"_" + PanelNumber(m), 5, time});
        member->WriteProperties(0, PanelProps({{"size", std::uint64_t(m + 1)}}));
        member->Close();
      }
      members->Close();
    }
    account->Close();
    items += kPanelItemsPerAccount;
  }
  panel->Close();
  session->Close();
  return items;
}

}  // namespace AppBackup::testing
