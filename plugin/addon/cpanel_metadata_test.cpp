/*
 * Puts a metadata file into a temporary directory, runs WriteMetadata of the cPanel snapshot
 * against a recording session and compares the journal of item calls with the expected text. In
 * the journal an item ends with "close" when it was finished and with "release" when it was
 * dropped unclosed, which tells a normal return, a warning included, from a raised error. The log
 * records show whether a problem was also traced. The fixture holds one journal, which the
 * table-driven tests replace for each case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "plugin/addon/hosting_snapshot.h"
#include "plugin/addon/testing/recording_session.h"
#include "plugin/addon/testing/snapshot_logs.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace TarvoBackup {
namespace {

using AppBackup::PropertyBytes;
using AppBackup::testing::SnapshotLogs;
using AppBackup::testing::WriteJournal;

// The expected journal lines spell this value out, so it cannot change alone.
constexpr std::int64_t kTreeBackupTime = 1700000000;
constexpr char kPanelCreated[] = "create Session/cPanel rank=1 type=0x4 time=1700000000\n";
constexpr char kPanelClosed[] = "close Session/cPanel\n";

std::string Fixture(const std::string& name) {
  return file_testing::ReadFileBytes(TARVO_ADDON_TESTING_DIR "/metadata/" + name);
}

// `json_bytes` counts the file as stored, so for an archive it is the packed size. The size of
// BackupMetadata is written the way Masked() leaves it.
std::string PanelProperties(size_t json_bytes) {
  return "props Session/cPanel @1 BackupMetadata=bytes[*] Instance=u\"cPanel\" JSON=bytes[" +
         std::to_string(json_bytes) + "]\n";
}

class CpanelMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { SnapshotLogs::Take(); }

  // Writes the tree of the file as it is now; the journal's serialized record sizes are masked.
  std::string Write() {
    HostingEnvironment environment;
    environment.metadata_path = file_testing::Wide(path_);
    AppBackup::SnapshotServices services;
    services.clock = [] { return kTreeBackupTime; };
    SornCPanelSnapshotAddon snapshot(services, environment);
    // The session lives only inside Write(). The returned text is taken while it is still held, so
    // it has no "release Session" at its end; when WriteMetadata throws, the unwinding adds that
    // line and the test reads it through Masked().
    std::shared_ptr<AppBackup::ItemWriter> session =
        AppBackup::testing::CreateRecordingItemWriter(journal_, "Session");
    snapshot.WriteMetadata(session);
    return Masked();
  }
  std::string Masked() const {
    // The record holds the file's full path, so its size changes with the name of the temporary
    // directory.
    static const std::regex kRecordSize("BackupMetadata=bytes\\[[0-9]+\\]");
    return std::regex_replace(journal_->Text(), kRecordSize, "BackupMetadata=bytes[*]");
  }
  void ExpectWarning(const std::string& text, std::vector<uint32_t> codes) {
    const SnapshotLogs logs = SnapshotLogs::Take();
    ASSERT_EQ(logs.errors.size(), 1u);
    EXPECT_EQ(logs.errors[0].level, 3);
    EXPECT_EQ(logs.errors[0].codes, codes);
    EXPECT_EQ(ConvertToUtf8(logs.errors[0].texts[0]), text);
  }

  file_testing::TempDir temp_;
  // Built from temp_, which therefore has to be declared first. The name stays metadata.json for
  // packed content too: the writer goes by the first bytes, not by the name.
  std::string path_ = temp_ / "metadata.json";
  std::shared_ptr<WriteJournal> journal_ = std::make_shared<WriteJournal>();
};

TEST_F(CpanelMetadataTest, PlainFileGivesTheAccountTreeInKeyOrder) {
  const std::string json = Fixture("accounts.json");
  file_testing::WriteFileBytes(path_, json);
  std::string golden = Fixture("accounts.tree.txt");
  // The golden tree has the 6 characters @SIZE@ where the size of the file belongs, so the fixture
  // can grow without an edit there. Were they absent, find would give npos and replace would
  // throw.
  golden.replace(golden.find("@SIZE@"), 6, std::to_string(json.size()));
  EXPECT_EQ(Write(), golden);
  EXPECT_TRUE(SnapshotLogs::Take().errors.empty());

  const AppBackup::PropertyMap panel = journal_->PropertiesOf("Session/cPanel");
  // The item keeps the file byte for byte; std::get throws if the property has another type.
  const auto& kept = std::get<PropertyBytes>(panel.at("JSON"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), json);
  // The serialized form is not fixed here: the test only asks that the key and the path occur in
  // it.
  const auto& record = std::get<PropertyBytes>(panel.at("BackupMetadata"));
  const std::string record_text(record.begin(), record.end());
  EXPECT_NE(record_text.find("FullPath"), std::string::npos);
  EXPECT_NE(record_text.find(path_), std::string::npos);
}

TEST_F(CpanelMetadataTest, GzipArchiveIsUnpackedButKeptCompressed) {
  file_testing::WriteFileBytes(temp_ / "metadata.json.plain", Fixture("accounts.json"));
  // The member must be called metadata.json, the name the unpacking command asks tar for, hence
  // the copy in pack/. The archive itself lands at path_, because -C changes only where the
  // members are looked for.
  const std::string pack = "cd " + temp_.path() +
                           " && mkdir pack && cp metadata.json.plain pack/metadata.json && "
                           "tar -czf metadata.json -C pack metadata.json";
  ASSERT_EQ(::system(pack.c_str()), 0);
  const std::string packed = file_testing::ReadFileBytes(path_);
  ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b");
  // The accounts are the same as from the plain file; only the size of the kept bytes differs.
  std::string golden = Fixture("accounts.tree.txt");
  golden.replace(golden.find("@SIZE@"), 6, std::to_string(packed.size()));
  EXPECT_EQ(Write(), golden);

  const AppBackup::PropertyMap panel = journal_->PropertiesOf("Session/cPanel");
  const auto& kept = std::get<PropertyBytes>(panel.at("JSON"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), packed);
}

// Content the tree cannot be built from is a warning; the panel item keeps what it has and is
// closed all the same.
TEST_F(CpanelMetadataTest, UnusableContentWarnsAndClosesThePanelItem) {
  const std::string cannot_parse = "Cannot parse cPanel metadata from the file: ";
  // An array and not a std::string, so that sizeof gives the length; the table takes off 1 for the
  // closing NUL.
  static constexpr char kWholeAccountsThenBadJson[] =
      R"({"accounts": {"a": {"id": "a", "homeDir": "/a"}, "b": {"id": "b", "homeDir": "/b"}},)"
      R"( "timestamp": tru})";
  // 1000 arrays inside two objects nest 1002 levels deep. Account "a" before them is well-formed
  // and still must not be written.
  const std::string kTooDeep = R"({"accounts": {"a": {"id": "a", "homeDir": "/a"}, "b": )" +
                               std::string(1000, '[') + std::string(1000, ']') + "}}";
  struct Case {
    const char* label;
    std::string content;
    std::string tree;  // between the panel item's creation and its close
    std::string warning;
    std::vector<uint32_t> codes;
  } const cases[] = {
      {"empty", "", PanelProperties(0), cannot_parse, {0x3fd0002}},
      {"one gzip byte", "\x1f", PanelProperties(1), cannot_parse, {0x3fd0002}},
      {"bad json", "{\"accounts\": {", PanelProperties(14), cannot_parse, {0x3fd0002}},
      // The whole text is checked before the first account is written.
      {"bad json after whole accounts",
       kWholeAccountsThenBadJson,
       PanelProperties(sizeof kWholeAccountsThenBadJson - 1),
       cannot_parse,
       {0x3fd0002}},
      {"nested past the reader's limit",
       kTooDeep,
       PanelProperties(kTooDeep.size()),
       cannot_parse,
       {0x3fd0002}},
      {"no accounts",
       R"({"timestamp": "x"})",
       PanelProperties(18),
       "No accounts have been found in file: ",
       {0x3fd0002}},
      {"gzip magic without archive",
       std::string("\x1f\x8bnot gzip", 10),
       PanelProperties(10),
       "Command 'tar -zxOf ",
       {0x3fd0002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journal_ = std::make_shared<WriteJournal>();
    file_testing::WriteFileBytes(path_, c.content);
    // The panel item is there in every case, as it is created and given its bytes before the
    // content is looked into.
    EXPECT_EQ(Write(), kPanelCreated + c.tree + kPanelClosed);
    const SnapshotLogs logs = SnapshotLogs::Take();
    // A failed tar is an error the runner has already traced, so WriteAccountTree returns without
    // a warning. Here the case's `warning` only selects this branch, and its `codes` are not
    // compared.
    if (c.warning.starts_with("Command")) {
      // The runner traced it already.
      ASSERT_EQ(logs.commands.size(), 1u);
      EXPECT_EQ(logs.commands[0], "tar -zxOf " + path_ + " metadata.json");
      EXPECT_TRUE(logs.errors.empty());
      continue;
    }
    ASSERT_EQ(logs.errors.size(), 1u);
    EXPECT_EQ(logs.errors[0].level, 3);
    EXPECT_EQ(logs.errors[0].codes, c.codes);
    EXPECT_EQ(ConvertToUtf8(logs.errors[0].texts[0]), c.warning + path_);
  }
}

// The agent wrote its metadata elsewhere (or not at all): the save fails naming the path it looked
// at, with nothing written, instead of passing as a backup without a panel.
TEST_F(CpanelMetadataTest, UnreadableFileFailsTheSaveNamingThePath) {
  struct Case {
    const char* label;
    bool directory;     // a directory where the file should be
    std::string cause;  // the read error's text; empty: any
  } const cases[] = {
      {"missing", false, "File " + path_ + " was not found"},
      {"a directory", true, ""},
  };
  // The missing file has to come first: the directory made for the second case stays at path_
  // until the test ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journal_ = std::make_shared<WriteJournal>();
    if (c.directory) {
      ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    }
    try {
      Write();
      ADD_FAILURE() << "the save should fail";
    } catch (const Common::Error& error) {
      // The raised error says which step failed and on which path; the read error hangs below it
      // as the cause, with its own text.
      EXPECT_EQ(error.GetCode(), 0x3fd0002u);
      EXPECT_EQ(ConvertToUtf8(error.GetText()),
                "Cannot read cPanel metadata from the file: " + path_);
      ASSERT_NE(error.GetRecord()->cause, nullptr);
      const Common::Error cause = Common::Error::Share(error.GetRecord()->cause);
      EXPECT_TRUE(cause.HasError());
      if (!c.cause.empty()) {
        EXPECT_EQ(ConvertToUtf8(cause.GetText()), c.cause);
      }
    }
    // The file is read before the panel item is created, so the session's own release is the only
    // line.
    EXPECT_EQ(Masked(), "release Session\n");
    EXPECT_TRUE(SnapshotLogs::Take().errors.empty());
  }
}

TEST_F(CpanelMetadataTest, AccountShapesThatAreNotRefused) {
  struct Case {
    const char* label;
    std::string json;
    std::string tree;
  } const cases[] = {
      {"no accounts at all", R"({"accounts": {}})", ""},
      {"accounts as an array keep their order",
       R"({"accounts": [{"id": "z", "homeDir": "/z"}, {"id": "y", "homeDir": "/y"}]})",
       "create Session/cPanel/z rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/z @2 DirectoryPath=\"/z\"\n"
       "close Session/cPanel/z\n"
       "create Session/cPanel/y rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/y @2 DirectoryPath=\"/y\"\n"
       "close Session/cPanel/y\n"},
      {"a trailing comma after the last account, as the reader takes it",
       R"({"accounts": [{"id": "z", "homeDir": "/z"},]})",
       "create Session/cPanel/z rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/z @2 DirectoryPath=\"/z\"\n"
       "close Session/cPanel/z\n"},
      {"accounts by name as they decode, the last of equal names",
       R"({"accounts": {"b": {"id": "b1", "homeDir": "/b"}, "\u0061": {"id": "a", "homeDir": )"
       R"("/a"}, "b": {"id": "b2", "homeDir": "/b"}}})",
       "create Session/cPanel/a rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/a @2 DirectoryPath=\"/a\"\n"
       "close Session/cPanel/a\n"
       "create Session/cPanel/b2 rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/b2 @2 DirectoryPath=\"/b\"\n"
       "close Session/cPanel/b2\n"},
      {"null groups are empty groups",
       R"({"accounts": {"a": {"id": "a", "homeDir": "/a", "emails": null, "domainsData": null}}})",
       "create Session/cPanel/a rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/a @2 DirectoryPath=\"/a\"\n"
       "create Session/cPanel/a/Emails rank=3 type=0x4 time=1700000000\n"
       "close Session/cPanel/a/Emails\n"
       "create Session/cPanel/a/Websites rank=3 type=0x4 time=1700000000\n"
       "close Session/cPanel/a/Websites\n"
       "close Session/cPanel/a\n"},
      // jsoncpp keeps the whole name; a look-up by its C string would stop at the NUL.
      {"a site name with a NUL byte reads its own value",
       R"({"accounts": {"a": {"id": "a", "homeDir": "/a", "domainsData": {"s\u0000x": )"
       R"({"type": "main"}}}}})",
       "create Session/cPanel/a rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/a @2 DirectoryPath=\"/a\"\n"
       "create Session/cPanel/a/Websites rank=3 type=0x4 time=1700000000\n"
       "create Session/cPanel/a/Websites/s rank=4 type=0x4 time=1700000000\n"
       "props Session/cPanel/a/Websites/s @4 FQDN=\"" +
           std::string("s\0x", 3) +
           "\" Type=\"main\"\n"
           "close Session/cPanel/a/Websites/s\n"
           "close Session/cPanel/a/Websites\n"
           "close Session/cPanel/a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journal_ = std::make_shared<WriteJournal>();
    file_testing::WriteFileBytes(path_, c.json);
    EXPECT_EQ(Write(), kPanelCreated + PanelProperties(c.json.size()) + c.tree + kPanelClosed);
    EXPECT_TRUE(SnapshotLogs::Take().errors.empty());
  }
}

// A malformed account fails the freeze: what was written stays, open items are released unclosed.
TEST_F(CpanelMetadataTest, MalformedAccountsAreRaised) {
  // Accounts are parsed and written one at a time, so the first is complete and closed before the
  // second is looked at, whatever is wrong with that one.
  const std::string first_account =
      "create Session/cPanel/a rank=2 type=0x4 time=1700000000\n"
      "props Session/cPanel/a @2 DirectoryPath=\"/a\"\n"
      "close Session/cPanel/a\n";
  // A site item is created before its type is read, so a missing type and a value that is no
  // object leave the same lines. The releases go from the innermost item outwards as the stack
  // unwinds.
  const std::string kSiteLeft =
      "create Session/cPanel/b rank=2 type=0x4 time=1700000000\n"
      "props Session/cPanel/b @2 DirectoryPath=\"/b\"\n"
      "create Session/cPanel/b/Websites rank=3 type=0x4 time=1700000000\n"
      "create Session/cPanel/b/Websites/s.example rank=4 type=0x4 time=1700000000\n"
      "release Session/cPanel/b/Websites/s.example\n"
      "release Session/cPanel/b/Websites\n"
      "release Session/cPanel/b\n";
  struct Case {
    const char* label;
    std::string second;  // the account under the key "b"
    // 0xac0007 is expected for a missing member, 0xac0006 for a value of the wrong kind.
    uint32_t code;
    // Shows how far the writer got. The id is read before the account item is created, so a bad id
    // leaves nothing; "homeDir" is read after it, so its lack leaves an item without properties.
    // An array of sites is refused only once the group "Websites" exists.
    std::string tree;  // what the second account left
  } const cases[] = {
      {"no id", R"({"homeDir": "/b"})", 0xac0007, ""},
      {"id not a string", R"({"id": 7, "homeDir": "/b"})", 0xac0006, ""},
      {"no homeDir", R"({"id": "b"})", 0xac0007,
       "create Session/cPanel/b rank=2 type=0x4 time=1700000000\nrelease Session/cPanel/b\n"},
      {"account not an object", R"("b")", 0xac0006, ""},
      {"database without type", R"({"id": "b", "homeDir": "/b", "dbs": [{"name": "d"}]})", 0xac0007,
       "create Session/cPanel/b rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/b @2 DirectoryPath=\"/b\"\n"
       "create Session/cPanel/b/Databases rank=3 type=0x4 time=1700000000\n"
       "create Session/cPanel/b/Databases/d rank=4 type=0x4 time=1700000000\n"
       "release Session/cPanel/b/Databases/d\n"
       "release Session/cPanel/b/Databases\n"
       "release Session/cPanel/b\n"},
      {"site without type", R"({"id": "b", "homeDir": "/b", "domainsData": {"s.example": {}}})",
       0xac0007, kSiteLeft},
      {"site not an object", R"({"id": "b", "homeDir": "/b", "domainsData": {"s.example": 3}})",
       0xac0006, kSiteLeft},
      {"sites as an array", R"({"id": "b", "homeDir": "/b", "domainsData": []})", 0xac0006,
       "create Session/cPanel/b rank=2 type=0x4 time=1700000000\n"
       "props Session/cPanel/b @2 DirectoryPath=\"/b\"\n"
       "create Session/cPanel/b/Websites rank=3 type=0x4 time=1700000000\n"
       "release Session/cPanel/b/Websites\n"
       "release Session/cPanel/b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journal_ = std::make_shared<WriteJournal>();
    // The text is valid JSON in each case, so the check of the whole text passes and the fault
    // shows only when account "b" is written.
    const std::string json =
        R"({"accounts": {"a": {"id": "a", "homeDir": "/a"}, "b": )" + c.second + "}}";
    file_testing::WriteFileBytes(path_, json);
    try {
      Write();
      ADD_FAILURE() << "the freeze should fail";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
    }
    // The session item is the test's own, released as the error passes.
    EXPECT_EQ(Masked(), kPanelCreated + PanelProperties(json.size()) + first_account + c.tree +
                            "release Session/cPanel\nrelease Session\n");
  }
}

}  // namespace
}  // namespace TarvoBackup
