// The batching client write session: the only `ClientWriteSession`. Each call becomes a task on the
// session's operation worker; the tasks fill frames (`WriteOperationsBatch`) and full frames go,
// in order, through the session's frame worker to `ItemStorageBridge::PostBatch`.
//
// Orders the storage relies on: an item is applied closed only after its operations and children;
// the operations of one blob are applied together, blobs in the order they were opened. Blob data
// admitted but not yet in a frame stays within queue limit x size limit bytes; callers beyond it
// wait. A caller that would wait on the blob it keeps open itself gets 0x4001f instead.
//
// Errors of the workers are kept and thrown by the next call and by `Close`. Destroying the
// session without `Close` stops both workers and posts nothing more. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/client/client_write_session.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup {

inline constexpr std::uint32_t kFrameOperationLimit = 4096;
// A new blob waits while this many wait behind the current one.
inline constexpr std::uint32_t kPendingBlobsLimit = 32;
inline constexpr std::uint32_t kBlobHeldOpenErrorCode = 0x4001f;

// `queue_limit` frames may wait for the bridge (0 counts as 1); a frame is cut at `size_limit`
// estimated bytes or kFrameOperationLimit operations. A bridge that is also a
// `PrefetchingWriteOperationsBatchSender` receives the frames through that interface.
std::shared_ptr<ClientWriteSession> CreateBatchingClientWriteSession(
    std::shared_ptr<ItemStorageBridge> bridge, std::uint32_t queue_limit, std::uint64_t size_limit);

}  // namespace AppBackup
