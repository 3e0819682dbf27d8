#include "agents/core/db/internal/mariadb_client.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace agent::core::internal {
namespace {

// Connector/C keeps this soname across its 3.x releases.
static_assert(MARIADB_PACKAGE_VERSION_ID / 10000 == 3, "the soname below is Connector/C 3's");
constexpr char kLibrary[] = "libmariadb.so.3";

MariadbClient g_client;

base::Result<const MariadbClient*> Load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return base::NewError(fmt::format("cannot load the MariaDB client library: {}", ::dlerror()));
  }
  MariadbClient client;
#define AGENT_MARIADB_LOOKUP(name)                                                             \
  client.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                  \
  if (client.name == nullptr) {                                                                \
    return base::NewError(                                                                     \
        fmt::format("cannot load the MariaDB client library: {} has no {}", kLibrary, #name)); \
  }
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
