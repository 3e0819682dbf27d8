// The error codes of the SQLite access layer (facility 0x15f), besides the SQLite error record of
// error_transfer.h.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kSqliteOpenErrorCode = 0x15f0002;
inline constexpr std::uint32_t kSqliteNotConnectedErrorCode = 0x15f0003;
inline constexpr std::uint32_t kSqliteEmptyStatementErrorCode = 0x15f0004;
inline constexpr std::uint32_t kSqliteCompileErrorCode = 0x15f0005;
inline constexpr std::uint32_t kSqliteColumnNotTextErrorCode = 0x15f0006;
inline constexpr std::uint32_t kSqliteFieldIndexErrorCode = 0x15f0007;
inline constexpr std::uint32_t kSqliteEndOfResultErrorCode = 0x15f0008;
// A database file name with a path separator or a "file:" prefix.
inline constexpr std::uint32_t kSqliteNameNotFlatErrorCode = 0x15f0009;
