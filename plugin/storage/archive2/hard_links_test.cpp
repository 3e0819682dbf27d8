// Backups written into engine archives through the root writer and read back through the root
// reader, with child references between backups: hard links that share a stored item's data,
// linked and expanded directories, and reference items for targets outside archive2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/archive/append_archive_impl.h"
#include "plugin/archive/open_archive.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/foundation/text/md5.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/caching_readers.h"
#include "plugin/items/grouped_item_reader.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_records.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/attribute_streams.h"
#include "plugin/storage/archive2/item_reader.h"
#include "plugin/storage/archive2/item_writer.h"
#include "plugin/storage/archive2/root_reader.h"

namespace AppBackup::Archive2 {
namespace {

using file_testing::FakeFile;

// Both times are non-zero because a zero time in a look-up stands for no particular backup. The
// first is smaller, so the root's order by time puts backup 1000 before backup 2000.
constexpr std::int64_t kFirstBackup = 1000;
constexpr std::int64_t kSecondBackup = 2000;
// 64 MiB is far above the 1 MiB by which the hard link test lets the data stream grow, so a second
// copy of the blob could not go unnoticed.
constexpr std::uint64_t kBigBlobBytes = 64ull << 20;
// The tag every blob written through the item writer gets here; reads have to ask for the same
// one, since ReadBlob throws for a tag the item lacks.
constexpr std::uint8_t kDataTag = 1;

// Two digits a byte, high half first: 0xC2 gives "c2", so a 16-byte digest gives 32 characters
// that read well in a failed comparison.
std::string Md5Hex(const std::vector<std::uint8_t>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Pseudo-random bytes that do not compress, written 1 MiB at a time; their MD5.
std::string WriteBigBlob(ItemWriter& writer, std::uint64_t bytes) {
  Md5Context md5;
  Md5Init(md5);
  // The blob goes out under kDataTag with rank 0, whatever the rank of the item that owns it.
  std::unique_ptr<OutputStream> blob = writer.CreateBlob({{kDataTag, 0}, nullptr});
  // The seed must not be zero: shifts and exclusive-ors of zero give zero again, and the blob
  // would turn into compressible zeros. A fixed seed also gives the same bytes on each run.
  std::uint64_t state = 88172645463325252ull;
  // The size is rounded up to whole MiB, since each turn writes a full buffer: a request for 1
  // byte would write 1,048,576.
  for (std::uint64_t written = 0; written < bytes; written += 1 << 20) {
    std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(1 << 20);
    auto* words = static_cast<std::uint64_t*>(buffer->GetData());
    // 1,048,576 / 8 = 131,072 words fill the buffer exactly, which matters because it was created
    // uninitialized and is hashed as a whole.
    for (std::size_t i = 0; i < (1 << 20) / 8; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      words[i] = state;
    }
    // Hashed before the write, because the write moves the buffer away.
    Md5Update(md5, buffer->GetData(), buffer->GetDataSize());
    blob->Write(std::move(buffer));
  }
  blob->Close();
  std::uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, md5);
  return Md5Hex({digest, digest + kMd5DigestBytes});
}

// Reads to the end in pieces of up to 1 MiB and hashes just the bytes each piece holds, so short
// reads do not change the result. A null buffer and an empty one both count as the end.
std::string ReadMd5(InputStream& stream) {
  Md5Context md5;
  Md5Init(md5);
  while (true) {
    std::unique_ptr<Buffer> buffer = stream.Read(1 << 20);
    if (buffer == nullptr || buffer->GetDataSize() == 0) break;
    Md5Update(md5, buffer->GetData(), buffer->GetDataSize());
  }
  std::uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, md5);
  return Md5Hex({digest, digest + kMd5DigestBytes});
}

PropertyMapHolder Properties(PropertyMap map) {
  return std::make_shared<PropertyMap>(std::move(map));
}

// Reads the properties of the item's own rank. The holder starts null and the reader creates the
// map; the copy returned outlives the reader.
PropertyMap ReadOwn(const ItemReaderPtr& reader) {
  PropertyMapHolder properties;
  reader->ReadProperties(reader->GetRank(), properties);
  return *properties;
}

// One opened archive with a link resolver over its own root (and, when given, another storage's).
struct OpenedArchive {
  // The reader and the resolver need each other: the root reader is built with the resolver, and
  // the resolver looks items up under the root. The resolver therefore starts with an empty root
  // and gets the real one last, once it exists.
  OpenedArchive(std::shared_ptr<ArchiveApi::Archive> opened, ItemReaderPtr other_root = nullptr)
      : archive(std::move(opened)),
        links(std::make_shared<LinkResolver>(finder, std::weak_ptr<ItemReader>())) {
    own_root = CreateCachingItemReader(
        ItemReaderPtr(CreateArchive2RootReader(archive, links, mutex, version)),
        std::make_shared<SpinLock>());
    // With another storage given, both roots are joined, so a reference path can lead into either;
    // own_root stays available for the archive alone.
    root =
        other_root == nullptr
            ? own_root
            : std::make_shared<GroupedItemReader>(std::vector<ItemReaderPtr>{own_root, other_root});
    links->SetRoot(root);
  }

  // Readers the finder keeps hold the resolver that holds the finder: the session clears it.
  ~OpenedArchive() { finder->ClearItemReaderCache(); }
  // Stored items must go before the save: it lets go of the engine that reads them.
  void Save() {
    finder->ClearItemReaderCache();
    archive->Save();
  }

  // Declared before links, because members are initialized in declaration order and the resolver
  // is constructed from the finder.
  std::shared_ptr<ItemByUidFinder> finder = std::make_shared<ItemByUidFinder>();
  std::shared_ptr<ArchiveApi::Archive> archive;
  std::shared_ptr<Mutex> mutex = std::make_shared<Mutex>();
  std::shared_ptr<LinkResolver> links;
  // Handed to the root reader, which sets it to the version found in the archive; the hard link
  // test checks it after opening.
  std::uint32_t version = 0;
  ItemReaderPtr own_root;
  ItemReaderPtr root;
};

// Carries an archive from session to session as plain bytes. Append opens the bytes in files for
// writing, a test writes and saves, Keep copies the new content back, and Read opens that copy.
// Without Keep after a save the next session would see the old archive.
struct Archive2Backups : ::testing::Test {
  std::shared_ptr<ArchiveApi::Archive> Append() {
    archive_testing::SessionStreams streams(files, nullptr);
    // The raw pointers are taken before the streams are moved into the archive, so that Keep can
    // still reach what was written.
    metadata = streams.metadata_raw;
    data = streams.data_raw;
    return ArchiveApi::OpenAppendArchive(std::move(streams.metadata), std::move(streams.data), 1);
  }
  // Uses pointers to streams that were handed to the archive, so it runs after the save but while
  // the archive is still in scope.
  void Keep() {
    files.metadata = metadata->content();
    files.data = data->content();
  }
  std::shared_ptr<ArchiveApi::Archive> Read() {
    return ArchiveApi::OpenInputArchive(
        ArchiveApi::OpenReadStream(std::make_unique<FakeFile>(files.metadata)),
        ArchiveApi::OpenReadStream(std::make_unique<FakeFile>(files.data)));
  }

  // Backup 1: site/dir with a file holding the big blob and a small file.
  void WriteFirstBackup(std::uint64_t big_bytes = 1 << 20) {
    OpenedArchive opened(Append());
    std::unique_ptr<ItemWriter> root =
        CreateArchive2RootItemWriter(opened.archive, opened.links, false, opened.mutex);
    std::unique_ptr<ItemWriter> site = root->CreateChild(0, {u"site", 1, kFirstBackup});
    site->WriteProperties(0, Properties({{"BackupTime", std::uint64_t{kFirstBackup}}}));
    std::unique_ptr<ItemWriter> dir = site->CreateChild(0, {u"dir", 2, kFirstBackup});
    dir->WriteProperties(0, Properties({{"BackupTime", std::uint64_t{kFirstBackup}}}));
    {
      // The big file has rank 1 for both its header and its properties, unlike its neighbours with
      // rank 0, so a link that lost the rank of its target would show.
      std::unique_ptr<ItemWriter> big = dir->CreateChild(1, {u"big", 3, kFirstBackup});
      // No ItemDirtyState is given here, so a link that has one got it from the linking.
      big->WriteProperties(1, Properties({{"BackupTime", std::uint64_t{kFirstBackup}},
                                          {"owner", std::string("alice")}}));
      // The MD5 is remembered in the fixture, and later reads through the link and through the
      // original are compared with it.
      big_md5 = WriteBigBlob(*big, big_bytes);
      big->Close();
    }
    {
      std::unique_ptr<ItemWriter> small = dir->CreateChild(0, {u"small", 3, kFirstBackup});
      small->WriteProperties(0, Properties({{"owner", std::string("bob")}}));
      BlobRecord blob{{kDataTag, 0}, std::shared_ptr<Buffer>(CreateBufferOverBlob({'h', 'i'}))};
      small->WriteBlob(blob);
      small->Close();
    }
    // Closed from the innermost item outwards, then saved, and kept last, because the kept bytes
    // must include what the save wrote.
    dir->Close();
    site->Close();
    root->Close();
    opened.Save();
    Keep();
  }

  // Backup 2: a "site" item whose children are references to `paths`.
  void WriteSecondBackup(const std::vector<std::u16string>& paths, bool expand = false,
                         ItemReaderPtr other_root = nullptr) {
    // The other root has to be there while writing too: it decides whether a path is found in this
    // archive, found elsewhere or not found at all.
    OpenedArchive opened(Append(), std::move(other_root));
    std::unique_ptr<ItemWriter> root =
        CreateArchive2RootItemWriter(opened.archive, opened.links, expand, opened.mutex);
    std::unique_ptr<ItemWriter> site = root->CreateChild(0, {u"site", 1, kSecondBackup});
    site->WriteProperties(0, Properties({{"BackupTime", std::uint64_t{kSecondBackup}}}));
    // No properties or data are written for the children; whatever they show on reading comes from
    // the targets of the paths.
    for (const std::u16string& path : paths) site->AddChildReference(path);
    site->Close();
    root->Close();
    opened.Save();
    Keep();
  }

  archive_testing::ArchiveFiles files;
  // Not owned: these point into the streams of the latest Append and are of no use once its
  // archive is gone.
  FakeFile* metadata = nullptr;
  FakeFile* data = nullptr;
  std::string big_md5;
};

TEST_F(Archive2Backups, AHardLinkSharesTheBlobOfAnEarlierBackup) {
  WriteFirstBackup(kBigBlobBytes);
  const std::size_t first_data_bytes = files.data.size();
  // Shows that the blob really takes its full size in the data stream. If it compressed well, the
  // growth check below would pass even for a copy.
  ASSERT_GT(first_data_bytes, kBigBlobBytes);
  WriteSecondBackup({u"site/dir/big"});
  // The second session may add its own small records, but a stored copy of the blob would add 64
  // MiB.
  EXPECT_LT(files.data.size() - first_data_bytes, 1u << 20);

  // Stored in the order written; the root reader's own walk took the newest first.
  OpenedArchive read(Read());
  EXPECT_EQ(read.version, kArchiveVersion);
  std::vector<std::int64_t> times;
  for (auto children = read.root->GetChildren(); children->IsValid(); children->MoveNext()) {
    times.push_back(children->GetValue()->GetUid().backup_time);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{kFirstBackup, kSecondBackup}));
  // The type is 0 because look-ups compare name and time alone. The time is needed here, as both
  // backups have a top-level item called "site".
  ItemReaderPtr second = read.root->FindChild({u"site", 0, kSecondBackup});
  ASSERT_NE(second, nullptr);
  // A zero time matches by name, which is enough below a top-level item, where a name occurs once.
  ItemReaderPtr link = second->FindChild({u"big", 0, 0});
  ASSERT_NE(link, nullptr);
  // Name and type come from the target, while the time is that of the backup holding the link:
  // 2000, not the 1000 under which the file was stored.
  EXPECT_EQ(link->GetUid(), (ItemUid{u"big", 3, kSecondBackup}));
  EXPECT_EQ(link->GetRank(), 1u);
  const PropertyMap properties = ReadOwn(link);
  // Linking replaces the time, adds a clean dirty state and carries the other properties over, so
  // "owner" is still the one written in the first backup.
  EXPECT_EQ(properties.at("BackupTime"), PropertyValueType(std::uint64_t{kSecondBackup}));
  EXPECT_EQ(properties.at("ItemDirtyState"), PropertyValueType(false));
  EXPECT_EQ(properties.at("owner"), PropertyValueType(std::string("alice")));
  EXPECT_EQ(ReadMd5(*link->ReadBlob(kDataTag)), big_md5);
  // The original is untouched.
  ItemReaderPtr original = read.root->FindChild({u"site", 0, kFirstBackup})
                               ->FindChild({u"dir", 0, 0})
                               ->FindChild({u"big", 0, 0});
  EXPECT_EQ(ReadOwn(original).at("BackupTime"), PropertyValueType(std::uint64_t{kFirstBackup}));
  EXPECT_EQ(ReadMd5(*original->ReadBlob(kDataTag)), big_md5);
}

// The kinds of the attributes of each sub-item of `item`, as the engine stored them.
std::vector<std::vector<std::uint8_t>> SubitemKinds(ArchiveApi::Item& item) {
  std::vector<std::vector<std::uint8_t>> kinds;
  std::unique_ptr<ArchiveApi::ItemEnumerator> subitems = item.EnumSubitems();
  while (std::unique_ptr<ArchiveApi::Item> sub = subitems->Next()) {
    // Added before the attributes are read, so a sub-item without any still counts, and the outer
    // size is the number of sub-items.
    kinds.emplace_back();
    // Resident attributes are headers, properties and references; blobs are nonresident and do not
    // appear in the result.
    std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*sub, kResident);
    while (cursor->MoveNext()) kinds.back().push_back(AttributeKind(cursor->GetId()));
  }
  return kinds;
}

// Runs the same reads against both ways of storing a directory reference. A reader must not be
// able to tell them apart; the difference is visible just in the engine's own sub-items, checked
// at the end.
TEST_F(Archive2Backups, AReferencedDirectoryIsOneLinkedItemOrExpanded) {
  for (const bool expand : {false, true}) {
    SCOPED_TRACE(expand ? "expanded" : "linked");
    // Each pass starts from an empty archive, otherwise the second would append to the backups of
    // the first.
    files = {};
    WriteFirstBackup();
    WriteSecondBackup({u"site/dir"}, expand);
    OpenedArchive read(Read());
    ItemReaderPtr dir =
        read.root->FindChild({u"site", 0, kSecondBackup})->FindChild({u"dir", 0, 0});
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(ReadOwn(dir).at("BackupTime"), PropertyValueType(std::uint64_t{kSecondBackup}));
    // WriteFirstBackup never sets this property itself; it is there because the directory was
    // written with children.
    EXPECT_EQ(ReadOwn(dir).at(kDirectoryItemProperty), PropertyValueType(true));
    std::vector<std::u16string> names;
    for (auto children = dir->GetChildren(); children->IsValid(); children->MoveNext()) {
      names.push_back(children->GetValue()->GetUid().name);
      // The children were stored in backup 1000 but take the time of the top-level item they are
      // reached through.
      EXPECT_EQ(children->GetValue()->GetUid().backup_time, kSecondBackup);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"big", u"small"}));
    ItemReaderPtr small = dir->FindChild({u"small", 0, 0});
    ASSERT_NE(small, nullptr);
    // Asks for more than is stored, so any bytes past the two expected would show up in the
    // comparison.
    std::unique_ptr<Buffer> bytes = small->ReadBlob(kDataTag)->Read(10);
    EXPECT_EQ(std::string(static_cast<char*>(bytes->GetData()), bytes->GetDataSize()), "hi");
    // Linked: one item and nothing below it; expanded: a hard link per child.
    EXPECT_EQ(SubitemKinds(*GetArchive2Item(dir)).size(), expand ? 2u : 0u);
  }
}

TEST_F(Archive2Backups, TargetsOutsideArchive2BecomeReferenceItems) {
  // A storage of another kind with elsewhere/doc in it, whose single blob has tag 1 and content
  // "x".
  testing::FakeTreeStorage tree(
      {.name = u"",
       .children = {{.name = u"elsewhere",
                     .children = {{.name = u"doc", .type = 5, .blobs = {{1, "x"}}}}}}});
  WriteFirstBackup();
  // The second path no storage holds yet: recorded, and resolved only when read.
  WriteSecondBackup({u"elsewhere/doc", u"nowhere/gone"}, false, tree.OpenReader());
  // The tree is opened again for reading, because the archive holds just the path and the content
  // has to come from the tree.
  OpenedArchive read(Read(), tree.OpenReader());
  ItemReaderPtr site = read.root->FindChild({u"site", 0, kSecondBackup});
  ASSERT_NE(site, nullptr);
  // A reference item has its header and the path record, with no property attribute between or
  // after them.
  const std::vector<std::uint8_t> reference{kItemHeaderKind, kReferenceKind};
  EXPECT_EQ(SubitemKinds(*GetArchive2Item(site)),
            (std::vector<std::vector<std::uint8_t>>{reference, reference}));
  // Finding "doc" works although its neighbour leads nowhere: the child table is built from
  // headers, and a reference is resolved when its own item is asked for.
  ItemReaderPtr doc = site->FindChild({u"doc", 0, 0});
  ASSERT_NE(doc, nullptr);
  std::unique_ptr<Buffer> bytes = doc->ReadBlob(1)->Read(10);
  EXPECT_EQ(std::string(static_cast<char*>(bytes->GetData()), bytes->GetDataSize()), "x");
  PropertyMapHolder layer;
  // The content comes from the target, so what marks the item as a reference is found in the
  // properties of the layer rank.
  doc->ReadProperties(kItemLayerRank, layer);
  EXPECT_TRUE(IsReferenceItem(*layer));
  // The name is in the child table, so the look-up gets as far as resolving it and throws; a name
  // the directory does not have would give null instead.
  EXPECT_EQ(error_testing::ThrownCode([&] {
              site->FindChild({u"gone", 0, 0});
            }),
            kItemReferenceNotResolvedErrorCode);
}

// Serializes a whole map into one record, the form an attribute of the map kind holds.
std::vector<std::uint8_t> PropertyMapRecord(const PropertyMap& map) {
  FlatSerializer writer(kLatestFlatFormatVersion, 1, kFlatUtf8Strings);
  writer.Reset();
  WritePropertyMap(writer, map);
  return writer.TakeResult();
}

// A first backup in the earlier layout (one 0xC2 map a rank) becomes whole properties in a link.
TEST_F(Archive2Backups, AnEarlierLayoutMapBecomesPropertiesOfTheLink) {
  {
    // Uses the engine's items directly, because the item writer stores properties one by one and
    // this test needs them in a single map.
    std::shared_ptr<ArchiveApi::Archive> archive = Append();
    std::unique_ptr<ArchiveApi::Item> site = archive->CreateSubitem();
    WriteResidentRecord(*site, kArchiveVersionAttributeId,
                        MakeArchiveVersionRecord(kArchiveVersion));
    WriteItemHeader(*site, 0, {u"site", 1, kFirstBackup});
    // The attribute id combines rank and kind. The rank must equal the one in the header, or the
    // map would not be read as the item's own properties; the file below does the same with rank
    // 2.
    WriteResidentRecord(*site, GetRankedAttributeId(0) | kPropertyMapKind,
                        PropertyMapRecord({{kDirectoryItemProperty, true}}));
    std::unique_ptr<ArchiveApi::Item> old = site->CreateSubitem();
    WriteItemHeader(*old, 2, {u"old", 3, kFirstBackup});
    WriteResidentRecord(*old, GetRankedAttributeId(2) | kPropertyMapKind,
                        PropertyMapRecord({{"BackupTime", std::uint64_t{kFirstBackup}},
                                           {"ItemDirtyState", true},
                                           {"owner", std::string("carol")}}));
    old->WriteAttribute(kDataTag, kNonresident, "legacy", 6);
    old->Close();
    site->Close();
    // Items still held keep the root in use, and the save would write no metadata.
    old.reset();
    site.reset();
    archive->Save();
    Keep();
  }
  WriteSecondBackup({u"site/old"});
  OpenedArchive read(Read());
  ItemReaderPtr link = read.root->FindChild({u"site", 0, kSecondBackup})->FindChild({u"old", 0, 0});
  ASSERT_NE(link, nullptr);
  // Compares the whole map, so nothing may be added or lost: the time goes from 1000 to 2000, the
  // dirty state from true to false, and the owner stays "carol".
  EXPECT_EQ(ReadOwn(link), (PropertyMap{{"BackupTime", std::uint64_t{kSecondBackup}},
                                        {"ItemDirtyState", false},
                                        {"owner", std::string("carol")}}));
  // The link is the only child of the second backup's site, hence index 0.
  std::vector<std::uint8_t> kinds =
      SubitemKinds(*GetArchive2Item(read.root->FindChild({u"site", 0, kSecondBackup})))[0];
  // The values above would read the same from a copied map, so the stored kinds are what shows
  // that the map was split up.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kPropertyMapKind), 0);
  std::unique_ptr<Buffer> bytes = link->ReadBlob(kDataTag)->Read(10);
  EXPECT_EQ(std::string(static_cast<char*>(bytes->GetData()), bytes->GetDataSize()), "legacy");
}

}  // namespace
}  // namespace AppBackup::Archive2
