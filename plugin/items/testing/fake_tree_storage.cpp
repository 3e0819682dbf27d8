/*
 * Keeps a tree of items in memory and serves it through the item reader and writer interfaces.
 * Readers and writers point straight into the same tree, so what a writer stores can be seen by a
 * reader opened earlier. Writers and their blob streams add a line to the journal for each change,
 * in call order, while readers count their calls by operation name. Both records are shared by the
 * whole tree, so calls on child items land in the same place as calls on the root.
 */
#include "plugin/items/testing/fake_tree_storage.h"

#include <cstring>
#include <utility>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/system/data_enumerator.h"

namespace AppBackup::testing {
namespace {

// The throws below add their line number to it, which gives them different site values.
constexpr std::uint64_t kSiteConstant = 0x2F6A9D13B85E47C0;

using JournalLines = std::vector<std::string>;
using CallCounts = std::map<std::string, int>;

// Every reader and writer keeps the whole tree alive and points into it.
struct TreeContext {
  // Owned by count, so the plain item pointers do not outlive the root they lead into, even when
  // the storage object is gone.
  std::shared_ptr<FakeItem> root;
  std::shared_ptr<JournalLines> journal;
  std::shared_ptr<CallCounts> calls;
};

// Serves a private copy of a blob, so later writes to the item do not change a stream that is
// already open.
class BytesStream : public InputStream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    // Limits the read to what is left. For 10 bytes, reads of 8 return 8, then 2, then 0. The
    // position cannot pass the end, so the subtraction does not wrap.
    const std::uint64_t count = std::min<std::uint64_t>(size, bytes_.size() - position_);
    std::vector<std::uint8_t> part(bytes_.begin() + position_, bytes_.begin() + position_ + count);
    position_ += count;
    return CreateBufferOverBlob(part);
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// Walks a list that was complete when it was made; children added afterwards do not appear in it.
class ReaderList : public ItemReaderEnumerator {
 public:
  explicit ReaderList(std::vector<ItemReaderPtr> readers) : readers_(std::move(readers)) {}
  bool IsValid() const override { return next_ < readers_.size(); }
  // Past the end `at` throws, so callers must ask `IsValid` first.
  ItemReaderPtr GetValue() const override { return readers_.at(next_); }
  void MoveNext() override { ++next_; }

 private:
  std::vector<ItemReaderPtr> readers_;
  std::size_t next_ = 0;
};

// Reads one item. Every operation counts itself before doing its work, so reads that fail are
// counted as well.
class FakeReader : public ItemReader {
 public:
  FakeReader(TreeContext context, FakeItem* item) : context_(std::move(context)), item_(item) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    Count("GetAttributeRanks");
    // The caller's vector is replaced, not extended.
    ranks.clear();
    for (const auto& entry : item_->properties) ranks.push_back(entry.first);
  }
  void GetBlobInfos(std::vector<BlockInfo>& infos) const override {
    Count("GetBlobInfos");
    infos.clear();
    // The fake keeps no rank per blob, so each one is reported with the rank of its item.
    for (const auto& entry : item_->blobs) infos.push_back({entry.first, item_->rank});
  }
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    Count("ReadProperties");
    const auto found = item_->properties.find(rank);
    if (found == item_->properties.end()) {
      ThrowItemPropertiesNotFound({kSiteConstant + __LINE__, __FILE__, "ReadProperties", __LINE__},
                                  rank);
    }
    // Hands out a copy, so changes by the caller do not reach the tree.
    holder = std::make_shared<PropertyMap>(found->second);
  }
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    Count("ReadBlob");
    const auto found = item_->blobs.find(tag);
    if (found == item_->blobs.end())
      ThrowItemBlobNotFound({kSiteConstant + __LINE__, __FILE__, "ReadBlob", __LINE__}, tag);
    return std::make_unique<BytesStream>(found->second);
  }
  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    Count("FindChild");
    for (FakeItem& child : item_->children) {
      // Compares names alone; type and time in the uid are ignored, and the first of several equal
      // names wins.
      if (child.name == uid.name) return std::make_shared<FakeReader>(context_, &child);
    }
    // A missing child is a null result, unlike missing properties or blobs, which throw.
    return nullptr;
  }
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    Count("GetChildren");
    std::vector<ItemReaderPtr> readers;
    for (FakeItem& child : item_->children) {
      readers.push_back(std::make_shared<FakeReader>(context_, &child));
    }
    return std::make_unique<ReaderList>(std::move(readers));
  }
  std::uint32_t GetRank() const override {
    Count("GetRank");
    return item_->rank;
  }
  ItemUid GetUid() const override {
    Count("GetUid");
    return {item_->name, item_->type, item_->backup_time};
  }

 private:
  // Can be const because the map is reached through a pointer and is not part of the reader.
  void Count(const std::string& operation) const { ++(*context_.calls)[operation]; }

  TreeContext context_;
  FakeItem* item_;
};

// Appends to the blob inside the item as data arrives, so the bytes are in the tree before
// `Close`, which adds nothing but a journal line.
class JournalStream : public OutputStream {
 public:
  JournalStream(std::shared_ptr<JournalLines> journal, std::string* target)
      : journal_(std::move(journal)), target_(target) {}
  void Write(std::unique_ptr<Buffer> data) override {
    const auto size = data->GetDataSize();
    journal_->push_back("Write " + std::to_string(size));
    // An empty write is still in the journal as "Write 0", but its data pointer is not used.
    if (size != 0) target_->append(static_cast<const char*>(data->GetData()), size);
  }
  void Close() override { journal_->push_back("CloseBlob"); }

 private:
  std::shared_ptr<JournalLines> journal_;
  std::string* target_;
};

// Changes one item in place. The journal line is added before the change, and tests compare these
// texts, so their wording is part of the contract.
class FakeWriter : public ItemWriter {
 public:
  FakeWriter(TreeContext context, FakeItem* item, std::u16string path)
      : context_(std::move(context)), item_(item), path_(std::move(path)) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    Note("WriteProperties " + std::to_string(rank));
    // Replaces the whole map of that rank. A null holder is stored as an empty map, so the rank
    // then exists without properties.
    item_->properties[rank] = properties == nullptr ? PropertyMap{} : *properties;
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    Note("CreateBlob " + std::to_string(blob.identity.tag));
    std::string& target = item_->blobs[blob.identity.tag];
    // Writing a tag again starts from nothing instead of appending to the old bytes.
    target.clear();
    return std::make_unique<JournalStream>(context_.journal, &target);
  }
  std::shared_ptr<PathBuilder> GetPath() const override { return CreatePathBuilder(path_); }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    Note("CreateChild " + Narrow(uid.name) + " rank " + std::to_string(rank));
    return AddItem(rank, uid);
  }
  void AddChildReference(const std::u16string& path) override {
    Note("AddChildReference " + Narrow(path));
    const std::u16string name = CreatePathBuilder(path)->GetChild();
    // Only the last part of the path is kept as the name; the referenced item is not looked up,
    // and the other fields keep their defaults.
    item_->children.push_back({.name = name});
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    Note("CreateReferencedChild " + Narrow(uid.name) + " rank " + std::to_string(rank));
    // Has the same effect on the tree as `CreateChild`; the journal line is what tells them apart.
    return AddItem(rank, uid);
  }
  void RemoveChild(const std::u16string& name) override {
    Note("RemoveChild " + Narrow(name));
    // Removes every child of that name, and does nothing when there is none.
    std::erase_if(item_->children, [&](const FakeItem& child) { return child.name == name; });
  }
  void Close() override { Note("Close " + Narrow(item_->name)); }

 private:
  void Note(std::string entry) { context_.journal->push_back(std::move(entry)); }
  std::unique_ptr<ItemWriter> AddItem(std::uint32_t rank, const ItemUid& uid) {
    // Equal names are not refused. A second child of the same name is added behind the first,
    // which `FindChild` goes on returning.
    item_->children.push_back(
        {.name = uid.name, .type = uid.item_type, .backup_time = uid.backup_time, .rank = rank});
    // Extends the parent's path, so `GetPath` on the new writer includes its ancestors; the root
    // itself starts with an empty path.
    const std::u16string path = CreatePathBuilder(path_)->AddChild(uid.name)->GetPath();
    return std::make_unique<FakeWriter>(context_, &item_->children.back(), path);
  }

  TreeContext context_;
  FakeItem* item_;
  std::u16string path_;
};

}  // namespace

// The three parts are held through shared pointers so that readers and writers can keep them after
// this object ends.
FakeTreeStorage::FakeTreeStorage(FakeItem root)
    : root_(std::make_shared<FakeItem>(std::move(root))),
      journal_(std::make_shared<JournalLines>()),
      calls_(std::make_shared<CallCounts>()) {}

std::shared_ptr<ItemReader> FakeTreeStorage::OpenReader() {
  return std::make_shared<FakeReader>(TreeContext{root_, journal_, calls_}, root_.get());
}

std::unique_ptr<ItemWriter> FakeTreeStorage::OpenWriter() {
  return std::make_unique<FakeWriter>(TreeContext{root_, journal_, calls_}, root_.get(), u"");
}

int FakeTreeStorage::Calls(const std::string& operation) const {
  // Looks up without inserting, so asking about an operation does not create an entry for it.
  const auto found = calls_->find(operation);
  return found == calls_->end() ? 0 : found->second;
}

// Makes names printable for the journal. A UTF-16 unit outside ASCII becomes one '?', so a
// surrogate pair gives two, and different names can end up with the same text.
std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return narrow;
}

}  // namespace AppBackup::testing
