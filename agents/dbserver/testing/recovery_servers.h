#pragma once
// The two servers of a database recovery, for integration tests: the private server running on a
// filled backup-root fixture (the backup handle) and a MariaDB test server as the host, whose
// handle reads the host configuration through a private /etc/mysql naming its socket. Call
// Start from a test suite's set-up: it moves the process into a private mount namespace.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/base/wait_group.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/testing/cuttable_file_system.h"

namespace agent::dbserver::testing {

struct RecoveryServersOptions {
  // Lines added to the [mysqld] group of the backup's etc/my.cnf (the private server's).
  std::string backup_server_options;
  // Further arguments of the host's server.
  std::vector<std::string> host_server_args;
  // When set, the host's data directory lies on a file system of its own that has about this
  // many bytes free once the host's server has started.
  std::uint64_t host_free_bytes = 0;
  // When set, the host's data directory lies on an ext4 file system of its own, on a loop device
  // over an image file, its journal committed every five minutes only: a rename or a removal that
  // no sync has reached stays off the device meanwhile (see PowerCut). Synced once the host's
  // server has started. See HostImageUnavailable.
  bool host_data_image = false;
};

class RecoveryServers {
 public:
  // Empty where host_data_image can be had, else why not (a test skips with it).
  static std::string HostImageUnavailable();
  // "" on success, else what failed.
  std::string Start(const RecoveryServersOptions& options = {});
  // Stops the private server (the restore's context ends) and waits for it.
  ~RecoveryServers();

  restoreenv::RestoreConfigBase& config() { return config_; }
  // The restore's context, marked as having started the private server.
  const base::ContextPtr& started() const { return started_; }
  // What the start made of the private server.
  const PrivateServer& server() const { return server_; }
  ovra::EventLogger& events() { return *events_; }
  core::DbConfig& backup() { return *backup_; }
  core::DbConfig& host() { return *host_; }
  core::SqlPool& BackupPool();
  core::SqlPool& HostPool();
  const BackupRoot& root() const { return *root_; }
  base::FileSystem& fs() { return fs_; }
  std::string host_data_dir() const { return host_server_->DataDir(); }
  std::string host_socket() const { return host_server_->SocketPath(); }
  std::string host_pid_file() const { return host_server_->PidFile(); }
  std::string DumpDir() const { return root_->Join(config_.DumpMysqlDir); }
  // Ends the host's server with SIGKILL, as a crash would.
  base::Error KillHost();
  // Starts the host's server again on its data directory, with a new handle in config(); "" on
  // success, else what failed (the server refusing to start among them).
  std::string RestartHost();
  // With host_data_image: a power cut of the host, and its restart. The host's server is killed,
  // the image copied as the device holds it then (what the file system committed and the writes
  // it has sent since), the file system let go, and the copy mounted in its place, where the
  // server starts again; "" on success, else what failed.
  std::string PowerCut();
  // PowerCut in two halves, for a cut in the middle of a restore: CutPower kills the host's
  // server and copies the image as its device holds it (a restore still running then finds the
  // server gone, and nothing it does afterwards reaches the copy); StartAfterCut, once it has
  // returned, mounts the copy and starts the server on it. "" on success, else what failed.
  std::string CutPower();
  std::string StartAfterCut();
  // With host_data_image: everything written on the host's file system so far on its device, as
  // on a host whose databases were made long before; "" on success, else what failed.
  std::string SyncHost();

 private:
  std::string StartHost();

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  std::unique_ptr<BackupRoot> root_;
  core::testing::MariadbTestServerOptions host_options_;
  std::unique_ptr<core::testing::MariadbTestServer> host_server_;
  std::unique_ptr<ovra::EventLogger> events_;
  std::unique_ptr<core::DbConfig> backup_;
  std::unique_ptr<core::DbConfig> host_;
  restoreenv::RestoreConfigBase config_;
  base::WaitGroup wg_;
  base::CancelFunc cancel_;
  base::ContextPtr started_;
  PrivateServer server_;
  bool etc_bound_ = false;
  bool host_data_mounted_ = false;
  std::unique_ptr<restoreenv::testing::CuttableFileSystem> host_disk_;  // host_data_image's
};

}  // namespace agent::dbserver::testing
