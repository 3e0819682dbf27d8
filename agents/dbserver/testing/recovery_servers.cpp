/*
 * Brings up a private server on a backup fixture and a separate host server, and wires both into
 * one restore configuration. Start enters a private mount namespace, fills the backup, prepares
 * the host's data directory, starts the host, then opens the handles and starts the private
 * server. StartHost is shared by the first start and by each restart, and renews the host handle
 * and the configuration file its clients read. The crash methods kill the host server and bring it
 * back on the same data path. The destructor undoes whatever part of Start was reached.
 */
#include "agents/dbserver/testing/recovery_servers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agents/base/testing/real_root.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/exec/run.h"

namespace agent::dbserver::testing {
namespace {

// Handed to the event logger by address, so it lives at namespace scope, beyond the life of a
// RecoveryServers object.
const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};
constexpr char kHostEtc[] = "/etc/mysql";

}  // namespace

std::string RecoveryServers::HostImageUnavailable() {
  return restoreenv::testing::CuttableFileSystem::Unavailable();
}

std::string RecoveryServers::Start(const RecoveryServersOptions& options) {
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  // Has to come before the first mount: the bind over /etc/mysql would otherwise show in the
  // machine's own namespace.
  if (std::string err = BackupRoot::EnterPrivateMountNamespace(); !err.empty()) return err;
  root_ = std::make_unique<BackupRoot>();
  if (!root_->ok()) return "backup root";
  if (base::Error err = FillBackupDataDir(*root_, ServerEnd::kClean)) return err.Message();
  if (!options.backup_server_options.empty()) {
    // Appended, since the file already names the data directory and the socket; option files may
    // repeat a group.
    std::ofstream(root_->Join("/etc/my.cnf"), std::ios::app)
        << "[mysqld]\n"
        << options.backup_server_options << "\n";
  }

  host_options_.extra_args = options.host_server_args;
  // Its own, outside the server's directory: a restart finds it again.
  host_options_.data_dir = tmp_.Join("host-data");
  if (options.host_free_bytes > 0) {
    std::filesystem::create_directories(host_options_.data_dir);
    // Roomy at first, so that the server can create its files; the size is cut down after the
    // start, when the space used is known.
    if (::mount("tmpfs", host_options_.data_dir.c_str(), "tmpfs", 0, "size=1g,mode=0755") != 0) {
      return "mount the host's data directory";
    }
    host_data_mounted_ = true;
  }
  if (options.host_data_image) {
    host_disk_ = std::make_unique<restoreenv::testing::CuttableFileSystem>();
    if (std::string err = host_disk_->Make(tmp_.path(), tmp_.Join("host-fs")); !err.empty()) {
      return err;
    }
    host_options_.data_dir = host_disk_->mount_point() + "/data";
  }
  if (std::string err = StartHost(); !err.empty()) return err;
  if (options.host_data_image) {
    if (std::string err = SyncHost(); !err.empty()) return err;
  }
  if (options.host_free_bytes > 0) {
    struct statvfs st;
    if (::statvfs(host_options_.data_dir.c_str(), &st) != 0) return "statvfs";
    // With 40000 blocks of 4096 bytes in use and host_free_bytes at 10000000, the new size is
    // 163840000 + 10000000 = 173840000 bytes.
    const std::uint64_t used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    const std::string size = "size=" + std::to_string(used + options.host_free_bytes);
    if (::mount("tmpfs", host_options_.data_dir.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0) {
      return "shrink the host's data directory";
    }
  }

  auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0",
                                     tmp_.Join("events.log"));
  if (!events) return events.error().Message();
  events_ = std::move(*events);
  auto backup_db = core::NewDB(fs_, root_->path(), nullptr);
  if (!backup_db) return backup_db.error().Message();
  backup_ = std::move(*backup_db);

  for (const char* d : {"/tmp/Velmora/Shared/r1", "/tmp/Velmora/r1"}) {
    std::filesystem::create_directories(root_->Join(d));
  }
  // Set explicitly because the umask affects the modes of created directories. With 0751 the mysql
  // user can pass through them but not list them.
  for (const char* d :
       {"/tmp/Velmora", "/tmp/Velmora/Shared", "/tmp/Velmora/Shared/r1", "/tmp/Velmora/r1"}) {
    ::chmod(root_->Join(d).c_str(), 0751);
  }
  config_.MountPoint = root_->path();
  config_.RestoreKeyFile = tmp_.Join("restore.key");
  config_.RunStateDir = tmp_.Join("runs");
  // This and the paths built from it are as seen inside the backup root; DumpDir() puts the root
  // in front.
  config_.RestoreDir = "/tmp/Velmora/Shared/r1";
  config_.DumpMysqlDir = config_.RestoreDir + "/dumps";
  config_.MysqlTmpDir = "/tmp/Velmora/r1/temp";
  config_.MysqldPidFile = config_.MysqlTmpDir + "/mysqld.pid";
  config_.MysqldLogFile = config_.MysqlTmpDir + "/mysqld.log";
  config_.SocketReadyTimeout = 1;
  config_.BarrierTimeout = 120;
  config_.Wg = &wg_;
  config_.StartingMode = restoreenv::kAllDatabases;
  config_.BackupDb = backup_.get();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Kept before the start, so the destructor cancels and waits even if StartDatabase fails.
  cancel_ = cancel;
  StartResult started = StartDatabase(ctx, *events_, *backup_, config_, {});
  if (started.err) return started.err.Message();
  started_ = started.ctx;
  server_ = started.server;
  return "";
}

// If the server does not start, host_server_ is left as it was, which after RestartHost or
// StartAfterCut is empty: KillHost and the host_ path getters must not be called then.
std::string RecoveryServers::StartHost() {
  auto host = core::testing::MariadbTestServer::Start(host_options_);
  if (!host) return host.error().Message();
  host_server_ = std::move(*host);
  const std::string etc = tmp_.Join("etc-mysql");
  std::filesystem::create_directories(etc);
  std::ofstream(etc + "/my.cnf") << "[client-server]\nsocket=" << host_server_->SocketPath()
                                 << "\n[mysqld]\ndatadir=" << host_server_->DataDir()
                                 << "\n[client]\nuser=root\n";
  // Bound once only: the mount shows the directory, so the my.cnf rewritten on a restart is
  // visible through it.
  if (!etc_bound_) {
    if (::mount(etc.c_str(), kHostEtc, nullptr, MS_BIND, nullptr) != 0) return "bind /etc/mysql";
    etc_bound_ = true;
  }
  if (host_) host_->Close();
  auto host_db = core::NewDB(fs_, "", nullptr);
  if (!host_db) return host_db.error().Message();
  host_ = std::move(*host_db);
  // The previous handle has just been destroyed, so the configuration must point to the new one;
  // references obtained from host() earlier are no longer valid.
  config_.HostDb = host_.get();
  return "";
}

std::string RecoveryServers::SyncHost() { return host_disk_->Sync(); }

std::string RecoveryServers::PowerCut() {
  if (std::string err = CutPower(); !err.empty()) return err;
  return StartAfterCut();
}

std::string RecoveryServers::CutPower() {
  // Killed first, the server writes nothing more while the image is read.
  if (base::Error err = host_server_->Kill()) return err.Message();
  return host_disk_->CutDevice();
}

std::string RecoveryServers::StartAfterCut() {
  // The server object goes before the file system under its data directory is exchanged.
  host_server_.reset();
  if (std::string err = host_disk_->MountCut(); !err.empty()) return err;
  return StartHost();
}

base::Error RecoveryServers::KillHost() { return host_server_->Kill(); }

std::string RecoveryServers::RestartHost() {
  if (base::Error err = host_server_->Kill()) return err.Message();
  host_server_.reset();
  return StartHost();
}

core::SqlPool& RecoveryServers::BackupPool() { return **backup_->Handler(); }
core::SqlPool& RecoveryServers::HostPool() { return **host_->Handler(); }

// The order matters: the context is cancelled and the wait group drained before the event logger
// closes, and the host server ends before its file systems are unmounted. Each step checks its
// member, as Start may have failed early. The fixture root and the temporary directory are removed
// afterwards, as members.
RecoveryServers::~RecoveryServers() {
  if (backup_) backup_->Close();
  if (host_) host_->Close();
  if (cancel_) {
    cancel_();
    wg_.Wait();
  }
  if (events_) ovra::CloseEvents(*events_);
  host_server_.reset();
  if (host_data_mounted_) ::umount2(host_options_.data_dir.c_str(), MNT_DETACH);
  host_disk_.reset();
  if (etc_bound_) ::umount2(kHostEtc, MNT_DETACH);
}

}  // namespace agent::dbserver::testing
