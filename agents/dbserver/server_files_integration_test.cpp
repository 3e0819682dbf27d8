// The file-per-table question against a real server, with the setting switched both ways; the
// old socket files' removal in a backup-root fixture with links planted in its tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/dbserver/server_files.h"
#include "agents/dbserver/testing/backup_root.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;
using testing::BackupRoot;
using testing::kFixtureSocket;

class FilePerTableTest : public core::testing::MariadbSuiteTest<FilePerTableTest> {
 public:
  // Default options are enough, because the test changes the setting at run time.
  static core::testing::MariadbTestServerOptions ServerOptions() { return {}; }
};

TEST_F(FilePerTableTest, FollowsTheServersGlobalSetting) {
  auto pool = core::NewDBConnection("root", "", "", "", server_->SocketPath());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // ON, OFF and ON again: an answer that is fixed, or kept from the first query, fails at least
  // one step.
  for (const bool on : {true, false, true}) {
    ASSERT_TRUE((*pool)
                    ->Exec(nullptr, on ? "SET GLOBAL innodb_file_per_table = ON"
                                       : "SET GLOBAL innodb_file_per_table = OFF")
                    .ok());
    // The query reads the global value, so it sees the change whichever connection of the pool
    // runs it.
    auto per_table = InnoDBFilePerTableCheck(**pool);
    ASSERT_TRUE(per_table.ok()) << per_table.error().Message();
    EXPECT_EQ(*per_table, on);
  }
}

// Each case runs both ways the files can go: in the process, and by the "rm" chrooted into the
// backup that kernels without openat2 run. Whatever is planted, the files outside the backup stay.
TEST(RmOldMysqlFiles, RemovesInsideTheBackupOnlyAndNeverFollowsALink) {
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  ASSERT_EQ(BackupRoot::EnterPrivateMountNamespace(), "");
  char outside_template[] = "/tmp/outside-backup.XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const std::string outside = outside_template;
  // The last two have the names of the socket and its lock, so a removal that followed a directory
  // link to this place would hit them. The first is the target of the links planted as files.
  const std::vector<std::string> victims = {outside + "/victim", outside + "/mysqld.sock",
                                            outside + "/mysqld.sock.lock"};
  for (const std::string& v : victims) std::ofstream(v) << "outside";
  const std::string dir = "/run/mysqld";
  const std::string sock = kFixtureSocket;
  const std::string lock = sock + ".lock";

  // `plant` changes a fresh backup tree, and `fails` says whether the removal must then return an
  // error. The paths in both lists are as the server sees them.
  struct Case {
    const char* name;
    std::function<void(const BackupRoot&)> plant;
    bool fails;
    std::vector<std::string> gone;  // inside the backup, links included
    std::vector<std::string> kept;
  };
  const auto files = [](const BackupRoot& r, const std::string& at) {
    std::ofstream(r.Join(at + "/mysqld.sock")) << "old";
    std::ofstream(r.Join(at + "/mysqld.sock.lock")) << "old";
  };
  // stdfs::remove takes away only an empty directory, so a case must not put files into
  // /run/mysqld before it calls this.
  const auto dir_link = [&](const BackupRoot& r, const std::string& target) {
    stdfs::remove(r.Join(dir));
    stdfs::create_directory_symlink(target, r.Join(dir));
  };
  // A directory link that points outside is looked up inside the backup, where its target does not
  // exist, so nothing is removed and there is no error. The two failing cases are a link to
  // itself, which never resolves, and a directory in the socket's place, which neither unlink nor
  // rm without -r removes.
  const Case cases[] = {
      {"files", [&](const BackupRoot& r) { files(r, dir); }, false, {sock, lock}, {}},
      {"nothing there", [](const BackupRoot&) {}, false, {}, {dir}},
      {"the files are links out of the backup",
       [&](const BackupRoot& r) {
         // One absolute link and one that climbs. The climb may have more steps than needed,
         // because ".." at "/" stays at "/". In both cases the link itself must go and its target
         // must stay.
         stdfs::create_symlink(outside + "/victim", r.Join(sock));
         stdfs::create_symlink("../../../../../../../.." + outside + "/victim", r.Join(lock));
       },
       false,
       {sock, lock},
       {}},
      {"the directory is an absolute link out",
       [&](const BackupRoot& r) { dir_link(r, outside); },
       false,
       {},
       {dir}},
      {"the directory climbs out by ..",
       [&](const BackupRoot& r) { dir_link(r, "../../../../../../../.." + outside); },
       false,
       {},
       {dir}},
      {"the directory links inside the backup",
       [&](const BackupRoot& r) {
         // The link's absolute target means the backup's own /var/lib/mysql, so the old files
         // planted there are the ones removed, while link and directory stay.
         files(r, "/var/lib/mysql");
         dir_link(r, "/var/lib/mysql");
       },
       false,
       {"/var/lib/mysql/mysqld.sock", "/var/lib/mysql/mysqld.sock.lock"},
       {dir, "/var/lib/mysql"}},
      {"a loop of links", [&](const BackupRoot& r) { dir_link(r, dir); }, true, {}, {dir}},
      {"the socket is a directory",
       [&](const BackupRoot& r) { stdfs::create_directory(r.Join(sock)); },
       true,
       {},
       {sock}},
  };
  for (const bool without_openat2 : {false, true}) {
    TEST_SetWithoutOpenat2(without_openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (without_openat2 ? ", chrooted rm" : ", in the process"));
      // A new tree for each case, since planting and removing both change it.
      BackupRoot root;
      ASSERT_TRUE(root.ok());
      c.plant(root);
      const base::Error err = RmOldMysqlFiles(root.path(), sock);
      EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
      for (const std::string& v : victims) EXPECT_TRUE(stdfs::exists(v)) << v;
      for (const std::string& g : c.gone) {
        // symlink_status looks at the name itself. Following it would report a leftover link with
        // a missing target as gone.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root.Join(g)))) << g;
      }
      for (const std::string& k : c.kept) {
        // Here too the link is not followed: the one that points to itself counts as kept, while
        // resolving it would fail.
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(root.Join(k)))) << k;
      }
    }
  }
  // The switch outlives this test, and later tests in the same process would otherwise take the rm
  // way.
  TEST_SetWithoutOpenat2(false);
  stdfs::remove_all(outside);
}

}  // namespace
}  // namespace agent::dbserver
