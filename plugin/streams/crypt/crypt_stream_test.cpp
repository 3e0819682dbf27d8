/*
 * Drives the three factories from end to end. Chains written by one factory or by the block
 * helpers are read back through another and compared as text. The remaining cases check the error
 * codes when writing in clear is refused or the container's size cannot be had, and that a refused
 * target stays untouched.
 */
#include "plugin/streams/crypt/crypt_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/file/scratch/memory_file.h"
#include "plugin/streams/crypt/testing/crypt_blocks.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::CreateCryptingRIOFile;
using Backup::Streams::Crypto::CreateDecryptingRIFile;
using Backup::Streams::Crypto::CreateEncryptingRIOFile;
using crypt_testing::Bytes;
using crypt_testing::Text;
using file_testing::ChainCodes;
using file_testing::RecordingRiFile;
using file_testing::ScriptedTarget;
using file_testing::Thrown;
using Codes = std::vector<uint32_t>;

// Asks for 10 bytes more than the reported size, so a stream that returns data past its end shows
// up as extra bytes. The result is cut to what was really read.
Bytes ReadAll(ri_file& file) {
  Bytes out(file.GetSize() + 10);
  uint32_t done = 0;
  file.Seek(0);
  file.Read(out.data(), static_cast<uint32_t>(out.size()), &done);
  out.resize(done);
  return out;
}

void Write(o_file& file, const std::string& text) {
  uint32_t done = 0;
  file.Write(text.data(), static_cast<uint32_t>(text.size()), &done);
  EXPECT_EQ(done, text.size());
}

TEST(CryptStreamFactories, WriteAChainThatReadsBack) {
  auto target = std::make_shared<ScriptedTarget>();
  {
    std::unique_ptr<o_file> writing = CreateEncryptingRIOFile(target, u"secret", 3);
    Write(*writing, "first block, ");
    writing->Flush();
    Write(*writing, "second block");
    writing->Flush();
    EXPECT_FALSE(writing->HasError());
  }
  // The container is bigger than the chain: the end is given.
  Bytes container = target->bytes;
  const auto chain_end = static_cast<int64_t>(container.size());
  // The zeros after the chain make the default end wrong: it would be 4096, where there is no
  // trailer to start from.
  container.resize(4096, 0);
  uint32_t version = 0;
  std::unique_ptr<ri_file> reading = CreateDecryptingRIFile(
      std::make_shared<RecordingRiFile>(container), u"secret", nullptr, chain_end, &version);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(ReadAll(*reading), Text("first block, second block"));

  // Read-write: the container's size is its end; a block appended reads with the others.
  std::shared_ptr<rio_file> file = CreateMemoryFile();
  uint32_t done = 0;
  file->Write(target->bytes.data(), static_cast<uint32_t>(target->bytes.size()), &done);
  {
    // The -1 takes the end from the file's size, which works because the file holds the chain and
    // nothing after it.
    std::unique_ptr<rio_file> both = CreateCryptingRIOFile(file, u"secret", 3, -1, &version);
    EXPECT_EQ(ReadAll(*both), Text("first block, second block"));
    Write(*both, ", third");
    both->Flush();
    EXPECT_EQ(ReadAll(*both), Text("first block, second block, third"));
    EXPECT_FALSE(both->HasError());
  }
  // Opened anew after the read-write stream is gone, so the text can only come from what reached
  // the file. The default end also shows that the appended block finishes exactly at the file's
  // end.
  std::unique_ptr<ri_file> again = CreateDecryptingRIFile(file, u"secret");
  EXPECT_EQ(ReadAll(*again), Text("first block, second block, third"));
}

TEST(CryptStreamFactories, InformationHeldOutsideTheBlocks) {
  const auto key = crypt_testing::QuickKey(u"secret");
  // Both blocks are written with the same key information, because the reader applies the one it
  // is given to every block.
  Bytes container = crypt_testing::WriteBlock(Text("one "), u"secret", key.information);
  // The second block is made for its place in the container: it starts at the first one's size,
  // and at plain offset 4, the length of "one ".
  const Bytes second =
      crypt_testing::WriteBlock(Text("two"), u"secret", key.information, container.size(), 4);
  // The bytes returned for the second block count from the container's start, so the part the
  // first block already fills is skipped.
  container.insert(container.end(), second.begin() + static_cast<int64_t>(container.size()),
                   second.end());
  std::unique_ptr<ri_file> reading = CreateDecryptingRIFile(
      std::make_shared<RecordingRiFile>(container), u"secret", &key.information);
  EXPECT_EQ(ReadAll(*reading), Text("one two"));
}

TEST(CryptStreamFactories, RefuseWritingInClear) {
  auto target = std::make_shared<ScriptedTarget>();
  std::shared_ptr<rio_file> file = CreateMemoryFile();
  // Each writing factory is tried with each of the two refused settings; the other setting is
  // valid, so only one can cause the error.
  const struct {
    const char* label;
    std::function<void()> create;
  } cases[] = {
      {"writing, no password", [&] { CreateEncryptingRIOFile(target, u"", 3); }},
      {"writing, password key", [&] { CreateEncryptingRIOFile(target, u"secret", 0); }},
      {"read-write, no password", [&] { CreateCryptingRIOFile(file, u"", 3); }},
      {"read-write, password key", [&] { CreateCryptingRIOFile(file, u"secret", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ChainCodes(Thrown(c.create)), Codes{kFileInvalidUsage});
  }
  EXPECT_TRUE(target->bytes.empty());
  // No events means that the refusal came before any call reached the target.
  EXPECT_TRUE(target->events.empty());
}

TEST(CryptStreamFactories, AContainerInErrorWhenItsSizeIsAsked) {
  // The content is never parsed: the error set beforehand stops the factory when it asks for the
  // size.
  auto container = std::make_shared<RecordingRiFile>(Bytes(100, 0));
  SetFileObjectError(*container, MakeFileError({}, kFileReadError));
  EXPECT_EQ(ChainCodes(Thrown([&] { CreateDecryptingRIFile(container, u"secret"); })),
            (Codes{kStreamFileError, kFileReadError}));
  // The error has moved into the thrown one as its cause, so the container is left without it.
  EXPECT_FALSE(container->HasError());
  std::shared_ptr<rio_file> file = CreateMemoryFile();
  SetFileObjectError(*file, MakeFileError({}, kFileReadError));
  EXPECT_EQ(ChainCodes(Thrown([&] { CreateCryptingRIOFile(file, u"secret", 3); })),
            (Codes{kStreamFileError, kFileReadError}));
}

}  // namespace
