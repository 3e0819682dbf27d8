/*
 * Feeds DecodePacket small hand-written answers and checks both what it keeps and what makes it
 * give up. The tests go from one answer with several operators, through the rules for single and
 * repeated elements, to the failures that reject everything. They also separate an error verdict
 * on one result, which is kept beside the data, from one on "system", which fails the answer. A
 * last test covers the UUID forms that the decoder relies on.
 */
#include "agents/plesk/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::plesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In lower case with hyphens, the form that Uuid::String writes, so it serves both as input and as
// expected output.
constexpr char kGuid[] = "4c8b0e1a-7f3e-4d2b-9a51-0c6f3e2d1b7a";

// One answer with four operators shows that each fills its own branch. It also carries an unknown
// element, which must be skipped without an error.
TEST(DecodePacket, ReadsEachOperatorsBranch) {
  auto p = DecodePacket(std::string(R"(<?xml version="1.0"?>
<packet version="1.6.9.1">
 <customer><get><result><status>ok</status><id>7</id><data><gen_info>
   <cr_date>2024-01-02</cr_date><pname>Ann &amp; Co</pname><login>ann</login>
   <email>a@x.test</email><guid>)") +
                        kGuid + R"(</guid><owner-id>3</owner-id>
   <owner-login>res</owner-login><unknown>x</unknown></gen_info></data></result></get></customer>
 <reseller><get><result><id>3</id><data><gen-info><cr-date>2023</cr-date><login>res</login>
   <guid>{)" + kGuid + R"(}</guid></gen-info></data></result></get></reseller>
 <webspace><get><result><id>11</id><status>ok</status><data><gen_info><name>a.test</name>
   <owner-login>ann</owner-login><dns_ip_address>10.0.0.5</dns_ip_address>
   <ascii-name>a.test</ascii-name></gen_info>
   <hosting><vrt_hst><property><name>www_root</name><value>/var/www/vhosts/a.test/httpdocs</value>
   </property><property><name>ftp_login</name><value>ann_ftp</value></property></vrt_hst>
   </hosting></data></result></get></webspace>
 <db_server><get><result><id>1</id><data><host>localhost</host><port>3306</port>
   <type>mysql</type><admin>admin</admin><status>NO_ERROR</status><db_num> 4 </db_num></data>
   </result></get></db_server>
</packet>)");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->version, "1.6.9.1");
  ASSERT_EQ(p->customers.size(), 1u);
  EXPECT_EQ(p->customers[0].id, "7");
  // The entity is resolved by the parser, so the field holds a plain ampersand.
  EXPECT_EQ(p->customers[0].gen_info.pname, "Ann & Co");
  EXPECT_EQ(p->customers[0].gen_info.guid.String(), kGuid);
  EXPECT_EQ(p->customers[0].gen_info.owner_login, "res");
  ASSERT_EQ(p->resellers.size(), 1u);
  EXPECT_EQ(p->resellers[0].gen_info.cr_date, "2023");
  // The reseller's UUID was sent in braces, which are gone after parsing.
  EXPECT_EQ(p->resellers[0].gen_info.guid.String(), kGuid);
  ASSERT_EQ(p->webspaces.size(), 1u);
  EXPECT_EQ(p->webspaces[0].gen_info.owner_login, "ann");
  EXPECT_EQ(p->webspaces[0].gen_info.dns_ip_address, "10.0.0.5");
  ASSERT_EQ(p->webspaces[0].hosting.size(), 2u);
  // Properties keep their document order, so the second is the FTP login.
  EXPECT_EQ(p->webspaces[0].hosting[1].value, "ann_ftp");
  ASSERT_EQ(p->db_servers.size(), 1u);
  // The input was " 4 ", so this also covers the trimming of integers.
  EXPECT_EQ(p->db_servers[0].db_num, 4);
  // Operators absent from the answer leave empty lists and raise no error.
  EXPECT_TRUE(p->sites.empty());
  EXPECT_TRUE(p->mail_names.empty());
}

// Every case wraps its elements in a single mail name and checks two fields of it: the quota for
// the integer rules and the name for the text rules. A field that a case does not set must keep
// its default, 0 or empty. In "last value wins" two mailbox blocks merge into one record, and the
// quota of the second, 2, remains.
TEST(DecodePacket, DecodingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t quota;  // of the only mail name
    std::string mail_name;
  };
  const auto mail = [](const std::string& inner) {
    return "<packet><mail><get_info><result><mailname>" + inner +
           "</mailname></result></get_info></mail></packet>";
  };
  const Case cases[] = {
      {"negative quota", mail("<mailbox><quota>-1</quota></mailbox>"), -1, ""},
      {"empty integer reads 0", mail("<mailbox><quota></quota></mailbox>"), 0, ""},
      {"blank integer reads 0", mail("<mailbox><quota> \n </quota></mailbox>"), 0, ""},
      {"integer trimmed", mail("<mailbox><quota> 42\n</quota></mailbox>"), 42, ""},
      {"last value wins",
       mail("<name>a</name><name>b</name><mailbox><quota>1</quota></mailbox>"
            "<mailbox><quota>2</quota></mailbox>"),
       2, "b"},
      {"CDATA is text", mail("<name><![CDATA[x<y]]></name>"), 0, "x<y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePacket(c.body);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // Must stop the test on a mismatch, since the lines below index the first entry.
    ASSERT_EQ(p->mail_names.size(), 1u);
    EXPECT_EQ(p->mail_names[0].mailbox.quota, c.quota);
    EXPECT_EQ(p->mail_names[0].name, c.mail_name);
  }
}

// Two results hold two mail names and one, and all three land in a single list. The result that
// each came from is not recorded.
TEST(DecodePacket, RepeatedElementsKeepEveryOccurrenceInOrder) {
  auto p = DecodePacket(
      "<packet><mail><get_info><result><mailname><id>1</id><password><value>a</value>"
      "<value>b</value><type>plain</type></password></mailname><mailname><id>2</id></mailname>"
      "</result><result><mailname><id>3</id></mailname></result></get_info></mail></packet>");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->mail_names.size(), 3u);
  EXPECT_EQ(p->mail_names[0].id, 1);
  EXPECT_THAT(p->mail_names[0].password.values, ElementsAre("a", "b"));
  EXPECT_EQ(p->mail_names[0].password.type, "plain");
  // The third entry comes from the second result, which shows that the order holds across results.
  EXPECT_EQ(p->mail_names[2].id, 3);
}

TEST(DecodePacket, SubdomainIsOneMergedResult) {
  auto p = DecodePacket(
      "<packet><subdomain><get><result><status>ok</status><id>9</id><data><parent>a.test"
      "</parent><id>9</id><name>blog</name></data></result></get></subdomain></packet>");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->subdomain.id, "9");
  EXPECT_EQ(p->subdomain.parent, "a.test");
  // The same 9 appears twice in the answer: as text for the result and as an integer inside
  // "data".
  EXPECT_EQ(p->subdomain.data_id, 9);
  EXPECT_EQ(p->subdomain.name, "blog");
}

// Each case must give an error and no partial packet. A "system" element as the root is rejected
// for its name before its status is read. An empty UUID fails, although an empty integer is
// accepted as 0. The text "not-a-uuid" has ten characters, hence the length 10 in its message.
TEST(DecodePacket, FailsTheWholeAnswer) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"not XML", "<html><body>Bad gateway", "XML syntax error"},
      {"plain text", "Service unavailable", "XML syntax error"},
      {"another root", "<system><status>error</status></system>",
       "expected element type <packet> but have <system>"},
      {"bad UUID",
       "<packet><customer><get><result><id>1</id><data><gen_info><guid>not-a-uuid"
       "</guid></gen_info></data></result></get></customer></packet>",
       "element <guid>: invalid UUID length: 10"},
      {"empty UUID",
       "<packet><reseller><get><result><data><gen-info><guid></guid></gen-info>"
       "</data></result></get></reseller></packet>",
       "invalid UUID length: 0"},
      {"UUID with a bad digit",
       "<packet><customer><get><result><data><gen_info><guid>"
       "4c8b0e1a-7f3e-4d2b-9a51-0c6f3e2d1b7g</guid></gen_info></data>"
       "</result></get></customer></packet>",
       "invalid UUID format"},
      {"bad integer",
       "<packet><database><get-db><result><id>1</id><webspace-id>1x</webspace-id>"
       "</result></get-db></database></packet>",
       "element <webspace-id>: strconv.ParseInt: parsing \"1x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePacket(c.body);
    ASSERT_FALSE(p.ok());
    // Compared as a part of the message, since syntax errors also carry an offset and the parser's
    // own description.
    EXPECT_THAT(p.error().Message(), HasSubstr(c.error));
  }
}

// Two results with errors stay in a usable packet, one of them with blanks around its status. The
// "system" element stands last with status "ok", which must not fail the answer.
TEST(DecodePacket, ErrorVerdictsAreKeptAndASystemErrorFailsTheAnswer) {
  auto p = DecodePacket(
      "<packet><webspace><get><result><status>ok</status><id>2</id></result>"
      "<result><status>error</status><errcode>1013</errcode><errtext>not found</errtext>"
      "</result></get></webspace><mail><get_info><result><status> error </status>"
      "<errcode>1006</errcode><errtext>Permission denied</errtext></result></get_info></mail>"
      "<system><status>ok</status></system></packet>");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->errors.size(), 2u);
  EXPECT_EQ(p->errors[0].errcode, 1013);
  EXPECT_EQ(p->errors[1].errtext, "Permission denied");
  // The refused web space counts too, as it leaves a record beside its entry in `errors`.
  EXPECT_EQ(p->webspaces.size(), 2u);

  auto refused = DecodePacket(
      "<packet version=\"1.6.9.1\"><system><status>error</status><errcode>1001</errcode>"
      "<errtext>Authentication failed - wrong password.</errtext></system></packet>");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "the XML API refused the request: error 1001: Authentication failed - wrong password.");
  // The panel's text is bounded before it reaches a message.
  auto long_text = DecodePacket("<packet><system><status>error</status><errtext>" +
                                std::string(100'000, 'x') + "</errtext></system></packet>");
  ASSERT_FALSE(long_text.ok());
  // The input text is 100,000 characters long, so a message below 5000 bytes proves that it was
  // cut; the exact limit is left open here.
  EXPECT_LT(long_text.error().Message().size(), 5000u);
}

// The four inputs are the same UUID: plain, in braces, with the "urn:uuid:" prefix, and as 32
// upper-case digits without hyphens. All must come out in lower case with hyphens, so that UUIDs
// from different sources compare equal as text.
TEST(Uuid, ParsesThePanelsFormsAndWritesTheCanonicalOne) {
  for (const std::string& text :
       {std::string(kGuid), std::string("{") + kGuid + "}", std::string("urn:uuid:") + kGuid,
        std::string("4C8B0E1A7F3E4D2B9A510C6F3E2D1B7A")}) {
    SCOPED_TRACE(text);
    auto uuid = Uuid::Parse(text);
    ASSERT_TRUE(uuid.ok()) << uuid.error().Message();
    EXPECT_EQ(uuid->String(), kGuid);
  }
  // A UUID never assigned prints as zeros, which is what a record shows when its element was
  // absent.
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace agent::plesk
