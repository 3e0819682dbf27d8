#pragma once
// Small records shared by the database handle and the server configuration reader.

#include <string>

namespace agent::core {

// The SQL dialect of a server; kDialectUnknown until detected.
enum DbDialect : int { DialectUnknown = 0, DialectMySQL = 1, DialectMariaDB = 2 };

// Client credentials and address of a server. Holds a secret: never log or print it whole, and
// hand it to client programs only through a defaults file (client_defaults_file.h).
struct DatabaseServer {
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // kept as text
};

}  // namespace agent::core
