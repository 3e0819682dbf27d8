/*
 * Opens encrypted blocks written by the test helpers and checks the plain text, seeks, control
 * requests and construction failures of the stream over them. Open first parses the trailer of the
 * container's last block, then builds the stream from the same raw file, the password and the
 * parsed lengths. The raw file is a recording one kept beside the stream, so a test can compare
 * what the caller sees with what reached the container. Error checks compare chains of codes, the
 * outer error first and its cause after it. TakeFileObjectError also empties the stream's slot,
 * which the seek and request loops need before their next case.
 */
#include "plugin/streams/crypt/decrypted_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/stream_wrapping.h"
#include "plugin/streams/crypt/testing/crypt_blocks.h"
#include "plugin/streams/crypt/testing/trailer_checks.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::DecryptedStream;
using Backup::Streams::Crypto::DecryptionData;
using crypt_testing::Bytes;
using crypt_testing::QuickKey;
using crypt_testing::Text;
using crypt_testing::WriteBlock;
using file_testing::ChainCodes;
using file_testing::RecordingRiFile;
using file_testing::Thrown;
using Codes = std::vector<uint32_t>;

// The i / 251 term breaks the 256-byte period of i * 7: bytes 0 and 256 would both be 0, but byte
// 256 becomes 1. Data returned from a position 256 bytes off therefore cannot pass as the right
// data.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Cuts the result to the reported count, so a short read shows as a shorter vector. Because `done`
// starts at 0, a read that does nothing gives an empty one.
Bytes ReadSome(ri_file& file, uint32_t size) {
  Bytes out(size);
  uint32_t done = 0;
  file.Read(out.data(), size, &done);
  out.resize(done);
  return out;
}

// The last block of `container`, opened with `information` (null: the trailer's).
struct Opened {
  std::shared_ptr<RecordingRiFile> raw;
  DecryptionData data;
  std::unique_ptr<DecryptedStream> stream;
};

Opened Open(const Bytes& container, const Crypto::EncryptionParameters* information,
            const std::u16string& password = u"secret") {
  Opened opened;
  opened.raw = std::make_shared<RecordingRiFile>(container);
  // Whether `information` is null also tells the parser which placement to expect; a container
  // written the other way is refused here, before a stream exists.
  opened.data = DecryptionData(*opened.raw, container.size(), information != nullptr);
  opened.stream = std::make_unique<DecryptedStream>(opened.raw, password, opened.data, information);
  return opened;
}

TEST(DecryptedStream, ReadsOnlyTheDataOfItsBlock) {
  const auto key = QuickKey(u"secret");
  {  // Five bytes: the padding and the trailer after them are never read.
    const Opened opened =
        Open(WriteBlock(Text("hello"), u"secret", key.information), &key.information);
    EXPECT_EQ(opened.stream->GetSize(), 5u);
    EXPECT_EQ(ReadSome(*opened.stream, 100), Text("hello"));
    // Reading at the end gives zero bytes and leaves the slot empty; the end of the data is not an
    // error.
    EXPECT_EQ(ReadSome(*opened.stream, 100), Bytes());
    EXPECT_FALSE(opened.stream->HasError());
  }
  {  // A block behind 20 bytes of another, read in the middle and to its end.
    const Bytes plain = Pattern(1000);
    const Opened opened = Open(WriteBlock(plain, u"secret", key.information, 20), &key.information);
    // The block starts at 20, so 12 filler bytes bring it to 32 and the 16-byte initial block
    // follows: 12 + 16 = 28.
    EXPECT_EQ(opened.data.header_length, 28u);
    // 500 is 31 * 16 + 4, so this read starts inside a cipher block and not on its edge.
    EXPECT_EQ(opened.stream->Seek(500), 500u);
    EXPECT_EQ(ReadSome(*opened.stream, 10), Bytes(plain.begin() + 500, plain.begin() + 510));
    EXPECT_EQ(opened.stream->SeekEnd(-3), 997u);
    // Ten bytes are asked for at 997 of 1000, and three come back.
    EXPECT_EQ(ReadSome(*opened.stream, 10), Bytes(plain.end() - 3, plain.end()));
    opened.stream->Rewind();
    EXPECT_EQ(ReadSome(*opened.stream, 2000), plain);
  }
  {  // A block with its own key: the information comes from its trailer.
    const Bytes plain = Pattern(300);
    const Opened opened = Open(WriteBlock(plain, u"secret", {}, 7), nullptr);
    EXPECT_GT(opened.data.info_length, 0u);
    EXPECT_EQ(ReadSome(*opened.stream, 300), plain);
  }
}

// Positions 0 to 40 are valid for 40 bytes of data, the end included. The accepted seeks finish at
// 20, and each refused one below starts from there and must leave the stream there.
TEST(DecryptedStream, SeeksStayInsideTheData) {
  const auto key = QuickKey(u"secret");
  const Opened opened = Open(WriteBlock(Pattern(40), u"secret", key.information), &key.information);
  DecryptedStream& stream = *opened.stream;
  EXPECT_EQ(stream.Seek(40), 40u);
  EXPECT_EQ(stream.SeekEnd(-40), 0u);
  EXPECT_EQ(stream.SeekRel(25), 25u);
  EXPECT_EQ(stream.SeekRel(-5), 20u);
  EXPECT_FALSE(stream.HasError());

  // From position 20 the relative cases miss by one on either side: 20 - 21 = -1 and 20 + 21 = 41.
  // UINT64_MAX would be -1 if taken as signed, and INT64_MIN has no positive counterpart, so a
  // check that negates the distance would overflow.
  const struct {
    const char* function;
    std::function<uint64_t()> seek;
  } refused[] = {
      {"Seek", [&] { return stream.Seek(41); }},
      {"Seek", [&] { return stream.Seek(UINT64_MAX); }},
      {"SeekRel", [&] { return stream.SeekRel(-21); }},
      {"SeekRel", [&] { return stream.SeekRel(21); }},
      {"SeekRel", [&] { return stream.SeekRel(INT64_MIN); }},
      {"SeekEnd", [&] { return stream.SeekEnd(1); }},
      {"SeekEnd", [&] { return stream.SeekEnd(-41); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(c.seek(), 20u);
    // Taking the error empties the slot; otherwise the next case would be ignored and still report
    // 20.
    const Common::Error error = TakeFileObjectError(stream);
    EXPECT_EQ(ChainCodes(error), Codes{kStreamSeekError});
    // The error record names the public method that was called, so the three seeks must stay
    // distinguishable even where they share code.
    EXPECT_STREQ(error.GetRecord()->function, c.function);
    EXPECT_EQ(stream.SeekRel(0), 20u);
  }
  // While the slot holds an error nothing moves or reads.
  stream.Seek(41);
  // Seek(0) is valid in itself; it reports 20 because the error of Seek(41) was left in the slot.
  EXPECT_EQ(stream.Seek(0), 20u);
  EXPECT_EQ(ReadSome(stream, 5), Bytes());
}

TEST(DecryptedStream, FiltersControlRequests) {
  // Under a password key nothing is decrypted: the requests reach the container as sent.
  const auto information = crypt_testing::PasswordKeyInformation(u"secret");
  const Bytes container =
      WriteBlock(Pattern(16), u"secret", crypt_testing::QuickKey(u"secret").information, 0);
  Opened opened;
  opened.raw = std::make_shared<RecordingRiFile>(container);
  opened.data = DecryptionData(*opened.raw, container.size(), true);
  // These two requests get an answer from the raw file, while the block size request used at the
  // end gets none and comes back as not supported.
  opened.raw->answers[kPreloadRequest] = 0;
  opened.raw->answers[kCurrentVolumeRequest] = 0;
  opened.raw->request_bytes[kPreloadRequest] = sizeof(PreloadRequest);
  DecryptedStream stream(opened.raw, u"secret", opened.data, &information);

  const struct {
    uint64_t length;
    uint64_t reaching;
  } preloads[] = {{100, 84}, {16, 0}, {5, 0}};  // the header is 16 bytes
  // Plain position 0 lies at container position 0 + 16, so the offset becomes 16. The length loses
  // the 16 header bytes and stops at 0 instead of wrapping: 100 gives 84, while 16 and 5 both give
  // 0.
  for (const auto& c : preloads) {
    PreloadRequest preload;
    preload.length = c.length;
    stream.IOCTL(&preload);
    ASSERT_FALSE(stream.HasError());
    PreloadRequest seen;
    std::memcpy(&seen, opened.raw->requests.back().data(), sizeof seen);
    EXPECT_EQ(uint64_t{seen.offset}, 16u);  // packed fields: copied, not bound to references
    EXPECT_EQ(uint64_t{seen.length}, c.reaching);
  }

  for (const uint32_t code :
       {kPadRequest, kCurrentVolumeRequest, MakeRequestCode("ASYR"), MakeRequestCode("ASYW")}) {
    // An unchanged request count shows that the refusal comes from the stream itself and that the
    // container never saw the request.
    const size_t before = opened.raw->requests.size();
    uint8_t request[32] = {};
    // The filter goes by the code in the first four bytes; the rest of the request stays zero.
    std::memcpy(request, &code, 4);
    stream.IOCTL(request);
    EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileNotSupported});
    EXPECT_EQ(opened.raw->requests.size(), before);
  }
  // Others pass unchanged; their errors reach the stream.
  BlockSizeRequest block_size;
  stream.IOCTL(&block_size);
  EXPECT_EQ(opened.raw->request_codes().back(), kBlockSizeRequest);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(stream)), Codes{kFileNotSupported});
  // The error was moved into the stream's slot, not copied, so the raw file can be used again.
  EXPECT_FALSE(opened.raw->HasError());
}

// Each failure must arrive as kStreamFileError with its cause behind it, whether the cause is the
// key, the trailer or an error the raw file held beforehand.
TEST(DecryptedStream, ConstructionFailures) {
  const auto key = QuickKey(u"secret");
  const Bytes outside = WriteBlock(Text("hello"), u"secret", key.information);
  const Bytes inside = WriteBlock(Text("hello"), u"secret", {});
  const DecryptionData outside_data = [&] {
    RecordingRiFile file(outside);
    return DecryptionData(file, outside.size(), true);
  }();
  DecryptionData no_information = outside_data;  // a trailer read as if it had none
  DecryptionData cut_information = [&] {
    RecordingRiFile file(inside);
    return DecryptionData(file, inside.size(), false);
  }();
  // The lengths and the copy in `information` stay as parsed; only the end moves. The expected
  // end-of-file shows that the stream fetches the information from the raw file, at a place
  // counted back from `size`, and does not use that copy.
  cut_information.size += 1000;  // the information would lie past the container's end

  const struct {
    const char* label;
    Bytes container;
    DecryptionData data;
    const Crypto::EncryptionParameters* information;
    std::u16string password;
    bool raw_in_error;
    Codes codes;
  } cases[] = {
      {"wrong password",
       outside,
       outside_data,
       &key.information,
       u"guess",
       false,
       {kStreamFileError, kFileWrongPassword}},
      {"no information anywhere",
       outside,
       no_information,
       nullptr,
       u"secret",
       false,
       {kStreamFileError, kFileCorrupted}},
      {"information cut short",
       inside,
       cut_information,
       nullptr,
       u"secret",
       false,
       {kStreamFileError, kFileEndReached}},
      {"raw file in error",
       outside,
       outside_data,
       &key.information,
       u"secret",
       true,
       {kStreamFileError, kFileReadError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto raw = std::make_shared<RecordingRiFile>(c.container);
    // The error is pending before construction starts, so it must be reported as the cause even
    // though container, key and password are good.
    if (c.raw_in_error) SetFileObjectError(*raw, MakeFileError({}, kFileReadError));
    const Common::Error error =
        Thrown([&] { DecryptedStream(raw, c.password, c.data, c.information); });
    EXPECT_EQ(ChainCodes(error), c.codes);
    // The raw file is shared with the caller, so a failed constructor must not leave an error in
    // its slot.
    EXPECT_FALSE(raw->HasError());
  }
}

// Blocks that share their information are opened with the key recovered once: the same plain text
// as through the password, and the recovery fails with the same causes.
TEST(DecryptedStream, ARecoveredKeyOpensLikeItsPassword) {
  const auto key = QuickKey(u"secret");
  const Bytes plain = Pattern(1000);
  const Bytes container = WriteBlock(plain, u"secret", key.information, 20);
  auto raw = std::make_shared<RecordingRiFile>(container);
  const DecryptionData data(*raw, container.size(), true);
  DecryptedStream stream(raw, Crypto::RecoverKeyForDecrypting(u"secret", key.information), data);
  EXPECT_EQ(ReadSome(stream, 2000), plain);
  EXPECT_FALSE(stream.HasError());

  // No stream is involved here: the recovery throws the same outer code as the constructor, so
  // callers can handle both ways of opening a block alike.
  EXPECT_EQ(ChainCodes(Thrown([&] { Crypto::RecoverKeyForDecrypting(u"guess", key.information); })),
            (Codes{kStreamFileError, kFileWrongPassword}));
  EXPECT_EQ(ChainCodes(Thrown([&] { Crypto::RecoverKeyForDecrypting(u"secret", {}); })),
            (Codes{kStreamFileError, kFileCorrupted}));
}

}  // namespace
