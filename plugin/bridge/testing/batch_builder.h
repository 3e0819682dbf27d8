// Builds `WriteOperationsBatch` records for tests and benchmarks, one operation per call, in the
// order the executor applies them. Header-only.
//
//   auto batch = BatchBuilder().CreateItem(2, 1, u"a").CloseItem(2).Take();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/text/buffer.h"
#include "plugin/protocol/write_operations_batch.h"

namespace AppBackup::testing {

inline std::shared_ptr<Buffer> BufferOf(const std::string& text) {
  return std::shared_ptr<Buffer>(
      CreateBufferOverBlob(std::vector<std::uint8_t>(text.begin(), text.end())));
}

// Each call stores its arguments in the list for its kind and appends one code to `kinds`. Order
// across kinds exists only in `kinds`: the nth code of a kind goes with the nth record of that
// kind's list. CreateItem(2, ..), CreateItem(3, ..), CloseItem(3) give three codes, two records in
// `create_items` and one in `close_items`. A new method must keep adding exactly one record per
// code.
class BatchBuilder {
 public:
  BatchBuilder& CreateItem(std::uint64_t handle, std::uint64_t parent, std::u16string name,
                           std::int64_t backup_time = 0, std::uint32_t rank = 0,
                           bool referenced = false) {
    batch_->create_items.push_back(
        {handle, parent, rank, ItemUid{std::move(name), 0, backup_time}, referenced});
    return Kind(WriteOperationKind::kCreateItem);
  }
  BatchBuilder& UpdateItem(std::uint64_t handle,
                           std::map<std::uint32_t, PropertyMapHolder> properties,
                           std::vector<ItemUid> references = {},
                           std::vector<std::u16string> removed = {}) {
    // The map sorts the properties by rank and allows one holder per rank, so the record lists
    // them in ascending rank whatever order the caller wrote them in.
    batch_->update_items.push_back({handle, RankedProperties(properties.begin(), properties.end()),
                                    std::move(references), std::move(removed)});
    return Kind(WriteOperationKind::kUpdateItem);
  }
  // Travels as an ordinary update without properties, with the path in the name field of its
  // single reference, so the batch gets a kUpdateItem code.
  BatchBuilder& Reference(std::uint64_t handle, std::u16string path) {
    return UpdateItem(handle, {}, {ItemUid{std::move(path), 0, 0}});
  }
  BatchBuilder& CloseItem(std::uint64_t handle, bool commit = true) {
    batch_->close_items.push_back({handle, commit});
    return Kind(WriteOperationKind::kCloseItem);
  }
  BatchBuilder& CreateBlob(std::uint64_t blob, std::uint64_t item, std::uint8_t tag) {
    batch_->create_blobs.push_back({blob, item, BlockInfo{tag, 0}});
    return Kind(WriteOperationKind::kCreateBlob);
  }
  // The default position is the largest 64-bit value, not 0; a test that uses another mode should
  // pass its own position.
  BatchBuilder& AppendBlob(std::uint64_t blob, const std::string& data,
                           std::uint64_t position = ~std::uint64_t{0},
                           AppendBlobMode mode = AppendBlobMode::kSequential) {
    batch_->append_blobs.push_back({blob, BufferOf(data), position, mode});
    return Kind(WriteOperationKind::kAppendBlob);
  }
  BatchBuilder& CloseBlob(std::uint64_t blob, bool commit = true) {
    batch_->close_blobs.push_back({blob, commit});
    return Kind(WriteOperationKind::kCloseBlob);
  }
  BatchBuilder& AddItem(std::uint64_t handle, std::uint64_t parent, std::u16string name) {
    batch_->add_items.push_back({handle, parent, 0, ItemUid{std::move(name), 0, 0}, {}, {}});
    return Kind(WriteOperationKind::kAddItem);
  }
  BatchBuilder& AddItemWithBlob(std::uint64_t handle, std::uint64_t parent, std::u16string name,
                                std::uint8_t tag, const std::string& data) {
    // AddItem has already pushed the record and its code, so the blob is patched into that last
    // record. The batch gains one kAddItem code and no kAddBlob code, and the item's handle
    // doubles as the blob's handle.
    AddItem(handle, parent, std::move(name));
    batch_->add_items.back().blob =
        AddBlobOperation{handle, handle, BlockInfo{tag, 0}, BufferOf(data)};
    return *this;
  }
  BatchBuilder& AddBlob(std::uint64_t blob, std::uint64_t item, std::uint8_t tag,
                        const std::string& data) {
    batch_->add_blobs.push_back({blob, item, BlockInfo{tag, 0}, BufferOf(data)});
    return Kind(WriteOperationKind::kAddBlob);
  }
  // A bare code, for codes no operation has.
  BatchBuilder& Code(std::uint8_t code) {
    // No record goes with the code here. Passing the code of a real operation would break the
    // pairing of codes and records.
    batch_->kinds.push_back(code);
    return *this;
  }
  // Hands over the batch and leaves the builder holding null, so this must be the last call; a
  // further batch needs a new builder.
  std::unique_ptr<WriteOperationsBatch> Take() { return std::move(batch_); }

 private:
  BatchBuilder& Kind(WriteOperationKind kind) { return Code(static_cast<std::uint8_t>(kind)); }

  std::unique_ptr<WriteOperationsBatch> batch_ = std::make_unique<WriteOperationsBatch>();
};

}  // namespace AppBackup::testing
