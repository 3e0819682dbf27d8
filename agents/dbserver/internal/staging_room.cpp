/*
 * Measures how much a backed-up database holds and refuses its restore when the host's data
 * directory lacks the room. CheckStagingRoom gathers the figures: FilesSize adds up files under
 * the mounted backup, TablesSize asks the backup's server, and statvfs gives the free room. The
 * larger size goes to CheckRoom, which compares the free room with RoomNeeded and words the
 * refusal. A missing backup directory counts as zero; another figure that cannot be read ends the
 * check with an error.
 */
#include "agents/dbserver/internal/staging_room.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/recovery_phase_one.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSpareBytes = 64 * kMiB;

// In tenths of a MiB, rounded up or down: a refusal never shows the room it lacks as enough.
std::string MiB(std::uint64_t bytes, bool up) {
  // The product is taken in 128 bits because RoomNeeded can return the largest 64-bit value, and
  // ten times that would wrap. Adding kMiB - 1 before the division rounds up: one byte shows as
  // 0.1 MiB with `up` and as 0.0 MiB without.
  const unsigned __int128 tenths =
      (static_cast<unsigned __int128>(bytes) * 10 + (up ? kMiB - 1 : 0)) / kMiB;
  return fmt::format("{}.{} MiB", static_cast<std::uint64_t>(tenths / 10),
                     static_cast<unsigned>(tenths % 10));
}

// What the files of the backup's database directory `dir` hold.
Result<std::uint64_t> FilesSize(base::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    // A database whose tables all lie in the shared tablespace may have no directory of its own.
    if (base::Is(entries.error(), base::kNotExist)) return std::uint64_t{0};
    return entries.error();
  }
  std::uint64_t total = 0;
  for (const base::FileInfo& e : *entries) {
    // Subdirectories are not entered. The size must be positive before the cast, which would turn
    // a negative one into a huge total.
    if (e.IsRegular() && e.size > 0) total += static_cast<std::uint64_t>(e.size);
  }
  return total;
}

// The data and indexes the backup's server counts for the tables and sequences of `source`.
Result<std::uint64_t> TablesSize(core::SqlPool& pool, const std::string& source) {
  // SUM over no rows is NULL; COALESCE makes it 0, so that a database without tables still gives a
  // number to parse.
  auto rows = pool.Query(nullptr,
                         std::string("SELECT COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) FROM "
                                     "information_schema.TABLES WHERE TABLE_SCHEMA=? AND ") +
                             kRowTables,
                         {source});
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  if (!(*rows)->Next()) return base::NewError("no size of database " + source);
  if (Error err = (*rows)->Scan(row)) return err;
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(row[0].data(), row[0].data() + row[0].size(), bytes);
  // The whole text must be one number: "12.5" would stop the parse at the dot and is refused, not
  // read as 12.
  if (ec != std::errc() || end != row[0].data() + row[0].size()) {
    return base::NewError(fmt::format("the size of database {} is no number: {}", source, row[0]));
  }
  return bytes;
}

}  // namespace

std::uint64_t RoomNeeded(std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t more = bytes / 5 + kSpareBytes;
  // Compared by subtraction, as the sum could wrap to a small figure that nearly every disk
  // satisfies. `more` cannot overflow: a fifth of the largest value plus 64 MiB stays far below
  // it.
  return bytes > kMax - more ? kMax : bytes + more;
}

Error CheckRoom(const std::string& database, const std::string& data_dir, std::uint64_t bytes,
                std::uint64_t free) {
  const std::uint64_t needed = RoomNeeded(bytes);
  if (free >= needed) return {};
  return base::NewError(fmt::format(
      "not enough room to restore database {}: its tables take {} in the backup, and staging them "
      "beside the live ones needs {} free in the host's data directory {}, which has {} free; "
      "nothing was changed",
      database, MiB(bytes, true), MiB(needed, true), data_dir, MiB(free, false)));
}

Error CheckStagingRoom(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                       const std::string& target, const std::string& source) {
  if (config.BackupDb == nullptr || config.HostDb == nullptr) {
    return base::NewError("no database handles");
  }
  auto backup = config.BackupDb->Handler();
  if (!backup) return backup.error();
  // The server names a database's directory by an encoded form of its name, so the plain name
  // could miss it and count as zero.
  auto encoded = EncodeName(**backup, source);
  if (!encoded) return encoded.error();
  auto files =
      FilesSize(fs, base::JoinPath({config.MountPoint, config.BackupDb->DataDir(), *encoded}));
  if (!files)
    return base::Wrap(files.error(), "reading the backup's size of " + source + " failed");
  auto tables = TablesSize(**backup, source);
  if (!tables) {
    return base::Wrap(tables.error(), "reading the backup's size of " + source + " failed");
  }
  const std::string data_dir = config.HostDb->DataDir();
  struct statvfs st;
  if (::statvfs(data_dir.c_str(), &st) != 0) return base::SystemError("statvfs", data_dir, errno);
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // Either size can fall short: tables in the shared tablespace add nothing to the directory, and
  // InnoDB's table sizes are estimates.
  return CheckRoom(target, data_dir, std::max(*files, *tables), free);
}

}  // namespace agent::dbserver::internal
