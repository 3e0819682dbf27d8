/*
 * Checks that an archive reader gives back what the archive writer stored, and that it answers bad
 * bytes with errors. Most tests write an archive into fake files or assemble metadata records by
 * hand, copy the bytes into a ReadBack, open the reader over them and walk from the root item down
 * to its children, attributes, streams and hashes. Items are reached through their parents because
 * a parent's child list supplies the record position that links need. Later tests feed in cyclic
 * trees, looped links, an overlong chain and cut or flipped bytes, and expect an error code or a
 * bounded result.
 */
#include "plugin/archive/internal/read/ri_files_input_archive.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/xor_archive_file_crypto.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::ChildIds;
using archive_testing::FindChild;
using archive_testing::Framed;
using archive_testing::MetadataUnit;
using archive_testing::NewArchive;
using archive_testing::NewSlice;
using archive_testing::PutData;
using archive_testing::PutResident;
using archive_testing::RecordBuilder;
using archive_testing::ReleaseRoot;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using error_testing::ThrownCode;

// An archive read back from the files a written one left.
struct ReadBack {
  // Each ReadBack works on its own copies of the bytes, so one written archive can be reopened or
  // damaged many times without the copies affecting each other.
  ReadBack(const std::string& metadata_bytes, const std::string& data_bytes)
      : metadata(metadata_bytes), data(data_bytes) {}
  // The reader gets the addresses of the two files in this object, so the returned reference is
  // good only while the ReadBack lives. Options that should influence opening must be set before
  // this call. A second call would replace the reader and end the first reference.
  RiFilesInputArchive& Open() {
    archive = std::make_unique<RiFilesInputArchive>(&metadata, &data, options);
    return *archive;
  }
  file_testing::FakeFile metadata;
  file_testing::FakeFile data;
  // Shared with the reader, so a test can set values before Open and look at what opening left in
  // them afterwards.
  std::shared_ptr<ArchiveOptionsImpl> options = std::make_shared<ArchiveOptionsImpl>();
  // Declared last so that it is destroyed first, before the files it points into.
  std::unique_ptr<RiFilesInputArchive> archive;
};

// Collects an item's small values by attribute id. Should two records carry the same id, the later
// one wins.
std::map<uint32_t, std::string> Resident(InputItem& item) {
  std::map<uint32_t, std::string> values;
  for (const ResidentRecord& record : item.GetResidentAttributes()) {
    // The id is the first four bytes, lowest byte first: 05 00 80 00 gives 0x800005. The last byte
    // is widened before the shift, since shifting a promoted int by 24 could reach its sign bit.
    const uint32_t id = record[0] | record[1] << 8 | record[2] << 16 | uint32_t{record[3]} << 24;
    // A record that is nothing but its header yields an empty string, which keeps a stored empty
    // value distinct from an absent id.
    values[id] = std::string(record.begin() + kResidentHeaderBytes, record.end());
  }
  return values;
}

// Reads until the stream returns zero bytes. That happens both at the end of the data and on a
// failure, so a caller who must tell them apart has to ask the stream for its error.
std::string ReadAll(SimpleInputStream& stream, uint32_t piece) {
  std::string out;
  // One buffer serves all reads, and just the count returned is appended, so a short read adds no
  // leftover bytes.
  std::string buffer(piece, '\0');
  while (uint32_t got = stream.Read(buffer.data(), piece)) out.append(buffer.data(), got);
  return out;
}

// The round-trip tests' sample tree, with an empty resident value on item 2.
struct WrittenArchive {
  // Members are built before this body runs, in the order they are declared, so the bytes and the
  // empty archive both exist when the tree is written.
  WrittenArchive() { archive_testing::WriteSampleTree(archive, data, /*with_empty_value=*/true); }
  const std::string data = archive_testing::RandomBytes(300000, 7);
  NewArchive archive;
};

TEST(RiFilesInputArchive, WrittenArchiveReadsBackAsWritten) {
  WrittenArchive written;
  ReadBack files(written.archive.metadata.content(), written.archive.data.content());
  RiFilesInputArchive& archive = files.Open();
  EXPECT_EQ(archive.GetPreloadSessionResult(), SessionLoad::kComplete);
  EXPECT_EQ(archive.GetLastItemId(), 5u);
  // Strictly more than the 300000 bytes of item data, so the stored form must take up additional
  // room.
  EXPECT_GT(archive.GetDataSize(0), 300000u);
  EXPECT_EQ(files.options->GetFormatNumber(), 517u);

  // The expected tree is 0 over 1 and 3, 1 over 2, and 3 over 4 and 5, with item 4 linked to item
  // 2.
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  EXPECT_EQ(ChildIds(*root), (std::vector<uint64_t>{1, 3}));
  std::shared_ptr<InputItemImpl> first = FindChild(archive, *root, 1);
  EXPECT_EQ(Resident(*first), (std::map<uint32_t, std::string>{{16, "slice one"}}));
  std::shared_ptr<InputItemImpl> item = FindChild(archive, *first, 2);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetParentId(), 1u);
  EXPECT_EQ(Resident(*item),
            (std::map<uint32_t, std::string>{{7, "ab"}, {9, ""}, {0x800005, "shared"}}));
  EXPECT_FALSE(item->IsPartiallyBroken());

  // The data across both parts, in small and large reads, and from the key point on.
  const NonresidentAttributes& attributes = item->GetNonresidentAttributes();
  // An assertion that stops the test, because the lines below index the first attribute.
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].id, 2u);
  EXPECT_EQ(attributes[0].parts.size(), 2u);
  // 4096 splits the 300000 bytes over many reads, while 1048576 asks for more than there is. Each
  // size opens its own stream, as a stream keeps its position.
  for (uint32_t piece : {4096u, 1u << 20}) {
    std::unique_ptr<NonresidentInputStream> stream = item->GetNonresidentStream(0);
    EXPECT_EQ(archive_testing::Md5Digest(ReadAll(*stream, piece)),
              archive_testing::Md5Digest(written.data));
    // Running out of data is recorded in the stream as an error and not thrown by Read. The lambda
    // throws the recorded error itself so that ThrownCode can extract the code.
    EXPECT_EQ(ThrownCode([&] { throw stream->GetError(); }), kUnexpectedEndOfStreamError);
  }
  ASSERT_EQ(attributes[0].key_points.count(262144), 1u);
  std::unique_ptr<NonresidentInputStream> stream = item->GetNonresidentStream(0);
  // The jump takes the stored key point together with the data offset it stands for. From 262144
  // on, 300000 - 262144 = 37856 bytes must follow.
  stream->SetToKeyPoint(*attributes[0].key_points.at(262144), 262144);
  EXPECT_EQ(ReadAll(*stream, 4096), written.data.substr(262144));
  // Skip counts from the current position, so the stream goes back to the start first. Skipping
  // 262150 bytes then lands 6 bytes beyond the key point, in the middle of a stretch and not on
  // its edge.
  stream->Rewind();
  EXPECT_EQ(stream->Skip(262150), 262150u);
  std::string ten(10, '\0');
  EXPECT_EQ(stream->Read(ten.data(), 10), 10u);
  EXPECT_EQ(ten, written.data.substr(262150, 10));

  // Every block's digest matches the data at its mark. Reading the hashes keeps the location,
  // which an output item carrying this one over asks for.
  uint64_t hash_unit = 0;
  uint32_t hash_size = 0;
  // The location is taken once before the hashes are asked for and once after, and the two pairs
  // are compared.
  ASSERT_TRUE(item->GetNonresidentHashLocation(hash_unit, hash_size));
  ASSERT_TRUE(item->IsHashAvailable());
  uint64_t unit_after = 0;
  uint32_t size_after = 0;
  EXPECT_TRUE(item->GetNonresidentHashLocation(unit_after, size_after));
  EXPECT_EQ(std::pair(unit_after, size_after), std::pair(hash_unit, hash_size));
  const HashDataInfo* hash = item->FindAttributeHash(2);
  ASSERT_NE(hash, nullptr);
  uint64_t start = 0;
  // Blocks may differ in size, so the start of each one is the sum of the sizes before it.
  for (uint32_t block = 0; block < hash->GetCount(); ++block) {
    const uint32_t size = hash->GetSize(block);
    const std::string digest = archive_testing::Md5Digest(written.data.substr(start, size));
    EXPECT_TRUE(hash->IsDigestCorrect(block, reinterpret_cast<const uint8_t*>(digest.data())))
        << block;
    EXPECT_NE(item->GetNonresidentMark(2, block), nullptr) << block;
    start += size;
  }
  // The sizes must add up to exactly 300000, which shows that the blocks cover the data to its end
  // with nothing left over.
  EXPECT_EQ(start, written.data.size());
  // The count itself is one past the last valid index and must be refused, not read.
  EXPECT_EQ(ThrownCode([&] { hash->GetSize(hash->GetCount()); }), kInvalidApiUsageError);

  // The linked item and the empty one.
  std::shared_ptr<InputItemImpl> second = FindChild(archive, *root, 3);
  EXPECT_EQ(ChildIds(*second), (std::vector<uint64_t>{4, 5}));
  std::shared_ptr<InputItemImpl> linker = FindChild(archive, *second, 4);
  EXPECT_EQ(Resident(*linker), (std::map<uint32_t, std::string>{{7, "b"}}));
  // The argument is the link kind. The link must lead to the very object already held in item,
  // hence the comparison of addresses and not of ids.
  std::shared_ptr<InputItem> target = linker->GetLinkedItem(1);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target.get(), item.get());
  EXPECT_EQ(linker->GetRootLinkedItem().get(), item.get());
  // The reverse question: which items link to 2 by kind 1. The enumerator signals its end with
  // kNoItemId.
  std::unique_ptr<ItemIdEnumerator> from = archive.EnumLinkedFromItems(2, 1, false);
  EXPECT_EQ(from->NextId(), 4u);
  EXPECT_EQ(from->NextId(), kNoItemId);
  // An item with nothing stored answers with empty lists and no hash, not with an error.
  std::shared_ptr<InputItemImpl> empty = FindChild(archive, *second, 5);
  EXPECT_TRUE(Resident(*empty).empty());
  EXPECT_TRUE(empty->GetNonresidentAttributes().empty());
  EXPECT_FALSE(empty->IsHashAvailable());
  EXPECT_TRUE(ChildIds(*empty).empty());
}

// A second session appended over the reading archive of the first: both read back, the
// first session's data unchanged.
TEST(RiFilesInputArchive, AppendedSecondSessionReadsBack) {
  WrittenArchive written;
  file_testing::FakeFile metadata(written.archive.metadata.content());
  file_testing::FakeFile data(written.archive.data.content());
  const std::string appended = archive_testing::RandomBytes(70000, 8);
  {
    // This scope ends the writer and the reader it continues before the files are copied below.
    // Both share one options object.
    auto options = std::make_shared<ArchiveOptionsImpl>();
    RiFilesInputArchive input(&metadata, &data, options);
    OutputArchive output(options, input, metadata, 0, data, 0, std::nullopt,
                         archive_testing::FixedEnvironment());
    ItemHandle root = output.GetRootItem();
    ItemHandle slice = NewSlice(output, *root);
    // Numbering goes on from the session being continued: its last id was 5, so the first new item
    // is 6.
    EXPECT_EQ(slice->GetId(), 6u);
    PutResident(*slice, 16, "slice two");
    PutData(*slice, 2, appended);
    // Handles are given back from the inside out, the slice before the root, and both before the
    // save.
    slice.Release();
    ReleaseRoot(output, root);
    output.Save(true);
  }
  ReadBack files(metadata.content(), data.content());
  RiFilesInputArchive& archive = files.Open();
  EXPECT_EQ(archive.GetPreloadSessionResult(), SessionLoad::kComplete);
  EXPECT_EQ(archive.GetSessionList().sessions().size(), 2u);
  EXPECT_EQ(archive.GetLastItemId(), 6u);
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  EXPECT_EQ(ChildIds(*root), (std::vector<uint64_t>{1, 3, 6}));
  std::shared_ptr<InputItemImpl> second = FindChild(archive, *root, 6);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Resident(*second), (std::map<uint32_t, std::string>{{16, "slice two"}}));
  EXPECT_EQ(ReadAll(*second->GetNonresidentStream(0), 4096), appended);
  // The parent, item 1, is held only until the end of this statement, while item 2 is kept and
  // must still be readable without it.
  std::shared_ptr<InputItemImpl> first = FindChild(archive, *FindChild(archive, *root, 1), 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(archive_testing::Md5Digest(ReadAll(*first->GetNonresidentStream(0), 1 << 20)),
            archive_testing::Md5Digest(written.data));
}

TEST(RiFilesInputArchive, ItemsAreSharedWhileAliveAndForgottenAfter) {
  WrittenArchive written;
  ReadBack files(written.archive.metadata.content(), written.archive.data.content());
  RiFilesInputArchive& archive = files.Open();
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  std::shared_ptr<InputItemImpl> slice = FindChild(archive, *root, 1);
  // A plain address, which does not keep the item alive and so does not disturb the checks on its
  // lifetime.
  InputItem* address = slice.get();
  EXPECT_EQ(archive.GetItem(1, kNoItemId).get(), address);
  EXPECT_EQ(archive.FindLoadedItem(1).get(), address);
  // An entry of a living item stays.
  archive.ForgetItem(1);
  EXPECT_EQ(archive.FindLoadedItem(1).get(), address);
  // Drops the last owner. The archive's own entry must not count as one, so the lookup that
  // follows finds nothing.
  slice.reset();
  EXPECT_EQ(archive.FindLoadedItem(1), nullptr);
  // With the earlier object gone, the item is loaded afresh from the file and must show the same
  // value.
  std::shared_ptr<InputItemImpl> again = FindChild(archive, *root, 1);
  EXPECT_EQ(Resident(*again), (std::map<uint32_t, std::string>{{16, "slice one"}}));
  EXPECT_EQ(static_cast<InputItemImpl&>(*root).LoadLastChild()->GetId(), 3u);

  // Slices form a row with a marker at either end: 0, 1, 3, kNoItemId. Walking forward starts at 0
  // and walking back starts at kNoItemId.
  EXPECT_EQ(archive.GetNextSliceId(0), 1u);
  EXPECT_EQ(archive.GetNextSliceId(1), 3u);
  EXPECT_EQ(archive.GetNextSliceId(3), kNoItemId);
  EXPECT_EQ(archive.GetPrevSliceId(3), 1u);
  EXPECT_EQ(archive.GetPrevSliceId(1), 0u);
  EXPECT_EQ(archive.GetPrevSliceId(kNoItemId), 3u);
  // Stepping off the row is a usage error: there is nothing after kNoItemId and nothing before 0.
  EXPECT_EQ(ThrownCode([&] { archive.GetNextSliceId(kNoItemId); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { archive.GetPrevSliceId(0); }), kInvalidApiUsageError);

  // The link helper answers positions of this archive's items only.
  EXPECT_TRUE(archive.GetLinkSupport().IsNewItem(1));
  EXPECT_NE(archive.GetLinkSupport().ToTiny(1).block_offset, kInvalidBlockOffset);
  EXPECT_FALSE(archive.GetLinkSupport().IsNewItem(6));
  EXPECT_EQ(archive.GetLinkSupport().ToTiny(6).block_offset, kInvalidBlockOffset);

  // A reload forgets the items handed out; they keep what they read.
  archive.Reload();
  // The object is still held in again, yet the archive no longer finds it. This differs from
  // ForgetItem above, which leaves the entry of a living item in place.
  EXPECT_EQ(archive.FindLoadedItem(1), nullptr);
  EXPECT_EQ(archive.GetLastItemId(), 5u);
  EXPECT_EQ(Resident(*again), (std::map<uint32_t, std::string>{{16, "slice one"}}));
  EXPECT_EQ(archive.GetNextSliceId(1), 3u);
}

TEST(RiFilesInputArchive, EmptyFilesHoldNoSession) {
  ReadBack files("", "");
  RiFilesInputArchive& archive = files.Open();
  EXPECT_EQ(archive.GetPreloadSessionResult(), SessionLoad::kNoSession);
  EXPECT_EQ(archive.GetLastItemId(), 0u);
  for (uint32_t kind = 0; kind < 4; ++kind) EXPECT_EQ(archive.GetDataSize(kind), 0u);
  // Without slices, an id the archive does not hold still gets the end markers: kNoItemId going
  // forward and 0 going back.
  EXPECT_EQ(archive.GetNextSliceId(5), kNoItemId);
  EXPECT_EQ(archive.GetPrevSliceId(5), 0u);
  EXPECT_EQ(archive.GetKeyValueStorage()->GetPendingSize(), 0u);
  // Two calls must hand out the same storage.
  EXPECT_EQ(archive.GetKeyValueStorage(), archive.GetKeyValueStorage());
  EXPECT_FALSE(archive.GetLinkSupport().IsNewItem(1));
  EXPECT_EQ(archive.FindSessionSizes(3), (std::array<uint64_t, 3>{}));
  EXPECT_EQ(ThrownCode([&] { archive.GetInvalidateSupp().InvalidateItem(1); }),
            kInvalidApiUsageError);
  // The root can be opened even though nothing was stored for it. It has no children, and asking
  // for its record position is the step that fails.
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  EXPECT_TRUE(ChildIds(*root).empty());
  EXPECT_EQ(ThrownCode([&] { static_cast<InputItemImpl&>(*root).GetRawPosition(); }),
            kDataCorruptedError);
}

// A new archive written over a reading archive of two empty files is the one written over the
// empty stand-in, byte for byte.
TEST(RiFilesInputArchive, NewArchiveOverEmptyFilesMatchesTheStandIn) {
  // Repeats the same writing steps over whichever archive is passed in, so a difference in the
  // result can only come from that archive. The files themselves are new on each call.
  auto write = [](InputArchive* continued) {
    NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), continued);
    ItemHandle root = archive->GetRootItem();
    ItemHandle slice = NewSlice(*archive, *root);
    PutResident(*slice, 3, "value");
    PutData(*slice, 4, archive_testing::RandomBytes(70000, 3));
    slice.Release();
    ReleaseRoot(*archive, root);
    archive->Save(true);
    // Joins both files so that one comparison covers metadata and data.
    return archive.metadata.content() + "|" + archive.data.content();
  };
  ReadBack files("", "");
  archive_testing::EmptyInputArchive stand_in;
  EXPECT_EQ(write(&files.Open()), write(&stand_in));
}

// One item shared by readers on two threads: each lazy load runs once, and both see it whole.
TEST(RiFilesInputArchive, OneItemReadOnTwoThreads) {
  WrittenArchive written;
  ReadBack files(written.archive.metadata.content(), written.archive.data.content());
  RiFilesInputArchive& archive = files.Open();
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  std::shared_ptr<InputItemImpl> item = FindChild(archive, *FindChild(archive, *root, 1), 2);
  std::string digests[2];
  uint32_t blocks[2] = {};
  // Runs on both threads. Each writes to its own array element, and each opens its own stream,
  // since a reading position cannot be shared; the item is what they have in common.
  auto reader = [&](int which) {
    std::unique_ptr<NonresidentInputStream> stream = item->GetNonresidentStream(0);
    digests[which] = archive_testing::Md5Digest(ReadAll(*stream, 65536));
    // Without a hash the count stays at its initial 0, which the check after the join then
    // reports.
    if (item->IsHashAvailable()) blocks[which] = item->FindAttributeHash(2)->GetCount();
    item->IsPartiallyBroken();
  };
  std::thread other(reader, 1);
  // The test's own thread is the second reader, so the two run side by side. The results are
  // compared only after the join.
  reader(0);
  other.join();
  EXPECT_EQ(digests[0], archive_testing::Md5Digest(written.data));
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_GT(blocks[0], 0u);
  EXPECT_EQ(blocks[1], blocks[0]);
}

// The data file behind the XOR stand-in of archive-file encryption: written through a new stream,
// read through a read stream whose key was recovered.
TEST(RiFilesInputArchive, EncryptedDataStreamReadsBack) {
  auto crypto = std::make_shared<archive_testing::XorArchiveFileCrypto>();
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 3;
  settings.kdf = 1;
  settings.iterations_log2 = 1;
  settings.protectors.push_back({{}, u"secret"});
  file_testing::FakeFile metadata;
  auto data_file = std::make_unique<file_testing::FakeFile>();
  // Kept because the file is about to be moved into the stream. The reference is valid only as
  // long as the stream lives.
  file_testing::FakeFile& data = *data_file;
  const std::string bytes = archive_testing::RandomBytes(150000, 11);
  std::string data_bytes;
  {
    std::unique_ptr<NewStream> data_stream = CreateNewStream(std::move(data_file), crypto);
    // Encryption is set before the output file is requested, so that the archive writes through it
    // from its first byte.
    ASSERT_FALSE(data_stream->SetEncryption(settings).HasError());
    // Filled in by GetOutputFile and handed on to the archive as its starting place in the data
    // file. Both must come from the same call.
    uint64_t data_start = 0;
    rio_file* data_out = data_stream->GetOutputFile(data_start);
    archive_testing::EmptyInputArchive empty;
    {
      // The archive writes to a file belonging to data_stream, so it is saved and destroyed in
      // this inner scope while the stream still exists.
      OutputArchive archive(std::make_shared<ArchiveOptionsImpl>(), empty, metadata, 0, *data_out,
                            0, data_start);
      ItemHandle root = archive.GetRootItem();
      ItemHandle slice = NewSlice(archive, *root);
      PutData(*slice, 4, bytes);
      slice.Release();
      ReleaseRoot(archive, root);
      archive.Save(true);
    }
    data_bytes = data.content();  // the stream owns the file
  }
  // The first 64 bytes of the plain data must not occur anywhere in the file, which shows that it
  // was not stored in the clear.
  EXPECT_EQ(data_bytes.find(bytes.substr(0, 64)), std::string::npos);
  std::unique_ptr<Stream> data_in =
      OpenReadStream(std::make_unique<file_testing::FakeFile>(data_bytes), crypto);
  // Order matters here: read the stored key information, recover the key from it with the
  // password, give the key to the stream, and only then take the input file. Each step is
  // asserted, as the next one is pointless without it.
  Crypto::EncryptionParameters information;
  ASSERT_FALSE(data_in->GetKeyInformation(information).HasError());
  Crypto::DataKey key = information;
  ASSERT_FALSE(Crypto::RecoverKey(key, u"secret").HasError());
  ASSERT_FALSE(data_in->SetRecoveredKey(key).HasError());
  // The metadata is read directly, since only the data file went through the encrypting stream.
  // The reader borrows its input from data_in, which is declared earlier and therefore outlives
  // it.
  RiFilesInputArchive archive(&metadata, data_in->GetInputFile(),
                              std::make_shared<ArchiveOptionsImpl>());
  ASSERT_EQ(archive.GetLastItemId(), 1u);
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  std::shared_ptr<InputItemImpl> slice = FindChild(archive, *root, 1);
  std::unique_ptr<NonresidentInputStream> stream = slice->GetNonresidentStream(0);
  EXPECT_EQ(ReadAll(*stream, 4096), bytes);
  EXPECT_TRUE(slice->IsHashAvailable());
}

// Slices 1, 3 and 5; item 2 under 1, item 4 under 3 linked to 2, item 6 under 5 linked to 4.
struct LinkChain {
  // Ids are handed out in order of creation, which gives the numbers above: slice 1 with item 2,
  // slice 3 with item 4, slice 5 with item 6.
  LinkChain() {
    ItemHandle root = archive->GetRootItem();
    ItemHandle first = NewSlice(*archive, *root);
    first->CreateSubitem().Release();
    first.Release();
    archive->IntermediateFlush(false);
    // The second target, 4, is the item made in the first pass, so the passes cannot be swapped.
    // Each target's slice has been released and flushed before an item links to it.
    for (uint64_t target : {2, 4}) {
      ItemHandle slice = NewSlice(*archive, *root);
      slice->CreateLinkedSubitem(target, 1).Release();
      slice.Release();
      archive->IntermediateFlush(false);
    }
    ReleaseRoot(*archive, root);
    archive->Save(true);
  }
  NewArchive archive;
};

TEST(RiFilesInputArchive, KindOneLinksAreFollowed) {
  LinkChain chain;
  ReadBack files(chain.archive.metadata.content(), chain.archive.data.content());
  RiFilesInputArchive& archive = files.Open();
  ASSERT_EQ(archive.GetLastItemId(), 6u);
  // Opened by id alone, an item's record block is unknown: no link is followed.
  EXPECT_EQ(archive.GetLinkedItem(1, 6), nullptr);
  EXPECT_EQ(archive.GetRootLinkedItem(6), nullptr);

  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  // Going down through the parents gives 6 and 2 their record positions. The same question that
  // returned null above is then answered.
  std::shared_ptr<InputItemImpl> six = FindChild(archive, *FindChild(archive, *root, 5), 6);
  std::shared_ptr<InputItemImpl> two = FindChild(archive, *FindChild(archive, *root, 1), 2);
  // Here the kind comes first and the id second, while EnumLinkedFromItems takes the id first.
  // Both are numbers, so swapping them would still compile.
  EXPECT_EQ(archive.GetLinkedItem(1, 6)->GetId(), 4u);
  // Follows the chain to its end: 6 to 4 to 2. Item 2 links to nothing and so has no root linked
  // item of its own.
  EXPECT_EQ(archive.GetRootLinkedItem(6).get(), two.get());
  EXPECT_EQ(archive.GetRootLinkedItem(2), nullptr);
  EXPECT_EQ(six->FindSubitem(7), nullptr);

  auto ids = [](std::unique_ptr<ItemIdEnumerator> items) {
    std::vector<uint64_t> out;
    for (uint64_t id = items->NextId(); id != kNoItemId; id = items->NextId()) out.push_back(id);
    return out;
  };
  // The walk is transitive: 4 links to 2 directly, and 6 is found through 4.
  EXPECT_EQ(ids(archive.EnumLinkedFromItems(2, 1, false)), (std::vector<uint64_t>{4, 6}));
  EXPECT_EQ(ids(archive.EnumLinkedFromItems(4, 1, false)), (std::vector<uint64_t>{6}));
  EXPECT_TRUE(ids(archive.EnumLinkedFromItems(6, 1, false)).empty());
  // The linking items 4 and 6 lie below slices, and no slice is itself linked.
  EXPECT_TRUE(archive.HasLinkedSlices() == false);
}

// Children lists that close a cycle: a walk that holds its path meets the repeated item as an
// error naming it, instead of walking for ever.
TEST(RiFilesInputArchive, CyclicTreeIsAnErrorNamingTheItem) {
  // Each entry pairs a shape of cycle with the id of the item that the error must name.
  for (const auto& [cycle, repeated] : archive_testing::kTreeCycles) {
    SCOPED_TRACE(static_cast<int>(cycle));
    ReadBack files(archive_testing::CyclicTreeMetadata(cycle), "");
    RiFilesInputArchive& archive = files.Open();
    // Holds the item and the reading position for each level from the root down. Owning the items
    // keeps the ancestors alive, which is what lets a repeated one be recognised.
    std::vector<std::pair<std::shared_ptr<InputItem>, ChildPosition>> path;
    path.emplace_back(archive.GetItem(kItemIdRoot, kNoItemId), ChildPosition{});
    path.back().first->ResetChildPosition(path.back().second);
    Common::Error error;
    try {
      // Bounded, so that a walk that never ends fails instead.
      for (int step = 0; step < 100 && !path.empty(); ++step) {
        // No further child on this level: drop it and go on with the parent, whose position was
        // kept.
        if (!path.back().first->MoveNextChild(path.back().second)) {
          path.pop_back();
          continue;
        }
        // The child is held in a local before the path grows, because growing may move the entries
        // that the arguments refer to.
        std::shared_ptr<InputItem> child =
            archive.OpenChild(*path.back().first, path.back().second);
        path.emplace_back(child, ChildPosition{});
        child->ResetChildPosition(path.back().second);
      }
    } catch (const Common::Error& thrown) {
      error = thrown;
    }
    EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
    EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), repeated);
  }
}

// A chain of only children one level deeper than any walk goes: every level up to the limit opens,
// the one past it is an error naming it.
TEST(RiFilesInputArchive, ChainPastTheDepthLimitIsAnError) {
  // One more than the limit, so exactly one level is too deep.
  constexpr uint64_t kDepth = kMaxItemTreeDepth + 1;
  const std::string record = U32(0) + U32(0) + U32(0xFFFFFFFF);
  const std::string children = archive_testing::ChainChildren(kDepth, record);
  RecordBuilder records;
  records.Start().Record(64, archive_testing::ItemTreeBody(0, {}, children)).Finish(kDepth);
  ReadBack files(MetadataUnit(records.bytes()), "");
  RiFilesInputArchive& archive = files.Open();
  std::vector<std::shared_ptr<InputItem>> path{archive.GetItem(kItemIdRoot, kNoItemId)};
  const Common::Error error = error_testing::Thrown([&] {
    while (true) {
      ChildPosition position;
      path.back()->ResetChildPosition(position);
      // Leaves without an error if the chain simply ends, in which case the code expected below is
      // missing.
      if (!path.back()->MoveNextChild(position)) return;
      // The path grows only after the child has opened, so the level that fails is not added.
      path.push_back(archive.OpenChild(*path.back(), position));
    }
  });
  // The root plus kMaxItemTreeDepth opened levels makes kDepth entries. The next item, whose id is
  // kDepth, is the one refused.
  EXPECT_EQ(path.size(), kDepth);
  EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
  EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), kDepth);
}

TEST(RiFilesInputArchive, LinkCycleEndsEveryWalk) {
  const std::string record = U32(0) + U32(0) + U32(0xFFFFFFFF);
  // The child list holds the ids together in one frame, followed by one framed record per child in
  // the same order.
  const std::string children = Framed(U64(3) + U64(5)) + Framed(record) + Framed(record);
  RecordBuilder records;
  records.Start()
      .Record(64, archive_testing::ItemTreeBody(0, {}, children))
      .Record(80, archive_testing::LinksBody(1, {{3, 5}, {5, 3}}, {}))
      .Finish(5);
  ReadBack files(MetadataUnit(records.bytes()), "");
  RiFilesInputArchive& archive = files.Open();
  ASSERT_EQ(archive.GetLinkTable().size(), 2u);
  EXPECT_TRUE(archive.HasLinkedSlices());
  std::unique_ptr<ItemIdEnumerator> from = archive.EnumLinkedFromItems(5, 1, false);
  // In the pairs above the linking item comes first, so 3 links to 5. Going on from 3 leads back
  // to 5, where the walk began, and it stops there without reporting 5.
  EXPECT_EQ(from->NextId(), 3u);
  EXPECT_EQ(from->NextId(), kNoItemId);
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  std::shared_ptr<InputItemImpl> three = FindChild(archive, *root, 3);
  ASSERT_NE(three, nullptr);
  // The chain 3 -> 5 -> 3 ends at 5, whose record position the links do not hold.
  EXPECT_EQ(ThrownCode([&] { archive.GetRootLinkedItem(3); }), kLinkedPositionUnknownError);
  // Looking up a subitem the item does not have goes on through its links, so it meets the same
  // error as the direct question.
  EXPECT_EQ(ThrownCode([&] { three->FindSubitem(8); }), kLinkedPositionUnknownError);
}

// Links 3 -> 9, 4 -> 9, 5 -> 4 and 8 -> 9 of kind 1, and in the second archive also the root's
// link to 9.
TEST(RiFilesInputArchive, LinkedItemWalksByLimitAndInvalidation) {
  const auto ids = [](std::unique_ptr<ItemIdEnumerator> items) {
    std::vector<uint64_t> out;
    for (uint64_t id = items->NextId(); id != kNoItemId; id = items->NextId()) out.push_back(id);
    return out;
  };
  // Builds metadata with nothing but kind 1 links, each given as linking item and target. It sits
  // on the heap because an opened reader points into its ReadBack, which must stay in place.
  const auto archive_of = [](std::vector<std::pair<uint64_t, uint64_t>> links) {
    RecordBuilder records;
    records.Start().Record(80, archive_testing::LinksBody(1, links, {})).Finish(9);
    return std::make_unique<ReadBack>(MetadataUnit(records.bytes()), "");
  };
  std::unique_ptr<ReadBack> files = archive_of({{3, 9}, {4, 9}, {5, 4}, {8, 9}});
  RiFilesInputArchive& archive = files->Open();
  OutputInvalidateSuppImpl invalidated;
  archive.SetExternalInvalidateSupp(&invalidated);
  struct Case {
    uint64_t limit;
    bool skip;
    bool four_invalidated;
    std::vector<uint64_t> expected;
  };
  // For target 9 the direct linkers are 3, 4 and 8, and 5 comes in through 4. Once 4 is
  // invalidated and skipped it is left out, but the walk still passes through it, so 5 remains.
  const Case cases[] = {
      {kNoItemId, true, false, {3, 4, 5, 8}},
      {4, true, false, {3, 4}},  // the limit holds on every level
      {kNoItemId, true, true, {3, 5, 8}},
      {kNoItemId, false, true, {3, 4, 5, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Not undone between cases, so those that need 4 valid must come first in the table.
    if (c.four_invalidated) invalidated.InvalidateItem(4);
    EXPECT_EQ(ids(archive.EnumLinkedFromItems(9, 1, c.limit, c.skip)), c.expected);
  }
  EXPECT_TRUE(ids(archive.EnumLinkedFromItems(3, 1, kNoItemId, true)).empty());
  // Although four items link to 9, this enumeration is empty; with the root's link in the second
  // archive it gives just 0. For kind 2, which has no links stored, the result is null instead of
  // an empty enumerator, so callers must check for it.
  EXPECT_TRUE(ids(archive.EnumLinkedToItems(9, 1, true)).empty());
  EXPECT_EQ(archive.EnumLinkedToItems(9, 2, true), nullptr);

  std::unique_ptr<ReadBack> rooted = archive_of({{0, 9}, {3, 9}});
  EXPECT_EQ(ids(rooted->Open().EnumLinkedToItems(9, 1, true)), (std::vector<uint64_t>{0}));
}

TEST(RiFilesInputArchive, StoredSessionInformationSetsTheOptions) {
  struct Case {
    uint64_t flags;
    uint16_t schema;
    uint16_t options_format;
    bool compressed;
    bool session_flag;
    uint16_t schema_after;
    uint16_t format_after;
  };
  // Flag value 1 switches the session flag on, and 2 switches metadata compression off. The
  // header's format, 517, is taken where the options hold 0, while a format already set, 600, is
  // kept.
  const Case cases[] = {
      {0, 0, 0, true, false, 0, 517},
      {1, 7, 0, true, true, 7, 517},
      {2, 0, 600, false, false, 0, 600},
  };
  for (const Case& c : cases) {
    RecordBuilder records;
    // The information body is 48 bytes: 8 of flags, two numbers of 4, 2 for the schema number and
    // 30 zero bytes.
    records.SessionId()
        .Header(517, 1000)
        .Info(U64(c.flags) + U32(0) + U32(0) + U16(c.schema) + std::string(30, '\0'))
        .Finish(1);
    ReadBack files(MetadataUnit(records.bytes()), "");
    files.options->SetFormatNumber(c.options_format);
    // Cleared beforehand, so a true value afterwards can only come from the stored flags.
    files.options->SetSessionFlag(false);
    files.Open();
    EXPECT_EQ(files.options->IsMetadataCompressed(), c.compressed) << c.flags;
    EXPECT_EQ(files.options->GetSessionFlag(), c.session_flag) << c.flags;
    EXPECT_EQ(files.options->GetSchemaNumber(), c.schema_after) << c.flags;
    EXPECT_EQ(files.options->GetFormatNumber(), c.format_after) << c.flags;
  }
}

// Everything a reader can ask of every item, data and hashes included.
void ReadEverything(RiFilesInputArchive& archive) {
  // A stack of items still to visit, which walks the tree without recursion. Results are
  // discarded, because the caller only cares whether something is thrown.
  std::vector<std::shared_ptr<InputItemImpl>> pending{
      std::static_pointer_cast<InputItemImpl>(archive.GetItem(kItemIdRoot, kNoItemId))};
  while (!pending.empty()) {
    // Takes its own share of the item before the stack entry is removed, so the item lives through
    // this pass.
    std::shared_ptr<InputItemImpl> item = pending.back();
    pending.pop_back();
    item->IsPartiallyBroken();
    for (size_t i = 0; i < item->GetNonresidentAttributes().size(); ++i) {
      std::unique_ptr<NonresidentInputStream> stream = item->GetNonresidentStream(i);
      ReadAll(*stream, 65536);
    }
    if (item->IsHashAvailable()) {
      for (const NonresidentAttribute& attribute : item->GetNonresidentAttributes()) {
        // An item can have hashes while one of its attributes has none, so the pointer is checked
        // for each.
        if (const HashDataInfo* hash = item->FindAttributeHash(attribute.id)) {
          for (uint32_t block = 0; block < hash->GetCount(); ++block) {
            item->GetNonresidentMark(attribute.id, block);
          }
        }
      }
    }
    item->GetLinkedItem(1);
    item->GetRootLinkedItem();
    ChildPosition position;
    item->ResetChildPosition(position);
    while (item->MoveNextChild(position)) pending.push_back(item->LoadChild(position));
  }
}

// Cut and flipped copies of a written archive open and read to the end or fail with an engine
// error; nothing else escapes and nothing crashes.
TEST(RiFilesInputArchive, DamagedFilesGiveEngineErrors) {
  WrittenArchive written;
  const std::string metadata = written.archive.metadata.content();
  const std::string data = written.archive.data.content();
  auto read = [](const std::string& metadata_bytes, const std::string& data_bytes) {
    ReadBack files(metadata_bytes, data_bytes);
    try {
      ReadEverything(files.Open());
    } catch (const Common::Error& error) {
      // Engine errors carry 0x17 in their upper 16 bits, so 0x00170005 would pass. An exception of
      // another type is not caught here and fails the test.
      EXPECT_EQ(error.GetCode() >> 16, 0x17u) << std::hex << error.GetCode();
    }
  };
  for (size_t cut = 0; cut < metadata.size(); cut += 16) read(metadata.substr(0, cut), data);
  // Metadata is damaged at each byte in turn, one per copy. XOR with 0x5A flips four bits, so the
  // byte is sure to change.
  for (size_t at = 0; at < metadata.size(); ++at) {
    std::string flipped = metadata;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    read(flipped, data);
  }
  // The data file is only sampled. Steps of 4099 and 997 are odd, so the damaged places do not
  // keep falling on the same offset within blocks of a power-of-two size.
  for (size_t cut = 0; cut < data.size(); cut += 4099) read(metadata, data.substr(0, cut));
  for (size_t at = 0; at < data.size(); at += 997) {
    std::string flipped = data;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    read(metadata, flipped);
  }
}

// A reader shows nothing of a last unit that fails its check, but unlike a cut one it says so.
TEST(RiFilesInputArchive, ADamagedLastUnitIsWarnedOf) {
  WrittenArchive written;
  const std::string metadata = written.archive.metadata.content();
  std::string damaged = metadata;
  // Flipping a single bit in the last byte keeps the length intact, so the unit is complete but
  // fails its check. The cut case below removes that same byte instead.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);

  const struct {
    const char* label;
    std::string bytes;
    uint32_t tail;
    size_t warnings;
  } cases[] = {
      {"damaged", damaged, kTailDamagedLast, 1},
      {"cut", metadata.substr(0, metadata.size() - 1), kTailDroppedLast, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the trace first, so that the later call returns just what this opening produced.
    skrivo::TakeTraceRecords();
    ReadBack files(c.bytes, written.archive.data.content());
    EXPECT_EQ(files.Open().GetTailState(), c.tail);
    size_t warnings = 0;
    for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
      // Other trace records may appear as well. Only errors of level 3 whose first code is
      // kStreamCorruptedError count as the warning.
      if (record.kind == skrivo::TraceKind::kError && record.level == 3 &&
          record.codes.front() == kStreamCorruptedError) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace ArchiveApi
