/*
 * Checks the default WriteBlob and AddChild from two sides. A fake tree storage journals the calls
 * it receives, which pins their order and the stored result. A small writer whose stream throws on
 * Write then shows what is released and what is skipped when a blob fails halfway.
 */
#include "plugin/items/item_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup {
namespace {

using testing::FakeTreeStorage;

std::shared_ptr<Buffer> BufferOf(const std::string& bytes) {
  return CreateBufferOverBlob(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

PropertyMapHolder MapOf(PropertyMap map) { return std::make_shared<PropertyMap>(std::move(map)); }

TEST(ItemWriterDefaults, AddChildWritesRanksInOrderThenBlobThenCloses) {
  struct Case {
    const char* label;
    std::map<std::uint32_t, PropertyMapHolder> properties;
    bool with_blob;
    std::vector<std::string> journal;
  };
  // The first map lists rank 5 before rank 1, yet the journal expects 1 first, because std::map
  // iterates by key. "Write 5" is the length of "bytes".
  const Case kCases[] = {
      {"properties and a blob",
       {{5, MapOf({{"b", std::uint64_t{2}}})}, {1, MapOf({{"a", std::uint64_t{1}}})}},
       true,
       {"CreateChild c rank 3", "WriteProperties 1", "WriteProperties 5", "CreateBlob 7", "Write 5",
        "CloseBlob", "Close c"}},
      {"no blob: properties only",
       {{0, MapOf({})}},
       false,
       {"CreateChild c rank 3", "WriteProperties 0", "Close c"}},
      {"an empty map: no properties at all", {}, false, {"CreateChild c rank 3", "Close c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    FakeTreeStorage tree({.name = u"root"});
    ItemRecord item{.rank = 3, .uid = {u"c", 9, 4}, .properties = c.properties};
    if (c.with_blob) item.blob = BlobRecord{{7, 3}, BufferOf("bytes")};
    // The root writer is a temporary that nobody closes, so the journal's one Close entry is the
    // child's.
    tree.OpenWriter()->AddChild(item);
    EXPECT_EQ(tree.Journal(), c.journal);
    const testing::FakeItem& child = tree.Root().children.front();
    EXPECT_EQ(child.type, 9u);
    EXPECT_EQ(child.backup_time, 4);
    if (c.with_blob) {
      EXPECT_EQ(child.blobs.at(7), "bytes");
      EXPECT_EQ(item.blob.Get().data, nullptr) << "the buffer is taken out of the record";
    }
  }
}

TEST(ItemWriterDefaults, WriteBlobOfAnEmptyBufferCreatesAnEmptyBlob) {
  // A null buffer and a zero-length one must leave the same journal: the stream is still created,
  // written once and closed, so the blob exists with no bytes instead of being absent.
  for (std::shared_ptr<Buffer> empty : {std::shared_ptr<Buffer>(), BufferOf("")}) {
    FakeTreeStorage tree({.name = u"root"});
    BlobRecord blob{{2, 0}, empty};
    tree.OpenWriter()->WriteBlob(blob);
    EXPECT_EQ(tree.Journal(), (std::vector<std::string>{"CreateBlob 2", "Write 0", "CloseBlob"}));
    EXPECT_EQ(tree.Root().blobs.at(2), "");
  }
}

// A writer whose blob stream fails, to show what the defaults release and skip.
class FailingBlobWriter : public ItemWriter {
 public:
  explicit FailingBlobWriter(int* streams_alive) : streams_alive_(streams_alive) {}
  void WriteProperties(std::uint32_t, PropertyMapHolder) override {}
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord&) override {
    // Counts itself in and out, so the counter is back at 0 when each stream made has been
    // destroyed.
    class Stream : public OutputStream {
     public:
      explicit Stream(int* alive) : alive_(alive) { ++*alive_; }
      ~Stream() override { --*alive_; }
      void Write(std::unique_ptr<Buffer>) override { throw std::runtime_error("disk full"); }
      void Close() override {}
      int* alive_;
    };
    return std::make_unique<Stream>(streams_alive_);
  }
  std::shared_ptr<PathBuilder> GetPath() const override { return nullptr; }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t, const ItemUid&) override {
    // The child gets the same counter, which lets the test see the child's stream after the child
    // itself is gone.
    return std::make_unique<FailingBlobWriter>(streams_alive_);
  }
  void AddChildReference(const std::u16string&) override {}
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t, const ItemUid&) override {
    return nullptr;
  }
  void RemoveChild(const std::u16string&) override {}
  void Close() override { ++closes; }

  // Static because AddChild creates and destroys the child internally; the test has no instance to
  // ask. Each use has to reset it first.
  static inline int closes = 0;

 private:
  int* streams_alive_;
};

TEST(ItemWriterDefaults, AFailingBlobReleasesTheStreamAndSkipsClose) {
  int streams_alive = 0;
  FailingBlobWriter writer(&streams_alive);
  FailingBlobWriter::closes = 0;
  ItemRecord item{.rank = 1, .uid = {u"c", 0, 0}};
  item.blob = BlobRecord{{1, 0}, BufferOf("x")};
  // The exception leaves Write, passes through both defaults and unwinds their unique_ptrs, which
  // destroys the stream and then the child without reaching either Close.
  EXPECT_THROW(writer.AddChild(item), std::runtime_error);
  EXPECT_EQ(streams_alive, 0);
  EXPECT_EQ(FailingBlobWriter::closes, 0);
}

}  // namespace
}  // namespace AppBackup
