#include "plugin/storage/ranked/internal/last_bunch_finder.h"

#include <gtest/gtest.h>

namespace {

TEST(SqliteRankedLastBunchFinder, NamesTheStoragesEntries) {
  const AppBackup::SqliteRankedLastBunchFinder finder;
  EXPECT_EQ(finder.GetChainsName(), u"SqliteRanked.chains");
  EXPECT_EQ(finder.GetCorruptedChainsName(), u"SqliteRanked.chains.corrupted");
  EXPECT_EQ(finder.GetMetaStreamName(7), u"bunch_7_rank_0_meta.sqlite");
}

// Readers of stored errors match the site identifier, so it stays what it was first issued as.
TEST(SqliteRankedLastBunchFinder, RaisesTheCorruptedChainErrorAtItsKnownSite) {
  const Common::Error error = AppBackup::SqliteRankedLastBunchFinder().GetCorruptedChainError(7);
  EXPECT_EQ(error.GetCode(), AppBackup::kLastChainCorruptedErrorCode);
  EXPECT_EQ(error.GetText(),
            u"The last backup chain is corrupted. Some backups will be unavailable.");
  EXPECT_EQ(error.GetRecord()->site_id, 0x62D0B83F9E417AC5u + 80);
}

}  // namespace
