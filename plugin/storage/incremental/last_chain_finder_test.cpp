#include "plugin/storage/incremental/last_chain_finder.h"

#include <gtest/gtest.h>

namespace {

using AppBackup::Incremental::IncrementalLastChainFinder;

TEST(IncrementalLastChainFinder, NamesTheStoragesEntries) {
  const IncrementalLastChainFinder finder;
  EXPECT_EQ(finder.GetChainsName(), u"Incremental.chains");
  EXPECT_EQ(finder.GetCorruptedChainsName(), u"Incremental.chains.corrupted");
  EXPECT_EQ(finder.GetMetaStreamName(7), u"bunch_7_incr_meta");
}

// Readers of stored errors match the site identifier, so it stays what it was first issued as.
TEST(IncrementalLastChainFinder, RaisesTheCorruptedChainErrorAtItsKnownSite) {
  const Common::Error error = IncrementalLastChainFinder().GetCorruptedChainError(7);
  EXPECT_EQ(error.GetCode(), AppBackup::kLastChainCorruptedErrorCode);
  EXPECT_EQ(error.GetText(),
            u"The last backup chain is corrupted. Some backups will be unavailable.");
  EXPECT_EQ(error.GetRecord()->site_id, 0x17C4E9A2305BD86Fu + 69);
}

}  // namespace
