/*
 * Runs the encrypting and decrypting places over a real host directory and checks them from both
 * sides: through the places, where content must come back in plain text, and in the raw stored
 * files, where it must not show. The last test adds the writing place underneath, whose Commit has
 * to judge databases it stores only in encrypted form.
 */
#include "plugin/places/encrypting_archive_place.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "plugin/foundation/errors/utf8.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/internal/entry_switch.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/sqlite_bytes.h"

namespace {

using error_testing::ExpectThrown;
using file_testing::ReadFileBytes;
using file_testing::WriteFileBytes;
using session_testing::PlaceTest;
using session_testing::ReadAll;
using session_testing::WriteAll;

constexpr std::int32_t kAes256 = 3;

class EncryptingPlaceTest : public PlaceTest {
 protected:
  std::unique_ptr<AppBackup::ArchivePlace> Encrypting(const std::u16string& password) {
    // The factories take this pointer by reference and empty it, so they need a named variable,
    // not the result of Inner() itself.
    std::shared_ptr<AppBackup::ArchivePlace> inner = Inner();
    return AppBackup::CreateEncryptingArchivePlace(inner, password, kAes256);
  }
  std::unique_ptr<AppBackup::ArchivePlace> Decrypting(const std::u16string& password) {
    std::shared_ptr<AppBackup::ArchivePlace> inner = Inner();
    return AppBackup::CreateDecryptingArchivePlace(inner, password);
  }
  // Each call builds a new place over the same host, so an encrypting and a decrypting place meet
  // only in what that host stores.
  std::shared_ptr<AppBackup::ArchivePlace> Inner() {
    return AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri");
  }
};

TEST_F(EncryptingPlaceTest, AnEmptyPasswordFailsReadingOpensBeforeAnythingIsOpened) {
  // The file exists, so a missing file cannot be what makes the opens fail.
  WriteFileBytes(host_.PathOf("a"), "stored");
  auto encrypting = Encrypting(u"");
  auto decrypting = Decrypting(u"");
  const struct {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"decrypting OpenForRead", [&] { decrypting->OpenForRead(u"a", 0); }},
      {"encrypting OpenForRead", [&] { encrypting->OpenForRead(u"a", 0); }},
      {"encrypting OpenForReadWrite", [&] { encrypting->OpenForReadWrite(u"a", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(error.GetCode(), AppBackup::kPasswordRequiredErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, "GetPassword");
    // The host recorded no open, which shows that the password was checked before the stored file
    // was reached.
    EXPECT_TRUE(host_.TakeOpens().empty());
  }
}

TEST_F(EncryptingPlaceTest, AnEmptyPasswordFailsAWriteOpenAfterTheTargetIsCreated) {
  auto encrypting = Encrypting(u"");
  EXPECT_EQ(ExpectThrown([&] { encrypting->OpenForWrite(u"new", 0); }).GetCode(),
            AppBackup::kPasswordRequiredErrorCode);
  EXPECT_EQ(host_.TakeOpens().size(), 1u);
  // The file created before the refusal stays behind, and finding it needs no password.
  EXPECT_TRUE(encrypting->DoesExist(u"new"));
}

TEST_F(EncryptingPlaceTest, WrittenBytesAreStoredEncryptedAndReadBack) {
  const std::string plain = "the items of one backup, twice: the items of one backup";
  auto encrypting = Encrypting(u"secret");
  {
    std::unique_ptr<rio_file> file = encrypting->OpenForWrite(u"db", 0);
    WriteAll(*file, plain);
    EXPECT_EQ(ReadAll(*file), "") << "a file opened for writing reads empty";
  }
  EXPECT_EQ(ReadFileBytes(host_.PathOf("db")).find("items of one backup"), std::string::npos);
  auto decrypting = Decrypting(u"secret");
  EXPECT_TRUE(decrypting->DoesExist(u"db")) << "other operations see the stored file";
  EXPECT_EQ(ReadAll(*encrypting->OpenForRead(u"db", 0)), plain);
  EXPECT_EQ(ReadAll(*decrypting->OpenForRead(u"db", 0)), plain);

  {
    std::unique_ptr<rio_file> file = encrypting->OpenForReadWrite(u"db", 0);
    EXPECT_EQ(ReadAll(*file), plain);
    // Moves to the end so that the write appends; the last check expects the old text followed by
    // the new.
    file->SeekEnd(0);
    WriteAll(*file, " and more");
  }
  EXPECT_EQ(ReadAll(*decrypting->OpenForRead(u"db", 0)), plain + " and more");
}

// A protected storage's rank databases go through the encrypting place into the writing place's
// shadows: the writer judges each under the encryption, so a sound database saves and content that
// is no database is refused, and a switch found later (its shadows encrypted, no password given
// yet) is finished by the next writer and followed by a reader.
TEST_F(EncryptingPlaceTest, TheWritingPlaceJudgesEncryptedDatabasesInTheirPlainText) {
  const std::string first = session_testing::SqliteBytes("first rank", 3);
  const std::string second = session_testing::SqliteBytes("second rank", 5);
  // Builds a fresh writing place on each call. The blocks below let one go before the next is
  // made, so each save starts from what the directory holds.
  const auto writer = [&] {
    std::shared_ptr<AppBackup::ArchivePlace> inner =
        AppBackup::CreateWritingArchivePlaceOverArchive(&host_, u"uri");
    return AppBackup::CreateEncryptingArchivePlace(inner, u"secret", kAes256);
  };
  const auto replace = [](AppBackup::ArchivePlace& place, const std::string& bytes) {
    // The opened file is a temporary that is destroyed with this statement, so the content is
    // complete before Commit runs.
    WriteAll(*place.OpenForWrite(u"bunch_1_rank_1_meta.sqlite", AppBackup::kPlaceOpenReplace),
             bytes);
  };
  {
    auto place = writer();
    replace(*place, first);
    EXPECT_NO_THROW(place->Commit({}, true));
  }
  EXPECT_EQ(ReadFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite")).find("first rank"),
            std::string::npos)
      << "stored encrypted";
  {
    auto place = writer();
    EXPECT_EQ(ReadAll(*place->OpenForRead(u"bunch_1_rank_1_meta.sqlite", 0), 1 << 20), first)
        << "the live database is judged sound in its plain text";
    // The filler takes the content past 5000 bytes, so the refusal rests on the missing header and
    // not on a short file, as the message checked below confirms.
    replace(*place, "no database at all, however long it is: " + std::string(5000, 'x'));
    const Common::Error refused = ExpectThrown([&] { place->Commit({}, true); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_NE(ConvertToUtf8(refused.GetText())
                  .find("'bunch_1_rank_1_meta.sqlite.tarvo-new' is not a sound database: it "
                        "does not begin with the header of an SQLite database"),
              std::string::npos)
        << ConvertToUtf8(refused.GetText());
  }
  {
    auto place = writer();
    replace(*place, second);
    EXPECT_NO_THROW(place->Commit({}, true));
  }
  // The record a save leaves when it stops after writing it, over the shadow it wrote.
  const std::string live = ReadFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"));
  // The encrypted second database becomes the shadow, while the live name gets the first 4096
  // plain bytes of the other one. Reading the live file could not give the second database, so a
  // correct answer proves that the shadow was used.
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite.tarvo-new"), live);
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), first.substr(0, 4096));
  // The recorded size is that of the encrypted bytes, because those are what the shadow holds.
  session_testing::WriteSwitchRecord(host_.directory(),
                                     {{"bunch_1_rank_1_meta.sqlite", live.size()}});
  EXPECT_EQ(ReadAll(*Decrypting(u"secret")->OpenForRead(u"bunch_1_rank_1_meta.sqlite", 0), 1 << 20),
            second)
      << "a reader follows the switch";
  // Nothing is written through this place: building and closing it is enough to finish the switch
  // that was left.
  writer()->Close();
  EXPECT_EQ(ReadFileBytes(host_.PathOf("tarvo-switch.record")), "")
      << "the next writer finished it";
  // The record is now empty, so the second database has to come back without a switch to follow.
  EXPECT_EQ(ReadAll(*Decrypting(u"secret")->OpenForRead(u"bunch_1_rank_1_meta.sqlite", 0), 1 << 20),
            second);
}

}  // namespace
