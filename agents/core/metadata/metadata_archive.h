#pragma once
// The metadata archive that `freeze` writes and restore reads: a gzip-compressed ustar stream
// whose first member "metadata.json" holds the panel's metadata record as compact JSON, followed
// by any members the panel integration adds. The archive file is created mode 0600 (it lists
// every account and mailbox), and it counts as written only when every layer closed and the
// file reached stable storage: it is written as a new file that then replaces the entry at the
// path, so a failed write leaves the previous archive in place. A writer is used by one thread.
//
//   auto writer = OpenAndWriteMetadata(fs, path, [&] { return EncodeJson(meta); });
//   if (!writer) return writer.error();
//   if (auto err = (*writer)->AddFile(user, snapshot)) { ... }
//   if (auto err = (*writer)->Close()) return err;

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/exec/stream.h"

namespace agent::core {

inline constexpr char kMetadataMemberName[] = "metadata.json";
inline constexpr mode_t kMetadataArchiveMode = 0600;

class MetaWriter {
 public:
  virtual ~MetaWriter() = default;
  // Adds a regular-file member (mode 0600, owner 0:0, time now rounded to the second).
  virtual base::Error AddFile(const std::string& name, std::string_view data) = 0;
  // Ends the tar and gzip streams, syncs and closes the file. Any failure fails the write.
  virtual base::Error Close() = 0;
};

// Serialises the record through `to_json`, starts the new archive for `path` and writes
// "metadata.json". The caller must Close the writer it gets; the archive takes its place there.
base::Result<std::unique_ptr<MetaWriter>> OpenAndWriteMetadata(
    base::FileSystem& fs, const std::string& path,
    const std::function<base::Result<std::string>()>& to_json);

// Copies the content of every regular-file member named `member` in the gzip-compressed tar
// `archive` into `out`, in archive order. A missing member is no error. `out` is not closed.
base::Error ReadFileFromArchive(exec::Reader& archive, const std::string& member,
                                exec::Writer& out);

}  // namespace agent::core
