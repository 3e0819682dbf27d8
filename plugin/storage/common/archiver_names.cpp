/*
 * Completes an archiver entry from whichever of its two names is present, using a pair of fixed
 * tables, and renders volume numbers as comma-separated text. A present archiver name wins: the
 * type is then overwritten from it.
 */
#include "plugin/storage/common/archiver_names.h"

#include <map>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3C85A1E07F2D94B6;

constexpr char16_t kMsExchangeArchiver[] = u"MsExchangeArchiver";

// The Exchange archiver has no row because its type depends on the backup method. Lookups are
// case-sensitive.
const std::map<std::u16string, std::u16string> kArchiverTypeByName = {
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

// Not a plain inverse of the table above: both Exchange types lead to one name. A new archiver
// needs a row in each table to work in both directions.
const std::map<std::u16string, std::u16string> kArchiverNameByType = {
    {u"ad", u"ActiveDirectoryArchiver"},
    {u"file", u"FileArchiver"},
    {u"frsc", u"Forensic"},
    {u"disk", u"ImageArchiver"},
    {u"pdsi", u"IncompletePhysicalDataShipment"},
    {u"msex_db", kMsExchangeArchiver},
    {u"msex_doc", kMsExchangeArchiver},
    {u"mssql", u"MsSqlArchiver"},
    {u"oracle", u"OracleArchiver"},
    {u"cpanel", u"cPanelArchiver"},
    {u"Plesk", u"PleskArchiver"},
    {u"pds", u"PhysicalDataShipment"},
    {u"sdk", u"SdkArchiver"},
    {u"sst", u"SystemStateArchiver"},
};

}  // namespace

void FillArchiverNames(ArchiverEntry& entry, std::int32_t backup_method) {
  if (entry.ArchiverName.empty()) {
    const auto found = kArchiverNameByType.find(entry.ArchiveTypeName);
    // An unknown type leaves the name empty without an error, whereas an unknown name below
    // throws.
    if (found != kArchiverNameByType.end()) entry.ArchiverName = found->second;
    return;
  }
  if (entry.ArchiverName == kMsExchangeArchiver) {
    // Method 1 gives the database type; every other value gives the document type.
    entry.ArchiveTypeName = backup_method == 1 ? u"msex_db" : u"msex_doc";
    return;
  }
  const auto it = kArchiverTypeByName.find(entry.ArchiverName);
  if (it == kArchiverTypeByName.end()) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
  }
  entry.ArchiveTypeName = it->second;
}

// The set iterates in ascending order, so volumes 3, 1 and 2 become "1,2,3"; an empty set gives
// empty text.
PropertyValue JoinVolumeNumbers(const std::set<std::uint64_t>& volumes) {
  std::u16string text;
  for (const std::uint64_t volume : volumes) {
    if (!text.empty()) text += u',';
    text += UInt64ToText(volume);
  }
  return text;
}

}  // namespace AppBackup
