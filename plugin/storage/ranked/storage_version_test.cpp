/*
 * Exercises the stored version through the properties of a test place: a test stores raw text,
 * builds a version object and checks what it answers. Because an object keeps the first nonzero
 * version it reads, a test that changes the property either builds a new object or checks the
 * cache on purpose. The later tests cover failures, writing and the error for an unsupported
 * version.
 */
#include "plugin/storage/ranked/storage_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/archive_place.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"

namespace {

using AppBackup::SqliteRankedStorageVersion;

// The host's place presets the layout-1 property; the cases set it themselves.
class StorageVersionTest : public sqlite_testing::MirroredPlaceTest {
 protected:
  // Left in place, the preset property would make every SqliteRanked version read as 1, whatever
  // text a test stores.
  void SetUp() override {
    MirroredPlaceTest::SetUp();
    place_->RemoveStorageProperty(u"SqliteRanked.meta");
  }
};

TEST_F(StorageVersionTest, StoredVersionsAgainstTheCurrentOne) {
  struct Case {
    const char* label;
    std::optional<std::u16string> version;  // "SqliteRanked.version"
    bool layout_one;                        // "SqliteRanked.meta" present
    int stored;
    bool compatible;
    bool equal;
  };
  // Against the current version 2: text 7 alone would be incompatible, but the layout-1 property
  // turns it into 1, which is older and so compatible; 0 and 1 are compatible without being equal,
  // and 3 is neither.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, 2, true, true},
      {"layout 1 wins over the version", u"7", true, 1, true, false},
      {"newer", u"3", false, 3, false, false},
      {"zero", u"0", false, 0, true, false},
      {"one without the meta", u"1", false, 1, true, false},
      {"current", u"2", false, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one place, so both properties are cleared first; otherwise the meta property
    // of the second case would make the third read 1 instead of 3.
    place_->RemoveStorageProperty(u"SqliteRanked.version");
    place_->RemoveStorageProperty(u"SqliteRanked.meta");
    if (c.version) place_->SetStorageProperty(u"SqliteRanked.version", *c.version);
    if (c.layout_one) place_->SetStorageProperty(u"SqliteRanked.meta", u"metadata.sqlite");
    SqliteRankedStorageVersion version(place_);
    EXPECT_EQ(version.GetStoredVersion(), c.stored);
    EXPECT_EQ(version.IsCompatible(), c.compatible);
    EXPECT_EQ(version.IsEqual(), c.equal);
  }
}

TEST_F(StorageVersionTest, OnlyAStoredZeroIsReadAgain) {
  place_->SetStorageProperty(u"SqliteRanked.version", u"0");
  SqliteRankedStorageVersion zero(place_);
  EXPECT_EQ(zero.GetStoredVersion(), 0);
  place_->SetStorageProperty(u"SqliteRanked.version", u"3");
  // The cached 0 counts as unread, so this call sees 3; from then on the cache is nonzero and the
  // later 1 goes unnoticed.
  EXPECT_EQ(zero.GetStoredVersion(), 3);
  place_->SetStorageProperty(u"SqliteRanked.version", u"1");
  EXPECT_EQ(zero.GetStoredVersion(), 3);
}

TEST_F(StorageVersionTest, UnreadableVersionsFail) {
  struct Case {
    std::u16string text;
    std::uint32_t code;
    std::u16string message;
  };
  const std::vector<Case> cases = {
      {u"300", kValueOutOfRangeErrorCode,
       u"Value 300 is out of range. Source type size: 8; Target type size: 1."},
      {u"two", kExpressionErrorCode, u""},
      {u"", kExpressionErrorCode, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    place_->SetStorageProperty(u"SqliteRanked.version", c.text);
    SqliteRankedStorageVersion version(place_);
    try {
      version.IsCompatible();
      // FAIL returns from the test body, so a case that throws nothing also ends the cases after
      // it.
      FAIL() << "nothing thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
      // An expression error is checked by its Expression parameter; the message column matters
      // just for the range error.
      if (c.code == kExpressionErrorCode) {
        EXPECT_STREQ(
            error.GetRecord()->operations->GetAnsiParameter(error.GetRecord(), "Expression"),
            "TextToNumber(value.Get(), versionValue)");
      } else {
        EXPECT_EQ(error.GetText(), c.message);
      }
    }
  }
}

TEST_F(StorageVersionTest, WriteStoresTheCurrentVersionAndKeepsTheCache) {
  place_->SetStorageProperty(u"SqliteRanked.version", u"1");
  SqliteRankedStorageVersion ranked(place_);
  EXPECT_EQ(ranked.GetStoredVersion(), 1);
  ranked.Write();
  EXPECT_EQ(place_->FindStorageProperty(u"SqliteRanked.version").Get(), u"2");
  EXPECT_EQ(ranked.GetStoredVersion(), 1);
  AppBackup::IncrementalStorageVersion incremental(place_);
  incremental.Write();
  EXPECT_EQ(place_->FindStorageProperty(u"Incremental.version").Get(), u"1");
}

TEST_F(StorageVersionTest, IncompatibleErrorNamesKindAndStoredVersion) {
  place_->SetStorageProperty(u"SqliteRanked.version", u"3");
  SqliteRankedStorageVersion version(place_);
  // Nothing has asked for the version before, so building the error does the read itself.
  const Common::Error error =
      AppBackup::CreateIncompatibleStorageVersionError(Common::LineTag{1, "f", "Open", 9}, version);
  EXPECT_EQ(error.GetCode(), AppBackup::kStorageVersionNotSupportedErrorCode);
  EXPECT_EQ(error.GetText(), u"Data store 'SqliteRanked' of version 3 is not supported.");
}

}  // namespace
