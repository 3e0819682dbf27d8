#include "agents/dbserver/internal/split_tables.h"

#include <fcntl.h>

#include <optional>
#include <set>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr char kDefinition[] = ".frm";

Result<std::string> DirOf(const std::string& data_dir, const std::string& database) {
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return base::NewError("database name " + base::Quote(database) + " has no file name");
  }
  return base::JoinPath({data_dir, *encoded});
}

// The file names (without extension) that have files other than a definition in `dir`, and
// those that have a definition.
struct DirTables {
  std::set<std::string> engine, defined;
};

Result<DirTables> ReadTables(base::FileSystem& fs, const std::string& dir) {
  DirTables out;
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::kNotExist)) return out;
    return entries.error();
  }
  for (const base::FileInfo& e : *entries) {
    const std::size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string stem = e.name.substr(0, dot);
    (e.name.substr(dot) == kDefinition ? out.defined : out.engine).insert(stem);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> JoinSplitTables(base::FileSystem& fs, const std::string& data_dir,
                                                 core::SqlConn& conn, const std::string& from,
                                                 const std::string& to) {
  std::vector<std::string> joined;
  auto from_dir = DirOf(data_dir, from);
  if (!from_dir) return from_dir.error();
  auto to_dir = DirOf(data_dir, to);
  if (!to_dir) return to_dir.error();
  auto listed =
      Column(conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?", {from});
  if (!listed) return listed.error();
  if (listed->empty()) return joined;
  auto there = ReadTables(fs, *from_dir);
  if (!there) return there.error();
  auto other = ReadTables(fs, *to_dir);
  if (!other) return other.error();
  for (const std::string& table : *listed) {
    const std::optional<std::string> file = core::TableFileName(table);
    if (!file || file->empty() || !there->defined.contains(*file) ||
        there->engine.contains(*file) || !other->engine.contains(*file) ||
        other->defined.contains(*file)) {
      continue;
    }
    auto read = conn.Query(nullptr, "SELECT 1 FROM " + core::QuoteIdentifier(from) + "." +
                                        core::QuoteIdentifier(table) + " LIMIT 0");
    if (read) {
      core::CloseRows(**read);
      continue;
    }
    base::LogWarn(
        "table {} of {} has its definition there and its files in {} ({}), as a power cut in "
        "its move leaves it: its definition joins its files",
        table, from, to, read.error().Message());
    if (Error err = fs.Rename(base::JoinPath({*from_dir, *file + kDefinition}),
                              base::JoinPath({*to_dir, *file + kDefinition}))) {
      return err;
    }
    joined.push_back(table);
  }
  if (joined.empty()) return joined;
  for (const std::string& dir : {*to_dir, *from_dir}) {
    if (Error err = base::SyncPath(fs, dir, O_RDONLY | O_DIRECTORY)) return err;
  }
  // The server reads each definition anew.
  if (Error err = Exec(conn, "FLUSH TABLES")) return err;
  return joined;
}

}  // namespace agent::dbserver::internal
