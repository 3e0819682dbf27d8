/*
 * Presents engine attributes as file objects, so that generic stream code can read, write and copy
 * them. EnumAttributes yields a cursor over one residency, and MoveNext or FindAttributeByTag must
 * put it on an attribute before an AttributeStreamWrapper is built, because the constructor seeks
 * at once. CopyResidentAttribute joins such a wrapper to an Archive2OutputStream. Engine calls
 * made by the two file objects go through KeepFailure, which turns an exception into the object's
 * stored error, and their methods test that error before touching the engine again.
 */
#include "plugin/storage/archive2/attribute_streams.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/progress/progress.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5E81D27A0C4B93F6;
// Serves both as the failure result and as the value a wrapper's position has before its first
// seek. Read as a signed number it is negative, so no valid offset equals it.
constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};
// Bounds the buffer used to skip forward, however far apart the key points are.
constexpr std::uint32_t kSkipChunkBytes = 65536;

// The engine's enumerator lists both residencies; the cursor keeps one of them.
class EngineAttributeCursor final : public AttributeCursor {
 public:
  EngineAttributeCursor(std::unique_ptr<ArchiveApi::AttributeEnumerator> owner,
                        ArchiveApi::InputAttributeEnumerator& attributes, std::uint32_t residency)
      : owner_(std::move(owner)), attributes_(attributes), residency_(residency) {}

  bool MoveNext() override {
    while (attributes_.MoveNext()) {
      // The deduplicated bit is masked out first, so a deduplicated resident attribute still
      // counts as resident.
      const bool resident = (attributes_.GetKind() & ~ArchiveApi::kDeduplicatedAttributeBit) == 0;
      if (resident == (residency_ == kResident)) return true;
    }
    return false;
  }
  std::uint32_t GetId() override { return attributes_.GetId(); }
  std::uint64_t Size() override { return attributes_.Size(); }
  std::uint32_t Read(void* buffer, std::uint32_t size) override {
    return attributes_.Read(buffer, size);
  }
  std::uint64_t SetStreamToKeyPoint(std::uint64_t position) override {
    return attributes_.SetStreamToKeyPoint(position);
  }

 private:
  // Owns the object that attributes_ refers to; both are views of one enumerator, so they have to
  // live and die together.
  std::unique_ptr<ArchiveApi::AttributeEnumerator> owner_;
  ArchiveApi::InputAttributeEnumerator& attributes_;
  std::uint32_t residency_;
};

// Runs `call`, keeping an engine failure in the object's slot; false when it failed.
template <class Call>
bool KeepFailure(file_object& object, Call&& call) {
  try {
    call();
    return true;
  } catch (const Common::Error&) {
    SetFileObjectError(object, ErrorFromCurrentException(GetEmptyError()));
  } catch (const std::bad_alloc&) {
    SetFileObjectError(object, ErrorFromCurrentException(GetEmptyError()));
  }
  return false;
}

}  // namespace

std::unique_ptr<AttributeCursor> EnumAttributes(ArchiveApi::Item& item, std::uint32_t residency) {
  // A stored item lists one residency with its data readable.
  if (auto* stored = dynamic_cast<ArchiveApi::InputItemFacade*>(&item)) {
    std::unique_ptr<ArchiveApi::InputAttributeEnumerator> attributes =
        stored->EnumAttributes(residency);
    // Refers to the enumerator itself and not to the pointer, so it stays valid when ownership
    // moves into the cursor.
    ArchiveApi::InputAttributeEnumerator& reference = *attributes;
    return std::make_unique<EngineAttributeCursor>(std::move(attributes), reference, residency);
  }
  // Other items list both residencies together, and the cursor's MoveNext then filters them.
  std::unique_ptr<ArchiveApi::AttributeEnumerator> all = item.EnumAttributes();
  auto* attributes = dynamic_cast<ArchiveApi::InputAttributeEnumerator*>(all.get());
  // Only stored items read their attributes back, and theirs are input enumerators.
  if (attributes == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "attributes");
  return std::make_unique<EngineAttributeCursor>(std::move(all), *attributes, residency);
}

// The caller keeps the item alive for as long as this stream is used; the other constructor shares
// ownership instead.
Archive2OutputStream::Archive2OutputStream(ArchiveApi::Item& item, std::uint32_t id,
                                           std::uint32_t residency)
    : item_(&item), id_(id), residency_(residency) {
  KeepFailure(*this, [&] { item_->ResetAttribute(id_, residency_); });
}

Archive2OutputStream::Archive2OutputStream(std::shared_ptr<ArchiveApi::Item> item, std::uint32_t id,
                                           std::uint32_t residency)
    : holder_(std::move(item)), item_(holder_.get()), id_(id), residency_(residency) {
  KeepFailure(*this, [&] { item_->ResetAttribute(id_, residency_); });
}

void Archive2OutputStream::Write(const void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  // The count is zeroed before this test, so a caller that ignores the error still sees that
  // nothing was written.
  if (HasError()) return;
  if (KeepFailure(*this, [&] { item_->WriteAttribute(id_, residency_, buffer, size); })) {
    *done = size;
  }
}

AttributeStreamWrapper::AttributeStreamWrapper(std::unique_ptr<AttributeCursor> cursor)
    : owned_(std::move(cursor)), cursor_(owned_.get()) {
  // The position starts as all ones, so this seek is not taken for a move to the same place. It
  // really sends the engine to the start, even if the cursor has been read from before.
  Seek(0);
}

// The cursor is borrowed: it must outlive the wrapper and stay on the same attribute while the
// wrapper is in use.
AttributeStreamWrapper::AttributeStreamWrapper(AttributeCursor& cursor) : cursor_(&cursor) {
  Seek(0);
}

void AttributeStreamWrapper::Read(void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  std::uint32_t read = 0;
  if (KeepFailure(*this, [&] { read = cursor_->Read(buffer, size); })) {
    *done = read;
    // Advances by what the engine delivered, which can be less than was asked for.
    position_ += read;
  }
}

std::uint64_t AttributeStreamWrapper::GetSize() {
  if (HasError()) return kNoPosition;
  std::uint64_t size = kNoPosition;
  if (!KeepFailure(*this, [&] { size = cursor_->Size(); })) return kNoPosition;
  return size;
}

// Goes to the key point at or before the target, then reads the rest away. With a key point 150000
// bytes short of the target, it reads 65536, 65536 and 18928 bytes.
std::uint64_t AttributeStreamWrapper::Seek(std::uint64_t offset) {
  if (HasError()) return kNoPosition;
  // Has to come before the clamp, which would otherwise turn a wrapped negative offset into a seek
  // to the end.
  if (static_cast<std::int64_t>(offset) < 0) {
    SetFileObjectError(*this, MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileInvalidUsage));
    return kNoPosition;
  }
  if (offset == position_) return position_;
  const std::uint64_t size = GetSize();
  if (size == kNoPosition) return kNoPosition;
  const std::uint64_t target = std::min(offset, size);
  std::uint64_t reached = 0;
  if (!KeepFailure(*this, [&] { reached = cursor_->SetStreamToKeyPoint(target); })) {
    return kNoPosition;
  }
  // Set before skipping, because Read counts on from this position.
  position_ = reached;
  if (reached >= target) return reached;
  // Between key points: read forward to the offset.
  std::vector<unsigned char> scratch(std::min<std::uint64_t>(target - position_, kSkipChunkBytes));
  while (!HasError() && position_ < target) {
    std::uint32_t done = 0;
    Read(scratch.data(),
         static_cast<std::uint32_t>(std::min<std::uint64_t>(target - position_, kSkipChunkBytes)),
         &done);
    // An empty read ends the skip, which would otherwise never finish; the position actually
    // reached is returned.
    if (done == 0) break;
  }
  return HasError() ? kNoPosition : position_;
}

std::uint64_t AttributeStreamWrapper::SeekRel(std::int64_t distance) {
  // A move to before the start wraps round: position 10 and distance -11 give all ones, which Seek
  // refuses as negative.
  return Seek(position_ + static_cast<std::uint64_t>(distance));
}

std::uint64_t AttributeStreamWrapper::SeekEnd(std::int64_t distance) {
  const std::uint64_t size = GetSize();
  if (size == kNoPosition) return kNoPosition;
  // A distance of -3 in 5000 bytes gives 4997, while a positive distance is clamped back to the
  // size.
  return Seek(size + static_cast<std::uint64_t>(distance));
}

bool FindAttributeByTag(AttributeCursor& cursor, std::uint8_t tag) {
  // Moves before it looks, so the current attribute is not examined and a repeated call finds the
  // next match.
  while (cursor.MoveNext()) {
    if ((cursor.GetId() & 0xFF) == tag) return true;
  }
  return false;
}

void CopyResidentAttribute(const CopyStreamOptions& options, AttributeCursor& cursor,
                           ArchiveApi::Item& target) {
  // The wrapper borrows the cursor, so the caller can go on enumerating after the copy.
  AttributeStreamWrapper source(cursor);
  Archive2OutputStream output(target, cursor.GetId(), kResident);
  CopyStreamResult result;
  // An outcome other than a finished copy is raised, and bytes already written to the target are
  // not taken back here.
  if (CopyStream(source, output, options, result) != kCopyStreamCopied) throw result.error;
}

}  // namespace AppBackup::Archive2
