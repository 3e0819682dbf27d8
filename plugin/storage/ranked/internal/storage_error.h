// Error translation of the ranked storage's writing code: while a bunch is written its databases
// live as mirrors on a local volume, and when that volume fills up SQLite or the file layer says
// nothing of the cause. `ProcessSqliteRankedStorageError` turns such failures into 0x1630004
// naming the mirror volume, the original chain kept as cause; every other error is returned as it
// came. Callers raise the result. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

namespace AppBackup {

inline constexpr std::uint32_t kMetadataVolumeFullErrorCode = 0x1630004;

// SQLite's result code for a full database or disk.
inline constexpr std::uint32_t kSqliteFullResultCode = 13;

// The local directory that holds the mirrored database files while they are written.
std::u16string GetDatabasesMirrorVolume();

// Full: an SQLite record with result code 13 anywhere in the chain, or any record with the file
// layer's 0x40004 (also below an SQLite I/O error). Only a failure to find the volume's path can
// come out of it in place of the result.
Common::Error ProcessSqliteRankedStorageError(const Common::Error& error);

}  // namespace AppBackup
