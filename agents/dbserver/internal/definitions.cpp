/*
 * Reads definitions with SHOW CREATE and makes them again in a target database, changing the
 * session's settings for the time of each. ReadDefinitions takes results unconverted and lists one
 * kind after another, ShowCreate fetching each object's text and settings. MakeDefinitions drives
 * a Maker: Start saves the settings, then Statement rewrites a text for the target and Make runs
 * it, round after round over what was refused, and Finish puts the settings back.
 * EncodeDefinitions and DecodeDefinitions carry definitions as a header and length-prefixed
 * fields, whose order must be the same in both.
 */
#include "agents/dbserver/internal/definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/dbserver/internal/sql_names.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr char kFileHeader[] = "definitions 1\n";
// A kind goes unquoted into Maker::Make's DROP, so DecodeDefinitions lets through these words
// alone.
constexpr std::array<const char*, 5> kKinds = {"PROCEDURE", "FUNCTION", "VIEW", "TRIGGER", "EVENT"};
// The first client error number (CR_*): from here on a statement failed for want of the server,
// not because the server refused it.
constexpr unsigned int kFirstClientError = 2000;
// Server errors are numbered above the client's range too, so it needs an upper end: 2006 is a
// server gone, 4000 a refusal.
constexpr unsigned int kLastClientError = 2999;

using Row = std::vector<std::optional<std::string>>;

// All rows are held in memory and the result is closed on return, so the caller can run its next
// statement on the same connection.
Result<std::vector<Row>> Rows(core::SqlConn& conn, std::string_view sql,
                              const std::vector<core::SqlArg>& args = {}) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { (void)(*rows)->Close(); });
  std::vector<Row> out;
  Row row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.push_back(row);
  }
  return out;
}

// The one row of `sql`.
Result<Row> OneRow(core::SqlConn& conn, std::string_view sql,
                   const std::vector<core::SqlArg>& args = {}) {
  auto rows = Rows(conn, sql, args);
  if (!rows) return rows.error();
  if (rows->size() != 1) return base::NewError(fmt::format("no single row from {}", sql));
  return std::move(rows->front());
}

// Whether a statement failed for want of the server (what is not the server's refusal counts so).
bool ServerGone(const Error& err) {
  const core::SqlError* sql = base::As<core::SqlError>(err);
  // An error without an SQL code counts as the server gone: MakeDefinitions then stops instead of
  // trying the definition again in another round.
  return sql == nullptr || (sql->code >= kFirstClientError && sql->code <= kLastClientError);
}

// SHOW CREATE `kind` of `name` in `database`, its columns taken by name: the statement's column
// is the one named "Create ..." (a trigger's "SQL Original Statement").
Result<Definition> ShowCreate(core::SqlConn& conn, const std::string& kind,
                              const std::string& database, const std::string& name) {
  auto rows = conn.Query(nullptr, "SHOW CREATE " + kind + " " + core::QuoteIdentifier(database) +
                                      "." + core::QuoteIdentifier(name));
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { (void)(*rows)->Close(); });
  const auto unreadable = [&] {
    return base::NewError("unreadable definition of " + base::ToLower(kind) + " " + name);
  };
  if (!(*rows)->Next()) return unreadable();
  Row row;
  if (Error err = (*rows)->Scan(row)) return err;
  const std::vector<std::string>& columns = (*rows)->Columns();
  // An empty `column` asks for the statement, whose place differs by kind: second for a view,
  // third for a procedure, behind its sql_mode. The space in "Create " keeps a trigger's "Created"
  // column from matching. A column that is missing and one that is NULL both give nullopt.
  const auto value = [&](std::string_view column) -> std::optional<std::string> {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      const bool statement = column.empty() && (columns[i].starts_with("Create ") ||
                                                columns[i] == "SQL Original Statement");
      if (statement || (!column.empty() && columns[i] == column)) return row[i];
    }
    return std::nullopt;
  };
  Definition d;
  d.kind = kind;
  d.name = name;
  // NULL without the rights to see it.
  auto statement = value("");
  auto client = value("character_set_client");
  auto collation = value("collation_connection");
  if (!statement || !client || !collation) return unreadable();
  d.statement = std::move(*statement);
  d.client_charset = std::move(*client);
  d.connection_collation = std::move(*collation);
  // SHOW CREATE VIEW reports neither of these. A view's fields stay empty, and Maker::Make then
  // leaves the database's collation alone and sets an empty SQL mode, the one ReadDefinitions had
  // the view printed under.
  if (kind != "VIEW") {
    auto mode = value("sql_mode");
    auto database_collation = value("Database Collation");
    if (!mode || !database_collation) return unreadable();
    d.sql_mode = std::move(*mode);
    d.database_collation = std::move(*database_collation);
  }
  if (kind == "EVENT") {
    auto zone = value("time_zone");
    if (!zone) return unreadable();
    d.time_zone = std::move(*zone);
  }
  return d;
}

// Stops at the first failure, so an object dropped between its listing and its SHOW CREATE fails
// the whole reading.
Error ReadKind(core::SqlConn& conn, const std::string& kind, const std::string& database,
               const std::vector<std::string>& names, std::vector<Definition>& out) {
  for (const std::string& n : names) {
    auto d = ShowCreate(conn, kind, database, n);
    if (!d) return d.error();
    out.push_back(std::move(*d));
  }
  return {};
}

Result<std::vector<Definition>> ReadAll(core::SqlConn& conn, const std::string& database,
                                        const std::set<std::string>& skip_views) {
  std::vector<Definition> out;
  for (const char* kind : {"PROCEDURE", "FUNCTION"}) {
    auto names = Column(conn,
                        "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                        "ROUTINE_SCHEMA=? AND ROUTINE_TYPE=? ORDER BY ROUTINE_NAME",
                        {database, std::string(kind)});
    if (!names) return names.error();
    if (Error err = ReadKind(conn, kind, database, *names, out)) return err;
  }
  auto views = Column(conn,
                      "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? "
                      "ORDER BY TABLE_NAME",
                      {database});
  if (!views) return views.error();
  // Taken out before any SHOW CREATE, so a skipped view that cannot be read does not fail the
  // rest.
  std::erase_if(*views, [&](const std::string& v) { return skip_views.contains(v); });
  if (Error err = ReadKind(conn, "VIEW", database, *views, out)) return err;
  // Of triggers with the same table, time and event, the one made later fires later: making them
  // by ACTION_ORDER, 1 before 2, keeps their order.
  auto triggers = Column(conn,
                         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                         "TRIGGER_SCHEMA=? ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, "
                         "EVENT_MANIPULATION, ACTION_ORDER",
                         {database});
  if (!triggers) return triggers.error();
  if (Error err = ReadKind(conn, "TRIGGER", database, *triggers, out)) return err;
  auto events = Column(
      conn, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=? ORDER BY 1",
      {database});
  // Only a failed listing is forgiven, and what was read so far is returned as a success; an event
  // that is listed but cannot be read fails below.
  if (!events) {
    base::LogWarn("the events of {} cannot be listed: {}", database, events.error().Message());
    return out;
  }
  if (Error err = ReadKind(conn, "EVENT", database, *events, out)) return err;
  return out;
}

bool IsAscii(std::string_view s) {
  // Unsigned, since a plain char may be signed and would then never reach 0x80.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// For a character set's name, which stands in the SQL text itself because USING takes no bound
// value: "latin1" passes, "latin1)" and "" do not.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// `name` (UTF-8) in the character set `charset`, as the server converts it; nullopt when the set
// cannot hold it.
Result<std::optional<std::string>> NameIn(core::SqlConn& conn, const std::string& name,
                                          const std::string& charset) {
  if (IsAscii(name) || charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8") {
    return std::optional<std::string>(name);
  }
  if (!IsPlainName(charset)) return base::NewError("unknown character set " + base::Quote(charset));
  const std::string in = "CONVERT(? USING " + charset + ")";
  // HEX brings the converted bytes back as plain digits, out of reach of any conversion of
  // results. The second column converts them back and compares bytes: "é" in latin1 is E9 and
  // returns as itself, giving 1, while a Cyrillic letter becomes "?" and gives 0.
  auto row = OneRow(conn,
                    "SELECT HEX(" + in + "), CAST(CONVERT(" + in +
                        " USING utf8mb4) AS BINARY) = CAST(? AS BINARY)",
                    {name, name, name});
  if (!row) return row.error();
  if (row->size() != 2 || !(*row)[0] || (*row)[1] != "1") return std::optional<std::string>();
  const std::string& hex = *(*row)[0];
  std::string out;
  // Two digits make one byte: "66E9" becomes 0x66 0xE9, "fé" in latin1.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned int byte = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    out += static_cast<char>(byte);
  }
  return std::optional<std::string>(std::move(out));
}

// Makes the definitions in `target` on one connection, which it changes as each needs.
class Maker {
 public:
  Maker(core::SqlConn& conn, std::string source, std::string target)
      : conn_(conn), source_(std::move(source)), target_(std::move(target)) {}

  // Runs before the first Make: it saves what Make and Finish put back, and fails when the target
  // does not exist. Both collations start equal, so Finish alters the database only if Make did.
  Error Start() {
    auto saved = OneRow(conn_,
                        "SELECT @@SESSION.sql_mode, @@SESSION.time_zone, "
                        "@@SESSION.character_set_client, @@SESSION.collation_connection");
    if (!saved) return saved.error();
    for (const auto& v : *saved) {
      if (!v) return base::NewError("no session settings");
    }
    mode_ = *(*saved)[0];
    zone_ = *(*saved)[1];
    client_ = *(*saved)[2];
    collation_ = *(*saved)[3];
    auto collation = Column(conn_,
                            "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                            "WHERE SCHEMA_NAME=?",
                            {target_});
    if (!collation) return collation.error();
    if (collation->size() != 1) return base::NewError("no database " + target_);
    database_collation_ = current_collation_ = collation->front();
    // The statements name what they make without its database.
    return Exec(conn_, "USE " + core::QuoteIdentifier(target_));
  }

  // What was changed goes back: the session's settings and the database's collation.
  Error Finish() {
    // The client's character set is not here, as Make puts it back after each statement. The
    // database's collation outlives the session, so its return is tried even when the settings'
    // failed; the first error is the one reported.
    Error err = Exec(conn_, "SET SESSION sql_mode=?, time_zone=?", {mode_, zone_});
    if (current_collation_ != database_collation_) {
      Error back = Exec(conn_, "ALTER DATABASE " + core::QuoteIdentifier(target_) + " COLLATE ?",
                        {database_collation_});
      if (!back) current_collation_ = database_collation_;
      if (!err) err = back;
    }
    return err;
  }

  // Makes `d` by `statement` (Statement(d)).
  Error Make(const Definition& d, const std::string& statement) {
    // Dropped by its qualified name while the session still has its own character set, which the
    // name is written in. If the new statement is then refused, the old object is already gone.
    if (Error err = Exec(conn_, "DROP " + d.kind + " IF EXISTS " + core::QuoteIdentifier(target_) +
                                    "." + core::QuoteIdentifier(d.name))) {
      return err;
    }
    // A routine, trigger or event keeps the collation its database had when it was made.
    if (!d.database_collation.empty() && d.database_collation != current_collation_) {
      if (Error err = Exec(conn_, "ALTER DATABASE " + core::QuoteIdentifier(target_) + " COLLATE ?",
                           {d.database_collation})) {
        return err;
      }
      // Noted only once the server has taken it, so a run of definitions with one collation costs
      // a single ALTER DATABASE.
      current_collation_ = d.database_collation;
    }
    // Set for each definition, so nothing carries over from the one before: after an event made
    // under "+02:00", a routine gets the session's saved zone again.
    if (Error err = Exec(conn_, "SET SESSION sql_mode=?, time_zone=?",
                         {d.sql_mode, d.time_zone.empty() ? zone_ : d.time_zone})) {
      return err;
    }
    // The statement's bytes are in its own character set: they reach the server as they are.
    if (Error err = Exec(conn_, "SET SESSION character_set_client=?, collation_connection=?",
                         {d.client_charset, d.connection_collation})) {
      return err;
    }
    // The character set goes back even after a refusal, or the next DROP would send its name under
    // the wrong one. The statement's own error comes before one from putting it back.
    Error err = Exec(conn_, statement);
    Error back = Exec(conn_, "SET SESSION character_set_client=?, collation_connection=?",
                      {client_, collation_});
    return err ? err : back;
  }

  // The statement of `d` for the target; a failure is a refusal of `d`, not the server's loss.
  Result<std::string> Statement(const Definition& d) {
    if (source_ == target_) return d.statement;
    // Converted once for each character set and then reused, a nullopt for a name the set cannot
    // hold included.
    auto names = names_.find(d.client_charset);
    if (names == names_.end()) {
      auto from = NameIn(conn_, source_, d.client_charset);
      if (!from) return from.error();
      auto to = NameIn(conn_, target_, d.client_charset);
      if (!to) return to.error();
      names = names_.emplace(d.client_charset, std::make_pair(*from, *to)).first;
    }
    const auto& [from, to] = names->second;
    // A statement in a set that cannot hold the source's name does not name it.
    if (!from) return d.statement;
    // The text is scanned under the settings it was written in: with ANSI_QUOTES, for one, "x" is
    // a name and not a string.
    const auto dialect = DialectOf(d.sql_mode, d.client_charset);
    if (!dialect) return dialect.error();
    if (to) return RenameDatabase(d.statement, *from, *to, *dialect);
    // A probe whose result is compared and never run: if renaming changes nothing, the text does
    // not name the source and can be used as it is, though the target's name has no form in this
    // set.
    if (RenameDatabase(d.statement, *from, "", *dialect) == d.statement) return d.statement;
    return base::NewError(fmt::format("the database name {} has no form in character set {}",
                                      base::Quote(target_), d.client_charset));
  }

 private:
  core::SqlConn& conn_;
  const std::string source_;
  const std::string target_;
  std::string mode_, zone_, client_, collation_;
  std::string database_collation_, current_collation_;
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> names_;
};

// The length counts bytes and comes first, so a field may hold newlines or NULs: "VIEW" is written
// as "4\nVIEW\n", an empty field as "0\n\n".
void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += '\n';
  out.append(field);
  out += '\n';
}

}  // namespace

Result<std::vector<Definition>> ReadDefinitions(core::SqlConn& conn, const std::string& database,
                                                const std::set<std::string>& skip_views) {
  auto saved = OneRow(conn, "SELECT @@SESSION.character_set_results, @@SESSION.sql_mode");
  if (!saved) return saved.error();
  // Each statement in its own bytes, not converted for this client; a view printed with
  // backticks, in its own database: it names the tables there without it, as a function called
  // there is named in any case, and is made again in its target database alike.
  if (Error err = Exec(conn, "SET SESSION character_set_results=binary, sql_mode=''")) return err;
  // A lambda, so that each way out of the reading, failed or not, still passes the restoring of
  // the settings below.
  auto read = [&]() -> Result<std::vector<Definition>> {
    if (Error err = Exec(conn, "USE " + core::QuoteIdentifier(database))) return err;
    return ReadAll(conn, database, skip_views);
  }();
  // NULL is a setting of its own here (results not converted) and goes back as NULL, not as an
  // empty string.
  const core::SqlArg results = (*saved)[0] ? core::SqlArg(*(*saved)[0]) : core::SqlArg(nullptr);
  if (Error err = Exec(conn, "SET SESSION character_set_results=?, sql_mode=?",
                       {results, (*saved)[1].value_or("")})) {
    // When the reading failed as well, its error is the one returned.
    if (read) return err;
  }
  if (!read) return base::Wrap(read.error(), "reading the definitions of " + database + " failed");
  return read;
}

Error MakeDefinitions(core::SqlConn& conn, const std::vector<Definition>& definitions,
                      const std::string& source, const std::string& target, Refusals refusals) {
  // The connection is not touched, so with nothing to make the target need not even exist.
  if (definitions.empty()) return {};
  Maker maker(conn, source, target);
  if (Error err = maker.Start()) return err;
  std::vector<const Definition*> pending;
  for (const Definition& d : definitions) pending.push_back(&d);
  std::vector<std::pair<const Definition*, Error>> refused;
  Error gone;
  // Each round tries what the last one refused, until none is left or a round makes nothing. View
  // a selecting from view b is refused in round 1, which makes b, and is made in round 2. A view c
  // on a missing table is refused in both, and round 3, making nothing, ends the loop with c's
  // last error.
  for (std::size_t made = 1; !pending.empty() && made > 0 && !gone;) {
    made = 0;
    refused.clear();
    for (const Definition* d : pending) {
      auto statement = maker.Statement(*d);
      Error err = statement ? maker.Make(*d, *statement) : statement.error();
      // An error of Statement's own, such as a target name with no form in the set, has no SQL
      // code and would pass for a server gone; testing `statement` first keeps it a refusal.
      if (err && statement && ServerGone(err)) {
        gone = err;
        break;
      }
      if (err) {
        refused.emplace_back(d, std::move(err));
      } else {
        ++made;
      }
    }
    pending.clear();
    for (const auto& [d, err] : refused) pending.push_back(d);
  }
  if (gone) return gone;
  // Before the refusals are looked at, so the settings go back whatever was refused. Its own
  // failure is returned under kWarn too.
  Error finished = maker.Finish();
  if (refusals == Refusals::kWarn) {
    for (const auto& [d, err] : refused) {
      base::LogWarn("the {} {} of {} was not made again: {}", base::ToLower(d->kind), d->name,
                    target, err.Message());
    }
    return finished;
  }
  if (!refused.empty()) {
    std::vector<Error> errors;
    for (const auto& [d, err] : refused) {
      errors.push_back(base::Wrap(err, fmt::format("the {} {} of {} was not made",
                                                   base::ToLower(d->kind), d->name, target)));
    }
    if (finished) errors.push_back(finished);
    return base::Join(std::move(errors));
  }
  return finished;
}

// No count is written: decoding reads on to the end of the bytes, and an empty list is the header
// alone.
std::string EncodeDefinitions(const std::vector<Definition>& definitions) {
  std::string out = kFileHeader;
  for (const Definition& d : definitions) {
    for (const std::string* field :
         {&d.kind, &d.name, &d.statement, &d.sql_mode, &d.client_charset, &d.connection_collation,
          &d.database_collation, &d.time_zone}) {
      AppendField(out, *field);
    }
  }
  return out;
}

Result<std::vector<Definition>> DecodeDefinitions(std::string_view bytes) {
  std::size_t at = 0;
  // `at` moves only past a whole field, so the offset reported is where the damaged field begins.
  const auto corrupt = [&at] {
    return base::NewError(fmt::format("definitions corrupt at byte {}", at));
  };
  if (!bytes.starts_with(kFileHeader)) return corrupt();
  // Less the literal's closing NUL, which the encoder does not write: the first field begins at
  // byte 14.
  at = sizeof kFileHeader - 1;
  // Reads one field and moves `at` behind it. For "4\nVIEW\n" at 14, `end` is 15, the text is
  // bytes 16 to 19, the newline at 20 is checked and `at` becomes 21.
  const auto field = [&](std::string& out) -> bool {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos || end == at) return false;
    // The encoder's digits alone: no leading zero but in "0".
    if (bytes[at] == '0' && end != at + 1) return false;
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(bytes.data() + at, bytes.data() + end, size);
    // A length too large for size_t fails by `ec`, one with other characters behind its digits
    // ("4x") by `ptr`.
    if (ec != std::errc() || ptr != bytes.data() + end) return false;
    // The text and its newline need size + 1 bytes after `end`, hence >=. Subtracting on this side
    // keeps a huge length from overflowing, and the first test guards the index in the second.
    if (size >= bytes.size() - end - 1 || bytes[end + 1 + size] != '\n') return false;
    out.assign(bytes.substr(end + 1, size));
    at = end + 2 + size;
    return true;
  };
  std::vector<Definition> out;
  while (at < bytes.size()) {
    Definition d;
    const std::size_t begin = at;
    for (std::string* f : {&d.kind, &d.name, &d.statement, &d.sql_mode, &d.client_charset,
                           &d.connection_collation, &d.database_collation, &d.time_zone}) {
      if (!field(*f)) return corrupt();
    }
    // Checked once all eight fields are read, so `at` goes back to report the definition's start.
    if (std::find(kKinds.begin(), kKinds.end(), d.kind) == kKinds.end()) {
      at = begin;
      return corrupt();
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace agent::dbserver::internal
