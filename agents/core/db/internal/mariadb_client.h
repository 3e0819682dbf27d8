#pragma once
// The MariaDB client library (Connector/C), opened when the first connection is made instead of
// at program start. It brings OpenSSL along, and loading and relocating the two is most of an
// agent's start-up: a cost every command would pay, though only those that talk to a database
// server need the library; thaw and version do not, and thaw's start is time that the sites'
// writes wait for.

#include <mysql.h>

#include "agents/base/result.h"

namespace agent::core::internal {

// The connector's functions that the agents call, under their own names and signatures.
#define AGENT_MARIADB_FUNCTIONS(X) \
  X(mysql_server_init)             \
  X(mysql_init)                    \
  X(mysql_optionsv)                \
  X(mysql_real_connect)            \
  X(mysql_close)                   \
  X(mysql_get_socket)              \
  X(mysql_errno)                   \
  X(mysql_sqlstate)                \
  X(mysql_error)                   \
  X(mysql_real_escape_string)      \
  X(mysql_real_query)              \
  X(mysql_store_result)            \
  X(mysql_field_count)             \
  X(mysql_affected_rows)           \
  X(mysql_insert_id)               \
  X(mysql_ping)                    \
  X(mysql_num_fields)              \
  X(mysql_fetch_fields)            \
  X(mysql_fetch_row)               \
  X(mysql_fetch_lengths)           \
  X(mysql_free_result)

struct MariadbClient {
#define AGENT_MARIADB_MEMBER(name) decltype(&::name) name = nullptr;
  AGENT_MARIADB_FUNCTIONS(AGENT_MARIADB_MEMBER)
#undef AGENT_MARIADB_MEMBER
};

// Opens the library, looks its functions up and initialises it, once for the process; a failure
// ("cannot load the MariaDB client library: ...") is kept and returned on every call.
base::Result<const MariadbClient*> LoadMariadbClient();

// The library once LoadMariadbClient has succeeded, as it has for anyone holding a connection.
const MariadbClient& Mariadb();

}  // namespace agent::core::internal
