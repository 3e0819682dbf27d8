// One account's restore through an agent, next to what an administrator would run by hand:
//
//   agent  "quill-agent restore" (cpanel: one account) or "brisk-agent restore" (plesk: one
//          webspace) run as the plug-in runs it ("/bin/bash -c '... 2>&1'"), for a home (the
//          webspace's site) of `files` small files and a database of `MiB` of InnoDB rows; the
//          agent starts the backup's own server (chrooted into the backup) on the way
//   peers  "rsync -a" of that home followed by "sync -f" of the host's /home (the agent's copy is
//          on disk when it returns; rsync's is only once flushed), and "mariadb-dump | mariadb"
//          of that database from a server already running on the backup's data directory (its
//          start is timed apart)
//
// The backup is a backup-root fixture (the host's /usr bound read-only inside) with a copy of a
// cached data directory and the cached home bound read-only; the host is a private MariaDB
// server, /home on a file system of its own (ext4 on a loop device), so a flush of it writes only
// the restored home, and the panel's stand-ins (PanelSandbox, PleskSandbox).
// Generated data is cached in CACHE_DIR, so a rerun only copies it. The agent's steps are timed
// from its event log, read as it is written. Each run times the agent, then the peers; the figure
// is the median of the runs' ratios, with their spread, and the verdict against the target is
// "met" only when every run met it.
//
// Usage: account_restore_bench cpanel|plesk [files [MiB [cache_dir [runs]]]]
//        (root; defaults 100000, 1024, /var/tmp/account-restore-bench, 3, at least 3)
// Runs isolated (isolated_run.h): every server, mount and namespace ends with it.

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/exec/run.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/testing/restore_metadata.h"
#include "bench/bench_steps.h"
#include "bench/isolated_run.h"
#include "tests/panel/testing/panel_sandbox.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;
using bench::Check;
using bench::Shell;
using bench::Time;
using nlohmann::json;

constexpr char kUser[] = "alice";
constexpr int kUid = 1001;
constexpr char kDatabase[] = "alice_big";
// Plesk reaches both servers as its administrator, with the password of .psa.shadow.
constexpr char kAdminPassword[] = "bench-Adm1n";
constexpr char kAdminSql[] =
    "CREATE USER IF NOT EXISTS 'admin'@'localhost' IDENTIFIED BY 'bench-Adm1n';\n"
    "GRANT ALL PRIVILEGES ON *.* TO 'admin'@'localhost' WITH GRANT OPTION;\n";
// Webspace 7 of customer 5, its site 9 and database 4 (agents/plesk/testing/restore_metadata.h).
constexpr char kSiteHome[] = "/home/vhosts/beta.test";
constexpr int kTables = 4;
constexpr int kRowBytes = 1200;  // about, as stored with its index and page fill
constexpr int kBatchRows = 100000;
constexpr int kFilesPerDir = 100;
constexpr double kTarget = 1.0;  // the agent's time / the peers' time
// The host's /home file system: room (and an inode per 4 KiB) for the restored home and the
// peer's copy beside it.
constexpr std::uintmax_t kHomeFsMinMiB = 512;
constexpr std::uintmax_t kHomeFsBytesPerFile = 3 * 8192;
// The backup's server settings: the cached data directory is made with the same redo log size,
// so a start needs no log resize.
constexpr char kServerOptions[] = "innodb-log-file-size=64M\ninnodb-buffer-pool-size=128M\n";
const std::vector<std::string> kServerArgs = {"--innodb-log-file-size=64M",
                                              "--innodb-buffer-pool-size=128M"};
// The host's server: room for a bulk load.
const std::vector<std::string> kHostArgs = {"--innodb-log-file-size=256M",
                                            "--innodb-buffer-pool-size=256M"};

[[noreturn]] void Fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WriteText(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A site's tree: directories of kFilesPerDir files of 0.25 to 4 KiB of text each, owned by the
// account. Made once in `dir`.
void MakeHome(const std::string& dir, int files) {
  if (stdfs::exists(dir + ".complete")) return;
  fmt::print(stderr, "  making {} files in {}...\n", files, dir);
  stdfs::remove_all(dir);
  std::string line;
  for (int i = 0; i < files; ++i) {
    const std::string sub = fmt::format("{}/public_html/d{:04}", dir, i / kFilesPerDir);
    if (i % kFilesPerDir == 0) stdfs::create_directories(sub);
    const unsigned size = 256 + (static_cast<unsigned>(i) * 2654435761u) % 3840;
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size)
      text += fmt::format("<?php echo 'line {} of file {}'; ?>\n", text.size(), i);
    text.resize(size);
    std::ofstream(fmt::format("{}/f{:05}.php", sub, i), std::ios::binary) << text;
  }
  Shell(fmt::format("chown -R {0}:{0} {1}", kUid, Quoted(dir)));
  stdfs::permissions(dir,
                     stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  if (::chown(dir.c_str(), kUid, kUid) != 0) Fail("chown " + dir);
  WriteText(dir + ".complete", "");
}

std::int64_t TableRows(int mib) {
  return static_cast<std::int64_t>(mib) * 1024 * 1024 / kRowBytes / kTables;
}

// A data directory holding the account's database, `mib` MiB of InnoDB rows in kTables tables,
// left by a clean shutdown and owned by the mysql user. Made once in `dir`.
void MakeDataDir(const std::string& dir, int mib) {
  if (stdfs::exists(dir + ".complete")) return;
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  core::testing::MariadbTestServerOptions options;
  options.data_dir = dir;
  options.extra_args = kServerArgs;
  options.extra_args.back() = "--innodb-buffer-pool-size=1G";
  auto server = core::testing::MariadbTestServer::Start(options);
  Check(server ? base::Error() : server.error(), "data directory server");
  auto pool = core::NewDBConnection("root", "", "", "", (*server)->SocketPath());
  Check(pool ? base::Error() : pool.error(), "connect");
  const auto exec = [&](const std::string& sql) {
    auto done = (*pool)->Exec(nullptr, sql);
    Check(done ? base::Error() : done.error(), sql);
  };
  const std::int64_t rows = TableRows(mib);
  fmt::print(stderr, "  making {} tables of {} rows in {}...\n", kTables, rows, kDatabase);
  exec(fmt::format("CREATE DATABASE {}", kDatabase));
  for (std::string_view sql = kAdminSql; !sql.empty();) {
    const std::size_t end = sql.find('\n');
    exec(std::string(sql.substr(0, end)));
    sql.remove_prefix(end + 1);
  }
  const double made = Time([&] {
    for (int t = 1; t <= kTables; ++t) {
      exec(
          fmt::format("CREATE TABLE {}.t{} (id BIGINT PRIMARY KEY, k INT NOT NULL, a CHAR(32) NOT "
                      "NULL, b TEXT NOT NULL, KEY k (k)) ENGINE=InnoDB",
                      kDatabase, t));
      for (std::int64_t from = 1; from <= rows; from += kBatchRows) {
        exec(
            fmt::format("INSERT INTO {0}.t{1} SELECT seq, seq % 1000, MD5(seq + {1}), "
                        "REPEAT(MD5(seq * {1}), 28) FROM {0}.seq_{2}_to_{3}",
                        kDatabase, t, from, std::min(rows, from + kBatchRows - 1)));
      }
    }
  });
  (void)(*pool)->Close();
  Check((*server)->Stop(), "stop");
  Shell(fmt::format("chown -R {}:{} {}", dbserver::testing::BackupRoot::MysqlUid(),
                    dbserver::testing::BackupRoot::MysqlGid(), Quoted(dir)));
  fmt::print(stderr, "  made in {:.1f} s\n", made);
  WriteText(dir + ".complete", "");
}

std::uintmax_t DatabaseBytes(const std::string& data_dir) {
  std::uintmax_t total = 0;
  for (const auto& e : stdfs::directory_iterator(data_dir + "/" + kDatabase)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

json UapiOk(const std::string& sql) {
  return {{"json", {{"result", {{"status", 1}, {"errors", nullptr}}}}},
          {"effects", {{{"sql", sql}}}}};
}

json CpanelReplies() {
  using panel_testing::JsonReply;
  using panel_testing::WhmOk;
  const json profile = {
      {"localhost", {{"active", 1}, {"mysql_host", "localhost"}, {"mysql_user", "root"}}}};
  const std::string uapi = fmt::format("uapi --output=json --user={} Mysql ", kUser);
  return {
      {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.110.0.5"}}))},
      {"whmapi1 listaccts --output=json",
       JsonReply(WhmOk({{"acct", {{{"user", kUser}, {"uid", std::to_string(kUid)}}}}}))},
      {"whmapi1 remote_mysql_read_profiles --output=json", JsonReply(WhmOk(profile))},
      {"dbindex", json::object()},
      {uapi + "delete_database name=" + kDatabase,
       UapiOk(fmt::format("DROP DATABASE IF EXISTS {}", kDatabase))},
      {uapi + "create_database name=" + kDatabase,
       UapiOk(fmt::format("CREATE DATABASE {}", kDatabase))},
  };
}

json Out(const std::string& text) { return {{"stdout", text}}; }

json SqlOut(const std::string& sql) { return {{"stdout", ""}, {"effects", {{{"sql", sql}}}}}; }

json PleskReplies() {
  return {
      {"plesk version", Out("Product version: Plesk Obsidian 18.0.61 Update #2\n")},
      {"plesk bin database-server -l", Out("mysql localhost:3306 ok\n")},
      {"plesk db -Ne SELECT c.login FROM clients AS c WHERE c.type = 'admin';", Out("admin\n")},
      {fmt::format("plesk bin database --remove {}", kDatabase),
       SqlOut(fmt::format("DROP DATABASE IF EXISTS {}", kDatabase))},
      {fmt::format("plesk bin database --create {} -domain alpha.test -type mysql", kDatabase),
       SqlOut(fmt::format("CREATE DATABASE {}", kDatabase))},
      {"plesk *", Out("")},
      {"sw-engine-pleskrun *", Out("")},
  };
}

std::string PleskMetadata() {
  plesk::Metadata metadata = plesk::testing::RestoreMetadata();
  plesk::WebSpace& webspace = metadata.Customers.at("5").Webspaces.at("7");
  webspace.Domains.at("9").HomePath = kSiteHome;
  (*webspace.Databases)["4"].Name = kDatabase;
  return plesk::MarshalMetadata(metadata);
}

std::string CpanelMetadata() {
  const json account = {{"domain", "alice.test"},
                        {"homeDir", fmt::format("/home/{}", kUser)},
                        {"subDomains", json::array()},
                        {"domainsData", json::object()},
                        {"filters", json::array()},
                        {"owner", "root"},
                        {"dbs", {{{"type", "mysql"}, {"name", kDatabase}}}},
                        {"id", std::to_string(kUid)},
                        {"name", kUser},
                        {"addonDomains", json::array()},
                        {"emails", json::array()},
                        {"gid", kUid}};
  return json{{"timestamp", 1},
              {"unmappedDBs", json::array()},
              {"accounts", {{std::to_string(kUid), account}}},
              {"cpanel", {{"version", "11.110"}}},
              {"dbServers", json::object()}}
      .dump();
}

// The times at which lines appear in an event log, as "action label" (read every 2 ms).
class EventWatch {
 public:
  explicit EventWatch(std::string path) : path_(std::move(path)), thread_([this] { Loop(); }) {}
  ~EventWatch() {
    stop_ = true;
    thread_.join();
  }
  // Seconds from `begin` at which `summary` was seen; negative when it never was.
  double At(const std::string& summary, Clock::time_point begin) {
    std::lock_guard lock(mutex_);
    const auto it = seen_.find(summary);
    return it == seen_.end() ? -1 : Seconds(it->second - begin);
  }
  // Every event so far with its time from `begin`: "restore started 0.01 s, ...".
  std::string Timeline(Clock::time_point begin) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [summary, at] : order_) {
      text += fmt::format("{}{} {:.2f} s", text.empty() ? "" : ", ", summary, Seconds(at - begin));
    }
    return text;
  }
  double Between(const std::string& action, Clock::time_point begin) {
    const double from = At(action + " started", begin);
    const double to = At(action + " completed", begin);
    return from < 0 || to < 0 ? -1 : to - from;
  }

 private:
  void Loop() {
    std::size_t offset = 0;
    std::string pending;
    while (!stop_) {
      Read(offset, pending);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Read(offset, pending);
  }
  void Read(std::size_t& offset, std::string& pending) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += chunk.size();
    pending += chunk;
    const auto now = Clock::now();
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const auto doc = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (doc.is_discarded()) continue;
      const auto& event = doc["events"][0];
      std::lock_guard lock(mutex_);
      const std::string summary = event.value("action", "") + " " + event.value("label", "");
      seen_.emplace(summary, now);
      order_.emplace_back(summary, now);
    }
  }

  std::string path_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> seen_;
  std::vector<std::pair<std::string, Clock::time_point>> order_;
  std::thread thread_;
};

struct Figures {
  double agent = 0;
  double server_start = 0;
  double files = 0;
  double databases = 0;
  double rsync = 0;
  double rsync_flush = 0;  // the sync -f after it
  double dump_load = 0;
  double peer_server_start = 0;
  std::string load;  // the one-minute load when the run started

  double Peers() const { return rsync + rsync_flush + dump_load; }
  double Ratio() const { return agent / Peers(); }
};

int Measure(const std::string& panel, int files, int mib, const std::string& cache, int runs) {
  base::SetLogLevel(base::LogLevel::kError);
  const std::string home_cache = fmt::format("{}/home-{}", cache, files);
  const std::string data_cache = fmt::format("{}/datadir-{}", cache, mib);
  stdfs::create_directories(cache);
  MakeHome(home_cache, files);
  MakeDataDir(data_cache, mib);
  const std::uintmax_t db_bytes = DatabaseBytes(data_cache);

  Check(dbserver::testing::BackupRoot::EnterPrivateMountNamespace().empty()
            ? base::Error()
            : base::NewError("unshare"),
        "private mount namespace");
  // The host: its /home on a file system of its own, as a server's would be, and a fresh server.
  // The image is removed once mounted; the loop device lets go of it when the namespace ends.
  const std::uintmax_t home_mib =
      std::max(kHomeFsMinMiB, static_cast<std::uintmax_t>(files) * kHomeFsBytesPerFile >> 20);
  Shell(
      fmt::format("image=$(mktemp -p {0} host-home.XXXXXX); trap 'rm -f \"$image\"' EXIT; "
                  "truncate -s {1}M \"$image\"; "
                  "mkfs.ext4 -q -F -i 4096 -E lazy_itable_init=0,lazy_journal_init=0 \"$image\"; "
                  "mount -o loop \"$image\" /home",
                  Quoted(cache), home_mib));
  core::testing::MariadbTestServerOptions host_options;
  host_options.extra_args = kHostArgs;
  host_options.init_sql = kAdminSql;
  auto host = core::testing::MariadbTestServer::Start(host_options);
  Check(host ? base::Error() : host.error(), "host server");
  const std::string socket = (*host)->SocketPath();
  const std::string client_config =
      fmt::format("[client-server]\nsocket={}\n[mysqld]\ndatadir={}\n[client]\nuser=root\n", socket,
                  (*host)->DataDir());
  auto host_pool = core::NewDBConnection("root", "", "", "", socket);
  Check(host_pool ? base::Error() : host_pool.error(), "connect to the host");

  const json sql_client = {"mariadb", "--socket=" + socket, "--user=root"};
  const bool plesk = panel == "plesk";
  panel_testing::PanelSandbox cpanel_sandbox;
  panel_testing::PleskSandbox plesk_sandbox;
  std::string home, request, agent;
  if (plesk) {
    panel_testing::PleskSandbox::Options options;
    options.trust_certificate = false;
    if (std::string err =
            plesk_sandbox.Enter({{"sql_client", sql_client}, {"replies", PleskReplies()}}, options);
        !err.empty()) {
      Fail("sandbox: " + err);
    }
    // The sandbox's overlay on /etc hides what was bound below it before.
    for (auto [path, text] :
         {std::pair<std::string, std::string>{"/etc/mysql/my.cnf", client_config},
          {"/etc/psa/psa.conf", "HTTPD_VHOSTS_D /home/vhosts\n"},
          {"/etc/psa/.psa.shadow", std::string(kAdminPassword) + "\n"}}) {
      if (std::string err = panel_testing::PleskSandbox::WriteFile(path, text); !err.empty()) {
        Fail(path + ": " + err);
      }
    }
    home = kSiteHome;
    request =
        json{{"5", {{"7", {{"databases", {4}}, {"domains", {{"9", {{"files", json::array()}}}}}}}}}}
            .dump();
    agent = BRISK_AGENT_PATH;
  } else {
    WriteText("/tmp/etc-mysql/my.cnf", client_config);
    if (::mount("/tmp/etc-mysql", "/etc/mysql", nullptr, MS_BIND, nullptr) != 0) {
      Fail("bind /etc/mysql");
    }
    panel_testing::PanelSandbox::Options options;
    std::ifstream passwd("/etc/passwd"), group("/etc/group");
    options.passwd = std::string(std::istreambuf_iterator<char>(passwd), {}) +
                     fmt::format("{0}:x:{1}:{1}::/home/{0}:/bin/bash\n", kUser, kUid);
    options.group = std::string(std::istreambuf_iterator<char>(group), {}) +
                    fmt::format("{}:x:{}:\n", kUser, kUid);
    if (std::string err = cpanel_sandbox.Enter(
            {{"sql_client", sql_client}, {"replies", CpanelReplies()}}, options);
        !err.empty()) {
      Fail("sandbox: " + err);
    }
    home = fmt::format("/home/{}", kUser);
    request =
        json{{std::to_string(kUid), {{"files", json::array()}, {"databases", {kDatabase}}}}}.dump();
    agent = QUILL_AGENT_PATH;
  }

  std::vector<Figures> all;
  for (int run = 0; run < runs; ++run) {
    Figures f;
    f.load = bench::LoadAverage();
    dbserver::testing::BackupRoot root;
    if (!root.ok()) Fail("backup root");
    const std::string data_dir = root.Join(dbserver::testing::kFixtureDataDir);
    fmt::print(stderr, "  run {}: copying the backup...\n", run + 1);
    Shell(fmt::format("cp -a --reflink=auto {}/. {}", Quoted(data_cache), Quoted(data_dir)));
    WriteText(root.Join("/etc/my.cnf"),
              fmt::format("[mysqld]\ndatadir={}\nsocket={}\n{}", dbserver::testing::kFixtureDataDir,
                          dbserver::testing::kFixtureSocket, kServerOptions));
    const std::string backup_home = root.Join(home);
    // The cached home, read-only: as a backup volume of its own would be.
    stdfs::create_directories(backup_home);
    if (::mount(home_cache.c_str(), backup_home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, backup_home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0) {
      Fail("bind the cached home");
    }
    // Gone before the root is removed, which would otherwise descend into the cache.
    struct Unbind {
      std::string path;
      ~Unbind() { ::umount2(path.c_str(), MNT_DETACH); }
    } unbind{backup_home};
    WriteText("/tmp/meta/metadata.json", plesk ? PleskMetadata() : CpanelMetadata());
    Shell(fmt::format("tar -czf {} -C /tmp/meta metadata.json",
                      Quoted(root.Join("/home/metadata.json"))));
    WriteText(root.Join("/var/cpanel/mysql/remote_profiles/profiles.json"),
              R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_user":"root"}})");
    // Both sides read the same hot page cache.
    Shell(fmt::format("tar -cf - -C {} . | cat > /dev/null; cat {}/{}/* > /dev/null",
                      Quoted(backup_home), Quoted(data_dir), kDatabase));

    // The agent, into an empty home and no database.
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    if (::chown(home.c_str(), kUid, kUid) != 0) Fail("chown " + home);
    Shell("sync -f /home");  // the removal is not the agent's to flush
    const std::string events = fmt::format("/tmp/events-{}.log", run);
    stdfs::create_directories("/tmp/host-tmp");
    const std::string cmd = fmt::format(
        "{} restore --mount-point {} --arguments \"$(printf %s {} | base64 -w0)\" --tmp-path "
        "/tmp/host-tmp --event-log-path {} --log-output /tmp/restore-{}.log",
        agent, Quoted(root.path()), Quoted(request), events, run);
    {
      EventWatch watch(events);
      const auto begin = Clock::now();
      auto done = exec::RunCommand("/bin/bash", {"-c", cmd + " 2>&1"});
      f.agent = Seconds(Clock::now() - begin);
      if (!done) {
        std::ifstream log(fmt::format("/tmp/restore-{}.log", run));
        Fail("agent: " + done.error().Message() + "\n" +
             std::string(std::istreambuf_iterator<char>(log), {}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      f.server_start = watch.Between("start_database_server", begin);
      f.files = watch.Between("restore_files", begin);
      f.databases = watch.Between("restore_databases", begin);
      fmt::print("run {}: the agent's events: {}\n", run + 1, watch.Timeline(begin));
    }
    // What came back: every file, and every row of every table.
    int restored_files = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(home)) {
      restored_files += e.is_regular_file() ? 1 : 0;
    }
    if (restored_files != files)
      Fail(fmt::format("{} of {} files restored", restored_files, files));
    for (int t = 1; t <= kTables; ++t) {
      const std::string sql = fmt::format("SELECT COUNT(*) FROM {}.t{}", kDatabase, t);
      auto rows = (*host_pool)->Query(nullptr, sql);
      Check(rows ? base::Error() : rows.error(), sql);
      std::vector<std::string> row;
      if (!(*rows)->Next() || (*rows)->Scan(row) || row.at(0) != std::to_string(TableRows(mib))) {
        Fail(fmt::format("{}: {} rows, not {}", sql, row.empty() ? "no" : row[0], TableRows(mib)));
      }
    }

    // The peers: rsync of the home, and the dump of the database from a server already running on
    // the backup's data directory.
    const std::string peer_home = "/home/peer";
    stdfs::remove_all(peer_home);
    Shell("sync -f /home");  // what the agent's run left unflushed is not the peer's to write
    f.rsync = Time([&] { Shell(fmt::format("rsync -a {}/ {}/", Quoted(backup_home), peer_home)); });
    f.rsync_flush = Time([&] { Shell(fmt::format("sync -f {}", peer_home)); });
    core::testing::MariadbTestServerOptions backup_options;
    backup_options.data_dir = data_dir;
    backup_options.extra_args = kServerArgs;
    std::unique_ptr<core::testing::MariadbTestServer> backup;
    f.peer_server_start = Time([&] {
      auto started = core::testing::MariadbTestServer::Start(backup_options);
      Check(started ? base::Error() : started.error(), "backup server");
      backup = std::move(*started);
    });
    auto made = (*host_pool)->Exec(nullptr, "DROP DATABASE IF EXISTS peer_big");
    if (made) made = (*host_pool)->Exec(nullptr, "CREATE DATABASE peer_big");
    Check(made ? base::Error() : made.error(), "peer database");
    f.dump_load = Time([&] {
      Shell(fmt::format(
          "mariadb-dump --socket={} --single-transaction {} | mariadb --socket={} peer_big",
          backup->SocketPath(), kDatabase, socket));
    });
    Check(backup->Stop(), "backup server stop");
    stdfs::remove_all(peer_home);
    (void)(*host_pool)->Exec(nullptr, "DROP DATABASE IF EXISTS peer_big");

    fmt::print(
        "run {} (load {}): agent {:.1f} s (private server start {:.1f} s, files {:.1f} s, database "
        "{:.1f} s) | peers {:.1f} s (rsync -a {:.1f} s + sync -f {:.1f} s, mariadb-dump | mariadb "
        "{:.1f} s; their server's start {:.1f} s) | ratio {:.2f}, without the agent's server start "
        "{:.2f}\n",
        run + 1, f.load, f.agent, f.server_start, f.files, f.databases, f.Peers(), f.rsync,
        f.rsync_flush, f.dump_load, f.peer_server_start, f.Ratio(),
        (f.agent - f.server_start) / f.Peers());
    all.push_back(std::move(f));
  }
  const auto median_of = [&](double (*of)(const Figures&)) {
    std::vector<double> v;
    for (const Figures& f : all) v.push_back(of(f));
    return bench::Median(v);
  };
  std::vector<double> ratios;
  std::string loads;
  for (const Figures& f : all) {
    ratios.push_back(f.Ratio());
    loads += (loads.empty() ? "" : ", ") + f.load;
  }
  const double lowest = *std::min_element(ratios.begin(), ratios.end());
  const double highest = *std::max_element(ratios.begin(), ratios.end());
  const char* verdict = highest <= kTarget ? "met"
                        : lowest > kTarget ? "missed"
                                           : "unresolved (the runs straddle it)";
  fmt::print(
      "{} of {} files and a {:.0f} MiB database (medians of {} runs; load at their start: {}):\n"
      "  {} restore                    {:7.1f} s   (its private server's start {:.1f} s)\n"
      "  rsync -a && sync -f + dump | mariadb {:7.1f} s   ({:.1f} s + {:.1f} s + {:.1f} s)\n"
      "  ratio                                  {:7.2f}     (runs {:.2f}-{:.2f}; target <= {:.1f}: "
      "{})\n",
      plesk ? "webspace" : "account", files, static_cast<double>(db_bytes) / (1 << 20), runs, loads,
      plesk ? "brisk-agent" : "quill-agent", median_of([](const Figures& f) { return f.agent; }),
      median_of([](const Figures& f) { return f.server_start; }),
      median_of([](const Figures& f) { return f.Peers(); }),
      median_of([](const Figures& f) { return f.rsync; }),
      median_of([](const Figures& f) { return f.rsync_flush; }),
      median_of([](const Figures& f) { return f.dump_load; }), bench::Median(ratios), lowest,
      highest, kTarget, verdict);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string panel = argc > 1 ? argv[1] : "";
  if (panel != "cpanel" && panel != "plesk") {
    fmt::print(stderr, "usage: {} cpanel|plesk [files [MiB [cache_dir [runs]]]]\n", argv[0]);
    return 2;
  }
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const int mib = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1024;
  const std::string cache = argc > 4 ? argv[4] : "/var/tmp/account-restore-bench";
  const int runs = argc > 5 ? std::max(3, std::atoi(argv[5])) : 3;
  return bench::RunIsolated("account-restore-bench",
                            [&] { return Measure(panel, files, mib, cache, runs); });
}
