/*
 * Checks the steps of a mailbox restore that run no tools: reading a password from the viewer's
 * table, building the two mailbox paths, and picking a site's mailboxes from the metadata. They
 * work on literal text and on the shared test metadata.
 */
#include "agents/plesk/mailbox_restore.h"

#include <gtest/gtest.h>

#include "agents/plesk/testing/restore_metadata.h"

namespace agent::plesk {
namespace {

TEST(FindMailboxPassword, MatchesTheWholeAddressFieldWithoutRegardToCase) {
  const std::string output =
      "| address            | flags | password |\n"
      "| jimbob@x.com       |       | jim      |\n"
      "| bob@x.com.au       | E     | aussie   |\n"
      "| Bob@X.com          | E     | $5$hash  |\n"
      "| ann@x.com          |       | plain    |\n"
      "| short@x.com        | E\n"
      "| pipe@x.com         |       | pa|ss word   |\n"
      "| bars@x.com         | E     | |a |b|  |\n"
      "| open@x.com         |       | no closing bar\n";
  const struct {
    const char* address;
    const char* want;  // "password/encrypted" or the error
  } kCases[] = {
      {"bob@x.com", "$5$hash/1"},
      {"BOB@x.COM", "$5$hash/1"},
      {"ann@x.com", "plain/0"},
      {"jimbob@x.com", "jim/0"},
      {"short@x.com", "invalid line | short@x.com        | E"},
      {"ob@x.com", "email ob@x.com password not found"},
      {"x.com", "email x.com password not found"},
      {"pipe@x.com", "pa|ss word/0"},
      {"bars@x.com", "|a |b|/1"},
      {"open@x.com", "no closing bar/0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto got = FindMailboxPassword(output, c.address);
    EXPECT_EQ(got ? got->password + "/" + (got->encrypted ? "1" : "0") : got.error().Message(),
              c.want);
  }
}

TEST(EmailPaths, LowerCasesTheDomainOnlyAndRefusesOddAddresses) {
  auto paths = EmailPaths("Bob.Smith@Alpha.TEST", "/mnt/b", "/var/qmail/mailnames");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->host, "/var/qmail/mailnames/alpha.test/Bob.Smith/Maildir");
  EXPECT_EQ(paths->backup, "/mnt/b/var/qmail/mailnames/alpha.test/Bob.Smith/Maildir");
  // Refused in turn for no "@" (twice), a second "@", an empty local part, an empty domain, and a
  // "/" in the local part (twice).
  for (const char* bad : {"", "bob", "a@b@c", "@x.com", "bob@", "../x@y.com", "a/b@x.com"}) {
    SCOPED_TRACE(bad);
    auto got = EmailPaths(bad, "/mnt/b", "/var/qmail/mailnames");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), std::string("invalid email format: ") + bad);
  }
}

TEST(FetchAllDomainEmails, TheSitesMailboxesWithSubdomainsApart) {
  const Metadata m = testing::RestoreMetadata();
  const WebSpace& w = m.Customers.at("5").Webspaces.at("7");
  // The mailbox of subdomain 12 must not appear under site 7, and site 10 gives an empty list, not
  // an error.
  const struct {
    std::int64_t domain;
    std::vector<std::string> want;
  } kCases[] = {
      {7, {"bob@alpha.test"}},
      {12, {"news@blog.alpha.test"}},
      {9, {"ann@beta.test"}},
      {10, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    std::map<std::string, std::int64_t> quotas;
    std::map<std::int64_t, std::string> addresses;
    auto got = FetchAllDomainEmails(w, c.domain, quotas, addresses);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  std::map<std::string, std::int64_t> quotas;
  std::map<std::int64_t, std::string> addresses;
  ASSERT_TRUE(FetchAllDomainEmails(w, 7, quotas, addresses).ok());
  EXPECT_EQ(quotas.at("bob@alpha.test"), 1048576);
  EXPECT_EQ(addresses.at(20), "bob@alpha.test");

  // Mailbox 20 belongs to site 7, so its quota is parsed; a mailbox of another site would be
  // passed over before that.
  WebSpace bad = w;
  bad.Mailboxes.at("20").Quota = "lots";
  EXPECT_FALSE(FetchAllDomainEmails(bad, 7, quotas, addresses).ok());
}

}  // namespace
}  // namespace agent::plesk
