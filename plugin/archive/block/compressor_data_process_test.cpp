/*
 * Runs the unpacking against in-memory buffers that act as both producer and recipient, with zlib
 * supplying the packed data. One test unpacks whole units across many small buffers, another cuts
 * a unit short and looks at the error chain and its parameters. The last test covers the table of
 * sizes per kind.
 */
#include "plugin/archive/block/compressor_data_process.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

// Hands out `input` in pieces of `piece` bytes, and output buffers of at most `room` bytes.
class Buffers : public InputBufferProducer, public OutputBufferRecipient {
 public:
  Buffers(const std::string& input, uint32_t piece, uint32_t room) : room_(room) {
    // With a piece of 1000, an input of 2500 bytes becomes buffers of 1000, 1000 and 500; an empty
    // input makes none.
    for (size_t at = 0; at < input.size(); at += piece) {
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(piece, input.size() - at));
      auto buffer = std::make_unique<UnitBuffer>(size, 0);
      std::memcpy(buffer->data.get(), input.data() + at, size);
      buffer->utilized = size;
      inputs_.push_back(std::move(buffer));
    }
  }

  UnitBuffer* NextInputBuffer() override {
    return next_ < inputs_.size() ? inputs_[next_++].get() : nullptr;
  }
  UnitBuffer* TakeEmptyBuffer(uint32_t size) override {
    // The minimum also cuts an all-ones request from Finish down to the room.
    outputs_.push_back(std::make_unique<UnitBuffer>(std::min(size, room_), 0));
    return outputs_.back().get();
  }

  std::string Output() const {
    std::string out;
    for (const auto& buffer : outputs_) {
      out.append(reinterpret_cast<const char*>(buffer->Begin()), buffer->UsedSize());
    }
    return out;
  }

 private:
  uint32_t room_;
  std::vector<std::unique_ptr<UnitBuffer>> inputs_;
  size_t next_ = 0;
  std::vector<std::unique_ptr<UnitBuffer>> outputs_;
};

std::string Deflated(const std::string& input) {
  // compressBound gives the worst case; compress2 then stores the real length in size, and the
  // string is cut to it.
  std::string out(compressBound(input.size()), '\0');
  uLongf size = out.size();
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(input.data()), input.size(), 6);
  out.resize(size);
  return out;
}

std::string Sample() {
  std::string text;
  // Comes to 88890 bytes, so output buffers of 4096 must be replaced at least 21 times.
  for (int i = 0; i < 5000; ++i) text += "unit content " + std::to_string(i) + "\n";
  return text;
}

TEST(CompressorDataProcess, UnpacksAcrossInputAndOutputBuffers) {
  const std::string plain = Sample();
  for (uint8_t nibble : {uint8_t{0}, uint8_t{8}}) {
    SCOPED_TRACE(int{nibble});
    // Nibble 0 gets the plain bytes, since its processor is expected to copy them unchanged.
    const std::string packed = nibble == 8 ? Deflated(plain) : plain;
    Buffers buffers(packed, 1000, 4096);
    CompressorDataProcess process(&buffers, &buffers, CreateArchiveDecompressor(nibble), 0, 0);
    while (process.IsActive()) process.Process(10000);
    EXPECT_EQ(buffers.Output(), plain);
  }
}

TEST(CompressorDataProcess, DamagedUnitNamesItsOffsetAndWord) {
  const std::string packed = Deflated(Sample());
  Buffers buffers(packed.substr(0, packed.size() / 2), 1000, 4096);
  CompressorDataProcess process(&buffers, &buffers, CreateArchiveDecompressor(8), 8192, 0x1234588);
  // The request exceeds the 88890 bytes of the sample, so one call has to run into the missing
  // half.
  const Common::Error error = error_testing::ExpectThrown([&] { process.Process(1 << 20); });
  // The outer code is added by Process, the inner one comes from the failure it caught.
  EXPECT_EQ(error_testing::ChainCodes(error),
            (std::vector<uint32_t>{kDecompressionError, kDecompressionError}));
  const ErrorRecord* record = error.GetRecord();
  EXPECT_EQ(record->operations->GetNumberParameter(record, "UnitOffset"), 8192u);
  EXPECT_EQ(record->operations->GetNumberParameter(record, "SizeAndType"), 0x1234588u);
  EXPECT_FALSE(process.IsActive());
}

TEST(SizeTable, KnowsTwoKinds) {
  SizeTable table;
  EXPECT_FALSE(table.HasSizesByType());
  table.InitSizeByType(10, 20);
  EXPECT_TRUE(table.HasSizesByType());
  // The non-const overload returns a reference, so 20 becomes 25 in the table itself.
  table.SizeByType(1) += 5;
  EXPECT_EQ(table.SizeByType(1), 25u);
  EXPECT_EQ(error_testing::ThrownCode([&] { table.SizeByType(2); }), kInvalidApiUsageError);
}

}  // namespace
}  // namespace ArchiveApi
