/*
 * Checks which layers the copier puts around source and target, and that the right bytes arrive in
 * a recording target. A test builds a tree of session items and data items, opens it through a
 * root that tells sessions apart by backup time, and copies items by name. Tagging decorators only
 * note the wrapping and check the choice of layers; the default ones check real decryption and the
 * calls made on the target. The session items hold real session information, so the copier's own
 * reading of it is exercised too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/blob_crypt_decorators.h"
#include "plugin/bridge/item_data_copier.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_info.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/streams/crypt/data_key.h"

namespace AppBackup {
namespace {

using error_testing::Thrown;
using ::testing::ElementsAre;
using testing::FakeItem;
using testing::FakeTreeStorage;
using ::testing::IsEmpty;
using Trail = std::vector<std::string>;

// Protects the source keys and is also the password in the target options, which is how the copier
// can recover them.
constexpr char16_t kPassword[] = u"copier secret";

struct ProtectedKey {
  Crypto::DataKey key;
  Crypto::EncryptionParameters information;
};

// An AES-256 key behind the password, with a cheap derivation.
ProtectedKey MakeProtectedKey() {
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 3;
  settings.kdf = 1;
  settings.iterations_log2 = 1;
  settings.protectors.push_back({{}, kPassword});
  ProtectedKey made;
  const Common::Error error = Crypto::GenerateKey(settings, made.key, made.information);
  // EXPECT rather than ASSERT, which returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_FALSE(error.HasError());
  return made;
}

std::string EncryptedWith(const std::string& plain, const Crypto::DataKey& key) {
  const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
  const auto buffer = CreateBufferOverBlob(bytes);
  const auto encrypted = EncryptBuffer(buffer.get(), key);
  const auto* data = static_cast<const char*>(encrypted->GetData());
  // The length is passed explicitly, since encrypted bytes may contain zeros.
  return std::string(data, encrypted->GetDataSize());
}

// A source backup's session item with its real session information.
FakeItem SessionItem(std::int64_t backup_time, std::uint32_t level, std::uint32_t version = 8,
                     const ProtectedKey* key = nullptr) {
  // Without a key the record says the backup is unencrypted; with one it carries the key
  // information but not the key, which the copier has to recover.
  ArchiveSessionInfo info;
  info.CompressionLevel = level;
  info.ArchiveVersion = version;
  if (key != nullptr) {
    info.Encryption = 1;
    info.EncryptionInfo.assign(key->information.begin(), key->information.end());
  }
  PropertyMap properties;
  WriteSessionInfoProperty(info, properties);
  return {.name = kSessionItemName,
          .type = kSessionItemType,
          .backup_time = backup_time,
          .properties = {{0, properties}}};
}

// The archive root as a versioned storage shows it: session items are told apart by their
// backup time. Counts the lookups of session items.
class VersionedRoot final : public ItemReaderDelegate {
 public:
  // Keeps a reference to the counter, which therefore has to outlive the reader.
  VersionedRoot(std::shared_ptr<ItemReader> root, int& session_lookups)
      : ItemReaderDelegate(std::move(root)), session_lookups_(session_lookups) {}

  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    if (uid.name != kSessionItemName) return ItemReaderDelegate::FindChild(uid);
    // Counted before the search, so a lookup that finds nothing counts too.
    ++session_lookups_;
    for (auto children = GetChildren(); children->IsValid(); children->MoveNext()) {
      const ItemReaderPtr child = children->GetValue();
      const ItemUid found = child->GetUid();
      if (found.name == uid.name && found.backup_time == uid.backup_time) return child;
    }
    return nullptr;
  }

 private:
  int& session_lookups_;
};

// Wrappers that note in a trail what the copier put around the source and the target.
class TaggedWriter final : public ItemWriterDelegate {
 public:
  // The tag is noted on construction, so a trail gives the order of wrapping and not that of the
  // data: for writers the layer noted last is the first to get the bytes.
  TaggedWriter(std::shared_ptr<ItemWriter> wrapped, Trail& trail, std::string tag)
      : ItemWriterDelegate(PointerVariant<ItemWriter>::Shared(std::move(wrapped))) {
    trail.push_back(std::move(tag));
  }
};

class TaggedReader final : public DataReaderDelegate {
 public:
  TaggedReader(std::shared_ptr<DataReader> wrapped, Trail& trail, std::string tag)
      : DataReaderDelegate(PointerVariant<DataReader>::Shared(std::move(wrapped))) {
    trail.push_back(std::move(tag));
  }
};

// The lambdas hold the trail by reference, so it has to outlive the copier. Keys are ignored and
// bytes pass through as they are, which lets the same plain blob be used whatever the session item
// says about it.
BlobCopyDecorators TaggingDecorators(Trail& trail) {
  return {
      [&trail](std::shared_ptr<ItemWriter> writer, const Crypto::DataKey&) {
        return std::make_shared<TaggedWriter>(std::move(writer), trail, "encrypt");
      },
      [&trail](std::shared_ptr<ItemWriter> writer, std::uint32_t level) {
        return std::make_shared<TaggedWriter>(std::move(writer), trail,
                                              "compress " + std::to_string(level));
      },
      [&trail](std::shared_ptr<DataReader> reader, const Crypto::DataKey&) {
        return std::make_shared<TaggedReader>(std::move(reader), trail, "decrypt");
      },
      [&trail](std::shared_ptr<DataReader> reader) {
        return std::make_shared<TaggedReader>(std::move(reader), trail, "decompress");
      },
  };
}

// Target options for a copier level: 0 disabled, 1 the lowest preset from version 2 on, 2, 4
// and 10 the other presets.
ArchiveSessionOptions TargetOptions(std::uint32_t level, const ProtectedKey* key = nullptr) {
  // Maps the level the copier works with back to the option that yields it, such as setting 2 for
  // level 4. A non-zero level missing here makes at() throw.
  const std::map<std::uint32_t, std::uint32_t> kSettingOfLevel = {{1, 0}, {2, 1}, {4, 2}, {10, 3}};
  ArchiveSessionOptions options;
  options.ArchiveVersion = 8;
  options.Password = std::u16string(kPassword);
  StorageAccessOptions& access = options.StorageAccess.Emplace();
  access.CompressionDisabled = level == 0;
  if (level != 0) access.CompressionSetting = kSettingOfLevel.at(level);
  if (key != nullptr) {
    access.Encryption = {true, u"", 1};
    access.KeyInformation = key->information;
  }
  return options;
}

class CopierTest : public ::testing::Test {
 protected:
  // The source tree: `sessions` beside items "item0", "item1", ... of the given backup times,
  // each with the blob 1 holding `blob`.
  void Build(std::vector<FakeItem> sessions, const std::vector<std::int64_t>& item_times,
             const std::string& blob = "plain bytes") {
    FakeItem root{.name = u""};
    // Sessions come first, so with two of them item0 is child 2, which is the index Item expects.
    for (FakeItem& session : sessions) root.children.push_back(std::move(session));
    for (std::size_t i = 0; i < item_times.size(); ++i) {
      // A single character is added to the name, so the digits last for ten items. The property n
      // repeats the index and shows in the log.
      root.children.push_back({.name = u"item" + std::u16string(1, u'0' + i),
                               .backup_time = item_times[i],
                               .properties = {{0, {{"n", std::uint64_t{i}}}}},
                               .blobs = {{1, blob}}});
    }
    tree_ = std::make_unique<FakeTreeStorage>(std::move(root));
    root_ = std::make_shared<VersionedRoot>(tree_->OpenReader(), session_lookups_);
    resolver_ = std::make_shared<LinkResolver>(std::make_shared<ItemByUidFinder>(), root_);
  }
  // Gives access to the live tree: a change made here after Build is seen by the readers already
  // open, which the tests use to replace blobs.
  FakeItem& Item(std::size_t index) {
    auto it = tree_->Root().children.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return *it;
  }
  // Copies the named item into a recording target "/T/<name>".
  void Copy(ItemDataCopier& copier, const std::u16string& name) {
    // Looked up by name with backup time 0; the uid passed on is that of the item found, so its
    // real backup time selects the session.
    const ItemReaderPtr source = root_->FindChild({name, 0, 0});
    ASSERT_NE(source, nullptr);
    copier.CopyItemBlobs(source->GetUid(), source,
                         testing::CreateRecordingItemWriter(log_, u"/T/" + name, blobs_));
  }

  std::unique_ptr<FakeTreeStorage> tree_;
  int session_lookups_ = 0;
  std::shared_ptr<ItemReader> root_;
  std::shared_ptr<LinkResolver> resolver_;
  std::shared_ptr<testing::CallLog> log_ = std::make_shared<testing::CallLog>();
  std::shared_ptr<std::map<std::string, std::string>> blobs_ =
      std::make_shared<std::map<std::string, std::string>>();
};

TEST_F(CopierTest, AdaptsCompressionAndEncryptionBySourceAndTarget) {
  const ProtectedKey key = MakeProtectedKey();
  struct Case {
    std::uint32_t source_level;
    bool source_encrypted;
    std::uint32_t target_level;
    bool target_encrypted;
    Trail trail;
  };
  // Writer tags come before reader tags because the copier wraps the target first. From 2 to
  // encrypted 1 the levels need different methods, so the data is decompressed, compressed at 1
  // and then encrypted. From encrypted 4 to encrypted 10 the compressed data is kept and only the
  // encryption is renewed.
  const Case kCases[] = {
      {0, false, 0, false, {}},
      {0, false, 4, false, {"compress 4"}},
      {4, false, 0, false, {"decompress"}},
      {1, false, 1, false, {}},
      {4, false, 10, false, {}},
      {1, false, 2, false, {"compress 2", "decompress"}},
      {4, false, 1, false, {"compress 1", "decompress"}},
      {4, true, 10, true, {"encrypt", "decrypt"}},
      {0, true, 2, false, {"compress 2", "decrypt"}},
      {2, false, 1, true, {"encrypt", "compress 1", "decompress"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "source " << c.source_level << (c.source_encrypted ? "e" : "") << ", target "
                 << c.target_level << (c.target_encrypted ? "e" : ""));
    Build({SessionItem(5, c.source_level, 8, c.source_encrypted ? &key : nullptr)}, {5});
    Trail trail;
    auto copier = CreateBlobAdaptingItemCopier(
        resolver_, TargetOptions(c.target_level, c.target_encrypted ? &key : nullptr),
        TaggingDecorators(trail));
    Copy(*copier, u"item0");
    EXPECT_EQ(trail, c.trail);
    EXPECT_EQ(blobs_->at("/T/item0#1"), "plain bytes");  // the tags pass data unchanged
  }
}

TEST_F(CopierTest, CopiesStoredBytesUnchangedWithoutCompressionOrEncryption) {
  Build({SessionItem(5, 0)}, {5});
  auto copier = CreateBlobAdaptingItemCopier(resolver_, TargetOptions(0));
  Copy(*copier, u"item0");
  // No layer applies here, so the target gets one plain write between creating and closing the
  // blob, after the properties.
  EXPECT_THAT(log_->Lines(),
              ElementsAre("WriteProperties /T/item0 rank 0 n=0", "CreateBlob /T/item0#1",
                          "Write /T/item0#1 plain bytes", "CloseBlob /T/item0#1"));
}

// Each source session is read once; sources behind different keys each get their own key.
TEST_F(CopierTest, ReadsEachSourceSessionOnceAndDecryptsWithItsOwnKey) {
  const ProtectedKey first = MakeProtectedKey();
  const ProtectedKey second = MakeProtectedKey();
  // With equal keys the test could not tell whether each source got its own.
  ASSERT_NE(first.key, second.key);
  Build({SessionItem(5, 0, 8, &first), SessionItem(6, 0, 8, &second)}, {5, 5, 6});
  // Two sessions precede the items, so item0 to item2 are children 2 to 4.
  Item(2).blobs[1] = EncryptedWith("first backup", first.key);
  Item(3).blobs[1] = EncryptedWith("first backup again", first.key);
  Item(4).blobs[1] = EncryptedWith("second backup", second.key);

  auto copier = CreateBlobAdaptingItemCopier(resolver_, TargetOptions(0));
  Copy(*copier, u"item0");
  Copy(*copier, u"item1");
  Copy(*copier, u"item2");
  EXPECT_EQ(blobs_->at("/T/item0#1"), "first backup");
  EXPECT_EQ(blobs_->at("/T/item1#1"), "first backup again");
  EXPECT_EQ(blobs_->at("/T/item2#1"), "second backup");
  // Three copies but two lookups: item0 and item1 share the session of backup 5.
  EXPECT_EQ(session_lookups_, 2);
}

TEST_F(CopierTest, AnItemWithoutBlobsNeedsNoSession) {
  // The tree has no session item at all, so an attempt to read one would fail the copy.
  Build({}, {5});
  Item(0).blobs.clear();
  auto copier = CreateBlobAdaptingItemCopier(resolver_, TargetOptions(0));
  Copy(*copier, u"item0");
  EXPECT_THAT(log_->Lines(), ElementsAre("WriteProperties /T/item0 rank 0 n=0"));
  EXPECT_EQ(session_lookups_, 0);

  Item(0).blobs[1] = "data";
  const Common::Error error = Thrown([&] { Copy(*copier, u"item0"); });
  EXPECT_EQ(error.GetCode(), kItemReferenceNotResolvedErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to resolve item 'Session' by its reference.");
}

TEST_F(CopierTest, ASourceNewerThanTheTargetFailsBeforeAnyBlob) {
  Build({SessionItem(5, 0, 8)}, {5});
  ArchiveSessionOptions options = TargetOptions(0);
  options.ArchiveVersion = 7;
  auto copier = CreateBlobAdaptingItemCopier(resolver_, options);
  const Common::Error error = Thrown([&] { Copy(*copier, u"item0"); });
  EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  EXPECT_THAT(log_->LinesStartingWith("CreateBlob"), IsEmpty());
}

TEST_F(CopierTest, AnItemStandingForAnotherBackupTakesThatSessionsSettings) {
  // The two sessions differ in compression so that the trail shows which was used: session 5 would
  // give no tag, session 9 with level 4 gives decompress.
  Build({SessionItem(5, 0), SessionItem(9, 4)}, {5});
  PropertyMap layer;
  SetActualUid({u"item0", 0, 9}, layer);
  Item(2).properties[kItemLayerRank] = layer;
  Trail trail;
  auto copier = CreateBlobAdaptingItemCopier(resolver_, TargetOptions(0), TaggingDecorators(trail));
  Copy(*copier, u"item0");
  EXPECT_THAT(trail, ElementsAre("decompress"));
}

}  // namespace
}  // namespace AppBackup
