#include "plugin/archive/testing/empty_input_archive.h"

#include "plugin/archive/archive_errors.h"
#include "plugin/foundation/errors/error.h"

namespace archive_testing {
namespace {

using namespace ArchiveApi;

constexpr uint64_t kSiteConstant = 0x7A1E53C9B20D4F86;

class NoIds : public ItemIdEnumerator {
 public:
  uint64_t NextId() override { return kNoItemId; }
};

class NoLinks : public LinkHelper {
 public:
  bool IsNewItem(uint64_t) override { return false; }
  TinyPosition ToTiny(uint64_t) override { return {}; }
};

class NothingInvalidated : public InvalidateItemsSupp {
 public:
  void InvalidateItem(uint64_t) override {}
  uint8_t IsItemInvalidated(uint64_t) override { return 0; }
  void SetAttributesCount(uint64_t, uint32_t, uint32_t) override {}
  bool GetAttributesCount(uint64_t, uint32_t, uint32_t*) override { return false; }
};

class EmptyRoot : public InputItem {
 public:
  uint64_t GetId() override { return kItemIdRoot; }
  uint64_t GetParentId() override { return kNoItemId; }
  void AddChildren(std::unique_ptr<InputChildren>) override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  void AddChild(uint64_t, InputStream*) override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  void ResetChildPosition(ChildPosition&) override {}
  bool MoveNextChild(ChildPosition&) override { return false; }
  bool HasChildAt(const ChildPosition&) override { return false; }
  uint64_t GetChildId(const ChildPosition&) override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const std::vector<ResidentRecord>& GetResidentAttributes() override { return resident_; }
  const NonresidentAttributes& GetNonresidentAttributes() override { return nonresident_; }
  std::unique_ptr<Mark> GetHashMark() override { return nullptr; }
  bool GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) override {
    position = ~uint64_t{0};
    raw_size = 0;
    return false;
  }
  bool IsHashAvailable() override { return false; }
  const HashDataInfo* FindAttributeHash(uint32_t) override { return nullptr; }
  std::unique_ptr<Mark> GetNonresidentMark(uint32_t, uint32_t) override { return nullptr; }
  std::shared_ptr<InputItem> GetLinkedItem(uint16_t) override { return nullptr; }
  bool IsPartiallyBroken() override { return false; }

 private:
  std::vector<ResidentRecord> resident_;
  NonresidentAttributes nonresident_;
};

}  // namespace

EmptyInputArchive::EmptyInputArchive()
    : storage_(std::make_shared<SerializableOptimizedKeyValueStorage>()),
      root_(std::make_shared<EmptyRoot>()),
      links_(std::make_unique<NoLinks>()),
      invalidation_(std::make_unique<NothingInvalidated>()) {}

LinkHelper& EmptyInputArchive::GetLinkSupport() { return *links_; }

InvalidateItemsSupp& EmptyInputArchive::GetInvalidateSupp() { return *invalidation_; }

std::shared_ptr<InputItem> EmptyInputArchive::GetItem(uint64_t item_id, uint64_t) {
  return item_id == kItemIdRoot ? root_ : nullptr;
}

std::shared_ptr<InputItem> EmptyInputArchive::FindLoadedItem(uint64_t item_id) {
  return item_id == kItemIdRoot ? root_ : nullptr;
}

std::shared_ptr<InputItem> EmptyInputArchive::OpenChild(InputItem&, const ChildPosition&) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

std::unique_ptr<ItemIdEnumerator> EmptyInputArchive::CreateItemIdSetEnumerator(uint64_t) {
  return std::make_unique<NoIds>();
}

std::unique_ptr<ItemIdEnumerator> EmptyInputArchive::EnumLinkedFromItems(uint64_t, uint16_t, bool) {
  return std::make_unique<NoIds>();
}

}  // namespace archive_testing
