// The move every attribute enumerator of an item shares, and the enumerator of resident values
// over a list of stored records (u32 id, bit 0x800000 for a deduplicated value; u16 size; value),
// for items read back and items being written alike. Until the first `MoveNext` answers true, and
// again after the last one, the data operations are 0x1703E9 under their names. The enumerator
// holds its item through `Holder`; one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {

class PositionedAttributeEnumerator : public InputAttributeEnumerator {
 public:
  bool MoveNext() override {
    if (remaining_ == -1) {
      const size_t count = Count();
      index_ = 0;
      unpositioned_ = count == 0;
      if (count != 0) remaining_ = static_cast<int32_t>(count - 1);
      OnMove();
      return count != 0;
    }
    if (remaining_ == 0) {
      unpositioned_ = true;
      return false;
    }
    ++index_;
    --remaining_;
    OnMove();
    return true;
  }

 protected:
  virtual size_t Count() = 0;
  virtual void OnMove() = 0;
  void RequirePosition(const char* operation) const {
    if (unpositioned_) RefuseReadOnly(operation);
  }

  size_t index_ = 0;

 private:
  int32_t remaining_ = -1;
  bool unpositioned_ = true;
};

// `Holder` points at an item whose `GetResidentAttributes()` lists its records; the list must not
// change while the enumerator is positioned on it.
template <typename Holder>
class ResidentRecordEnumerator : public PositionedAttributeEnumerator {
 public:
  explicit ResidentRecordEnumerator(Holder item) : item_(std::move(item)) {}

  uint32_t GetId() override { return StoredId("GetId") & ~kDeduplicatedAttributeBit; }
  uint32_t GetKind() override { return StoredId("GetKind") & kDeduplicatedAttributeBit; }
  uint64_t Size() override {
    RequirePosition("Size");
    return ValueSize();
  }
  uint32_t Read(void* buffer, uint32_t count) override {
    RequirePosition("Read");
    const uint32_t taken = std::min(count, ValueSize() - offset_);
    std::memcpy(buffer, Current().data() + kResidentHeaderBytes + offset_, taken);
    offset_ += taken;
    return taken;
  }
  uint64_t Skip(uint64_t count) override {
    RequirePosition("Skip");
    return SetStreamToKeyPoint(offset_ + count);
  }
  uint64_t SetStreamToKeyPoint(uint64_t offset) override {
    RequirePosition("SetStreamToKeyPoint");
    offset_ = static_cast<uint32_t>(std::min<uint64_t>(offset, ValueSize()));
    return offset_;
  }
  // A resident value lies in the item's record: no blocks of its own.
  void GetDataBlocks(std::vector<BlockLocation>&) override {}
  void GetHashBlocks(std::vector<BlockLocation>&) override {}
  uint32_t Check(uint64_t, const void*, uint32_t) override {
    SafeAssertFailed("!\"Are you sure that mean that?\"", __FILE__, __LINE__);
    RefuseReadOnly("Check");
  }
  uint32_t GetCheckDataSize(uint64_t) override {
    SafeAssertFailed("!\"Are you sure that mean that?\"", __FILE__, __LINE__);
    RefuseReadOnly("GetCheckDataSize");
  }

 protected:
  size_t Count() override { return item_->GetResidentAttributes().size(); }
  void OnMove() override { offset_ = 0; }

 private:
  const ResidentRecord& Current() { return item_->GetResidentAttributes().at(index_); }
  uint32_t StoredId(const char* operation) {
    RequirePosition(operation);
    return GetLittleEndian<uint32_t>(Current().data());
  }
  uint32_t ValueSize() { return static_cast<uint32_t>(Current().size() - kResidentHeaderBytes); }

  Holder item_;
  uint32_t offset_ = 0;
};

}  // namespace ArchiveApi
