// The file objects through which archive2 items read and write engine attributes, so that flat
// records, checked writes and stream copies work on attributes unchanged:
// `Archive2OutputStream` (an o_file that writes one attribute) and `AttributeStreamWrapper` (an
// ri_file that reads the attribute an `AttributeCursor` stands on, with seeking). Neither locks
// anything: callers serialise on the storage mutex. Engine failures are kept in the file
// object's error slot, after which every call does nothing; only `CopyResidentAttribute` throws.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/copy_stream.h"

namespace ArchiveApi {
class Item;
class InputAttributeEnumerator;
}  // namespace ArchiveApi

namespace AppBackup::Archive2 {

inline constexpr std::uint32_t kResident = 0;
inline constexpr std::uint32_t kNonresident = 1;

// The attributes of one residency of a stored item, in the engine's order. One thread.
class AttributeCursor {
 public:
  virtual ~AttributeCursor() = default;
  // Stands on the next attribute; false at the end.
  virtual bool MoveNext() = 0;
  virtual std::uint32_t GetId() = 0;
  virtual std::uint64_t Size() = 0;
  virtual std::uint32_t Read(void* buffer, std::uint32_t size) = 0;
  // Where reading goes on: the key point at or before `position`.
  virtual std::uint64_t SetStreamToKeyPoint(std::uint64_t position) = 0;
};

// The resident (kResident) or nonresident attributes of `item`. Items being written cannot list
// theirs: the engine's refusal passes through.
std::unique_ptr<AttributeCursor> EnumAttributes(ArchiveApi::Item& item, std::uint32_t residency);

class Archive2OutputStream : public o_file {
 public:
  // Empties the attribute; a failure to do so is kept in the error slot.
  Archive2OutputStream(ArchiveApi::Item& item, std::uint32_t id, std::uint32_t residency);
  Archive2OutputStream(std::shared_ptr<ArchiveApi::Item> item, std::uint32_t id,
                       std::uint32_t residency);
  // Appends the bytes to the attribute.
  void Write(const void* buffer, std::uint32_t size, std::uint32_t* done) override;
  void Flush() override {}

 private:
  std::shared_ptr<ArchiveApi::Item> holder_;
  ArchiveApi::Item* item_;
  std::uint32_t id_;
  std::uint32_t residency_;
};

class AttributeStreamWrapper : public ri_file {
 public:
  // Both stand at position 0 of the cursor's current attribute once built.
  explicit AttributeStreamWrapper(std::unique_ptr<AttributeCursor> cursor);
  explicit AttributeStreamWrapper(AttributeCursor& cursor);

  void Read(void* buffer, std::uint32_t size, std::uint32_t* done) override;
  // All ones after a failure.
  std::uint64_t GetSize() override;
  // Clamped to the size; a negative offset is 0x4001F "Invalid usage.". All ones on failure.
  std::uint64_t Seek(std::uint64_t offset) override;
  std::uint64_t SeekRel(std::int64_t distance) override;
  std::uint64_t SeekEnd(std::int64_t distance) override;

 private:
  std::unique_ptr<AttributeCursor> owned_;
  AttributeCursor* cursor_;
  std::uint64_t position_ = ~std::uint64_t{0};
};

// Moves the cursor on to the first attribute whose id's low byte is `tag` (rank and other bits
// not looked at); false when the attributes end first.
bool FindAttributeByTag(AttributeCursor& cursor, std::uint8_t tag);

// Copies the cursor's current attribute into the resident attribute of the same id on `target`;
// raises what the copy reports.
void CopyResidentAttribute(const CopyStreamOptions& options, AttributeCursor& cursor,
                           ArchiveApi::Item& target);

}  // namespace AppBackup::Archive2
