// Archive data written by the block layer's stream writer into encrypted files and read back
// through its input streams; the cipher text checked against the openssl tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/crypt/auto_rewinding_file.h"
#include "plugin/archive/crypt/decrypting_file.h"
#include "plugin/archive/crypt/encrypting_file.h"
#include "plugin/archive/crypt/encryption_parameters.h"
#include "plugin/archive/crypt/testing/crypt_fixtures.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/testing/openssl_cbc.h"

namespace ArchiveApi {
namespace {

using archive_crypt_testing::AesKeySettings;
using archive_crypt_testing::DataBlock;
using file_testing::FakeFile;

constexpr uint64_t kCipherBlock = 16;

// Rounds up to a multiple of 16 and leaves multiples alone: 44 gives 59 / 16 * 16 = 48, and 48
// stays 48.
uint64_t RoundUpToBlock(uint64_t value) {
  return (value + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
}

// One data stream of each of `contents`, stored (level 0), through a manager that starts at
// `position`; the manager's flush closes the last cipher block.
void WriteStreams(o_file& file, uint64_t position, const std::vector<std::string>& contents) {
  // The ASSERT macros return from this function only, so a failure here is recorded but does not
  // stop the calling test.
  std::unique_ptr<OutputStreamManager> manager =
      CreateOutputStreamManager(file, position, 0, 517, 4096);
  for (const std::string& content : contents) {
    std::unique_ptr<OutputStream> stream = manager->CreateStream(0, false);
    std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
    // Each write takes at most 65536 bytes: 150000 bytes go as 65536, 65536 and 18928.
    for (size_t at = 0; at < content.size(); at += 65536) {
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(65536, content.size() - at));
      ASSERT_EQ(sub_stream->Write(content.data() + at, size), size);
    }
    // Closing runs from the inside out, sub-stream before stream, and the manager is flushed once
    // after the last stream.
    sub_stream->Close();
    ASSERT_TRUE(stream->Close());
  }
  ASSERT_FALSE(manager->Flush(true).HasError());
}

// The chain of units that starts at `offset`.
std::string ReadChain(ri_file& file, uint64_t offset) {
  // The manager is built anew for each call, so a second read of the same chain goes back to the
  // file instead of to units cached by an earlier one.
  InputStreamManager manager(file, false, kDataUnitCacheBytes, nullptr);
  SequenceInputStream stream(manager, CreateDefaultPositionProducer(manager, offset, 0));
  std::string out;
  std::string buffer(100000, '\0');
  // The streams report failures by throwing; Thrown turns that into an error value, and whatever
  // was read before it is still returned.
  const Common::Error error = error_testing::Thrown([&] {
    // A read of 0 bytes ends the chain; shorter reads than the buffer are normal and only the
    // bytes obtained are appended.
    while (const uint32_t got = stream.Read(buffer.data(), static_cast<uint32_t>(buffer.size()))) {
      out.append(buffer, 0, got);
    }
  });
  EXPECT_FALSE(error.HasError()) << std::hex << error.GetCode();
  return out;
}

// Runs the whole round trip for each possible distance between the block's end and the next cipher
// block, with the cipher text also decrypted by openssl as an independent check.
TEST(EncryptedArchiveFile, EveryAlignmentBeforeTheLeadingBlockReadsBack) {
  const std::string data = archive_testing::RandomBytes(150000, 3);
  const EncryptionSettings settings = AesKeySettings();
  // Key information of 12 to 27 bytes puts 0 to 15 alignment bytes behind the block.
  for (uint32_t length = 12; length < 28; ++length) {
    // Length 12 ends the block at 16 and needs no alignment, 13 ends it at 17 and needs 15 bytes,
    // and 27 ends it at 31 and needs 1.
    const uint64_t block_end = 4 + length;
    SCOPED_TRACE(RoundUpToBlock(block_end) - block_end);
    auto owned = std::make_unique<FakeFile>(DataBlock(length));
    // The reference stays valid after the moves below: they hand over ownership, and the object
    // itself remains where it is.
    FakeFile& raw = *owned;
    std::unique_ptr<rio_file> file = std::move(owned);
    ASSERT_FALSE(WrapForEncryptionAndDecryption(file, settings, false).HasError());
    WriteStreams(*file, block_end, {data});
    const std::string content = raw.content();
    // The leading cipher block starts here, so the first unit of the archive lies 16 bytes further
    // on.
    const uint64_t leading = RoundUpToBlock(block_end);
    // The flush in WriteStreams fills the last cipher block, so the file ends on a block boundary.
    ASSERT_EQ(content.size() % kCipherBlock, 0u);
    EXPECT_EQ(content.find(data.substr(0, 32)), std::string::npos);

    // The openssl tool decrypts what follows the leading block, which chains it.
    const std::vector<uint8_t> cipher(content.begin() + leading + kCipherBlock, content.end());
    // The first key byte is the format and the 32 behind it are the AES key. The leading block's
    // cipher text serves as the initialisation vector, since CBC chains each block to the one
    // before it.
    const std::vector<uint8_t> plain = crypt_testing::OpensslCbcDecrypt(
        settings.key.data() + 1, 32, reinterpret_cast<const uint8_t*>(content.data()) + leading,
        cipher, false);
    const std::string plain_text(plain.begin(), plain.end());
    // The plain text is the chain of units, not the bare data, so only the first and last 1000
    // bytes are looked for.
    EXPECT_NE(plain_text.find(data.substr(0, 1000)), std::string::npos);
    EXPECT_NE(plain_text.find(data.substr(data.size() - 1000)), std::string::npos);

    std::unique_ptr<ri_file> reader = std::make_unique<FakeFile>(content);
    // This position becomes the data start of the wrapped file; the reads below use absolute
    // positions in the same file.
    reader->Seek(block_end);
    ASSERT_FALSE(WrapArchiveForDecryption(reader, settings).HasError());
    EXPECT_TRUE(ReadChain(*reader, leading + kCipherBlock) == data);
    // Reads the same range without the block layer, so the decryptor is compared with openssl byte
    // for byte.
    reader->Seek(leading + kCipherBlock);
    std::string ours(plain_text.size(), '\0');
    uint32_t done = 0;
    reader->Read(ours.data(), static_cast<uint32_t>(ours.size()), &done);
    EXPECT_TRUE(ours.substr(0, done) == plain_text);
  }
}

// Runs out of space in the middle of an archive, then checks that later writes are refused even
// after the space has come back.
TEST(EncryptedArchiveFile, AWriteFailureMidArchiveLeavesNothingBehindIt) {
  // The 300000 bytes written below pass this point well before they end. It is 6250 whole cipher
  // blocks.
  constexpr uint64_t kFaultAt = 100000;
  auto owned = std::make_unique<FakeFile>(DataBlock(20));
  FakeFile& raw = *owned;
  raw.FailAtByte(kFaultAt, kFileDiskFull);
  std::unique_ptr<rio_file> file = std::move(owned);
  ASSERT_FALSE(WrapForEncryptionAndDecryption(file, AesKeySettings(), false).HasError());
  // The manager and the direct writes below share this one wrapper, so the error state is read and
  // cleared through it.
  AutoRewindingRioFileWrapper both(file.get());
  const std::string data = archive_testing::RandomBytes(300000, 4);
  const Common::Error thrown = error_testing::Thrown([&] {
    // The start position 24 is the size of DataBlock(20): the 4-byte header word and 20 bytes of
    // key information.
    std::unique_ptr<OutputStreamManager> manager =
        CreateOutputStreamManager(both, 24, 0, 517, 4096);
    std::unique_ptr<OutputStream> stream = manager->CreateStream(0, false);
    std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
    for (size_t at = 0; at < data.size(); at += 65536) {
      sub_stream->Write(data.data() + at,
                        static_cast<uint32_t>(std::min<size_t>(65536, data.size() - at)));
    }
    sub_stream->Close();
    (void)stream->Close();
    // The flush has to report the disk error even when none of the calls before it threw.
    EXPECT_EQ(manager->Flush(true).GetCode(), kFileDiskFull);
  });
  // The writer may throw on the way or keep the error for the flush; both are accepted, but no
  // other error code is.
  EXPECT_TRUE(!thrown.HasError() || thrown.GetCode() == kFileDiskFull) << thrown.GetCode();
  const std::string cut = raw.content();
  // The bytes before the fault stay in the file, which ends exactly where the space did.
  EXPECT_EQ(cut.size(), kFaultAt);

  // The disk has room again, yet nothing goes behind the cut: the cipher chain moved past it.
  raw.FailAtByte(~uint64_t{0}, kFileDiskFull);
  (void)TakeFileObjectError(both);
  const std::string more(64, 'm');
  uint32_t done = 0;
  // The error slot was cleared just above, so this failure comes from state kept below it, not
  // from an old error still in the slot.
  both.Write(more.data(), static_cast<uint32_t>(more.size()), &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(both.GetError().GetCode(), kFileDiskFull);
  (void)TakeFileObjectError(both);
  // Clears the slot again, so that the error seen after the flush is the flush's own.
  both.Flush();
  EXPECT_TRUE(both.HasError());
  EXPECT_EQ(raw.content(), cut);
}

// Gives the storage of a range inside the encrypted data back to a real file system and checks
// that the data on both sides still decrypts.
TEST(EncryptedArchiveFile, ReleasedStorageKeepsTheBlocksAroundItReadable) {
  file_testing::TempDir directory;
  const std::string path = directory / "data";
  file_testing::WriteFileBytes(path, DataBlock(40));
  Common::Error open_error;
  std::unique_ptr<rio_file> file(OpenPosixFile(path, O_RDWR, true, 0600, open_error));
  ASSERT_FALSE(open_error.HasError());
  ASSERT_FALSE(WrapForEncryptionAndDecryption(file, AesKeySettings(), false).HasError());
  const std::string data = archive_testing::RandomBytes(4 << 20, 8);
  // The block ends at 44; 4 alignment bytes and the leading block of 16 follow, so the data starts
  // at 64.
  PadRequest pad;
  pad.position = 44;
  file->IOCTL(&pad);
  const uint64_t data_at = pad.position + pad.added;
  uint32_t done = 0;
  file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  // The allocated blocks are measured below, so the data must have left the encryptor first.
  file->Flush();
  ASSERT_FALSE(file->HasError()) << file->GetError().GetCode();
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // A range that starts and ends inside cipher blocks: only whole ones go, less the last.
  const uint64_t begin = data_at + 100001;
  const uint64_t end = data_at + 3000007;
  DeallocateRequest release{kRequestDeallocate, begin, end - begin};
  file->IOCTL(&release);
  ASSERT_FALSE(file->HasError()) << file->GetError().GetCode();
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Only storage is given back: the file keeps its length, and the positions behind the range stay
  // valid.
  EXPECT_EQ(after.st_size, before.st_size);
  // The range is 2900006 bytes; asking for just over 2500000 leaves room for file system blocks
  // that are only partly covered. st_blocks counts units of 512 bytes.
  EXPECT_LT(after.st_blocks * 512, before.st_blocks * 512 - 2500000);

  // Offsets are relative to the data start. A short read returns a shorter string and so fails the
  // comparison.
  auto read = [&](uint64_t from, uint64_t to) {
    std::string bytes(to - from, '\0');
    file->Seek(data_at + from);
    file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
    return bytes.substr(0, done);
  };
  EXPECT_TRUE(read(0, 100001) == data.substr(0, 100001));
  EXPECT_TRUE(read(3000007, data.size()) == data.substr(3000007));
  EXPECT_FALSE(file->HasError()) << file->GetError().GetCode();
}

// Creating and recovering a key must use the same settings, so both go through this function.
// Algorithm 0 gives a password key, which leaves the data in clear; the default gives a block
// cipher key.
Crypto::KeyProtectionSettings PasswordProtection(uint32_t algorithm = 3) {
  Crypto::KeyProtectionSettings protection;
  protection.algorithm = algorithm;
  protection.iterations_log2 = 1;
  protection.protectors.push_back({{}, u"secret"});
  return protection;
}

// The key of an existing stream, recovered with the password.
void Recover(Stream& stream, uint32_t algorithm = 3) {
  // The key information comes from the stream itself; together with the password it yields the
  // key, which is then handed back to the stream.
  Crypto::EncryptionParameters information;
  ASSERT_FALSE(stream.GetKeyInformation(information).HasError());
  EncryptionSettings settings;
  ASSERT_FALSE(
      RecoverEncryptionSettings(PasswordProtection(algorithm), settings, information).HasError());
  ASSERT_FALSE(stream.SetRecoveredKey(settings.key).HasError());
}

// Takes one archive through three lives, each starting from the bytes the last one left: created,
// reopened for update with the key recovered, and opened for reading.
TEST(EncryptedArchiveFile, StreamsEncryptByDefaultAndAppendedDataReadsWhole) {
  const std::string first = archive_testing::RandomBytes(200000, 5);
  const std::string second = archive_testing::RandomBytes(70000, 6);
  std::string content;
  uint64_t first_at = 0;
  {
    auto owned = std::make_unique<FakeFile>();
    FakeFile& raw = *owned;
    std::unique_ptr<NewStream> stream = CreateNewStream(std::move(owned));
    ASSERT_FALSE(stream->SetEncryption(PasswordProtection()).HasError());
    uint64_t position = 0;
    // The call sets position to where the data may start, behind the block that SetEncryption has
    // caused to be written.
    rio_file* output = stream->GetOutputFile(position);
    ASSERT_NE(output, nullptr);
    first_at = RoundUpToBlock(position) + kCipherBlock;
    WriteStreams(*output, position, {first});
    // The fake file belongs to the stream and goes with it at the end of this scope, so its bytes
    // are copied out first.
    content = raw.content();
  }
  EXPECT_EQ(content.find(first.substr(0, 32)), std::string::npos);

  // Opened for update: the old data is read while new data is appended through the same file.
  uint64_t second_at = 0;
  {
    auto owned = std::make_unique<FakeFile>(content);
    FakeFile& raw = *owned;
    std::unique_ptr<Stream> stream = OpenUpdateStream(std::move(owned));
    ASSERT_TRUE(stream->IsEncrypted());
    Recover(*stream);
    ASSERT_NE(stream->GetReadWriteFile(), nullptr);
    // Reading moves the file's position, while an append has to land at its end; this wrapper lets
    // both use one file in turn.
    AutoRewindingRioFileWrapper both(stream->GetReadWriteFile());
    EXPECT_TRUE(ReadChain(both, first_at) == first);
    uint64_t position = 0;
    stream->GetOutputFile(position);
    // No rounding is needed: the first flush closed its last cipher block, so position is already
    // a multiple of 16 and the new leading block starts right there.
    second_at = position + kCipherBlock;
    WriteStreams(both, position, {second});
    // Reads the old chain again after the append, which must not have touched it or disturbed
    // decryption.
    EXPECT_TRUE(ReadChain(both, first_at) == first);
    content = raw.content();
  }
  EXPECT_EQ(content.find(second.substr(0, 32)), std::string::npos);

  std::unique_ptr<Stream> stream = OpenReadStream(std::make_unique<FakeFile>(content));
  Recover(*stream);
  ri_file* input = stream->GetInputFile();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(ReadChain(*input, first_at) == first);
  EXPECT_TRUE(ReadChain(*input, second_at) == second);
}

// A password key (format 0) would leave the data in clear behind an encryption data block: new
// streams refuse it, while archives that already hold one still open and read.
TEST(EncryptedArchiveFile, PasswordKeysAreReadButNeverWritten) {
  auto owned = std::make_unique<FakeFile>();
  FakeFile& raw = *owned;
  std::unique_ptr<NewStream> stream = CreateNewStream(std::move(owned));
  EXPECT_EQ(stream->SetEncryption(PasswordProtection(0)).GetCode(), kFileNotSupported);
  EXPECT_FALSE(stream->IsEncrypted());
  // The refusal comes before anything is written, so not even an encryption data block is left
  // behind.
  EXPECT_EQ(raw.content(), "");

  // An old archive: the block of a password key, then the units in clear.
  Crypto::DataKey key;
  Crypto::EncryptionParameters information;
  ASSERT_FALSE(Crypto::GenerateKey(PasswordProtection(0), key, information).HasError());
  ASSERT_EQ(key[0], Crypto::kPasswordKeyFormat);
  // The block is put together by hand, a 4-byte header word and then the key information, because
  // new streams refuse to write this kind.
  std::string block(4, '\0');
  PutLittleEndian(
      block.data(),
      MakeBlockHeaderWord(kEncryptionInfoType, 0, static_cast<uint32_t>(information.size())), 4);
  FakeFile old_archive(block + std::string(information.begin(), information.end()));
  // Seeking to the end returns the size of the block, which is where the units may start.
  const uint64_t block_end = old_archive.SeekEnd(0);
  const std::string data = archive_testing::RandomBytes(50000, 7);
  WriteStreams(old_archive, block_end, {data});
  // The file takes no padding requests: the writer pads to its default unit of 4096.
  const uint64_t first_unit = (block_end + 4095) / 4096 * 4096;
  // For a block of up to 4096 bytes the rounding above gives 4096, so the chain is expected there
  // and not directly behind the block.
  std::unique_ptr<Stream> reader =
      OpenReadStream(std::make_unique<FakeFile>(old_archive.content()));
  ASSERT_TRUE(reader->IsEncrypted());
  Recover(*reader, 0);
  ri_file* input = reader->GetInputFile();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(ReadChain(*input, first_unit) == data);
}

}  // namespace
}  // namespace ArchiveApi
