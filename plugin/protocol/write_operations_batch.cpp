/*
 * Passes the record vectors of destroyed frames through a small mutex-guarded store so that later
 * frames are built over them. A batch's destructor offers its records to Keep; MakeBatch takes the
 * most recently kept ones, empties them, sizes them after a given frame and ties the new batch to
 * the recycler last.
 */
#include "plugin/protocol/write_operations_batch.h"

#include <utility>

namespace AppBackup {
namespace {

template <class Container>
void EmptyWithRoom(Container& records, const Container& like) {
  // clear keeps the vector's capacity, so reserve allocates only when like holds more records than
  // this vector ever had room for.
  records.clear();
  records.reserve(like.size());
}

}  // namespace

WriteOperationsBatch::~WriteOperationsBatch() {
  // The body runs before the records and recycler_ are destroyed, so the records are still whole
  // and the recycler stays alive through Keep even when this batch holds its last share.
  if (recycler_ != nullptr) recycler_->Keep(*this);
}

std::shared_ptr<WriteOperationsBatchRecycler> WriteOperationsBatchRecycler::Create() {
  return std::shared_ptr<WriteOperationsBatchRecycler>(new WriteOperationsBatchRecycler());
}

WriteOperationsBatchRecycler::WriteOperationsBatchRecycler() { kept_.reserve(kKeptFrames); }

void WriteOperationsBatchRecycler::Keep(WriteOperationsRecords& spent) noexcept {
  std::lock_guard guard(mutex_);
  // The room was reserved: keeping allocates nothing on the spending thread.
  if (kept_.size() < kKeptFrames) kept_.push_back(std::move(spent));
}

std::unique_ptr<WriteOperationsBatch> WriteOperationsBatchRecycler::MakeBatch(
    const WriteOperationsRecords& like) {
  auto batch = std::make_unique<WriteOperationsBatch>();
  {
    std::lock_guard guard(mutex_);
    if (!kept_.empty()) {
      // The cast moves the records alone; recycler_ stays null until the vectors are ready, so a
      // failing reserve simply frees this batch.
      static_cast<WriteOperationsRecords&>(*batch) = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  // Outside the lock: emptying frees what the spent records held.
  EmptyWithRoom(batch->kinds, like.kinds);
  EmptyWithRoom(batch->create_items, like.create_items);
  EmptyWithRoom(batch->update_items, like.update_items);
  EmptyWithRoom(batch->close_items, like.close_items);
  EmptyWithRoom(batch->add_items, like.add_items);
  EmptyWithRoom(batch->create_blobs, like.create_blobs);
  EmptyWithRoom(batch->append_blobs, like.append_blobs);
  EmptyWithRoom(batch->close_blobs, like.close_blobs);
  EmptyWithRoom(batch->add_blobs, like.add_blobs);
  batch->data_size = 0;
  batch->recycler_ = shared_from_this();
  return batch;
}

}  // namespace AppBackup
