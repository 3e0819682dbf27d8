/*
 * Checks how entries are completed in both directions, what an unknown archiver name does, and the
 * text made from volume numbers. The first and last tests run tables of inputs with the expected
 * results beside them.
 */
#include "plugin/items/archiver_names.h"

#include <gtest/gtest.h>

#include <limits>

#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;

TEST(FillArchiverNames, CompletesEntries) {
  const struct {
    std::u16string name, type;
    std::int32_t method;
    std::u16string want_name, want_type;
  } cases[] = {
      {u"", u"msex_doc", 0, u"MsExchangeArchiver", u"msex_doc"},
      {u"", u"file", 0, u"FileArchiver", u"file"},
      {u"", u"Plesk", 0, u"PleskArchiver", u"Plesk"},
      {u"", u"plesk", 0, u"", u"plesk"},  // case matters; unknown types are no error
      {u"", u"", 0, u"", u""},
      {u"MsExchangeArchiver", u"file", 1, u"MsExchangeArchiver", u"msex_db"},
      {u"MsExchangeArchiver", u"msex_db", 0, u"MsExchangeArchiver", u"msex_doc"},
      {u"MsExchangeArchiver", u"", 2, u"MsExchangeArchiver", u"msex_doc"},
      {u"MsExchangeArchiver", u"", -1, u"MsExchangeArchiver", u"msex_doc"},
      {u"FileArchiver", u"disk", 0, u"FileArchiver", u"file"},
      {u"Forensic", u"", 0, u"Forensic", u"frsc"},
      {u"cPanelArchiver", u"", 0, u"cPanelArchiver", u"cpanel"},
  };
  // The Exchange rows start with types such as "file" or "msex_db" to show that the method alone
  // decides: 1 gives "msex_db", while 0, 2 and -1 give "msex_doc".
  for (const auto& c : cases) {
    ArchiverEntry entry{c.name, 0, nullptr, c.type};
    FillArchiverNames(entry, c.method);
    EXPECT_EQ(entry.ArchiverName, c.want_name);
    EXPECT_EQ(entry.ArchiveTypeName, c.want_type);
  }
}

TEST(FillArchiverNames, UnknownArchiverNameFailsAndKeepsTheEntry) {
  // Differs from the table's "FileArchiver" only in the case of its first letter, which is enough
  // to miss the exact lookup. The type "disk" is there to show that nothing was written before the
  // throw.
  ArchiverEntry entry{u"fileArchiver", 0, nullptr, u"disk"};
  EXPECT_EQ(ThrownCode([&] { FillArchiverNames(entry, 0); }), 0x15d001fu);
  EXPECT_EQ(entry.ArchiveTypeName, u"disk");
}

TEST(JoinVolumeNumbers, JoinsInAscendingOrder) {
  // Covers the empty set, a single number without a comma, numbers given out of order, and the
  // largest 64-bit value.
  const struct {
    std::set<std::uint64_t> volumes;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{7}, u"7"},
      {{3, 1, 2}, u"1,2,3"},
      {{1, 5, 12}, u"1,5,12"},
      {{std::numeric_limits<std::uint64_t>::max()}, u"18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinVolumeNumbers(c.volumes), PropertyValue(c.text));
  }
}

}  // namespace
}  // namespace AppBackup
