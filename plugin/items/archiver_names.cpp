/*
 * Translates between the two names of an archiver and turns a set of volume numbers into text. One
 * table of rows feeds two constant maps, one per direction, and `FillArchiverNames` picks the
 * direction by whether the entry's archiver name is empty. The Exchange archiver stays out of the
 * table because its one name stands for two types: it is added by hand to the type-to-name map and
 * has a branch of its own for the other direction.
 */
#include "plugin/items/archiver_names.h"

#include <map>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3C85A1E07F2D94B6;

constexpr char16_t kMsExchangeArchiver[] = u"MsExchangeArchiver";

struct ArchiverPair {
  const char16_t* name;
  const char16_t* type;
};

// One row per archiver; both lookup maps below are built from it.
constexpr ArchiverPair kArchivers[] = {
    {u"ActiveDirectoryArchiver", u"ad"},
    {u"FileArchiver", u"file"},
    {u"Forensic", u"frsc"},
    {u"ImageArchiver", u"disk"},
    {u"IncompletePhysicalDataShipment", u"pdsi"},
    {u"MsSqlArchiver", u"mssql"},
    {u"OracleArchiver", u"oracle"},
    {u"cPanelArchiver", u"cpanel"},
    {u"PleskArchiver", u"Plesk"},
    {u"PhysicalDataShipment", u"pds"},
    {u"SdkArchiver", u"sdk"},
    {u"SystemStateArchiver", u"sst"},
};

const std::map<std::u16string, std::u16string> kArchiverTypeByName = [] {
  std::map<std::u16string, std::u16string> map;
  for (const ArchiverPair& pair : kArchivers) map.emplace(pair.name, pair.type);
  return map;
}();

// The Exchange archiver has two types, chosen by backup method.
const std::map<std::u16string, std::u16string> kArchiverNameByType = [] {
  std::map<std::u16string, std::u16string> map;
  for (const ArchiverPair& pair : kArchivers) map.emplace(pair.type, pair.name);
  map.emplace(u"msex_db", kMsExchangeArchiver);
  map.emplace(u"msex_doc", kMsExchangeArchiver);
  return map;
}();

}  // namespace

void FillArchiverNames(ArchiverEntry& entry, std::int32_t backup_method) {
  if (entry.ArchiverName.empty()) {
    const auto found = kArchiverNameByType.find(entry.ArchiveTypeName);
    if (found != kArchiverNameByType.end()) entry.ArchiverName = found->second;
    return;
  }
  // Must come before the lookup: `kArchiverTypeByName` has no Exchange row, so the name would end
  // in the error below. A type already present is replaced: "file" with method 1 becomes
  // "msex_db".
  if (entry.ArchiverName == kMsExchangeArchiver) {
    entry.ArchiveTypeName = backup_method == 1 ? u"msex_db" : u"msex_doc";
    return;
  }
  const auto it = kArchiverTypeByName.find(entry.ArchiverName);
  if (it == kArchiverTypeByName.end()) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
  }
  entry.ArchiveTypeName = it->second;
}

PropertyValue JoinVolumeNumbers(const std::set<std::uint64_t>& volumes) {
  std::u16string text;
  for (const std::uint64_t volume : volumes) {
    // A number gives at least one digit, so empty text marks the first number and no comma leads:
    // {1, 5, 12} becomes "1,5,12".
    if (!text.empty()) text += u',';
    text += UInt64ToText(volume);
  }
  return text;
}

}  // namespace AppBackup
