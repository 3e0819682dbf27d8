/*
 * Runs SQL through the MariaDB C client over a pool of reusable connections. SqlPool::Conn lends
 * out an idle connection or opens a new one; SqlConn gives it back when closed or destroyed, and
 * Release then keeps it, or closes it if it is broken or the pool is closed. The pool and its
 * connections work on one reference-counted SqlPoolState. The client's calls block, so
 * RunStatement, Query and Ping put a CallGuard around them that shuts the socket down when the
 * caller's context or the bound ends, while a bounded connect waits on a separate thread.
 */
#include "agents/core/db/sql.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/base/duration.h"
#include "agents/base/text_format.h"
#include "agents/core/db/internal/mariadb_client.h"

namespace agent::core {
namespace {

using base::Error;
using internal::Mariadb;

// What a bounded call that got no answer says: the call (a quoted statement, or "a connection
// attempt", "a ping") and the bound.
Error BoundError(const Error& err, const SqlCallBound& bound, std::string_view what) {
  // Only an expired deadline is reported as a missing answer; any other end of the bound's
  // context, such as a cancellation, reads as an interruption.
  if (base::Is(err, base::kDeadlineExceeded)) {
    return base::Wrap(err, fmt::format("no answer from the database server to {} within {}", what,
                                       base::FormatDuration(bound.per_call)));
  }
  return base::Wrap(err, fmt::format("{} interrupted", what));
}

std::string Statement(std::string_view sql) { return base::QuoteAtMost(sql); }

// Aborts a blocking call on a connection when the caller's context or the pool's call bound
// ends, but only while that call runs: the connection may serve someone else afterwards.
class CallGuard {
 public:
  // The callbacks hold the State by shared pointer, so one that is still running when the guard
  // goes away has valid memory. `bound` is kept by reference and must outlive the guard; the
  // callers pass the field of the pool state.
  CallGuard(const base::ContextPtr& ctx, const std::optional<SqlCallBound>& bound, MYSQL* mysql,
            std::string what)
      : ctx_(ctx), bound_(bound), what_(std::move(what)), state_(std::make_shared<State>()) {
    state_->fd = static_cast<int>(Mariadb().mysql_get_socket(mysql));
    auto abort = [s = state_] {
      std::lock_guard lock(s->mu);
      // shutdown wakes the blocked read or write but leaves the descriptor open. The client
      // library still owns it, and closing it here could let its number be reused under the
      // library.
      if (s->active && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    };
    if (ctx_) callback_ = ctx_->OnDone(abort);
    if (bound_) {
      // The time starts anew with each guard, so sending a statement and fetching its result each
      // get a full `per_call`.
      auto [call_ctx, release] = base::WithTimeout(bound_->ctx, bound_->per_call);
      call_ctx_ = std::move(call_ctx);
      release_ = std::move(release);
      call_callback_ = call_ctx_->OnDone(abort);
    }
  }
  ~CallGuard() {
    {
      // Clearing the flag under the lock comes first: a callback that starts late then finds it
      // false and does not touch a connection that may already serve someone else. The lock is
      // dropped before the callbacks are removed, so that one waiting for it can finish.
      std::lock_guard lock(state_->mu);
      state_->active = false;
    }
    if (ctx_) ctx_->RemoveCallback(callback_);
    if (call_ctx_) {
      call_ctx_->RemoveCallback(call_callback_);
      release_();
    }
  }
  // Why the call was aborted, if it was: the caller's context, else the bound.
  Error Err() const {
    if (ctx_ && ctx_->Err()) return ctx_->Err();
    if (call_ctx_ && call_ctx_->Err()) return BoundError(call_ctx_->Err(), *bound_, what_);
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    bool active = true;
    int fd = -1;
  };
  base::ContextPtr ctx_;
  const std::optional<SqlCallBound>& bound_;
  std::string what_;
  std::shared_ptr<State> state_;
  std::uint64_t callback_ = 0;
  base::ContextPtr call_ctx_;
  base::CancelFunc release_;
  std::uint64_t call_callback_ = 0;
};

// Opens one connection, blocking. `connect_timeout_sec` 0 keeps the connector's default.
base::Result<MYSQL*> ConnectNow(const SqlParams& params, unsigned int port,
                                unsigned int connect_timeout_sec) {
  auto client = internal::LoadMariadbClient();
  if (!client) return client.error();
  MYSQL* mysql = Mariadb().mysql_init(nullptr);
  if (mysql == nullptr) return base::NewError("mysql_init failed: out of memory");
  // A socket path takes precedence over host and port. The protocol is set explicitly because the
  // client library would otherwise take the host name "localhost" to mean the Unix socket.
  const unsigned int protocol = params.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  Mariadb().mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // This is also the character set that mysql_real_escape_string goes by when Interpolate quotes
  // text.
  Mariadb().mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // LOAD DATA LOCAL would let a server read the agent's files.
  const unsigned int no_local_infile = 0;
  Mariadb().mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  // Bounds the handshake too: a stopped server accepts the socket and never greets.
  if (connect_timeout_sec > 0)
    Mariadb().mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_sec);
  const char* host = params.host.empty() ? "localhost" : params.host.c_str();
  const char* socket = params.socket.empty() ? nullptr : params.socket.c_str();
  if (Mariadb().mysql_real_connect(mysql, host, params.user.c_str(), params.password.c_str(),
                                   nullptr, port, socket, 0) == nullptr) {
    // The message lives in the handle, so it has to be copied out before mysql_close frees it.
    Error err = MysqlError(mysql);
    Mariadb().mysql_close(mysql);
    return err;
  }
  // The connector does not open its socket close-on-exec; a child must never inherit it.
  const int fd = static_cast<int>(Mariadb().mysql_get_socket(mysql));
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return mysql;
}

// A bounded connect: the connector cannot be interrupted, so it runs on a thread of its own and
// the caller stops waiting when its context or the bound ends; an abandoned attempt closes its
// connection when it completes (within the connect time-out, the bound's length).
base::Result<MYSQL*> ConnectBounded(const base::ContextPtr& ctx, const SqlParams& params,
                                    unsigned int port, const SqlCallBound& bound) {
  // Shared by the waiting caller and the connecting thread. Whichever takes `mu` first settles who
  // owns the connection: with `done` set the caller takes the result, with `abandoned` set the
  // thread closes it. The two are not both set.
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    base::Result<MYSQL*> result = Error();
  };
  auto attempt = std::make_shared<Attempt>();
  // The connector's time-out takes whole seconds, so the bound is rounded up: 1500 ms becomes 2,
  // and with the extra second 3.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(bound.per_call).count();
  // The connector's own time-out only ends an abandoned attempt: one second past the bound, so
  // that the bound, not a race with the connector, decides what the caller is told.
  const auto timeout_sec =
      static_cast<unsigned int>(std::clamp<std::int64_t>(seconds + 1, 1, 3600));
  // Everything is captured by value, since the detached thread may outlive this call and its
  // arguments.
  std::thread([attempt, params, port, timeout_sec] {
    auto result = ConnectNow(params, port, timeout_sec);
    std::lock_guard lock(attempt->mu);
    if (attempt->abandoned) {
      if (result.ok()) Mariadb().mysql_close(*result);
      return;
    }
    attempt->result = std::move(result);
    attempt->done = true;
    attempt->cv.notify_all();
  }).detach();

  auto [call_ctx, release] = base::WithTimeout(bound.ctx, bound.per_call);
  // Taking the mutex before notifying closes the gap between the waiter's check of its condition
  // and its going to sleep; a wake-up in that gap would be lost.
  auto wake = [attempt] {
    std::lock_guard lock(attempt->mu);
    attempt->cv.notify_all();
  };
  const std::uint64_t call_callback = call_ctx->OnDone(wake);
  const std::uint64_t ctx_callback = ctx ? ctx->OnDone(wake) : 0;
  base::Result<MYSQL*> result = Error();
  {
    std::unique_lock lock(attempt->mu);
    // The context by name: clang 14 cannot capture a structured binding.
    attempt->cv.wait(lock, [&attempt, &ctx, &call = *call_ctx] {
      return attempt->done || call.Done() || (ctx && ctx->Done());
    });
    // A finished attempt counts even if a context ended at the same moment; otherwise nobody would
    // close the connection it opened.
    if (attempt->done) {
      result = std::move(attempt->result);
    } else {
      attempt->abandoned = true;
      result = ctx && ctx->Done() ? ctx->Err()
                                  : BoundError(call_ctx->Err(), bound, "a connection attempt");
    }
  }
  call_ctx->RemoveCallback(call_callback);
  if (ctx) ctx->RemoveCallback(ctx_callback);
  release();
  return result;
}

}  // namespace

// `mu` guards `idle` and `closed`. The other fields are set in SqlPool::Open before the state is
// shared and only read afterwards, so they need no lock.
struct SqlPoolState {
  SqlParams params;
  std::optional<SqlCallBound> bound;
  unsigned int port = 0;
  std::mutex mu;
  std::vector<MYSQL*> idle;
  bool closed = false;

  base::Result<MYSQL*> Connect(const base::ContextPtr& ctx);
  void Release(MYSQL* mysql, bool broken);
  ~SqlPoolState() {
    for (MYSQL* m : idle) Mariadb().mysql_close(m);
  }
};

// A backtick inside the name is doubled so that it does not end the quoting: a`b becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  return quoted + "`";
}

// Must run before the next call on the handle, which would overwrite the error. The code and SQL
// state also travel as a payload, so callers need not parse the text.
Error MysqlError(MYSQL* mysql) {
  const unsigned int code = Mariadb().mysql_errno(mysql);
  std::string state = Mariadb().mysql_sqlstate(mysql);
  return base::WithPayload(
      fmt::format("Error {} ({}): {}", code, state, Mariadb().mysql_error(mysql)),
      SqlError{code, state});
}

// Without a bound the connect blocks the calling thread, and `ctx` is looked at only before it
// starts.
base::Result<MYSQL*> SqlPoolState::Connect(const base::ContextPtr& ctx) {
  if (ctx && ctx->Done()) return ctx->Err();
  if (bound) return ConnectBounded(ctx, params, port, *bound);
  return ConnectNow(params, port, 0);
}

// `closed` is tested under the lock that SqlPool::Close sets it under, so a connection coming back
// after that is closed here and not left in the emptied list. mysql_close runs outside the lock
// because it may talk to the server.
void SqlPoolState::Release(MYSQL* mysql, bool broken) {
  {
    std::lock_guard lock(mu);
    if (!broken && !closed) {
      idle.push_back(mysql);
      return;
    }
  }
  Mariadb().mysql_close(mysql);
}

// Takes ownership of the result. Null stands for a statement without a result set: there are no
// columns, and Next returns false at once.
SqlRows::SqlRows(MYSQL_RES* result) : result_(result) {
  if (result_ == nullptr) return;
  const unsigned int n = Mariadb().mysql_num_fields(result_);
  MYSQL_FIELD* fields = Mariadb().mysql_fetch_fields(result_);
  for (unsigned int i = 0; i < n; ++i) columns_.emplace_back(fields[i].name);
}

SqlRows::~SqlRows() { (void)Close(); }

// The lengths belong to the current row only and are fetched again with each one.
bool SqlRows::Next() {
  if (result_ == nullptr) return false;
  row_ = Mariadb().mysql_fetch_row(result_);
  lengths_ = row_ != nullptr ? Mariadb().mysql_fetch_lengths(result_) : nullptr;
  return row_ != nullptr;
}

// nullopt stands for an SQL NULL, but also for an index out of range or no current row. Copying by
// length keeps zero bytes inside a value.
std::optional<std::string> SqlRows::Value(std::size_t i) const {
  if (row_ == nullptr || i >= columns_.size() || row_[i] == nullptr) return std::nullopt;
  return std::string(row_[i], lengths_[i]);
}

Error SqlRows::Scan(std::vector<std::optional<std::string>>& out) const {
  if (row_ == nullptr) return base::NewError("sql: Scan called without calling Next");
  out.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) out.push_back(Value(i));
  return {};
}

// On a NULL, `out` keeps the columns before it: the row ("a", NULL, "b") leaves {"a"} and an error
// naming index 1.
Error SqlRows::Scan(std::vector<std::string>& out) const {
  std::vector<std::optional<std::string>> values;
  if (Error err = Scan(values)) return err;
  out.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      return base::NewError(fmt::format(
          "sql: Scan error on column index {}, name \"{}\": converting NULL to string is "
          "unsupported",
          i, columns_[i]));
    }
    out.push_back(std::move(*values[i]));
  }
  return {};
}

// Resetting the pointers lets the destructor call this again without freeing the result twice.
Error SqlRows::Close() {
  if (result_ != nullptr) Mariadb().mysql_free_result(result_);
  result_ = nullptr;
  row_ = nullptr;
  return {};
}

SqlConn::~SqlConn() { (void)Close(); }

// Clearing `mysql_` makes a second call do nothing, so the same handle cannot be put in the idle
// list twice.
Error SqlConn::Close() {
  if (mysql_ == nullptr) return {};
  pool_->Release(mysql_, broken_);
  mysql_ = nullptr;
  return {};
}

// Without arguments the text passes unchanged, question marks included. With arguments each "?" is
// a placeholder, even inside a quoted literal, so a literal question mark must then be an argument
// itself. For example, "a = ? AND b = ?" with 5 and "it's" normally becomes a = 5 AND b = 'it\'s'.
base::Result<std::string> SqlConn::Interpolate(std::string_view sql,
                                               const std::vector<SqlArg>& args) {
  if (args.empty()) return std::string(sql);
  std::string out;
  std::size_t next = 0;
  for (char c : sql) {
    if (c != '?') {
      out += c;
      continue;
    }
    if (next >= args.size()) return base::NewError("sql: fewer arguments than placeholders");
    const SqlArg& arg = args[next++];
    if (std::holds_alternative<std::nullptr_t>(arg)) {
      out += "NULL";
    } else if (const auto* i = std::get_if<std::int64_t>(&arg)) {
      out += std::to_string(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&arg)) {
      out += std::to_string(*u);
    } else if (const auto* d = std::get_if<double>(&arg)) {
      out += fmt::format("{}", *d);
    } else {
      const std::string& text = std::get<std::string>(arg);
      // In the worst case every byte is escaped to two, and the library adds a terminating zero: 3
      // bytes of text need 7.
      std::string escaped(text.size() * 2 + 1, '\0');
      const unsigned long n =
          Mariadb().mysql_real_escape_string(mysql_, escaped.data(), text.data(), text.size());
      if (n == static_cast<unsigned long>(-1)) return base::NewError("sql: cannot escape argument");
      escaped.resize(n);
      out += '\'';
      out += escaped;
      out += '\'';
    }
  }
  if (next != args.size()) return base::NewError("sql: more arguments than placeholders");
  return out;
}

Error SqlConn::RunStatement(const base::ContextPtr& ctx, const std::string& sql) {
  if (mysql_ == nullptr) return base::NewError("sql: connection is already closed");
  if (ctx && ctx->Done()) return ctx->Err();
  CallGuard guard(ctx, Bound(), mysql_, Statement(sql));
  if (Mariadb().mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    // A server error such as 1062 (duplicate key) leaves the session usable, whereas 2013 (lost
    // connection) comes from the client side.
    broken_ =
        broken_ || Mariadb().mysql_errno(mysql_) >= 2000;  // client-side errors leave it unusable
    // Asked before the client's own error is reported, because a socket shut down by the guard
    // would otherwise look like a lost connection. The socket may be shut at this point, so the
    // connection is not reused.
    if (Error ctx_err = guard.Err()) {
      broken_ = true;
      return ctx_err;
    }
    return MysqlError(mysql_);
  }
  return {};
}

const std::optional<SqlCallBound>& SqlConn::Bound() const { return pool_->bound; }

base::Result<std::unique_ptr<SqlRows>> SqlConn::Query(const base::ContextPtr& ctx,
                                                      std::string_view sql,
                                                      const std::vector<SqlArg>& args) {
  auto text = Interpolate(sql, args);
  if (!text) return text.error();
  if (Error err = RunStatement(ctx, *text)) return err;
  CallGuard guard(ctx, Bound(), mysql_, Statement(*text));
  // Copies the whole result into memory, so the rows can be read after the connection has gone
  // back to the pool.
  MYSQL_RES* result = Mariadb().mysql_store_result(mysql_);
  // A null result is normal for a statement that returns no rows; a non-zero field count means
  // there should have been a result and fetching it failed.
  if (result == nullptr && Mariadb().mysql_field_count(mysql_) != 0) {
    broken_ = true;
    if (Error ctx_err = guard.Err()) return ctx_err;
    return MysqlError(mysql_);
  }
  return std::make_unique<SqlRows>(result);
}

base::Result<SqlExecResult> SqlConn::Exec(const base::ContextPtr& ctx, std::string_view sql,
                                          const std::vector<SqlArg>& args) {
  auto text = Interpolate(sql, args);
  if (!text) return text.error();
  if (Error err = RunStatement(ctx, *text)) return err;
  // A statement that returns rows anyway: drop them so the connection stays usable.
  if (MYSQL_RES* result = Mariadb().mysql_store_result(mysql_)) Mariadb().mysql_free_result(result);
  // Both numbers describe the last statement on this connection, so they are read before anyone
  // else can use it.
  return SqlExecResult{Mariadb().mysql_affected_rows(mysql_), Mariadb().mysql_insert_id(mysql_)};
}

// Unlike a failed statement, any failed ping marks the connection broken, so it is closed on
// return.
Error SqlConn::Ping(const base::ContextPtr& ctx) {
  if (mysql_ == nullptr) return base::NewError("sql: connection is already closed");
  CallGuard guard(ctx, Bound(), mysql_, "a ping");
  if (Mariadb().mysql_ping(mysql_) != 0) {
    broken_ = true;
    if (Error ctx_err = guard.Err()) return ctx_err;
    return MysqlError(mysql_);
  }
  return {};
}

// Call it only between statements, when no reply is outstanding. The poll has a zero time-out and
// does not wait; a quiet connection gives no error, and so does a poll that itself fails.
Error SqlConn::Lost() {
  if (mysql_ == nullptr) return base::NewError("sql: connection is already closed");
  // An idle session's server speaks unasked only to say goodbye (an error packet, then the end
  // of the stream); anything readable means the session is over.
  pollfd p{static_cast<int>(Mariadb().mysql_get_socket(mysql_)), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  broken_ = true;
  // The ping reads what is waiting, so the error names the server's reason when it gave one.
  if (Mariadb().mysql_ping(mysql_) != 0) return MysqlError(mysql_);
  return base::NewError("sql: the server sent data on an idle connection");
}

// Does not connect, so a wrong host or password shows only on first use. The port must be a whole
// decimal number up to 65535: "3306x" and "70000" are refused, while an empty text gives 0, which
// leaves the choice to the client library.
base::Result<std::unique_ptr<SqlPool>> SqlPool::Open(SqlParams params,
                                                     std::optional<SqlCallBound> bound) {
  unsigned int port = 0;
  if (!params.port.empty()) {
    const auto [end, ec] =
        std::from_chars(params.port.data(), params.port.data() + params.port.size(), port);
    if (ec != std::errc() || end != params.port.data() + params.port.size() || port > 65535) {
      return base::NewError(fmt::format("invalid port {:?}", params.port));
    }
  }
  auto state = std::make_shared<SqlPoolState>();
  state->params = std::move(params);
  state->bound = std::move(bound);
  state->port = port;
  return std::unique_ptr<SqlPool>(new SqlPool(std::move(state)));
}

SqlPool::~SqlPool() { (void)Close(); }

const SqlParams& SqlPool::Params() const { return state_->params; }

// The connection returned last is lent out first. Connecting happens outside the lock, so a slow
// server does not hold up callers that could take an idle connection or return one.
base::Result<std::unique_ptr<SqlConn>> SqlPool::Conn(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return base::NewError("sql: database is closed");
    if (!state_->idle.empty()) {
      MYSQL* mysql = state_->idle.back();
      state_->idle.pop_back();
      return std::unique_ptr<SqlConn>(new SqlConn(state_, mysql));
    }
  }
  auto mysql = state_->Connect(ctx);
  if (!mysql) return mysql.error();
  return std::unique_ptr<SqlConn>(new SqlConn(state_, *mysql));
}

Error SqlPool::Ping(const base::ContextPtr& ctx) {
  auto conn = Conn(ctx);
  if (!conn) return conn.error();
  return (*conn)->Ping(ctx);
}

// The connection goes back to the pool on return. Two calls may therefore use different sessions;
// transactions, session variables and temporary tables need one SqlConn held throughout.
base::Result<std::unique_ptr<SqlRows>> SqlPool::Query(const base::ContextPtr& ctx,
                                                      std::string_view sql,
                                                      const std::vector<SqlArg>& args) {
  auto conn = Conn(ctx);
  if (!conn) return conn.error();
  return (*conn)->Query(ctx, sql, args);
}

base::Result<SqlExecResult> SqlPool::Exec(const base::ContextPtr& ctx, std::string_view sql,
                                          const std::vector<SqlArg>& args) {
  auto conn = Conn(ctx);
  if (!conn) return conn.error();
  return (*conn)->Exec(ctx, sql, args);
}

// Needs a connection because escaping text depends on that connection's state.
base::Result<std::string> SqlPool::Interpolate(const base::ContextPtr& ctx, std::string_view sql,
                                               const std::vector<SqlArg>& args) {
  auto conn = Conn(ctx);
  if (!conn) return conn.error();
  return (*conn)->Interpolate(sql, args);
}

// Closes only the idle connections; those still lent out are closed by Release when they come
// back. A repeated call, as from the destructor, finds an empty list.
Error SqlPool::Close() {
  std::vector<MYSQL*> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
  }
  for (MYSQL* m : idle) Mariadb().mysql_close(m);
  return {};
}

}  // namespace agent::core
