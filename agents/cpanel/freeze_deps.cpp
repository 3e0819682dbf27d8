#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/metadata_collection.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/restoreenv/mount_namespace.h"

namespace agent::cpanel {

FreezeDeps DefaultFreezeDeps() {
  FreezeDeps deps;
  // A restore's bind mounts may live in another mount namespace; look in all of them.
  deps.is_mounted = restoreenv::IsMountedPartition;
  deps.server_info = WrappedMysqlServer;
  deps.collect = Collect;
  return deps;
}

}  // namespace agent::cpanel
