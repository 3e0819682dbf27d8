#pragma once
// The file-tree snapshot of the metadata archive: one member per account with the top levels of
// its home directory (fs_tree.h). The accounts are listed on a bounded pool of worker threads
// under one common deadline; only the calling thread adds members to the archive.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/cpanel/freeze_config.h"
#include "agents/cpanel/metadata.h"

namespace agent::cpanel {

// At most this many home directories are listed at once, however many accounts there are.
inline constexpr std::size_t kSnapshotWorkers = 8;
inline constexpr std::int64_t kMetadataFsEventCode = 5001000105;

// The outcome of one account's listing.
struct AccountFS {
  std::string Data;  // the root node's JSON; empty when the tree could not be built
  std::string Name;  // the account's user name, also the member name
  base::Error Err;   // why the tree could not be built
};

AccountFS ProcessAccount(const base::ContextPtr& ctx, base::FileSystem& fs, const Account& account,
                         int level_limit);

// Adds one archive member; the metadata archive writer's AddFile.
using AddMemberFunc = std::function<base::Error(const std::string& name, std::string_view data)>;

// Lists every account of `meta` and adds a member per result as it arrives (in no fixed order).
// A missing home directory gives an empty member and no error. Any other failure, the end of
// `ctx` (its deadline), or a failed member write is collected; the first real failure stops the
// other listings. Returns only after every worker has ended; the error, if any, joins all
// collected errors (so Is() finds kDeadlineExceeded when the deadline passed).
base::Error CollectAccountTrees(const base::ContextPtr& ctx, base::FileSystem& fs, const Meta& meta,
                                int level_limit, const AddMemberFunc& add_member,
                                std::size_t workers = kSnapshotWorkers);

// Writes the metadata archive at config.MetaOutputFile: "metadata.json" with `meta`, then, when
// config.FSInfoInMeta > 0, one member per account listing its home directory that deep, all
// within config.FSCollectionTimeoutSec seconds counted from the start of this call (inside the
// event step "backup"/"backup_metadata_fs"). The archive is closed on every way out; a failure
// to close it fails the step, since the archive is then incomplete.
base::Error CollectFSSnapshot(base::FileSystem& fs, const FreezeConfig& config, const Meta& meta);

}  // namespace agent::cpanel
