/*
 * Runs blobs through the full write chain into an in-memory tree and checks what is stored there
 * and what comes back through the read chain. `CopyChain` holds the tree and the writer over it,
 * and builds a fresh reader on request, so a test writes first and then either reads back or
 * inspects the tree's raw bytes and journal. Besides the round trip, the stored blobs are decoded
 * with OpenSSL, the lz4 tool and Python's zlib, which would expose an error that the project's own
 * encoder and decoder share. The remaining tests cover forward-only reading, streams dropped
 * before their close, and refused keys.
 */
#include "plugin/bridge/blob_crypt_decorators.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/bridge/adaptive_compressing_item_writer.h"
#include "plugin/bridge/data_copy.h"
#include "plugin/bridge/testing/blob_fixtures.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"
#include "plugin/streams/random_access_input_stream.h"

namespace AppBackup {
namespace {

using testing::BufferText;
using testing::FakeTreeStorage;
using testing::IsLz4Frame;
using testing::RandomBytes;
using testing::TestDataKey;
using testing::TextBytes;
using testing::WholeBlob;
using testing::WriteStreamedBlob;

constexpr std::uint32_t kLevel = 6;

// Reads until a null or empty block, so blocks shorter than requested do not end the loop. At
// 65536 bytes a call, a blob of 300000 bytes takes at least five reads that bring data.
std::string ReadAll(InputStream& stream) {
  std::string out;
  for (;;) {
    auto block = stream.Read(1 << 16);
    if (block == nullptr || block->GetDataSize() == 0) return out;
    out += BufferText(*block);
  }
}

// Compress, then encrypt, on the way in; decrypt, then decompress, on the way out.
struct CopyChain {
  // Must stay declared before `writer`: members are initialized in this order and destroyed in
  // reverse, so the tree exists when the writer opens on it and outlives the writer.
  FakeTreeStorage tree{{.name = u"root"}};
  std::unique_ptr<ItemWriter> writer = CreateAdaptiveCompressingItemWriter(
      CreateEncryptingItemWriter(tree.OpenWriter(), TestDataKey()), kLevel);
  std::unique_ptr<DataReader> Reader() {
    return CreateDecompressingDataReader(
        CreateDecryptingDataReader(tree.OpenReader(), TestDataKey()));
  }
};

// Covers a streamed blob, a whole blob, an empty one and a blob of a child item. Both writes of
// blob 2 carry the same text, so the check on it holds whichever of them the tree returns.
TEST(BlobCryptDecorators, CompressedEncryptedBlobsReadBackAsWritten) {
  CopyChain chain;
  const std::string noise = RandomBytes(300000);
  const std::string text = TextBytes(300000);
  WriteStreamedBlob(*chain.writer, 1, noise);  // stays LZ4
  BlobRecord whole = WholeBlob(2, text);       // moves to deflate
  chain.writer->WriteBlob(whole);
  WriteStreamedBlob(*chain.writer, 2, text);  // deflate through the stream
  WriteStreamedBlob(*chain.writer, 3, "");
  auto child = chain.writer->CreateChild(0, ItemUid{u"c"});
  WriteStreamedBlob(*child, 4, text);
  // Stored bytes are encrypted: neither plain nor an LZ4 frame.
  EXPECT_FALSE(IsLz4Frame(chain.tree.Root().blobs.at(1)));
  // CBC output comes in whole 16-byte blocks, and the chaining block stored in front is 16 bytes
  // too, so the total divides evenly whatever the compressed length was.
  EXPECT_EQ(chain.tree.Root().blobs.at(1).size() % 16, 0u);
  auto reader = chain.Reader();
  EXPECT_EQ(ReadAll(*reader->ReadBlob(1)), noise);
  EXPECT_EQ(ReadAll(*reader->ReadBlob(2)), text);
  EXPECT_EQ(ReadAll(*reader->ReadBlob(3)), "");
  // `FindChild` is called on the tree's own reader, which returns stored bytes, so the decoding
  // chain is built around the child anew.
  auto child_reader = CreateDecompressingDataReader(
      CreateDecryptingDataReader(chain.tree.OpenReader()->FindChild(ItemUid{u"c"}), TestDataKey()));
  EXPECT_EQ(ReadAll(*child_reader->ReadBlob(4)), text) << "children encrypt with the same key";
}

TEST(BlobCryptDecorators, OutsideToolsDecodeTheStoredBlobs) {
  CopyChain chain;
  const std::string noise = RandomBytes(100000);
  const std::string text = TextBytes(100000);
  WriteStreamedBlob(*chain.writer, 1, noise);
  BlobRecord whole = WholeBlob(2, text);
  chain.writer->WriteBlob(whole);
  const Crypto::DataKey key = TestDataKey();
  auto decrypt = [&](const std::string& stored) {
    // The leading block is the chaining value of the CBC data after it.
    const std::vector<std::uint8_t> cipher(stored.begin() + 16, stored.end());
    // The first byte of a data key names its format, as the password key in `ABadKeyIsRefused`
    // shows, so AES gets the key from the second byte on. The first 16 stored bytes go in as the
    // initialization vector.
    const auto plain = crypt_testing::OpensslCbcDecrypt(
        key.data() + 1, key.size() - 1, reinterpret_cast<const std::uint8_t*>(stored.data()),
        cipher, true);
    return std::string(plain.begin(), plain.end());
  };
  file_testing::TempDir dir;
  const std::string lz4 = decrypt(chain.tree.Root().blobs.at(1));
  ASSERT_TRUE(IsLz4Frame(lz4));
  file_testing::WriteFileBytes(dir / "blob.lz4", lz4);
  ASSERT_EQ(std::system(("lz4 -q -d -f " + dir / "blob.lz4" + " " + dir / "noise").c_str()), 0);
  EXPECT_EQ(file_testing::ReadFileBytes(dir / "noise"), noise);

  const std::string deflate = decrypt(chain.tree.Root().blobs.at(2));
  ASSERT_FALSE(IsLz4Frame(deflate));
  file_testing::WriteFileBytes(dir / "blob.deflate", deflate);
  // The -15 makes zlib expect raw deflate without a header, with a 32 KiB window. Bytes that
  // follow the end of the deflate data do not disturb it, while `d.eof` fails the script, and so
  // its exit status, if the data stops early.
  file_testing::WriteFileBytes(dir / "inflate.py",
                               "import sys, zlib\n"
                               "d = zlib.decompressobj(-15)\n"
                               "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
                               "assert d.eof\n"
                               "open(sys.argv[2], 'wb').write(out)\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + dir / "inflate.py" + " " + dir / "blob.deflate" +
                         " " + dir / "text")
                            .c_str()),
            0);
  EXPECT_EQ(file_testing::ReadFileBytes(dir / "text"), text);
}

TEST(BlobCryptDecorators, DecodedBlobsReadForwardOnly) {
  CopyChain chain;
  WriteStreamedBlob(*chain.writer, 1, RandomBytes(5000));
  const auto decoded = chain.Reader();
  const auto plain_only = CreateDecryptingDataReader(chain.tree.OpenReader(), TestDataKey());
  // The second reader only decrypts, so it yields the still compressed bytes; both decorators must
  // put the same stub on their streams.
  for (const DataReader* reader : {decoded.get(), plain_only.get()}) {
    auto blob = reader->ReadBlob(1);
    auto* positional = dynamic_cast<RandomAccessInputStream*>(blob.get());
    ASSERT_NE(positional, nullptr);
    // The position is now `first`, at most 100. The jump below thus starts at 1100 or less, well
    // inside a blob of 5000 bytes, and offset 0 lies behind the position.
    const std::uint64_t first = positional->Read(100)->GetDataSize();
    ASSERT_GT(first, 0u);
    EXPECT_GT(positional->PRead(first + 1000, 10)->GetDataSize(), 0u) << "ahead: skips by reading";
    EXPECT_EQ(error_testing::ExpectThrown([&] { positional->PRead(0, 10); }).GetCode(),
              kOperationNotSupportedErrorCode);
  }
}

TEST(BlobCryptDecorators, AnAbandonedCopyCommitsNothing) {
  FakeTreeStorage source({.name = u"root", .blobs = {{1, TextBytes(3000000)}}});
  CopyChain chain;
  {
    // Only the first 1048576 of 3000000 bytes are written, and the scope ends without a `Close`,
    // as when a copy fails midway. The target blob has been created by then but must not be closed
    // by the destructor.
    auto stream = chain.writer->CreateBlob(BlobRecord{BlockInfo{1, 0}, nullptr});
    auto input = source.OpenReader()->ReadBlob(1);
    stream->Write(input->Read(1 << 20));
  }
  const auto journal = chain.tree.Journal();
  EXPECT_EQ(journal.front(), "CreateBlob 1");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "CloseBlob"), 0);
  // A copy that completes closes its blob.
  CopyDataBlobs(*source.OpenReader(), *chain.writer);
  EXPECT_EQ(chain.tree.Journal().back(), "CloseBlob");
  // The finished copy went to the same tag through the same writer, so the abandoned stream must
  // leave neither the writer nor the blob unusable.
  EXPECT_EQ(ReadAll(*chain.Reader()->ReadBlob(1)), TextBytes(3000000));
}

// Making a decorator merely stores the key; the error comes when `CreateBlob` or `ReadBlob` starts
// an AES file. Blob 1 is written with a good key first, so that the read with an empty key has
// stored data to open.
TEST(BlobCryptDecorators, ABadKeyIsRefused) {
  CopyChain chain;
  WriteStreamedBlob(*chain.writer, 1, "data");
  const Crypto::DataKey password_key{Crypto::kPasswordKeyFormat, 'p', 'w'};
  EXPECT_TRUE(error_testing::Thrown([&] {
                CreateEncryptingItemWriter(chain.tree.OpenWriter(), password_key)
                    ->CreateBlob(BlobRecord{BlockInfo{2, 0}, nullptr});
              }).HasError());
  EXPECT_TRUE(error_testing::Thrown([&] {
                CreateDecryptingDataReader(chain.tree.OpenReader(), Crypto::DataKey{})->ReadBlob(1);
              }).HasError());
}

}  // namespace
}  // namespace AppBackup
