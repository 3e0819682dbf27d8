#include "agents/dbserver/staged_restore.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/base/unique_fd.h"
#include "agents/base/write_all.h"
#include "agents/core/db/table_file_name.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/keyed_digest.h"
#include "agents/exec/stream.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kRestoreKeyBytes = 32;
// 128 bits of the digest: 32 digits, so that the longest name ("_tarvo_restore_", the staging
// prefix with its run) stays within the server's 64 characters.
constexpr std::size_t kNameDigestBytes = 16;
constexpr std::size_t kRunSuffixBytes = 8;
// The server's DROP DATABASE leaving a directory with files it does not know (ER_DB_DROP_RMDIR).
constexpr unsigned int kDropRmdirError = 1010;
constexpr auto kLockPingInterval = std::chrono::seconds(10);

// A leading "_": a cPanel account's databases and grants start with its name, which starts with a
// letter, so no account's wildcard grant covers these names.
constexpr char kLockPrefix[] = "_tarvo_restore_";
constexpr char kHoldPrefix[] = "_tarvo_hold_";
constexpr char kOutgoingPrefix[] = "_tarvo_out_";
constexpr char kStagingPrefix[] = "_tarvo_stage_";
constexpr char kKeptPrefix[] = "_tarvo_keep_";
// The first client error number (CR_*): from here on a statement failed for want of the server,
// not because the server refused it.
constexpr unsigned int kFirstClientError = 2000;
constexpr unsigned int kLastClientError = 2999;

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The names of earlier versions, FNV-1a of the target, unkeyed: only looked for, so that what a
// killed run of such a version left is still put back or dropped.
std::string LegacyName(const char* prefix, const std::string& target) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : target) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", prefix, hash);
}

Error RandomBytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Error Untrusted(const std::string& path, const std::string& why) {
  return base::WrapWithText(kUntrustedRestoreKey,
                            fmt::format("restore key {} refused: {}", path, why));
}

// Whoever may rename or replace a directory on the key's path can move the key away, and a run
// would then no longer find the names a killed one left. Only root may: each directory is root's,
// no link, and writable by no one else, unless sticky (/tmp), where no one else may rename root's
// entries. A directory still missing is made by root below trusted ones, and judged then.
Error CheckKeyDirectories(const std::string& path, bool missing_ok) {
  std::string dir = base::DirName(base::CleanPath(path));
  for (;;) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT || !missing_ok) return base::SystemError("stat", dir, errno);
    } else {
      const auto refused = [&](const std::string& why) {
        return Untrusted(path, fmt::format("its directory {} is {}", dir, why));
      };
      if (S_ISLNK(st.st_mode)) return refused("a symbolic link");
      if (!S_ISDIR(st.st_mode)) return refused("not a directory");
      if (st.st_uid != 0) return refused(fmt::format("owned by uid {}, not root", st.st_uid));
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return refused(fmt::format("writable by others (mode {:04o})", st.st_mode & 07777));
      }
    }
    if (dir == "/" || dir == ".") return {};
    dir = base::DirName(dir);
  }
}

Result<std::string> ReadKey(const std::string& path) {
  if (Error err = CheckKeyDirectories(path, false)) return err;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ELOOP) return Untrusted(path, "it is a symbolic link");
    return base::SystemError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Untrusted(path, "not a regular file");
  if (st.st_uid != 0) return Untrusted(path, fmt::format("owned by uid {}, not root", st.st_uid));
  if ((st.st_mode & 07777) != 0600) {
    return Untrusted(path, fmt::format("mode {:04o}, not 0600", st.st_mode & 07777));
  }
  if (st.st_nlink != 1) return Untrusted(path, fmt::format("{} links to it", st.st_nlink));
  std::string key(kRestoreKeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t r = ::read(fd.Get(), key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::SystemError("read", path, errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != kRestoreKeyBytes) {
    return Untrusted(path, fmt::format("{} bytes, not {}", got, kRestoreKeyBytes));
  }
  key.resize(kRestoreKeyBytes);
  return key;
}

Error SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return base::SystemError("fsync", dir, errno);
  return {};
}

// Written whole under a temporary name, then linked to its name, which no other run's key can
// replace: two first runs at once both read the one that got there first.
Error CreateKey(const std::string& path) {
  const std::string dir = base::DirName(path);
  base::OsFileSystem fs;
  if (Error err = fs.MkdirAll(dir, 0700)) return err;
  if (Error err = CheckKeyDirectories(path, false)) return err;
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("create", temp, errno);
  base::ScopeExit remove_temp([&temp] { ::unlink(temp.c_str()); });
  std::uint8_t key[kRestoreKeyBytes];
  if (Error err = RandomBytes(key, sizeof key)) return err;
  if (::fchmod(fd.Get(), 0600) != 0) return base::SystemError("chmod", temp, errno);
  if (Error err = base::WriteAll(
          fd.Get(), std::string_view(reinterpret_cast<const char*>(key), sizeof key), temp)) {
    return err;
  }
  if (::fsync(fd.Get()) != 0) return base::SystemError("fsync", temp, errno);
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return base::SystemError("link", path, errno);
  }
  remove_temp.Release();
  if (::unlink(temp.c_str()) != 0) return base::SystemError("remove", temp, errno);
  return SyncDirectory(dir);
}

Error Exec(core::SqlConn& conn, const std::string& sql,
           const std::vector<core::SqlArg>& args = {}) {
  auto done = conn.Exec(nullptr, sql, args);
  return done ? Error() : done.error();
}

// The first column of every row of `sql`.
Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                        const std::vector<core::SqlArg>& args) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.push_back(row[0]);
  }
  return out;
}

Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database) {
  auto found = Column(
      conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {database});
  if (!found) return found.error();
  return !found->empty();
}

Error DropTriggers(core::SqlConn& conn, const std::string& database) {
  auto triggers =
      Column(conn, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=?",
             {database});
  if (!triggers) return triggers.error();
  for (const std::string& t : *triggers) {
    if (Error err = Exec(conn, "DROP TRIGGER IF EXISTS " + core::QuoteIdentifier(database) + "." +
                                   core::QuoteIdentifier(t))) {
      return err;
    }
  }
  return {};
}

using Moves = std::vector<std::pair<std::string, std::string>>;  // from database, to database

// Every base table of each `from` into its `to`, in one statement: all move or none does.
Error MoveTables(core::SqlConn& conn, const Moves& moves) {
  std::string renames;
  for (const auto& [from, to] : moves) {
    auto tables = Column(conn,
                         "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? "
                         "AND TABLE_TYPE='BASE TABLE'",
                         {from});
    if (!tables) return tables.error();
    for (const std::string& t : *tables) {
      const std::string name = core::QuoteIdentifier(t);
      renames += (renames.empty() ? "" : ", ") + core::QuoteIdentifier(from) + "." + name + " TO " +
                 core::QuoteIdentifier(to) + "." + name;
    }
  }
  if (renames.empty()) return {};
  if (Error err = Exec(conn, "RENAME TABLE " + renames)) {
    return base::Wrap(err, "moving the tables failed");
  }
  return {};
}

Error CreateEmpty(core::SqlConn& conn, const std::string& database) {
  const std::string quoted = core::QuoteIdentifier(database);
  if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + quoted)) return err;
  return Exec(conn, "CREATE DATABASE " + quoted);
}

// An event stays in its database when the tables move: each of `from` follows them, replacing
// the one of that name in `to`.
Error MoveEvents(core::SqlConn& conn, const std::string& from, const std::string& to) {
  auto events =
      Column(conn, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?", {from});
  if (!events) return events.error();
  for (const std::string& e : *events) {
    const std::string moved = core::QuoteIdentifier(to) + "." + core::QuoteIdentifier(e);
    if (Error err = Exec(conn, "DROP EVENT IF EXISTS " + moved)) return err;
    if (Error err = Exec(conn, "ALTER EVENT " + core::QuoteIdentifier(from) + "." +
                                   core::QuoteIdentifier(e) + " RENAME TO " + moved)) {
      return err;
    }
  }
  return {};
}

// Tables and events of `hold` back into `target` (made anew if the panel dropped it), then `hold`
// goes.
Error PutBack(core::SqlConn& conn, const std::string& hold, const std::string& target) {
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return err;
  }
  if (Error err = DropTriggers(conn, hold)) return err;
  if (Error err = MoveTables(conn, {{hold, target}})) return err;
  if (Error err = MoveEvents(conn, hold, target)) return err;
  return Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(hold));
}

// A view, routine or trigger of a database as the statement that makes it again there.
struct Definition {
  std::string kind;  // PROCEDURE, FUNCTION, VIEW or TRIGGER
  std::string name;
  std::string sql_mode;  // "" for the session's
  std::string statement;
};

// SHOW CREATE `kind` of `name` in `database`: the SQL mode and the statement from the columns
// given (the mode's none for a view).
Result<Definition> ShowCreate(core::SqlConn& conn, const std::string& kind,
                              const std::string& database, const std::string& name,
                              std::optional<std::size_t> mode_column,
                              std::size_t statement_column) {
  auto shown = conn.Query(nullptr, "SHOW CREATE " + kind + " " + core::QuoteIdentifier(database) +
                                       "." + core::QuoteIdentifier(name));
  if (!shown) return shown.error();
  base::ScopeExit close([&shown] { core::CloseRows(**shown); });
  std::vector<std::optional<std::string>> row;
  if (!(*shown)->Next()) return base::NewError("no definition of " + kind + " " + name);
  if (Error err = (*shown)->Scan(row)) return err;
  // NULL without the rights to see it.
  if (row.size() <= statement_column || !row[statement_column] ||
      (mode_column && (row.size() <= *mode_column || !row[*mode_column]))) {
    return base::NewError("unreadable definition of " + kind + " " + name);
  }
  return Definition{kind, name, mode_column ? *row[*mode_column] : "", *row[statement_column]};
}

// The views, routines and triggers of `database`, in an order they can be made again in:
// routines first (a view may call a function), triggers last, in the order they fire.
Result<std::vector<Definition>> ReadDefinitions(core::SqlConn& conn, const std::string& database) {
  std::vector<Definition> out;
  for (const char* kind : {"PROCEDURE", "FUNCTION"}) {
    auto names = Column(conn,
                        "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                        "ROUTINE_SCHEMA=? AND ROUTINE_TYPE=? ORDER BY ROUTINE_NAME",
                        {database, std::string(kind)});
    if (!names) return names.error();
    for (const std::string& n : *names) {
      auto d = ShowCreate(conn, kind, database, n, 1, 2);
      if (!d) return d.error();
      out.push_back(std::move(*d));
    }
  }
  auto views = Column(
      conn, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? ORDER BY 1",
      {database});
  if (!views) return views.error();
  for (const std::string& v : *views) {
    auto d = ShowCreate(conn, "VIEW", database, v, std::nullopt, 1);
    if (!d) return d.error();
    out.push_back(std::move(*d));
  }
  auto triggers = Column(conn,
                         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                         "TRIGGER_SCHEMA=? ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, "
                         "EVENT_MANIPULATION, ACTION_ORDER",
                         {database});
  if (!triggers) return triggers.error();
  for (const std::string& t : *triggers) {
    auto d = ShowCreate(conn, "TRIGGER", database, t, 1, 2);
    if (!d) return d.error();
    out.push_back(std::move(*d));
  }
  return out;
}

// The views, routines, triggers and events of `database` dropped: what the live database had
// besides its tables gives way to the backup's.
Error DropDefinitions(core::SqlConn& conn, const std::string& database) {
  const std::string in = core::QuoteIdentifier(database) + ".";
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  for (const Definition& d : *definitions) {
    if (Error err =
            Exec(conn, "DROP " + d.kind + " IF EXISTS " + in + core::QuoteIdentifier(d.name))) {
      return err;
    }
  }
  auto events = Column(
      conn, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?", {database});
  if (!events) return events.error();
  for (const std::string& e : *events) {
    if (Error err = Exec(conn, "DROP EVENT IF EXISTS " + in + core::QuoteIdentifier(e))) {
      return err;
    }
  }
  return {};
}

// The views, routines and triggers of `database` written into `kept` (made anew), where a
// killed run leaves them for the next: the panel's recreate drops them, and no RENAME moves them.
// Nothing is made for a database without any. Whether any were kept.
Result<bool> KeepDefinitions(core::SqlConn& conn, const std::string& database,
                             const std::string& kept) {
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  if (definitions->empty()) return false;
  if (Error err = CreateEmpty(conn, kept)) return err;
  const std::string table = core::QuoteIdentifier(kept) + ".definitions";
  if (Error err = Exec(conn, "CREATE TABLE " + table +
                                 " (seq INT PRIMARY KEY, kind VARCHAR(16) NOT NULL, name "
                                 "VARCHAR(64) NOT NULL, sql_mode TEXT NOT NULL, statement "
                                 "LONGTEXT NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")) {
    return err;
  }
  for (std::size_t i = 0; i < definitions->size(); ++i) {
    const Definition& d = (*definitions)[i];
    if (Error err = Exec(conn, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)",
                         {static_cast<std::int64_t>(i), d.kind, d.name, d.sql_mode, d.statement})) {
      return err;
    }
  }
  return true;
}

bool ServerGone(const Error& err) {
  const core::SqlError* sql = base::As<core::SqlError>(err);
  return sql == nullptr || (sql->code >= kFirstClientError && sql->code <= kLastClientError);
}

// Makes what `kept` holds again in `database`, replacing what is there of those names, then drops
// `kept`. A view on another that comes later is made once that one is; what the server refuses
// to make is named in a warning and left out (the backup's replace them), a server gone stops it.
Error MakeKeptDefinitions(core::SqlConn& conn, const std::string& kept,
                          const std::string& database) {
  auto there = DatabaseExists(conn, kept);
  if (!there) return there.error();
  if (!*there) return {};
  std::vector<Definition> pending;
  {
    auto rows = conn.Query(nullptr, "SELECT kind, name, sql_mode, statement FROM " +
                                        core::QuoteIdentifier(kept) + ".definitions ORDER BY seq");
    if (!rows) return rows.error();
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      pending.push_back({row[0], row[1], row[2], row[3]});
    }
  }
  auto mode = Column(conn, "SELECT @@SESSION.sql_mode", {});
  if (!mode) return mode.error();
  if (mode->size() != 1) return base::NewError("no SQL mode");
  // The statements name what they make without its database.
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(database))) {
    return err;
  }
  if (Error err = Exec(conn, "USE " + core::QuoteIdentifier(database))) return err;
  std::vector<std::pair<Definition, Error>> refused;
  for (std::size_t made = 1; !pending.empty() && made > 0;) {
    made = 0;
    refused.clear();
    for (Definition& d : pending) {
      Error err =
          Exec(conn, "SET SESSION sql_mode=?", {d.sql_mode.empty() ? (*mode)[0] : d.sql_mode});
      if (!err) {
        err = Exec(conn, "DROP " + d.kind + " IF EXISTS " + core::QuoteIdentifier(database) + "." +
                             core::QuoteIdentifier(d.name));
      }
      if (!err) err = Exec(conn, d.statement);
      if (err && ServerGone(err)) return err;
      if (err) {
        refused.emplace_back(std::move(d), err);
      } else {
        ++made;
      }
    }
    pending.clear();
    for (auto& [d, err] : refused) pending.push_back(d);
  }
  for (const auto& [d, err] : refused) {
    base::LogWarn("the {} {} of {} was not made again: {}", base::ToLower(d.kind), d.name, database,
                  err.Message());
  }
  if (Error err = Exec(conn, "SET SESSION sql_mode=?", {(*mode)[0]})) return err;
  return Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(kept));
}

constexpr char kWithoutAllDefinitions[] =
    "holds the backup's tables but not yet all its routines, events, views and triggers";

// A database left in between by a failure from here on: it waits for the next restore of it.
Error Unfinished(const std::string& target, const std::string& state, const Error& cause) {
  return base::Wrap(cause, fmt::format("database {} {}; the next restore of {} finishes it", target,
                                       state, target));
}

bool PlainSqlMode(const std::string& mode) {
  return std::all_of(mode.begin(), mode.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ','; });
}

// The stored procedures and functions of `staging` as a script for the client.
Result<std::string> RoutinesScript(core::SqlConn& conn, const std::string& staging) {
  auto rows = conn.Query(
      nullptr,
      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=?",
      {staging});
  if (!rows) return rows.error();
  std::vector<std::pair<std::string, std::string>> routines;
  {
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      routines.emplace_back(row[0], row[1]);
    }
  }
  std::string script;
  for (const auto& [type, name] : routines) {
    if (type != "PROCEDURE" && type != "FUNCTION") continue;
    // Name, sql_mode, definition.
    auto shown = ShowCreate(conn, type, staging, name, 1, 2);
    if (!shown) return shown.error();
    if (!PlainSqlMode(shown->sql_mode)) {
      return base::NewError("unreadable definition of " + type + " " + name);
    }
    script += fmt::format(
        "SET SESSION sql_mode='{}';\nDROP {} IF EXISTS {};\nDELIMITER ;;\n{};;\nDELIMITER ;\n",
        shown->sql_mode, type, core::QuoteIdentifier(name), shown->statement);
  }
  return script;
}

std::function<void()>& AfterSwap() {
  static std::function<void()> hook;
  return hook;
}

Error LockLost(const std::string& target, const Error& cause) {
  return base::WrapWithText(kRestoreLockLost,
                            "the restore lock of database " + target + " was lost" +
                                (cause ? "; its session: " + cause.Message() : ""));
}

}  // namespace

Error UnfinishedRestore(const std::string& target, const Error& cause) {
  return Unfinished(target, kWithoutAllDefinitions, cause);
}

const Error kUntrustedRestoreKey = base::NewError("untrusted restore key");
const Error kDatabaseBeingRestored = base::NewError("database being restored by another run");
const Error kRestoreLockLost = base::NewError("restore lock lost");

Result<RestoreNames> RestoreNames::Load(const std::string& key_file) {
  if (Error err = CheckKeyDirectories(key_file, true)) return err;
  auto key = ReadKey(key_file);
  if (!key && base::Is(key.error(), base::kNotExist)) {
    if (Error err = CreateKey(key_file)) {
      return base::Wrap(err, "creating the restore key failed");
    }
    base::LogInfo("created the restore key {}", key_file);
    key = ReadKey(key_file);
  }
  if (!key) return key.error();
  // Names are computed where no error can be returned: a library that cannot compute them is
  // found here.
  if (auto mac = internal::HmacSha256(*key, {}); !mac) return mac.error();
  return RestoreNames(std::move(*key));
}

std::string RestoreNames::Name(const char* prefix, const std::string& target) const {
  // The prefix tells the roles apart: one name known gives away none of the others.
  const auto mac = internal::HmacSha256(key_, std::string(prefix) + '\0' + target);
  if (!mac) {
    // Load has computed one with this key: only a library out of memory gets here.
    std::fprintf(stderr, "%s\n", mac.error().Message().c_str());
    std::abort();
  }
  return prefix + Hex(mac->data(), kNameDigestBytes);
}

std::string RestoreNames::Lock(const std::string& target) const {
  return Name(kLockPrefix, target);
}
std::string RestoreNames::Hold(const std::string& target) const {
  return Name(kHoldPrefix, target);
}
std::string RestoreNames::Outgoing(const std::string& target) const {
  return Name(kOutgoingPrefix, target);
}
std::string RestoreNames::Kept(const std::string& target) const {
  return Name(kKeptPrefix, target);
}
std::string RestoreNames::StagingPrefix(const std::string& target) const {
  return Name(kStagingPrefix, target);
}
std::string RestoreNames::StagingLike(const std::string& target) const {
  std::string out;
  for (char c : StagingPrefix(target) + "_") {
    if (c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

DatabaseRestoreLock::DatabaseRestoreLock(std::unique_ptr<core::SqlConn> conn, RestoreNames names,
                                         std::string target)
    : conn_(std::move(conn)),
      names_(std::move(names)),
      target_(std::move(target)),
      name_(names_.Lock(target_)) {
  pinger_ = std::thread([this] { KeepAlive(); });
}

Result<std::shared_ptr<DatabaseRestoreLock>> DatabaseRestoreLock::Take(core::SqlPool& host,
                                                                       const RestoreNames& names,
                                                                       const std::string& target) {
  auto conn = host.Conn(nullptr);
  if (!conn) return base::Wrap(conn.error(), "locking database " + target + " failed");
  // The session idles through the whole restore: the server would end it after wait_timeout (or
  // interactive_timeout, for a client that says it is one), as low as a minute on shared hosts.
  if (Error err = Exec(**conn,
                       "SET SESSION wait_timeout=31536000, interactive_timeout=31536000, "
                       "net_read_timeout=3600, net_write_timeout=3600")) {
    return base::Wrap(err, "locking database " + target + " failed");
  }
  // 1 taken, 0 held by another session (no wait), NULL an error.
  auto taken = Column(**conn, "SELECT COALESCE(GET_LOCK(?, 0), -1)", {names.Lock(target)});
  if (!taken) return base::Wrap(taken.error(), "locking database " + target + " failed");
  if (taken->size() != 1 || (*taken)[0] == "-1") {
    return base::NewError("locking database " + target + " failed");
  }
  if ((*taken)[0] != "1") {
    return base::WrapWithText(kDatabaseBeingRestored, "database " + target +
                                                          " is being restored by another run; "
                                                          "try again once it has ended");
  }
  return std::shared_ptr<DatabaseRestoreLock>(
      new DatabaseRestoreLock(std::move(*conn), names, target));
}

// A reaper of sleeping sessions goes by their idle time: a ping now and then keeps it short.
void DatabaseRestoreLock::KeepAlive() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kLockPingInterval, [this] { return stopping_; })) {
    if (!lost_) (void)conn_->Ping(nullptr);
  }
}

Error DatabaseRestoreLock::Check() {
  std::lock_guard lock(mu_);
  if (lost_) return LockLost(target_, {});
  auto held = Column(*conn_, "SELECT COALESCE(IS_USED_LOCK(?) = CONNECTION_ID(), 0)", {name_});
  if (held && held->size() == 1 && (*held)[0] == "1") return {};
  lost_ = true;
  return LockLost(target_, held ? Error() : held.error());
}

DatabaseRestoreLock::~DatabaseRestoreLock() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  pinger_.join();
  // A lost lock may be another run's by now.
  if (lost_) return;
  if (Error err = Exec(*conn_, "DO RELEASE_LOCK(?)", {name_})) {
    base::LogWarn("releasing the restore lock of {} failed: {}", target_, err.Message());
  }
}

Error DropThroughServer(base::FileSystem& fs, const std::string& data_dir, core::SqlConn& conn,
                        const std::string& database) {
  const std::string drop = "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(database);
  const auto left = [&database](const Error& err) {
    return base::Wrap(
        err, "dropping database " + database + " failed; it stays for the next run to drop");
  };
  auto done = conn.Exec(nullptr, drop);
  if (done) return {};
  // Any other failure, a server gone above all, says nothing of what the server still holds
  // there: InnoDB's redo log may name its tablespaces, and a server that finds them missing does
  // not start.
  const core::SqlError* sql = base::As<core::SqlError>(done.error());
  if (sql == nullptr || sql->code != kDropRmdirError) return left(done.error());
  auto known = Column(conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?",
                      {database});
  if (!known) return left(known.error());
  if (!known->empty()) return left(done.error());
  // The encoded name holds no "/" and is never "." or "..": a direct child of the data directory.
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return left(base::NewError("database name " + base::Quote(database) + " has no file name"));
  }
  const std::string dir = base::JoinPath({data_dir, *encoded});
  auto entries = fs.ReadDir(dir);
  if (!entries) return left(entries.error());
  for (const base::FileInfo& e : *entries) {
    if (Error err = fs.RemoveAll(base::JoinPath({dir, e.name}))) return left(err);
  }
  base::LogInfo("removed {} file(s) the server did not know from {}", entries->size(), dir);
  if (Error err = Exec(conn, drop)) return left(err);
  return {};
}

Result<std::string> CreateStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                                          DatabaseRestoreLock& lock) {
  const std::string& target = lock.target();
  if (Error err = lock.Check()) return err;
  auto left =
      Column(conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?",
             {lock.names().StagingLike(target)});
  if (!left) return base::Wrap(left.error(), "looking for earlier staging databases failed");
  left->push_back(LegacyName("tarvo_stage_", target));
  for (const std::string& earlier : *left) {
    if (Error err = DropThroughServer(fs, host.DataDir(), conn, earlier)) return err;
  }
  std::uint8_t run[kRunSuffixBytes];
  if (Error err = RandomBytes(run, sizeof run)) return err;
  const std::string staging = lock.names().StagingPrefix(target) + "_" + Hex(run, sizeof run);
  if (Error err = Exec(conn, "CREATE DATABASE " + core::QuoteIdentifier(staging))) {
    return base::Wrap(err, "creating the staging database failed");
  }
  return staging;
}

Error RecreateKeepingTables(core::SqlConn& conn, DatabaseRestoreLock& lock,
                            const std::function<base::Error()>& recreate) {
  const std::string& target = lock.target();
  const std::string hold = lock.names().Hold(target);
  const std::string kept = lock.names().Kept(target);
  const std::string definitions_aside = " and " + kept + " (its views, routines and triggers)";
  std::string aside = "waits in " + hold + " (its tables and events)" + definitions_aside;
  if (Error err = lock.Check()) return err;
  for (const std::string& earlier : {hold, LegacyName("tarvo_hold_", target)}) {
    auto held = DatabaseExists(conn, earlier);
    if (!held) return held.error();
    if (!*held) continue;
    base::LogInfo("tables of {} held by an earlier run go back", target);
    if (Error err = PutBack(conn, earlier, target)) return Unfinished(target, aside, err);
  }
  if (Error err = MakeKeptDefinitions(conn, kept, target)) return Unfinished(target, aside, err);
  auto live = DatabaseExists(conn, target);
  if (!live) return live.error();
  if (!*live) return recreate();
  // Everything the panel's drop takes goes aside, and comes back as soon as the panel is done.
  auto any_kept = KeepDefinitions(conn, target, kept);
  if (!any_kept) return any_kept.error();
  if (!*any_kept) aside.resize(aside.size() - definitions_aside.size());
  if (Error err = CreateEmpty(conn, hold)) return Unfinished(target, aside, err);
  if (Error err = DropTriggers(conn, target)) return Unfinished(target, aside, err);
  if (Error err = MoveTables(conn, {{target, hold}})) return Unfinished(target, aside, err);
  if (Error err = MoveEvents(conn, target, hold)) return Unfinished(target, aside, err);
  Error err = recreate();
  // Another run may be moving them by now: they wait for the next run.
  if (Error lost = lock.Check()) return base::Join({err, Unfinished(target, aside, lost)});
  if (Error back = PutBack(conn, hold, target)) {
    back = Unfinished(target, aside, base::Wrap(back, "putting the tables back failed"));
    return err ? base::Join({err, back}) : back;
  }
  if (Error back = MakeKeptDefinitions(conn, kept, target)) {
    back = Unfinished(target, "waits in " + kept + " for its views, routines and triggers", back);
    return err ? base::Join({err, back}) : back;
  }
  return err;
}

Error PutStagedTablesInPlace(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                             DatabaseRestoreLock& lock, const std::string& staging) {
  const std::string& target = lock.target();
  const std::string out = lock.names().Outgoing(target);
  if (Error err = lock.Check()) return err;
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return err;
  }
  if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " +
                                 core::QuoteIdentifier(LegacyName("tarvo_out_", target)))) {
    return err;
  }
  if (Error err = CreateEmpty(conn, out)) return err;
  if (Error err = DropTriggers(conn, staging)) return err;
  if (Error err = lock.Check()) return err;
  if (Error err = DropTriggers(conn, target)) return err;
  if (Error err = MoveTables(conn, {{target, out}, {staging, target}})) return err;
  if (AfterSwap()) AfterSwap()();
  base::LogInfo("restored tables of {} in place", target);
  const auto unfinished = [&target](const Error& err) { return UnfinishedRestore(target, err); };
  if (Error err = DropDefinitions(conn, target)) return unfinished(err);
  auto routines = RoutinesScript(conn, staging);
  if (!routines) {
    return unfinished(base::Wrap(routines.error(), "reading the staged routines failed"));
  }
  if (!routines->empty()) {
    if (Error err = lock.Check()) return err;
    exec::StringReader in(*routines);
    if (Error err = host.Load(in, target)) {
      return unfinished(base::Wrap(err, "loading the routines failed"));
    }
  }
  if (Error err = lock.Check()) return err;
  if (Error err = MoveEvents(conn, staging, target)) {
    return unfinished(base::Wrap(err, "moving the events failed"));
  }
  if (Error err = Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(out))) return err;
  // The restore is done: a staging database left now is only dropped by the next run.
  if (Error err = DropThroughServer(fs, host.DataDir(), conn, staging))
    base::LogWarn("{}", err.Message());
  return {};
}

void TEST_SetAfterSwap(std::function<void()> hook) { AfterSwap() = std::move(hook); }

StagedDatabase::~StagedDatabase() {
  if (staging_.empty()) return;
  if (Error err = DropThroughServer(fs_, host_.DataDir(), *conn_, staging_)) {
    base::LogWarn("{}", err.Message());
  }
}

DatabaseTables StagedDatabase::ForPhaseTwo(const std::string& source) {
  DatabaseTables out{source, tables_.files, std::exchange(staging_, ""), std::move(lock_)};
  out.Tables.insert(out.Tables.end(), tables_.innodb.begin(), tables_.innodb.end());
  return out;
}

Result<std::unique_ptr<StagedDatabase>> LoadDatabaseBesideLive(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source,
    const std::function<base::Error()>& recreate) {
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  auto names = RestoreNames::Load(config.RestoreKeyFile);
  if (!names) return names.error();
  auto pool = config.HostDb->Handler();
  if (!pool) return pool.error();
  auto lock = DatabaseRestoreLock::Take(**pool, *names, target);
  if (!lock) return lock.error();
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  core::SqlConn& host = **conn;
  auto staging = CreateStagingDatabase(fs, *config.HostDb, host, **lock);
  if (!staging) return staging.error();
  // Dropped on failure here, so that the run's error names what it leaves.
  const auto fail = [&](const Error& err) -> Error {
    Error dropped = DropThroughServer(fs, config.HostDb->DataDir(), host, *staging);
    return dropped ? base::Join({err, dropped}) : err;
  };
  auto split =
      DatabaseRecoveryPhaseOnePrep(fs, config, innodb_file_per_table, target, source, *staging);
  if (!split) return fail(split.error());
  const PhaseOneTables& tables = *split;
  // The legacy restore's list is empty: its dump is the whole database, whose views stay behind
  // in the staging database and come to `target` from the views dump after the swap.
  if (config.LegacyDBRestore || !tables.dump.empty()) {
    if (Error err =
            RunMySQLDumpAndLoad(fs, config, tables.dump, tables.broken_views, source, *staging)) {
      return fail(err);
    }
  } else if (Error err = DumpAndLoadRoutines(fs, config, source, *staging)) {
    // No table's dump brought them: the panel's recreate drops the live ones all the same.
    return fail(err);
  }
  if (Error err = RecreateKeepingTables(host, **lock, recreate)) return fail(err);
  return std::make_unique<StagedDatabase>(fs, *config.HostDb, std::move(*lock), std::move(*conn),
                                          *staging, std::move(*split));
}

}  // namespace agent::dbserver
