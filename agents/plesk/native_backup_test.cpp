/*
 * Pins the exact words that each argument builder puts after "plesk", without running a tool.
 * Order and word boundaries matter, since the words go to the tool without a shell to split or
 * join them.
 */
#include "agents/plesk/native_backup.h"

#include <gtest/gtest.h>

namespace agent::plesk {
namespace {

using Args = std::vector<std::string>;

TEST(NativeBackupArgs, ResellersAndClientsAndLists) {
  Customer reseller;
  reseller.Type = "reseller";
  reseller.Id = 8;
  // An admin is no reseller and takes the client form in both directions: "--clients-id 1" for the
  // backup and "-level clients" for the restore.
  Customer admin;
  admin.Type = "admin";
  admin.Id = 1;
  EXPECT_EQ(BackupCustomerArgs(reseller, "/a/r.tar"),
            (Args{"bin", "pleskbackup", "--resellers-id", "8", "--output-file", "/a/r.tar"}));
  EXPECT_EQ(BackupCustomerArgs(admin, "/a/c.tar"),
            (Args{"bin", "pleskbackup", "--clients-id", "1", "--output-file", "/a/c.tar"}));
  EXPECT_EQ(RestoreCustomerArgs(reseller, "/a/r.tar"),
            (Args{"bin", "pleskrestore", "--restore", "/a/r.tar", "-level", "resellers"}));
  EXPECT_EQ(RestoreCustomerArgs(admin, "/a/c.tar"),
            (Args{"bin", "pleskrestore", "--restore", "/a/c.tar", "-level", "clients"}));
  // Each name is a word of its own after a single "--domains-name", and "--only-hosting" ends the
  // list.
  EXPECT_EQ(BackupWebspacesArgs("/a/w.tar", {"a.test", "b.test", "c.test"}),
            (Args{"bin", "pleskbackup", "--domains-name", "a.test", "b.test", "c.test",
                  "--only-hosting", "--output-file", "/a/w.tar"}));
  EXPECT_EQ(BackupDomainsArgs("/a/d.tar", "a.test"),
            (Args{"bin", "pleskbackup", "--domains-name", "a.test", "--only-hosting",
                  "--output-file", "/a/d.tar"}));
  EXPECT_EQ(RestoreWebspacesArgs("/a/w.tar"),
            (Args{"bin", "pleskrestore", "--restore", "/a/w.tar", "-level", "domains"}));
  // Here the sites share one word, "list:" followed by the names joined with commas, unlike the
  // backup's separate words.
  EXPECT_EQ(RestoreDomainArgs("/a/d.tar", "a.test", {"alpha", "beta"}),
            (Args{"bin", "pleskrestore", "--restore", "/a/d.tar", "-domain_name", "a.test",
                  "-only-sites", "list:alpha,beta"}));
  EXPECT_EQ(RecalculateStatisticsArgs({"alpha", "beta"}),
            (Args{"sbin", "statistics", "--calculate-list", "--domain-names=alpha,beta"}));
}

}  // namespace
}  // namespace agent::plesk
