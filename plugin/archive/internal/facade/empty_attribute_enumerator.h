// `EmptyAttributeEnumerator`: the attribute enumerator of something that has no attributes (the
// root of an archive opened for reading). It never moves; every data operation is 0x1703E9 under
// the operation's name. Stateless: any thread.
#pragma once

#include <memory>

#include "plugin/archive/input_item_facade.h"

namespace ArchiveApi {

class EmptyAttributeEnumerator : public InputAttributeEnumerator {
 public:
  bool MoveNext() override { return false; }
  uint32_t GetId() override;
  uint32_t GetKind() override;
  uint64_t Size() override;
  uint32_t Read(void* buffer, uint32_t count) override;
  uint64_t Skip(uint64_t count) override;
  uint64_t SetStreamToKeyPoint(uint64_t offset) override;
  // Leave the caller's list as it was.
  void GetDataBlocks(std::vector<BlockLocation>&) override {}
  void GetHashBlocks(std::vector<BlockLocation>&) override {}
  uint32_t Check(uint64_t offset, const void* buffer, uint32_t length) override;
  uint32_t GetCheckDataSize(uint64_t offset) override;
};

std::unique_ptr<AttributeEnumerator> MakeEmptyAttributeEnumerator();

}  // namespace ArchiveApi
