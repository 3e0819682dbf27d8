#pragma once
// A mounted cPanel backup for the end-to-end restore tests: the account "alice" (uid and gid 1001)
// with a main domain, two sub-domains and an addon domain served by one of them, each with its
// document root in the home directory; maildirs of the main mailbox and three addresses with
// mailbox_format.cpanel; the per-domain shadow files (one hash "*LOCKED*", and the addon
// domain's shadow a link to /etc/shadow); a filter set; the forwarder files; the access logs;
// the user file and the database profile of the panel; a file of no account; and the metadata
// archive as `freeze` writes it.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "agents/cpanel/metadata.h"
#include "tests/e2e/restore_run.h"

namespace e2e {

inline constexpr int kAliceId = 1001;
inline constexpr char kInfoHash[] = "$6$infosalt$infohashinfohash";
inline constexpr char kLockedHash[] = "$6$lockedsalt$lockedhashlocked";

// The backup's metadata: the account alice, with the databases `dbs`.
inline agent::cpanel::Meta CpanelMeta(const std::vector<agent::cpanel::DBInfo>& dbs = {}) {
  agent::cpanel::Meta m;
  m.Timestamp = 1765000000;
  m.CPanelVer.Version = "11.110.0.5";
  agent::cpanel::Account& a = m.Accounts["1001"];
  a.Name = "alice";
  a.Id = "1001";
  a.Gid = kAliceId;
  a.Owner = "root";
  a.HomeDir = "/home/alice";
  a.Domain = "alice.test";
  a.SubDomains = {"blog.alice.test", "shop.alice.test"};
  a.AddonDomains = {"shop.test"};
  a.DomainsData = {
      {"alice.test", {"alice", "main_domain", "alice", "", "", "/home/alice/public_html"}},
      {"blog.alice.test", {"alice", "sub_domain", "alice", "alice.test", "", "/home/alice/blog"}},
      {"shop.alice.test",
       {"alice", "sub_domain", "alice", "alice.test", "", "/home/alice/shop.test"}},
      {"shop.test",
       {"alice", "addon_domain", "alice", "", "shop.alice.test", "/home/alice/shop.test"}},
  };
  a.Filters = {{"info@alice.test", "/home/alice/etc/alice.test/info/filter.cache"}};
  a.Emails = {{"info", "info@alice.test", 2048000},
              {"locked", "locked@alice.test", 0},
              {"sales", "sales@shop.test", 0},
              {"alice", "alice", 0}};
  a.DBs = dbs;
  return m;
}

// Writes the backup below `root` (which may hold other things already) with `meta` as its
// metadata; "" or what failed.
inline std::string WriteCpanelBackup(const std::string& root, const agent::cpanel::Meta& meta) {
  namespace stdfs = std::filesystem;
  for (const char* d : {"dev", "proc", "sys"}) stdfs::create_directories(root + "/" + d);
  const std::string home = root + "/home/alice";
  WriteText(home + "/public_html/index.html", "backup index");
  WriteText(home + "/notes.txt", "notes");
  WriteText(home + "/blog/b.html", "blog");
  WriteText(home + "/shop.test/index.html", "shop");
  WriteText(home + "/mail/mailbox_format.cpanel", "maildir");
  WriteText(home + "/mail/cur/1.backup:2,S", "main mailbox");
  WriteText(home + "/mail/alice.test/info/cur/1.backup:2,S", "info mail");
  WriteText(home + "/mail/alice.test/locked/cur/1.backup:2,S", "locked mail");
  WriteText(home + "/mail/shop.test/sales/cur/1.backup:2,S", "sales mail");
  WriteText(home + "/etc/alice.test/shadow", std::string("info:") + kInfoHash +
                                                 ":19000::::::\nlocked:*LOCKED*" + kLockedHash +
                                                 ":19000::::::\n");
  stdfs::create_directories(home + "/etc/shop.test");
  stdfs::create_symlink("/etc/shadow", home + "/etc/shop.test/shadow");
  WriteText(home + "/etc/alice.test/info/filter", "filter rules");
  WriteText(home + "/etc/alice.test/info/filter.yaml", "yaml rules");
  const std::string owner = std::to_string(kAliceId) + ":" + std::to_string(kAliceId);
  if (std::system(("chown -hR " + owner + " '" + home + "'").c_str()) != 0) return "chown";

  WriteText(root + "/var/cpanel/users/alice", "USER=alice\nMAILBOX_FORMAT=maildir\n");
  WriteText(root + "/var/cpanel/mysql/remote_profiles/profiles.json",
            R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_user":"root"}})");
  WriteText(root + "/etc/valiases/alice.test", "info: alice@elsewhere.test\n");
  WriteText(root + "/etc/vdomainaliases/alice.test", "");
  WriteText(root + "/etc/valiases/blog.alice.test", "blog: alice\n");
  WriteText(root + "/etc/valiases/shop.test", "sales: alice\n");
  WriteText(root + "/etc/apache2/logs/domlogs/alice/alice.test", "GET / 200\n");
  if (::chown((root + "/etc/apache2/logs/domlogs/alice/alice.test").c_str(), kAliceId, kAliceId) !=
      0) {
    return "chown of the access log";
  }
  WriteText(root + "/srv/shared/data.txt", "no account's file");
  if (!stdfs::exists(root + "/etc/my.cnf")) {
    WriteText(root + "/etc/my.cnf", "[mysqld]\ndatadir=/var/lib/mysql\n");
  }
  return WriteMetadataArchive(root + "/home/metadata.json", agent::cpanel::MarshalMeta(meta));
}

}  // namespace e2e
