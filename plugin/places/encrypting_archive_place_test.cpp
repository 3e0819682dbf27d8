#include "plugin/places/encrypting_archive_place.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/session_testing.h"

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
    std::shared_ptr<AppBackup::ArchivePlace> inner = Inner();
    return AppBackup::CreateEncryptingArchivePlace(inner, password, kAes256);
  }
  std::unique_ptr<AppBackup::ArchivePlace> Decrypting(const std::u16string& password) {
    std::shared_ptr<AppBackup::ArchivePlace> inner = Inner();
    return AppBackup::CreateDecryptingArchivePlace(inner, password);
  }
  std::shared_ptr<AppBackup::ArchivePlace> Inner() {
    return AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri");
  }
};

TEST_F(EncryptingPlaceTest, AnEmptyPasswordFailsReadingOpensBeforeAnythingIsOpened) {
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
    EXPECT_TRUE(host_.TakeOpens().empty());
  }
}

TEST_F(EncryptingPlaceTest, AnEmptyPasswordFailsAWriteOpenAfterTheTargetIsCreated) {
  auto encrypting = Encrypting(u"");
  EXPECT_EQ(ExpectThrown([&] { encrypting->OpenForWrite(u"new", 0); }).GetCode(),
            AppBackup::kPasswordRequiredErrorCode);
  EXPECT_EQ(host_.TakeOpens().size(), 1u);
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
    file->SeekEnd(0);
    WriteAll(*file, " and more");
  }
  EXPECT_EQ(ReadAll(*decrypting->OpenForRead(u"db", 0)), plain + " and more");
}

}  // namespace
