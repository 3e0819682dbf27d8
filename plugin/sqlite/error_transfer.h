// SQLite failures as `Common::Error`s, and errors carried across SQLite. An error raised inside a
// VFS callback must not unwind through SQLite: the VFS keeps it, and its `xGetLastError` hook hands
// it out as the Base64 text of its flat form, which `MakeSqliteError` reads back and attaches as
// the cause of the SQLite error record (code 0x15f0001, numbers "code" and "extended_code").
// No state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

struct sqlite3;
struct sqlite3_vfs;

inline constexpr std::uint32_t kSqliteErrorCode = 0x15f0001;
// A database of the connection that fails SQLite's quick check (the file layer's "corrupted").
inline constexpr std::uint32_t kDamagedDatabaseErrorCode = 0x4000d;

// Writes the Base64 text of `error`'s flat form, NUL-terminated, into `buffer` of `buffer_size`
// bytes. A text that does not fit is cut (and reported as a safe assertion); never throws.
void WriteTransferredError(const Common::Error& error, std::int32_t buffer_size, char* buffer);
// The error written into `buffer`; 0x15d0014 for text that is not a whole transferred error.
Common::Error ReadTransferredError(std::int32_t buffer_size, const char* buffer);

// The SQLite error of a failed call on `handle` (may be null) that returned `result_code`, at the
// caller's site, with the last error of the handle's VFS as cause when it holds one. The VFS is
// found through the main database; a handle whose open failed has none, so its opener names it.
// When SQLite found damage, the file of each database of the handle that fails its quick check is
// named in a cause record (0x4000d) ahead of the VFS's error, and in the first record's text: by
// the name its open file reports (`Data::Sqlite::kReportedNameFileControl`), with the name SQLite
// knows it by when that is another. A local copy (`Data::Sqlite::kLocalCopyOfFileControl`) is
// named as the file it copies, and the copy's path in a record beneath (0x4000d).
Common::Error MakeSqliteError(const Common::LineTag& site, std::int32_t result_code,
                              sqlite3* handle, sqlite3_vfs* vfs = nullptr);

// When `error` is SQLite's word on damage (a corrupt database, or no database), names `file`, read
// as `reported` (what its VFS reports, `Data::Sqlite::Vfs::GetReportedName`), the same way: for a
// database SQLite could not open or attach, which the handle does not list. Any other error is
// left as it is.
Common::Error& NameDamagedFile(Common::Error& error, const std::u16string& file,
                               const std::u16string& reported);

// The first SQLite error record in `error`'s chain, with its causes; empty when there is none.
Common::Error FindSqliteError(const Common::Error& error);
// The SQLite result code ("code") of `error`'s head record; 0 for the empty error.
std::uint32_t GetSqliteErrorCode(const Common::Error& error);
