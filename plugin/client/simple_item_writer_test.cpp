/*
 * Runs item writers over a batching write session into a `RecordingBridge` and compares the
 * operations that arrive. Most cases are rows of a table: a script acts on the root writer and the
 * row lists the log lines expected after the root's opening. The other two tests cover what a
 * closed writer or a wrong mode refuses, and how item paths are built. The log shows the order in
 * which operations are applied, which can differ from the order of the calls.
 */
#include "plugin/client/simple_item_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/client/batching_client_write_session.h"
#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using testing::RecordingBridge;
using testing::TextBuffer;

constexpr std::uint32_t kBackupMode = 1;

PropertyMapHolder OneProperty() {
  return std::make_shared<PropertyMap>(PropertyMap{{"size", std::uint64_t{4}}});
}

// The tag is what the log prints for a blob, so each test blob can be told apart by it.
BlobRecord Blob(std::uint8_t tag, const std::string& text) {
  return BlobRecord{BlockInfo{tag, 0}, std::shared_ptr<Buffer>(TextBuffer(text))};
}

struct WriterScript {
  const char* name;
  std::uint32_t mode;
  std::function<void(ItemWriter& root)> script;
  std::vector<std::string> operations;  // after "OpenStorageItem SqliteRanked 1"
};

// Handles in the expected lines count up from the root's 1, and items and blobs share the
// sequence: after blobs 2 and 3, a whole blob gets 4.
const WriterScript kWriterScripts[] = {
    {"properties of ranks above 255 and empty maps are not sent",
     kBackupMode,
     [](ItemWriter& root) {
       auto child = root.CreateChild(1, ItemUid{u"a"});
       // 255 is the highest rank sent. The three calls after it send nothing, which leaves a
       // single "WriteProperties" line.
       child->WriteProperties(255, OneProperty());
       child->WriteProperties(256, OneProperty());
       child->WriteProperties(0, std::make_shared<PropertyMap>());
       child->WriteProperties(0, nullptr);
       child->Close();
       root.Close();
     },
     {"CreateItem 2 1 rank 1 a", "WriteProperties 2 rank 255 keys 1", "CloseItem 2 commit",
      "CloseItem 1 commit"}},
    {"a parent closed first is applied closed after its children",
     kBackupMode,
     [](ItemWriter& root) {
       auto child = root.CreateChild(0, ItemUid{u"a"});
       auto grandchild = child->CreateChild(0, ItemUid{u"b"});
       // Closing the root does not cut off its descendants: the grandchild still writes
       // afterwards. The close of an item is held back until its children are closed, so the log
       // closes 3, then 2, then 1.
       root.Close();
       child->Close();
       grandchild->WriteProperties(0, OneProperty());
       grandchild->Close();
     },
     {"CreateItem 2 1 rank 0 a", "CreateItem 3 2 rank 0 b", "WriteProperties 3 rank 0 keys 1",
      "CloseItem 3 commit", "CloseItem 2 commit", "CloseItem 1 commit"}},
    {"the first blob is handle 2 and a stream's writes follow its creation",
     kBackupMode,
     [](ItemWriter& root) {
       auto stream = root.CreateBlob(BlobRecord{BlockInfo{7, 0}, nullptr});
       stream->Write(TextBuffer("abc"));
       stream->Close();
       root.Close();
     },
     {"CreateBlob 2 1 tag 7", "AppendBlob 2 mode 0 at 0 size 3", "CloseBlob 2 commit",
      "CloseItem 1 commit"}},
    {"interleaved blobs are applied whole in the order they were opened",
     kBackupMode,
     [](ItemWriter& root) {
       // The blob opened first holds back the later ones. Its "a" and "aa" arrive as size 1 at
       // offset 0 and size 2 at offset 1, followed by its close; only then come the bytes of the
       // second, though they were written first. The whole blob is last, in the order of creation.
       auto first = root.CreateBlob(BlobRecord{BlockInfo{1, 0}, nullptr});
       auto second = root.CreateBlob(BlobRecord{BlockInfo{2, 0}, nullptr});
       second->Write(TextBuffer("bb"));
       first->Write(TextBuffer("a"));
       BlobRecord whole = Blob(3, "ccc");
       root.WriteBlob(whole);
       second->Close();
       first->Write(TextBuffer("aa"));
       first->Close();
       root.Close();
     },
     {"CreateBlob 2 1 tag 1", "AppendBlob 2 mode 0 at 0 size 1", "AppendBlob 2 mode 0 at 1 size 2",
      "CloseBlob 2 commit", "CreateBlob 3 1 tag 2", "AppendBlob 3 mode 0 at 0 size 2",
      "CloseBlob 3 commit", "AddBlob 4 1 tag 3", "CloseItem 1 commit"}},
    {"an empty child name sends nothing",
     kBackupMode,
     [](ItemWriter& root) {
       // The name is checked before the session is called, so no "CreateItem" line appears and no
       // handle is used up.
       EXPECT_EQ(ExpectThrown([&] { root.CreateChild(0, ItemUid{u""}); }).GetCode(),
                 kPathBuilderEmptyChildError);
       root.Close();
     },
     {"CloseItem 1 commit"}},
    {"whole children, references and removals",
     kBackupMode,
     [](ItemWriter& root) {
       ItemRecord plain{3, ItemUid{u"p"}, {{0, OneProperty()}}, {}};
       root.AddChild(plain);
       // The blob travels inside its item: the log names its tag on the "AddItem" line, with no
       // handle or line of its own.
       ItemRecord with_blob{0, ItemUid{u"q"}, {}, Blob(5, "xyz")};
       root.AddChild(with_blob);
       EXPECT_EQ(with_blob.blob.Get().data, nullptr) << "the buffer travels, not a copy";
       root.AddChildReference(u"/x/y");
       root.RemoveChild(u"old");
       root.Close();
     },
     {"AddItem 2 1 p", "AddItem 3 1 q blob tag 5", "Reference 1 /x/y", "RemoveChild 1 old",
      "CloseItem 1 commit"}},
    {"a writer dropped unclosed closes its item uncommitted",
     kBackupMode,
     [](ItemWriter& root) {
       // Destroying the child unclosed logs "drop" for it alone; the root can still commit.
       root.CreateChild(0, ItemUid{u"a"}).reset();
       root.Close();
     },
     {"CreateItem 2 1 rank 0 a", "CloseItem 2 drop", "CloseItem 1 commit"}},
    {"referenced children in the change-based mode, with the marker bit",
     0x80000004,
     [](ItemWriter& root) {
       // 0x80000004 without its top bit is 4, the change-based mode, so the call is allowed. The
       // temporary writer is closed before it is destroyed and therefore logs one close, not two.
       root.CreateReferencedChild(2, ItemUid{u"r"})->Close();
       root.Close();
     },
     {"CreateItem 2 1 rank 2 r referenced", "CloseItem 2 commit", "CloseItem 1 commit"}},
};

TEST(SimpleItemWriter, ScriptsBecomeOperationsInOrder) {
  for (const WriterScript& c : kWriterScripts) {
    SCOPED_TRACE(c.name);
    // A bridge and session for each script, so handles start again at 1 and no lines carry over.
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 8 << 20);
    {
      // The inner scope destroys the root before the session closes, so an item left open by a
      // script would show up as dropped instead of making the session's close fail.
      auto root = CreateSimpleItemWriter(session, u"SqliteRanked", OneProperty(), c.mode);
      c.script(*root);
    }
    session->Close();
    std::vector<std::string> expected{"OpenStorageItem SqliteRanked 1"};
    expected.insert(expected.end(), c.operations.begin(), c.operations.end());
    EXPECT_EQ(bridge->Log(), expected);
  }
}

TEST(SimpleItemWriter, ClosedWritersAndModesRefuse) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 16, 8 << 20);
  auto root = CreateSimpleItemWriter(session, u"SqliteRanked", OneProperty(), kBackupMode);
  {
    SCOPED_TRACE("referenced children need the change-based mode, even on a closed writer");
    // The writer is still open here, so the error can only come from the mode. The same call is
    // repeated after the close.
    const Common::Error error =
        ExpectThrown([&] { root->CreateReferencedChild(0, ItemUid{u"r"}); });
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
    EXPECT_EQ(testing::ExpressionOf(error), "IsChangeBasedMode(Mode)");
  }
  root->Close();
  const std::function<void()> calls[] = {
      [&] { root->Close(); },
      [&] { root->WriteProperties(0, OneProperty()); },
      [&] { root->CreateChild(0, ItemUid{u"a"}); },
      [&] { root->CreateBlob(BlobRecord{}); },
      [&] { root->GetPath(); },
  };
  // A second `Close` is refused like the rest. The empty blob record does not matter, since the
  // active check comes before it is used.
  for (const auto& call : calls) EXPECT_EQ(ExpectThrown(call).GetCode(), kInvalidObjectErrorCode);
  // Still the mode error and not the closed-writer one, because the mode is tested first.
  EXPECT_EQ(
      testing::ExpressionOf(ExpectThrown([&] { root->CreateReferencedChild(0, ItemUid{u"r"}); })),
      "IsChangeBasedMode(Mode)");
  // Destroying a closed writer must not close its item again.
  root.reset();
  session->Close();
  // Two lines in all: none of the refused calls reached the session.
  EXPECT_EQ(bridge->Log(),
            (std::vector<std::string>{"OpenStorageItem SqliteRanked 1", "CloseItem 1 commit"}));
}

TEST(SimpleItemWriter, ChildPathsExtendTheirParentsPath) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 16, 8 << 20);
  auto root = CreateSimpleItemWriter(session, u"SqliteRanked", OneProperty(), kBackupMode);
  EXPECT_EQ(root->GetPath()->GetPath(), u"");
  // A slash inside a name is escaped, so that it cannot pass for a separator: "a/b" with child "c"
  // gives a\/b/c.
  auto child = root->CreateChild(0, ItemUid{u"a/b"});
  auto grandchild = child->CreateChild(0, ItemUid{u"c"});
  // The grandchild is asked before its parent, so this one call has to build the child's path on
  // the way.
  EXPECT_EQ(grandchild->GetPath()->GetPath(), u"a\\/b/c");
  EXPECT_EQ(child->GetPath(), child->GetPath()) << "the writer's own builder, not a copy";
  // The paths are read before this point because `GetPath` refuses a closed writer.
  grandchild->Close();
  child->Close();
  root->Close();
  session->Close();
}

}  // namespace
}  // namespace AppBackup
