/*
 * Keeps an archive as a tree of nodes in memory and serves the engine's interfaces from it. Items
 * are thin faces over shared nodes, so a change made through one face shows in the others and in
 * the test that holds the node. The archive passes its sub-item calls to a face over the root
 * node. Enumerators list the attributes or children that were there when they were made. Calls the
 * fake does not support throw the same error as a planned write failure.
 */
#include "plugin/storage/archive2/testing/fake_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin/archive/input_item_facade.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/storage/archive2/attribute_layout.h"

namespace archive2_testing {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0D5C3E7A91B2F468;
constexpr std::uint32_t kRefusedCode = 0x1703E9;

// The code is shared by unsupported calls and the planned write failure, so a test that expects it
// should make sure which of the two it met.
[[noreturn]] void Refuse() { throw InitError(TARVO_ERROR_SITE(kSiteConstant), kRefusedCode); }

// The deduplicated bit does not count: a kind of 0 and a kind with only that bit set are both
// resident.
bool IsResident(std::uint32_t kind) { return (kind & ~ArchiveApi::kDeduplicatedAttributeBit) == 0; }

// Holds pointers into the node's attribute vector, taken once in the constructor. Attributes must
// not be added to or removed from the node while an enumerator is in use; appending to an existing
// value moves no attribute and is fine.
class FakeAttributes final : public ArchiveApi::InputAttributeEnumerator {
 public:
  explicit FakeAttributes(std::shared_ptr<FakeNode> node) : node_(std::move(node)) {
    // Resident values first, as the engine lists them.
    for (const FakeAttribute& attribute : node_->attributes) {
      if (IsResident(attribute.kind)) order_.push_back(&attribute);
    }
    for (const FakeAttribute& attribute : node_->attributes) {
      if (!IsResident(attribute.kind)) order_.push_back(&attribute);
    }
  }
  bool MoveNext() override {
    // The index starts at the largest size_t, so the first call wraps it to 0. MoveNext therefore
    // has to come before the first GetId or Read.
    ++index_;
    position_ = 0;
    return index_ < order_.size();
  }
  std::uint32_t GetId() override { return Current().id; }
  std::uint32_t GetKind() override { return Current().kind; }
  std::uint64_t Size() override { return Current().value.size(); }
  std::uint32_t Read(void* buffer, std::uint32_t count) override {
    const std::string& value = Current().value;
    // Gives what is left when less than count remains: at position 8 of a 10-byte value, a read of
    // 5 returns 2 and the next returns 0. The subtraction cannot wrap, since Skip and
    // SetStreamToKeyPoint also keep position_ within the size.
    const std::size_t n = std::min<std::size_t>(count, value.size() - position_);
    std::memcpy(buffer, value.data() + position_, n);
    position_ += n;
    return static_cast<std::uint32_t>(n);
  }
  // Returns the new position, not the number of bytes passed: skipping 5 from position 8 of a
  // 10-byte value gives 10.
  std::uint64_t Skip(std::uint64_t count) override {
    position_ = std::min<std::size_t>(position_ + count, Current().value.size());
    return position_;
  }
  // Key points every 1000 bytes, so that seeks read forward from them.
  std::uint64_t SetStreamToKeyPoint(std::uint64_t offset) override {
    // Offset 2500 lands on 2000, or on 1500 when the value is only 1500 bytes long. The caller has
    // to read or skip on from the returned position.
    position_ = std::min<std::size_t>(offset / 1000 * 1000, Current().value.size());
    return position_;
  }
  void GetDataBlocks(std::vector<ArchiveApi::BlockLocation>&) override { Refuse(); }
  void GetHashBlocks(std::vector<ArchiveApi::BlockLocation>&) override { Refuse(); }
  std::uint32_t Check(std::uint64_t, const void*, std::uint32_t) override { Refuse(); }
  std::uint32_t GetCheckDataSize(std::uint64_t) override { Refuse(); }

 private:
  const FakeAttribute& Current() const {
    // Catches both ends: the starting index before the first MoveNext and any index past the last
    // attribute.
    if (index_ >= order_.size()) Refuse();
    return *order_[index_];
  }
  std::shared_ptr<FakeNode> node_;
  std::vector<const FakeAttribute*> order_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::size_t position_ = 0;
};

// Works on its own copy of the child list, so children added during the walk are not seen. A null
// parent means that nothing is counted.
class FakeChildren final : public ArchiveApi::ItemEnumerator {
 public:
  FakeChildren(std::shared_ptr<FakeNode> parent, std::vector<std::shared_ptr<FakeNode>> children)
      : parent_(std::move(parent)), children_(std::move(children)) {}
  std::unique_ptr<ArchiveApi::Item> Next() override {
    if (index_ >= children_.size()) return nullptr;
    // Only children really handed out are counted, not the null at the end, so a test can tell how
    // far a walk went.
    if (parent_ != nullptr) ++parent_->children_handed_out;
    return MakeFakeItem(children_[index_++]);
  }

 private:
  std::shared_ptr<FakeNode> parent_;
  std::vector<std::shared_ptr<FakeNode>> children_;
  std::size_t index_ = 0;
};

// Appends to the attribute with the same id and residency, so writing "ab" and then "cd" leaves
// one value "abcd". A new attribute keeps only 0 or 1 as its kind; other kind bits are dropped.
void Write(FakeNode& node, std::uint32_t id, std::uint32_t kind, const void* data,
           std::uint32_t length) {
  // Checked before the node is touched, so a refused write changes nothing. With 2, two writes
  // pass and the third fails, as do those after it, since the count stays at 0.
  if (*node.writes_before_failure == 0) Refuse();
  if (*node.writes_before_failure > 0) --*node.writes_before_failure;
  const bool resident = IsResident(kind);
  auto found = std::find_if(node.attributes.begin(), node.attributes.end(),
                            [&](auto& a) { return a.id == id && IsResident(a.kind) == resident; });
  if (found == node.attributes.end()) {
    node.attributes.push_back({id, resident ? 0u : 1u, {}});
    // push_back may move the vector's storage, so the iterator has to be taken again.
    found = std::prev(node.attributes.end());
  }
  found->value.append(static_cast<const char*>(data), length);
}

// Drops the whole attribute, so the next Write of that id starts from an empty value. An attribute
// with the same id but the other residency stays, and the write countdown is not touched.
void Reset(FakeNode& node, std::uint32_t id, std::uint32_t kind) {
  const bool resident = IsResident(kind);
  std::erase_if(node.attributes,
                [&](auto& a) { return a.id == id && IsResident(a.kind) == resident; });
}

class FakeItem final : public ArchiveApi::Item {
 public:
  explicit FakeItem(std::shared_ptr<FakeNode> node) : node_(std::move(node)) {}

  std::uint64_t GetId() override { return node_->id; }
  std::unique_ptr<ArchiveApi::Item> CreateSubitem() override {
    return MakeFakeItem(node_->AddChild());
  }
  // The link arguments are dropped, which agrees with GetLinkedItem finding nothing and
  // EnumLinkedFromItems being empty.
  std::unique_ptr<ArchiveApi::Item> CreateLinkedSubitem(std::uint64_t, std::uint16_t) override {
    return CreateSubitem();
  }
  std::unique_ptr<ArchiveApi::Item> GetLinkedItem(std::uint16_t) override { return nullptr; }
  std::unique_ptr<ArchiveApi::Item> GetRootLinkedItem() override { return nullptr; }
  // Looks at direct children only, and returns invalidated and broken ones as well.
  std::unique_ptr<ArchiveApi::Item> FindSubitem(std::uint64_t id) override {
    for (const auto& child : node_->children) {
      if (child->id == id) return MakeFakeItem(child);
    }
    return nullptr;
  }
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumLinkedFromItems(std::uint16_t, bool) override {
    return std::make_unique<FakeChildren>(nullptr, std::vector<std::shared_ptr<FakeNode>>());
  }
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumLinkedToItems(std::uint16_t, bool) override {
    Refuse();
  }
  void WriteAttribute(std::uint32_t id, std::uint32_t kind, const void* data,
                      std::uint32_t length) override {
    Write(*node_, id, kind, data, length);
  }
  void DeriveNonresidentAttributes(ArchiveApi::Item&) override { Refuse(); }
  void ResetAttribute(std::uint32_t id, std::uint32_t kind) override { Reset(*node_, id, kind); }
  void AppendAttribute(std::uint32_t, std::uint32_t) override { Refuse(); }
  std::uint64_t SetKeyPoint(std::uint64_t position) override { return position; }
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumSubitems() override {
    return std::make_unique<FakeChildren>(node_, node_->children);
  }
  std::unique_ptr<ArchiveApi::AttributeEnumerator> EnumAttributes() override {
    return std::make_unique<FakeAttributes>(node_);
  }
  // Only marks the node. EnumSubitems still yields it, so callers have to ask IsItemInvalidated
  // themselves.
  void InvalidateItem() override { node_->invalidated = true; }
  bool IsItemInvalidated() override { return node_->invalidated; }
  bool IsItemPartiallyBroken() override { return node_->broken; }
  void Close() override { node_->closed = true; }
  // A second face over the same node, not a copy of its content.
  std::unique_ptr<ArchiveApi::Item> Clone() override { return MakeFakeItem(node_); }

 private:
  std::shared_ptr<FakeNode> node_;
};

}  // namespace

std::shared_ptr<FakeNode> FakeNode::AddChild() {
  auto child = std::make_shared<FakeNode>();
  // The counter belongs to the whole tree, so ids are unique at every depth: the first child gets
  // 1, the next 2, while a root keeps 0.
  child->id = (*next_id)++;
  // Shares the pointer, not the number. A test should set the number through the pointer;
  // replacing the pointer in one node would cut it off from the rest of the tree.
  child->writes_before_failure = writes_before_failure;
  child->next_id = next_id;
  children.push_back(child);
  return child;
}

// The result points into the node's vector and holds only until an attribute is added or removed.
// Among duplicates the first one wins.
const FakeAttribute* FakeNode::Find(std::uint32_t id, bool resident) const {
  for (const FakeAttribute& attribute : attributes) {
    if (attribute.id == id && IsResident(attribute.kind) == resident) return &attribute;
  }
  return nullptr;
}

std::unique_ptr<ArchiveApi::Item> MakeFakeItem(std::shared_ptr<FakeNode> node) {
  return std::make_unique<FakeItem>(std::move(node));
}

std::shared_ptr<FakeNode> AddItem(FakeNode& parent, const AppBackup::ItemUid& uid,
                                  std::uint32_t rank) {
  std::shared_ptr<FakeNode> child = parent.AddChild();
  AddAttribute(*child, AppBackup::Archive2::GetRankedAttributeId(rank) | 0xC1,
               AppBackup::Archive2::MakeItemUidRecord(uid));
  return child;
}

// Goes round Write: setting up a node uses none of the write countdown, and a repeated id adds a
// second attribute instead of extending the first.
void AddAttribute(FakeNode& node, std::uint32_t id, const std::vector<std::uint8_t>& record) {
  node.attributes.push_back({id, 0, std::string(record.begin(), record.end())});
}

void AddProperty(FakeNode& node, std::uint32_t rank, std::uint16_t name_id,
                 const AppBackup::PropertyValueType& value) {
  AddAttribute(node, AppBackup::Archive2::MakePropertyAttributeId(rank, name_id, 0xC4),
               AppBackup::Archive2::MakePropertyValueRecord(value));
}

// face_ is built from root, so root has to stay declared before it. Assigning another node to root
// later would leave face_ on the old one.
FakeArchive::FakeArchive() : root(std::make_shared<FakeNode>()), face_(MakeFakeItem(root)) {}

std::unique_ptr<ArchiveApi::Item> FakeArchive::CreateSubitem() { return face_->CreateSubitem(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::CreateLinkedSubitem(std::uint64_t, std::uint16_t) {
  Refuse();
}
std::unique_ptr<ArchiveApi::Item> FakeArchive::GetLinkedItem(std::uint16_t) { Refuse(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::GetRootLinkedItem() { Refuse(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::FindSubitem(std::uint64_t id) {
  return face_->FindSubitem(id);
}
std::unique_ptr<ArchiveApi::ItemEnumerator> FakeArchive::EnumLinkedFromItems(std::uint16_t, bool) {
  Refuse();
}
std::unique_ptr<ArchiveApi::ItemEnumerator> FakeArchive::EnumLinkedToItems(std::uint16_t, bool) {
  Refuse();
}
void FakeArchive::WriteAttribute(std::uint32_t, std::uint32_t, const void*, std::uint32_t) {
  Refuse();
}
void FakeArchive::DeriveNonresidentAttributes(ArchiveApi::Item&) { Refuse(); }
void FakeArchive::ResetAttribute(std::uint32_t, std::uint32_t) { Refuse(); }
void FakeArchive::AppendAttribute(std::uint32_t, std::uint32_t) { Refuse(); }
std::uint64_t FakeArchive::SetKeyPoint(std::uint64_t) { Refuse(); }
// Goes through the face over the root, so these walks count in root->children_handed_out.
std::unique_ptr<ArchiveApi::ItemEnumerator> FakeArchive::EnumSubitems() {
  return face_->EnumSubitems();
}
std::unique_ptr<ArchiveApi::AttributeEnumerator> FakeArchive::EnumAttributes() { Refuse(); }
void FakeArchive::InvalidateItem() { Refuse(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::Clone() { Refuse(); }
ArchiveApi::ArchiveOptions& FakeArchive::GetOptions() { Refuse(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::GetRootItem() { Refuse(); }
void FakeArchive::MemorizeItem(ArchiveApi::Item&) { Refuse(); }
std::unique_ptr<ArchiveApi::Item> FakeArchive::GetMemorizedItem(std::uint64_t) { Refuse(); }
std::unique_ptr<ArchiveApi::ItemEnumerator> FakeArchive::EnumSlices() { Refuse(); }

}  // namespace archive2_testing
