/*
 * Checks the chain map text against literal strings in both directions, then through a property of
 * the fixture's place. Whole texts are compared, so a changed byte order or id order fails here
 * even while encoder and decoder still agree with each other. The property test looks at the raw
 * stored text as well as at the set read back.
 */
#include "plugin/storage/chains/chain_map_property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/base64.h"
#include "plugin/places/archive_place.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"

namespace {

using AppBackup::ChainIds;
using AppBackup::DecodeChainMap;
using AppBackup::EncodeChainMap;

TEST(ChainMap, EncodesAsStored) {
  EXPECT_EQ(EncodeChainMap({}), u"pXb+qAMBAaMA");
  EXPECT_EQ(EncodeChainMap({1}), u"pXb+qAMBAaMBAoMBAAAAAAAAAA==");
  // The set sorts 2, 1 before encoding, so the order of insertion never reaches the text.
  EXPECT_EQ(EncodeChainMap({2, 1}), u"pXb+qAMBAaMCAoMBAAAAAAAAAAKDAgAAAAAAAAA=");
}

TEST(ChainMap, ThreeHundredIdsTakeATwoByteCount) {
  ChainIds ids;
  // The factor gives ids up to 300000900, which fill several of the eight bytes instead of just
  // the lowest.
  for (std::uint64_t id = 1; id <= 300; ++id) ids.insert(id * 1000003);
  const std::u16string text = EncodeChainMap(ids);
  const std::string narrow(text.begin(), text.end());
  std::string bytes;
  ASSERT_TRUE(DecodeBase64(bytes, narrow.data(), narrow.data() + narrow.size()));
  ASSERT_EQ(bytes.size(), 6u + 4u + 300u * 10u);
  // The count's last two bytes have the low one first: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  EXPECT_EQ(bytes.substr(6, 4), std::string("\x01\xC3\x2C\x01", 4));
  EXPECT_EQ(DecodeChainMap(text), ids);
}

TEST(ChainMap, DecodesOnlyWellFormedText) {
  struct Case {
    const char* label;
    std::u16string text;
    bool valid;
    ChainIds ids;
  };
  const std::vector<Case> cases = {
      {"line breaks between groups", u"pXb+\r\nqAMB\nAaMBAoMB AAAAAAAAAA==\n", true, {1}},
      {"a repeated id counts once", u"pXb+qAMBAaMCAoMBAAAAAAAAAAKDAQAAAAAAAAA=", true, {1}},
      {"no final padding", u"pXb+qAMBAaMCAoMBAAAAAAAAAAKDAgAAAAAAAAA", false, {}},
      {"a character above 127", u"pXb+qAMBAaMA\u00e9", false, {}},
      {"empty", u"", false, {}},
      {"not a chain map", u"AAAAAAAA", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.valid) {
      EXPECT_EQ(DecodeChainMap(c.text), c.ids);
    } else {
      EXPECT_THROW(DecodeChainMap(c.text), Common::Error);
    }
  }
}

class ChainMapPropertyTest : public sqlite_testing::MirroredPlaceTest {};

TEST_F(ChainMapPropertyTest, RoundTripsThroughThePlace) {
  // An absent property has to be told apart before decoding, since an empty text would throw.
  EXPECT_EQ(AppBackup::ReadChainMapProperty(*place_, u"SqliteRanked.chains"), ChainIds{});
  AppBackup::WriteChainMapProperty(*place_, u"SqliteRanked.chains", {7, 3});
  AppBackup::WriteChainMapProperty(*place_, u"SqliteRanked.chains", {1, 2});
  EXPECT_EQ(place_->FindStorageProperty(u"SqliteRanked.chains").Get(),
            u"pXb+qAMBAaMCAoMBAAAAAAAAAAKDAgAAAAAAAAA=");
  EXPECT_EQ(AppBackup::ReadChainMapProperty(*place_, u"SqliteRanked.chains"), (ChainIds{1, 2}));
}

}  // namespace
