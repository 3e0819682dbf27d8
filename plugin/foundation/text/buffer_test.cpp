/*
 * Tests the buffer creators for size, address, copying and above all ownership. A buffer that
 * counts its destructions is put in owning, borrowing and sharing holders, and the count is
 * checked after each region goes away or fails to be made. The error tests also pin down codes,
 * texts and site ids.
 */
#include "plugin/foundation/text/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugin/foundation/errors/error.h"

namespace {

using AppBackup::Buffer;
using Holder = AppBackup::PointerVariant<Buffer>;

// Counts destructions, so ownership mistakes show as a wrong count (and LeakSanitizer reports).
class TrackedBuffer : public Buffer {
 public:
  explicit TrackedBuffer(int& destroyed) : destroyed_(destroyed) {}
  ~TrackedBuffer() override { ++destroyed_; }
  void* GetData() const override { return const_cast<char*>(bytes_); }
  std::uint64_t GetDataSize() const override { return sizeof(bytes_); }

 private:
  // Refers to the test's own counter, which has to be declared before the buffers so that it
  // outlives them.
  int& destroyed_;
  char bytes_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST(Buffer, UninitializedBufferHasExactSizeAndAnAddress) {
  auto empty = CreateUninitializedBuffer(0);
  EXPECT_EQ(empty->GetDataSize(), 0u);
  EXPECT_NE(empty->GetData(), nullptr);
  auto buffer = CreateUninitializedBuffer(4096);
  EXPECT_EQ(buffer->GetDataSize(), 4096u);
  std::memset(buffer->GetData(), 0x5A, 4096);  // writable for its creator
  EXPECT_EQ(static_cast<std::uint8_t*>(buffer->GetData())[4095], 0x5A);
}

TEST(Buffer, UninitializedBufferOf4GiBIsOutOfRange) {
  try {
    // 2^32 is the smallest size that no longer fits the 32-bit size the buffer is created with.
    CreateUninitializedBuffer(4294967296ull);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15d0034u);
    EXPECT_EQ(error.GetText(),
              u"Value 4294967296 is out of range. Source type size: 8; Target type size: 4.");
    // The id is the site constant of buffer.cpp plus the number given at the creation site, so
    // changing either there breaks this check.
    EXPECT_EQ(error.GetRecord()->site_id, 0x52BF2756E37DBEAEull + 21);
  }
}

TEST(Buffer, BlobBufferCopiesTheBytes) {
  auto empty = CreateBufferOverBlob({});
  EXPECT_EQ(empty->GetData(), nullptr);
  EXPECT_EQ(empty->GetDataSize(), 0u);
  std::vector<std::uint8_t> blob{1, 2, 3};
  auto buffer = CreateBufferOverBlob(blob);
  // Changing and growing the original afterwards would show through if the buffer merely referred
  // to it.
  blob[0] = 9;
  blob.push_back(4);
  ASSERT_EQ(buffer->GetDataSize(), 3u);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer->GetData());
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[2], 3);
  AppBackup::EmptyBuffer none;
  EXPECT_EQ(none.GetData(), nullptr);
  EXPECT_EQ(none.GetDataSize(), 0u);
}

TEST(BufferRegion, ViewsThePrefixOfEveryKindOfSource) {
  int destroyed = 0;
  {
    auto owned = Holder::Owned(std::make_unique<TrackedBuffer>(destroyed));
    // Taken before the region is made, since the holder is empty afterwards.
    const void* bytes = owned->GetData();
    auto region = CreateBufferRegion(owned, 8);  // the whole source is accepted
    EXPECT_EQ(owned.Get(), nullptr);
    EXPECT_EQ(owned.GetKind(), 0u);
    EXPECT_EQ(region->GetData(), bytes);
    EXPECT_EQ(region->GetDataSize(), 8u);
    // A region of size 0 reports a null address even though its source has bytes.
    auto zero_holder = Holder::Owned(CreateBufferOverBlob({7, 7}));
    auto zero = CreateBufferRegion(zero_holder, 0);
    EXPECT_EQ(zero->GetData(), nullptr);
    EXPECT_EQ(zero->GetDataSize(), 0u);
  }
  EXPECT_EQ(destroyed, 1);  // the owned source went with its region

  // Lives until the test ends, so its own destruction is counted after the last check.
  TrackedBuffer borrowed_source(destroyed);
  {
    auto borrowed = Holder::Borrowed(&borrowed_source);
    auto region = CreateBufferRegion(borrowed, 3);
    EXPECT_EQ(static_cast<const char*>(region->GetData())[2], 3);
  }
  EXPECT_EQ(destroyed, 1);  // borrowed: untouched

  // Declared outside the block so that it outlasts both the shared pointer and the holder, leaving
  // the region with the last reference.
  std::unique_ptr<Buffer> region;
  {
    auto shared_source = std::make_shared<TrackedBuffer>(destroyed);
    auto shared = Holder::Shared(shared_source);
    region = CreateBufferRegion(shared, 5);
  }
  EXPECT_EQ(destroyed, 1);  // the region keeps the shared source alive
  EXPECT_EQ(static_cast<const char*>(region->GetData())[4], 5);
  region.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(BufferRegion, OversizedRegionRaisesAndReleasesTheSource) {
  int destroyed = 0;
  auto owned = Holder::Owned(std::make_unique<TrackedBuffer>(destroyed));
  try {
    // One byte past the source's 8, the smallest size that must fail.
    CreateBufferRegion(owned, 9);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15d001fu);
    EXPECT_EQ(error.GetText(), u"Internal error: An expression test has failed.");
    EXPECT_STREQ(error.GetRecord()->operations->GetAnsiParameter(error.GetRecord(), "Expression"),
                 "Size <= (Source->GetDataSize() - StartPosition)");
    EXPECT_EQ(error.GetRecord()->site_id, 0x52BF2756E37DBEAEull + 88);
  }
  // The region had already taken the source when the check failed, so unwinding deleted both,
  // once.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(owned.Get(), nullptr);

  TrackedBuffer borrowed_source(destroyed);
  auto borrowed = Holder::Borrowed(&borrowed_source);
  EXPECT_THROW(CreateBufferRegion(borrowed, 100), Common::Error);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(borrowed.Get(), nullptr);

  Holder nothing;
  // The missing source is tested before the size, so even an empty region over nothing raises.
  EXPECT_THROW(CreateBufferRegion(nothing, 0), Common::Error);
}

}  // namespace
