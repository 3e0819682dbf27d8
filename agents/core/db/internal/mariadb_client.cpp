#include "agents/core/db/internal/mariadb_client.h"

#include <cstdio>
#include <cstdlib>

#include "agents/base/shared_library.h"

namespace agent::core::internal {
namespace {

// Connector/C keeps this soname across its 3.x releases.
static_assert(MARIADB_PACKAGE_VERSION_ID / 10000 == 3, "the soname below is Connector/C 3's");
constexpr char kLibrary[] = "libmariadb.so.3";

MariadbClient g_client;

base::Result<const MariadbClient*> Load() {
  auto library = base::SharedLibrary::Open(kLibrary, "MariaDB client library");
  if (!library) return library.error();
  MariadbClient client;
#define AGENT_MARIADB_LOOKUP(name) \
  if (base::Error err = library->Find(#name, client.name)) return err;
  AGENT_MARIADB_FUNCTIONS(AGENT_MARIADB_LOOKUP)
#undef AGENT_MARIADB_LOOKUP
  // The library stays loaded for the process: connections may outlive any one caller.
  client.mysql_server_init(0, nullptr, nullptr);
  g_client = client;
  return &g_client;
}

}  // namespace

base::Result<const MariadbClient*> LoadMariadbClient() {
  static const base::Result<const MariadbClient*> loaded = Load();
  return loaded;
}

const MariadbClient& Mariadb() {
  static const MariadbClient& client = []() -> const MariadbClient& {
    auto loaded = LoadMariadbClient();
    if (!loaded) {
      // Only a call on a connection that was never made gets here: a bug, not a condition.
      std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
      std::abort();
    }
    return **loaded;
  }();
  return client;
}

}  // namespace agent::core::internal
