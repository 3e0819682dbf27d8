/*
 * Checks the parts of the mailbox import that need no doveadm: picking unreadable paths out of
 * tool output, reading a version, and building location options. The version decides the option
 * style, so the last test feeds parsed versions into the generator.
 */
#include "agents/doveadm/mailbox_import.h"

#include <gtest/gtest.h>

namespace agent::doveadm {
namespace {

TEST(ParseUnreadableMailPaths, EachMatchOnceTheShortestRun) {
  // A path ends at the first closing mark, so `x): y): trailing` gives /b/cur/x. An empty path and
  // one that is never closed give nothing.
  const std::string output =
      "doveadm(a@b): Error: zlib.read(/b/cur/1.eml): corrupt\n"
      "doveadm(a@b): Error: zlib.read(/b/cur/1.eml): again\n"
      "zlib.read(/b/cur/x): y): trailing\n"
      "zlib.read(): empty\n"
      "zlib.read(/no/end\n"
      "zlib.read(/b/cur/2.eml): z";
  EXPECT_EQ(ParseUnreadableMailPaths(output),
            (std::vector<std::string>{"/b/cur/1.eml", "/b/cur/x", "/b/cur/2.eml"}));
  EXPECT_TRUE(ParseUnreadableMailPaths("no marks here").empty());
}

TEST(DovecotVersion, ParsesAndPicksTheLocationStyle) {
  struct Case {
    const char* text;
    bool mail_path;
  };
  // The style changes at 2.4, and parts compare as numbers: 10 counts as newer, though as text it
  // would sort before 2.4.
  for (const Case& c : {Case{"2.3.21", false}, Case{"2.3.19.1", false}, Case{"2.4", true},
                        Case{"2.4.0", true}, Case{"3.0.1", true}, Case{"10", true}}) {
    SCOPED_TRACE(c.text);
    auto v = ParseDovecotVersion(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->UsesMailPath(), c.mail_path);
  }
  for (const char* bad : {"", "2..1", "2.4.0-rc1", "v2"}) {
    EXPECT_EQ(ParseDovecotVersion(bad).error().Message(), std::string("Malformed version: ") + bad);
  }
}

TEST(GenerateEmailRecoveryOpts, LocationsByVersion) {
  // The two formats differ so that a mix-up shows; mail_path carries neither.
  const MailboxRecoveryArguments args{"/h", "/b", "maildir", "mdbox"};
  const RecoveryOptions old_style = GenerateEmailRecoveryOpts(args, *ParseDovecotVersion("2.3.21"));
  EXPECT_EQ(old_style.host_location, "mail_location=maildir:/h:UTF-8");
  EXPECT_EQ(old_style.backup_location, "mail_location=mdbox:/b:UTF-8");
  EXPECT_TRUE(old_style.import_options.empty());
  const RecoveryOptions new_style = GenerateEmailRecoveryOpts(args, *ParseDovecotVersion("2.4.0"));
  EXPECT_EQ(new_style.host_location, "mail_path=/h");
  EXPECT_EQ(new_style.backup_location, "mail_path=/b");
  EXPECT_EQ(new_style.import_options, (std::vector<std::string>{"-o", "mailbox_list_utf8=yes"}));
}

}  // namespace
}  // namespace agent::doveadm
