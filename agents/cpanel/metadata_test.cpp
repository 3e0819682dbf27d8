/*
 * Pins the written form of the metadata document. One test builds a fixed Meta and compares its
 * JSON with a stored fixture byte for byte, so any change in member order, key order or escaping
 * shows up; the other does the same for an empty document with the expected text written inline.
 */
#include "agents/cpanel/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace agent::cpanel {
namespace {

std::string ReadGolden(const std::string& name) {
  const auto path = std::filesystem::path(TARVO_CPANEL_TESTDATA) / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values must stay in step with metadata.golden.json; changing one here means changing the
// fixture too.
Meta GoldenMeta() {
  Meta m;
  m.Timestamp = 1765857600;
  m.UnmappedDBs = {{"mysql", "orphan_db"}};
  m.CPanelVer.Version = "11.118.0.5";
  m.DBServers["localhost"] = {"localhost",
                              "mysql",
                              "3306",
                              {"/var/lib/mysql/", "10.11.6-MariaDB-0+deb12u1", "/root/.my.cnf"}};

  Account web1;
  web1.Domain = "a.example";
  web1.HomeDir = "/home/web1";
  web1.SubDomains = {"blog.a.example", "x.a.example"};
  // The path mixes a byte that is not valid UTF-8, angle brackets and U+2028 to exercise the
  // string escaping. Both optional members are empty, so neither may be written.
  web1.DomainsData["x.a.example"] = {"root",
                                     "sub_domain",
                                     "web1",
                                     "",
                                     "",
                                     "/home/web1/\xff"
                                     "x<y>\u2028"};
  // An addon domain fills SubDomain and leaves RootDomain empty; the blog entry below does the
  // reverse, so each optional member is seen both written and left out.
  web1.DomainsData["shop.example"] = {"reseller", "addon_domain",   "web1",
                                      "",         "shop.a.example", "/home/web1/shop"};
  web1.DomainsData["blog.a.example"] = {"root",      "sub_domain", "web1",
                                        "a.example", "",           "/home/web1/blog&news"};
  web1.DomainsData["a.example"] = {"root", "main_domain", "web1", "", "", "/home/web1/public_html"};
  web1.Filters = {{"info@a.example", "/home/web1/etc/a.example/info/filter.cache"},
                  {"web1", "/home/web1/etc/filter.cache"}};
  web1.Owner = "root";
  web1.DBs = {{"mysql", "web1_wp"}};
  web1.Id = "1000";
  web1.Name = "web1";
  web1.AddonDomains = {"shop.example"};
  web1.Emails = {{"info@a.example", "info@a.example", 1024}, {"Main Account", "web1", 0}};
  web1.Gid = 1000;

  Account old;  // nothing but identifiers: every list and collection must stay [] / {}
  old.HomeDir = "/home/old";
  old.Owner = "root";
  old.Id = "999";
  old.Name = "old";
  old.Gid = 998;

  // Inserted out of byte order on purpose.
  m.Accounts["999"] = old;
  // Keys sort as text, not as numbers: "1000" comes before "999" because '1' is less than '9'.
  m.Accounts["1000"] = web1;
  return m;
}

TEST(MetaDocument, MatchesGoldenFixtureByteForByte) {
  EXPECT_EQ(MarshalMeta(GoldenMeta()), ReadGolden("metadata.golden.json"));
}

TEST(MetaDocument, EmptyDocumentWritesEmptyCollectionsNeverNull) {
  EXPECT_EQ(MarshalMeta(Meta{}),
            R"({"timestamp":0,"unmappedDBs":[],"accounts":{},"cpanel":{"version":""},)"
            R"("dbServers":{}})");
}

}  // namespace
}  // namespace agent::cpanel
