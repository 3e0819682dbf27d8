// `AppBackup::WriteOperationsBatch`: one frame of item and blob operations that a client write
// session posts through `ItemStorageBridge::PostBatch`, and its operation records. Handles are the
// client's 64-bit numbers (one sequence per session for items and blobs); an item handle lives from
// the operation that made it to its close, a blob handle from its create or add to its close.
//
// A frame has one owner at a time (the client, a frame task, then the bridge). Plain data: no lock.
// A frame made by a `WriteOperationsBatchRecycler` hands its records back to it when destroyed,
// on whatever thread; the recycler is thread-safe.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_reader.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

// The codes of `WriteOperationsBatch::kinds`; each names the container its operation lies in.
// AddItem and AddBlob come last although their containers do not.
enum class WriteOperationKind : std::uint8_t {
  kCreateItem = 0,
  kUpdateItem = 1,
  kCloseItem = 2,
  kCreateBlob = 3,
  kAppendBlob = 4,
  kCloseBlob = 5,
  kAddItem = 6,
  kAddBlob = 7,
};

// What an AppendBlob does with its stream.
enum class AppendBlobMode : std::uint32_t {
  kSequential = 0,  // write at `position` (all ones: at the stream's own position)
  kPositional = 1,  // write at `position`; the stream's position stays
  kTruncate = 2,    // set the blob's size to `position`; no data
};

struct CreateItemOperation {
  std::uint64_t item_handle = 0;
  std::uint64_t parent_handle = 0;
  std::uint32_t rank = 0;
  ItemUid uid{};
  bool referenced = false;  // made by CreateReferencedChild
};

// Properties by rank, in ascending rank, each rank once. A client sends one rank per update: the
// room for it lies in the record, so a frame's updates cost no node each.
using RankedProperties =
    boost::container::small_vector<std::pair<std::uint32_t, PropertyMapHolder>, 1>;

// One change of an item: properties by rank, references to add, children to remove.
struct UpdateItemOperation {
  std::uint64_t item_handle = 0;
  RankedProperties properties{};
  std::vector<ItemUid> references{};  // the referenced item's path is the name
  std::vector<std::u16string> removed_children{};
};

struct CloseItemOperation {
  std::uint64_t item_handle = 0;
  bool commit = false;
};

struct AddBlobOperation {
  std::uint64_t blob_handle = 0;
  std::uint64_t item_handle = 0;
  BlockInfo identity{};
  std::shared_ptr<Buffer> data{};  // null for an empty blob
};

// A whole child; its blob, when present, carries the child's own handle twice.
struct AddItemOperation {
  std::uint64_t item_handle = 0;
  std::uint64_t parent_handle = 0;
  std::uint32_t rank = 0;
  ItemUid uid{};
  std::map<std::uint32_t, PropertyMapHolder> properties{};
  Core::Optional<AddBlobOperation> blob{};
};

struct CreateBlobOperation {
  std::uint64_t blob_handle = 0;
  std::uint64_t item_handle = 0;
  BlockInfo identity{};
};

struct AppendBlobOperation {
  std::uint64_t blob_handle = 0;
  std::shared_ptr<Buffer> data{};  // never null from the client; empty for a truncation
  std::uint64_t position = 0;
  AppendBlobMode mode = AppendBlobMode::kSequential;
};

struct CloseBlobOperation {
  std::uint64_t blob_handle = 0;
  bool commit = false;
};

class WriteOperationsBatchRecycler;

// The n-th code of a kind in `kinds` stands for the n-th operation of that kind's container.
// Every container is a vector: a frame of thousands of operations costs a few growing blocks
// instead of a node each, which matters most to the thread that frees it, seldom the one that
// filled it.
struct WriteOperationsRecords {
  std::vector<std::uint8_t> kinds{};  // WriteOperationKind codes, in order of application
  std::vector<CreateItemOperation> create_items{};
  std::vector<UpdateItemOperation> update_items{};
  std::vector<CloseItemOperation> close_items{};
  std::vector<AddItemOperation> add_items{};
  std::vector<CreateBlobOperation> create_blobs{};
  std::vector<AppendBlobOperation> append_blobs{};
  std::vector<CloseBlobOperation> close_blobs{};
  std::vector<AddBlobOperation> add_blobs{};
  // Estimated bytes of the operations, as the client counted them to cut frames; the receiver
  // does not read it.
  std::uint64_t data_size = 0;
};

struct WriteOperationsBatch : WriteOperationsRecords {
  WriteOperationsBatch() = default;
  WriteOperationsBatch(const WriteOperationsBatch&) = delete;
  WriteOperationsBatch& operator=(const WriteOperationsBatch&) = delete;
  // Hands the records to the recycler that made the batch, if it has room.
  ~WriteOperationsBatch();

 private:
  friend class WriteOperationsBatchRecycler;
  std::shared_ptr<WriteOperationsBatchRecycler> recycler_;
};

// Frames' records on their way back to the thread that fills frames. A spent frame is destroyed
// where it was run; through the recycler its records, with what they still hold (names, and the
// property maps and buffers the receiver did not take), are destroyed on the filling thread
// instead, when it takes them for its next frame:
// its allocations then meet its own frees in its heap cache, not the other thread's at the
// arena's lock, and the vectors keep their room, so no frame faults in fresh memory. Keeps at
// most a few frames' records; beyond those a spent frame is freed where it goes.
class WriteOperationsBatchRecycler
    : public std::enable_shared_from_this<WriteOperationsBatchRecycler> {
 public:
  // Must be shared: its frames hold it.
  static std::shared_ptr<WriteOperationsBatchRecycler> Create();
  WriteOperationsBatchRecycler(const WriteOperationsBatchRecycler&) = delete;
  WriteOperationsBatchRecycler& operator=(const WriteOperationsBatchRecycler&) = delete;

  // An empty frame that comes back here, over kept records emptied on this thread when there are
  // some, with room for as many records of each kind as `like` holds.
  std::unique_ptr<WriteOperationsBatch> MakeBatch(const WriteOperationsRecords& like);

 private:
  friend struct WriteOperationsBatch;
  static constexpr std::size_t kKeptFrames = 4;
  WriteOperationsBatchRecycler();
  void Keep(WriteOperationsRecords& spent) noexcept;

  std::mutex mutex_;
  std::vector<WriteOperationsRecords> kept_;  // room for kKeptFrames from the start
};

}  // namespace AppBackup
