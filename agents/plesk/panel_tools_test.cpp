/*
 * Checks the parsers, argument builders and configuration readers of panel_tools without running a
 * command. Input is given as literal text, and results or exact error messages are compared, so
 * rewording an error breaks these tests. Where files are needed they lie in a temporary directory
 * that BasePathFileSystem presents as the root, which lets fixed paths such as /etc/psa/psa.conf
 * resolve there. Tables of cases use SCOPED_TRACE to show which input failed.
 */
#include "agents/plesk/panel_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/plesk/internal/lines.h"

namespace agent::plesk {
namespace {

using ::testing::ElementsAre;

TEST(ParseVendorVersion, TakesTheThirdWordAfterTheColon) {
  struct Case {
    const char* output;
    const char* version;  // empty: the error below
    const char* error;
  };
  // The good cases cover normalising: "18.0" is filled up to "18.0.0", a leading "v" or zero is
  // dropped, and a carriage return or text after a second colon does not matter. The failing ones
  // stop at successive steps: no matching line, too few words, no colon, a word that is no
  // version, and a number too large to parse.
  const Case cases[] = {
      {"Product version: Plesk Obsidian 18.0.61 Update #2\nOS version: Debian 12\n", "18.0.61", ""},
      {"Product version: Plesk Obsidian 18.0\n", "18.0.0", ""},
      {"Product version: Plesk Obsidian v18.0.61.5\r\n", "18.0.61.5", ""},
      {"Build date: 2024\nProduct version:   Plesk Obsidian   018.0.61-rc1+b9\n", "18.0.61-rc1+b9",
       ""},
      {"Product version: Plesk Obsidian 18.0.61:extra\n", "18.0.61", ""},
      {"OS version: Debian 12\n", "", "no product version line in plesk version command output"},
      {"Product version: Plesk 18.0.61\n", "",
       "too few words in product version line: Product version: Plesk 18.0.61"},
      {"Product version Plesk Obsidian 18.0.61\n", "",
       "no colon in product version line: Product version Plesk Obsidian 18.0.61"},
      {"Product version: Plesk Obsidian eighteen\n", "", "Malformed version: eighteen"},
      {"Product version: Plesk Obsidian 18.99999999999999999999\n", "",
       "Error parsing version: 18.99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto version = ParseVendorVersion(c.output);
    // An empty expected version marks a case that must fail with exactly the given message.
    if (*c.version != '\0') {
      ASSERT_TRUE(version.ok()) << version.error().Message();
      EXPECT_EQ(*version, c.version);
    } else {
      ASSERT_FALSE(version.ok());
      EXPECT_EQ(version.error().Message(), c.error);
    }
  }
}

TEST(ParseAdminRows, SixWordsALine) {
  auto rows = ParseAdminRows(
      "1\tadmin\tAdministrator\tadmin@x.test\t2024-01-02\t4c8b0e1a-7f3e-4d2b-9a51-0c6f3e2d1b7a\n");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT((*rows)[0], ElementsAre("1", "admin", "Administrator", "admin@x.test", "2024-01-02",
                                      "4c8b0e1a-7f3e-4d2b-9a51-0c6f3e2d1b7a"));
  // A contact name with a blank gives seven words.
  EXPECT_EQ(ParseAdminRows("1 admin John Smith a@x 2024 g\n").error().Message(),
            "unexpected number of fields in line: 1 admin John Smith a@x 2024 g");
  // No output means no rows, which is not an error.
  EXPECT_TRUE(ParseAdminRows("")->empty());
}

TEST(ParseAdminRows, ColumnsAreTabSeparatedWithTheClientsEscapes) {
  // In the second row the doubled backslashes are the client's escapes, turned into a tab, a
  // backslash and a newline after the split. Adjacent tabs give empty columns that still count
  // towards the six.
  auto rows = ParseAdminRows(
      "1\tadmin\tJohn  Smith\tjohn smith@x.test\t2024-01-02 10:00:00\tg\n"
      "2\tad\\tmin\tA\\\\B\\nC\t\t\tg2\r\n");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_THAT((*rows)[0], ElementsAre("1", "admin", "John  Smith", "john smith@x.test",
                                      "2024-01-02 10:00:00", "g"));
  EXPECT_THAT((*rows)[1], ElementsAre("2", "ad\tmin", "A\\B\nC", "", "", "g2"));
  // An unescaped tab inside a name makes a seventh column, so the line is refused and not shifted.
  EXPECT_EQ(ParseAdminRows("1\tadmin\tJohn\tSmith\ta@x\t2024\tg\n").error().Message(),
            "unexpected number of fields in line: 1\tadmin\tJohn\tSmith\ta@x\t2024\tg");
}

TEST(ParseDatabaseServerListOutput, FailsBeforeReadingAnyFile) {
  base::OsFileSystem fs;
  struct Case {
    const char* output;
    const char* error;
  };
  // A blank line has no words and fails even ahead of a good line. In the second case each line
  // meets just one of the two conditions, mysql or localhost. The root does not exist, so touching
  // the shadow file would produce a different error.
  for (const Case& c : {
           Case{"\nmysql localhost:3306 ok\n", "unexpected number of fields in line: "},
           Case{"mysql db.remote:3306 ok\npostgresql localhost:5432 ok\n",
                "no local mysql server found"},
           Case{"mysql localhost:3306\n",
                "unexpected number of fields in line: mysql localhost:3306"},
       }) {
    SCOPED_TRACE(c.output);
    auto server = ParseDatabaseServerListOutput(fs, c.output, "/nonexistent");
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().Message(), c.error);
  }
  // The first local line wins; its shadow file is read below the root.
  auto server = ParseDatabaseServerListOutput(fs, "mysql localhost:3306 ok\n", "/nonexistent");
  ASSERT_FALSE(server.ok());
  // This error shows that the line was accepted and the shadow file tried; the call ends there,
  // before the admin query would need the tool.
  EXPECT_TRUE(base::Is(server.error(), base::kNotExist)) << server.error().Message();
}

TEST(PleskFiles, PsaConfAndInstallationCheck) {
  base::testing::TempDir dir;
  // The commented line, the line with a third word and the key without a value are all skipped.
  // That leaves two values for the vhosts key, one of them in lower case with a carriage return,
  // and one for the mail key.
  ASSERT_TRUE(dir.Write("etc/psa/psa.conf",
                        "# HTTPD_VHOSTS_D /commented\n"
                        "HTTPD_VHOSTS_D /var/www/vhosts\n"
                        "PLESK_MAILNAMES_D /var/qmail/mailnames extra\n"
                        "\n"
                        "plesk_mailnames_d\t/var/mail/plesk\n"
                        "httpd_vhosts_d /srv/vhosts\r\n"
                        "HTTPD_VHOSTS_D\n"));
  base::BasePathFileSystem fs(dir.path());
  PsaConfig config;
  ASSERT_FALSE(ReadPleskConfig(fs, config));
  EXPECT_EQ(config.VhostDir, "/srv/vhosts");  // keys compare without case, the later line wins
  EXPECT_EQ(config.Maildirs, "/var/mail/plesk");

  ASSERT_TRUE(dir.Write("etc/psa/psa.conf", "# nothing\n"));
  PsaConfig empty;
  ASSERT_FALSE(ReadPleskConfig(fs, empty));
  // Keys that are absent leave the fields at their defaults, and the read still succeeds.
  EXPECT_EQ(empty.VhostDir, "");

  EXPECT_EQ(VerifyPlesk(fs).Message(), "neither plesk directory present");
  // A plain file at the first path is not accepted. Writing a file below opt/psa then creates the
  // second directory, which is enough by itself.
  ASSERT_TRUE(dir.Write("usr/local/psa", "a file, not a directory"));
  EXPECT_EQ(VerifyPlesk(fs).Message(), "neither plesk directory present");
  ASSERT_TRUE(dir.Write("opt/psa/version", "18.0.61"));
  EXPECT_FALSE(VerifyPlesk(fs));

  base::BasePathFileSystem bare(dir.Join("none"));
  // The cause of the read failure stays recognisable to the caller through base::Is.
  EXPECT_TRUE(base::Is(ReadPleskConfig(bare, config), base::kNotExist));
}

TEST(ToolArguments, QuotaAndDatabaseChoice) {
  EXPECT_THAT(CreateEmailArgs("a@x.test", false, -1),
              ElementsAre("bin", "mail", "--create", "a@x.test", "-passwd", "", "-passwd_type",
                          "plain", "-mailbox", "true", "-mbox_quota", "-1"));
  EXPECT_THAT(CreateEmailArgs("a@x.test", true, 1048576).back(), "1048576B");
  // Index 7 is the value that follows "-passwd_type".
  EXPECT_EQ(CreateEmailArgs("a@x.test", true, 1048576)[7], "encrypted");
  // With id 0 the name "wp" is left out of the arguments; with id 12 it is the last one.
  const auto any = CreateMysqlUserArgs("wp", "a.test", "SELECT", "u1", 0);
  EXPECT_EQ(any.back(), "-any-database");
  const auto one = CreateMysqlUserArgs("wp", "a.test", "SELECT", "u1", 12);
  EXPECT_THAT(std::vector<std::string>(one.end() - 2, one.end()), ElementsAre("-database", "wp"));
  // Positions 8 and 9 hold the fixed server option and its address.
  EXPECT_THAT(std::vector<std::string>(one.begin() + 8, one.begin() + 10),
              ElementsAre("-server", "localhost:3306"));
}

TEST(ScanLines, SplitsAtLineEndsAndStopsAtOverlongLines) {
  // An empty line in the middle is kept, but a final newline does not add one, as the next check
  // shows.
  EXPECT_THAT(internal::ScanLines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(internal::ScanLines("a\n"), ElementsAre("a"));
  // One byte over the limit ends the scan: the lines before it are kept, while "b" after it is
  // dropped as well.
  const std::string long_line(internal::kMaxLineBytes + 1, 'x');
  EXPECT_THAT(internal::ScanLines("a\n" + long_line + "\nb\n"), ElementsAre("a"));
}

}  // namespace
}  // namespace agent::plesk
