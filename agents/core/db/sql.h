#pragma once
// A small SQL client over MariaDB Connector/C: a pool of connections to one server (SqlPool),
// connections pinned for session-bound work (SqlConn: locks, FLUSH ... FOR EXPORT, session
// variables) and fully fetched result sets (SqlRows). Statements use the text protocol; "?" in a
// statement is replaced by the next argument, escaped and quoted by the connector, so no outside
// text becomes SQL. Every connection socket is close-on-exec. A context that ends during a call
// aborts it (the connection is then discarded) and the call returns the context's error.
// SqlPool is thread-safe; a SqlConn or SqlRows is used by one thread at a time.
//
//   auto conn = pool.Conn(ctx);
//   if (!conn) return conn.error();
//   if (auto r = (*conn)->Exec(ctx, "FLUSH TABLES WITH READ LOCK"); !r) return r.error();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/result.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;

namespace agent::core {

// Payload of a server or client error: As<SqlError>(err).
struct SqlError {
  unsigned int code = 0;  // ER_* or CR_* number
  std::string sql_state;
};

// A statement argument.
using SqlArg = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string>;

struct SqlExecResult {
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

// A bound on every call of a pool (connecting, a statement, a ping, fetching a result): the call
// ends with an error when `ctx` ends (SIGINT, SIGTERM) or once it has taken `per_call`, whatever
// context its caller gave, so a stopped server cannot hang a command. The error names the
// statement that got no answer.
struct SqlCallBound {
  base::ContextPtr ctx;
  base::Clock::duration per_call;
};

// Where and as whom to connect. With `socket` set the connection goes over that unix socket,
// otherwise over TCP to host (empty: localhost) and port (empty: 3306).
struct SqlParams {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string socket;
  std::string TransportName() const { return socket.empty() ? "tcp" : "unix"; }
};

class SqlRows {
 public:
  explicit SqlRows(MYSQL_RES* result);
  ~SqlRows();
  SqlRows(const SqlRows&) = delete;
  SqlRows& operator=(const SqlRows&) = delete;

  const std::vector<std::string>& Columns() const { return columns_; }
  // Moves to the next row; false after the last one.
  bool Next();
  // The current row's column `i`; nullopt for NULL.
  std::optional<std::string> Value(std::size_t i) const;
  // Reads the current row into `out`, one element per column; a NULL into a string fails.
  base::Error Scan(std::vector<std::string>& out) const;
  base::Error Scan(std::vector<std::optional<std::string>>& out) const;
  // Frees the result; idempotent.
  base::Error Close();

 private:
  MYSQL_RES* result_;
  std::vector<std::string> columns_;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
};

struct SqlPoolState;

// One connection, pinned to its user until Close (or destruction) gives it back to the pool.
class SqlConn {
 public:
  ~SqlConn();
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;

  base::Result<std::unique_ptr<SqlRows>> Query(const base::ContextPtr& ctx, std::string_view sql,
                                               const std::vector<SqlArg>& args = {});
  base::Result<SqlExecResult> Exec(const base::ContextPtr& ctx, std::string_view sql,
                                   const std::vector<SqlArg>& args = {});
  base::Error Ping(const base::ContextPtr& ctx);
  // For an idle connection: empty while the server keeps the session, the reason once it has
  // ended it (killed, timed out, shut down). Does not block.
  base::Error Lost();
  // Gives the connection back to the pool (or drops it when it broke); idempotent.
  base::Error Close();

 private:
  friend class SqlPool;
  SqlConn(std::shared_ptr<SqlPoolState> pool, MYSQL* mysql)
      : pool_(std::move(pool)), mysql_(mysql) {}
  base::Result<std::string> Interpolate(std::string_view sql, const std::vector<SqlArg>& args);
  base::Error RunStatement(const base::ContextPtr& ctx, const std::string& sql);
  const std::optional<SqlCallBound>& Bound() const;

  std::shared_ptr<SqlPoolState> pool_;  // outlives the SqlPool while connections are out
  MYSQL* mysql_;
  bool broken_ = false;
};

class SqlPool {
 public:
  // Checks the parameters (a port must be a number) without connecting. `bound`, when set, bounds
  // every call on the pool's connections.
  static base::Result<std::unique_ptr<SqlPool>> Open(
      SqlParams params, std::optional<SqlCallBound> bound = std::nullopt);
  ~SqlPool();
  SqlPool(const SqlPool&) = delete;
  SqlPool& operator=(const SqlPool&) = delete;

  // An idle connection or a new one.
  base::Result<std::unique_ptr<SqlConn>> Conn(const base::ContextPtr& ctx);
  // Connects if need be and pings the server.
  base::Error Ping(const base::ContextPtr& ctx);
  // On a connection of the pool, given back at once (results are fetched whole).
  base::Result<std::unique_ptr<SqlRows>> Query(const base::ContextPtr& ctx, std::string_view sql,
                                               const std::vector<SqlArg>& args = {});
  base::Result<SqlExecResult> Exec(const base::ContextPtr& ctx, std::string_view sql,
                                   const std::vector<SqlArg>& args = {});
  // `sql` with its arguments in place as the server would get it, escaped by the connector for
  // this server's connection: for SQL that another program sends (a dump tool's --where).
  base::Result<std::string> Interpolate(const base::ContextPtr& ctx, std::string_view sql,
                                        const std::vector<SqlArg>& args);
  // Closes the idle connections; connections in use close when given back. Idempotent.
  base::Error Close();

  const SqlParams& Params() const;

 private:
  explicit SqlPool(std::shared_ptr<SqlPoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<SqlPoolState> state_;
};

// "Error <code> (<state>): <text>" of the connection's last error, with SqlError attached.
base::Error MysqlError(MYSQL* mysql);

// `name` as one SQL identifier: in backticks, each backtick in it doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace agent::core
