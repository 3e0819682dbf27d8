/*
 * Answers which children an item has and hands out streams over their records, by walk position or
 * by id. The map-based containers share one walk, which keeps the current id in the caller's
 * `ChildPosition`; the one over a metadata part parses it when first asked. The uniting container
 * passes positions on to its members and records which member holds an id as walks, lookups and
 * counts meet it, so asking it for a record by id needs one of those first.
 */
#include "plugin/archive/internal/model/input_children.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x2D8F6A13C5E70B49;

[[noreturn]] void ThrowUsage(const char* site) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, site, 1));
}

// The caller owns a clone with its own position, put back to the start; the container's stream is
// not moved. A child added with a null stream gives null.
std::unique_ptr<InputStream> CloneFromStart(const InputStream* stream) {
  if (stream == nullptr) return nullptr;
  std::unique_ptr<InputStream> copy = stream->Clone();
  copy->Rewind();
  return copy;
}

}  // namespace

// Both specializations must stand before the instantiations below: the general template declares
// this overload without a body.
template <>
std::optional<uint64_t>& ChildContainerWithEnum<InputStream*>::Cursor(ChildPosition& position) {
  return position.stream_cursor;
}

template <>
std::optional<uint64_t>& ChildContainerWithEnum<ChildRecordPlace>::Cursor(ChildPosition& position) {
  return position.offset_cursor;
}

template <typename T>
bool ChildContainerWithEnum<T>::HasChildren() {
  return !Children().empty();
}

template <typename T>
bool ChildContainerWithEnum<T>::HasChild(uint64_t id) {
  return Children().count(id) != 0;
}

template <typename T>
uint32_t ChildContainerWithEnum<T>::GetChildCount() {
  return static_cast<uint32_t>(Children().size());
}

// The cursor is an id, so the next child is found by search. With children 3 and 7, no cursor
// gives 3, 3 gives 7, and 7 gives false and clears the cursor; a further call starts over at 3.
template <typename T>
bool ChildContainerWithEnum<T>::MoveNext(ChildPosition& position) {
  const std::map<uint64_t, T>& children = Children();
  std::optional<uint64_t>& cursor = Cursor(position);
  auto next = cursor ? children.upper_bound(*cursor) : children.begin();
  cursor = next == children.end() ? std::nullopt : std::optional(next->first);
  return cursor.has_value();
}

template <typename T>
bool ChildContainerWithEnum<T>::MovePrev(ChildPosition& position) {
  const std::map<uint64_t, T>& children = Children();
  std::optional<uint64_t>& cursor = Cursor(position);
  auto at = cursor ? children.lower_bound(*cursor) : children.end();
  // `at` is the current child, or the end for a new walk. This test also covers an empty map,
  // where `std::prev` would be undefined.
  if (at == children.begin()) {
    cursor.reset();
    return false;
  }
  cursor = std::prev(at)->first;
  return true;
}

template <typename T>
uint64_t ChildContainerWithEnum<T>::GetChildId(const ChildPosition& position) {
  const std::optional<uint64_t>& cursor = Cursor(position);
  if (!cursor) ThrowUsage("GetChildId");
  return *cursor;
}

// The member bodies are in this source file, so another element type needs its own line here,
// after them.
template class ChildContainerWithEnum<InputStream*>;
template class ChildContainerWithEnum<ChildRecordPlace>;

std::unique_ptr<InputStream> ContainerInputChildren::GetChildItem(const ChildPosition& position) {
  if (!position.stream_cursor) ThrowUsage("GetChildItem");
  return CloneFromStart(children_.at(*position.stream_cursor));
}

std::unique_ptr<InputStream> ContainerInputChildren::GetChildItemById(uint64_t id) {
  auto found = children_.find(id);
  if (found == children_.end()) ThrowUsage("GetChildItemById");
  return CloneFromStart(found->second);
}

SingleInputChildren::SingleInputChildren(const InputStream& children_part)
    : stream_(children_part) {}

const std::map<uint64_t, ChildRecordPlace>& SingleInputChildren::Children() {
  PreloadAllItems();
  return children_;
}

void SingleInputChildren::PreloadAllItems() {
  if (parsed_) return;
  // After a failure, later questions see the children placed so far: none when the subtrees were
  // missing.
  parsed_ = true;  // a failed parse is not repeated
  std::unique_ptr<InputStream> ids = stream_.SliceFromCurrent();
  if (!ids) return;
  subtrees_ = stream_.SliceToEnd();
  if (!subtrees_) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE_AT(kSiteConstant, "PreloadAllItems", 1),
                                       stream_.GetAbsolutePosition());
  }
  // The sizes are read here once, walking the subtrees in order, so that opening a child reads
  // nothing more.
  std::unique_ptr<InputStream> at = subtrees_->Clone();
  at->Rewind();
  uint64_t offset = 0;
  uint8_t id_bytes[8];
  // The nth id belongs to the nth record, a u32 size and that many bytes. Ids 7 and 3 over sizes 2
  // and 0 get the places {0, 2} and {6, 0}.
  while (ids->Read(id_bytes, 8) == 8) {
    const uint64_t id = GetLittleEndian<uint64_t>(id_bytes);
    uint8_t size_bytes[4];
    if (offset > subtrees_->GetSize() || at->Read(size_bytes, 4) != 4) {
      throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE_AT(kSiteConstant, "PreloadAllItems", 2),
                                         subtrees_->GetPosition());
    }
    const uint32_t size = GetLittleEndian<uint32_t>(size_bytes);
    // A repeated id keeps its first place, yet its record still counts in `offset`, or later
    // records would be misplaced.
    children_.try_emplace(id, ChildRecordPlace{static_cast<uint32_t>(offset), size});
    // Widened first: in 32 bits, a size of 0xFFFFFFFF plus 4 would wrap to 3.
    offset += 4 + uint64_t{size};
    at->Skip(size);
  }
}

// Callers parse first, since `subtrees_` must be set. The size word is stepped over: place {0, 2}
// gives the 2 bytes from offset 4.
std::unique_ptr<InputStream> SingleInputChildren::ChildAt(const ChildRecordPlace& place) const {
  // A record that would start at the end of the part is none.
  if (place.size == 0 || uint64_t{place.offset} + 4 >= subtrees_->GetSize()) return nullptr;
  return subtrees_->SliceFromOffset(place.offset + 4, place.size);
}

std::unique_ptr<InputStream> SingleInputChildren::GetChildItem(const ChildPosition& position) {
  PreloadAllItems();
  if (!position.offset_cursor) ThrowUsage("GetChildItem");
  return ChildAt(children_.at(*position.offset_cursor));
}

std::unique_ptr<InputStream> SingleInputChildren::GetChildItemById(uint64_t id) {
  PreloadAllItems();
  auto found = children_.find(id);
  if (found == children_.end()) ThrowUsage("GetChildItemById");
  return ChildAt(found->second);
}

void MulitiInputChildren::AddChildren(std::unique_ptr<InputChildren> container) {
  if (!container) return;
  members_.push_back(std::move(container));
  // Puts the new member into the window still to be searched. Older members may fall back into it;
  // walking them again is harmless, as `Register` keeps the first holder.
  high_ = static_cast<uint32_t>(members_.size());
}

bool MulitiInputChildren::IsValidPosition(const ChildPosition& position) {
  return position.member < members_.size() && members_[position.member]->IsValidPosition(position);
}

bool MulitiInputChildren::MoveNext(ChildPosition& position) {
  if (position.member >= members_.size()) {
    if (members_.empty()) return false;
    position.member = 0;
    // `ResetPosition` of this container clears only `member`, so a cursor left by an abandoned
    // walk has to be cleared here.
    members_[0]->ResetPosition(position);
  }
  // Loops because members may be empty. Past the last one `member` equals the count, which counts
  // as outside: the next step in either direction starts a new walk.
  while (!members_[position.member]->MoveNext(position)) {
    ++position.member;
    low_ = std::max(low_, position.member);
    if (position.member >= members_.size()) return false;
    members_[position.member]->ResetPosition(position);
  }
  if (position.member >= low_ && position.member < high_) {
    Register(members_[position.member]->GetChildId(position), position.member);
  }
  return true;
}

bool MulitiInputChildren::MovePrev(ChildPosition& position) {
  if (position.member >= members_.size()) {
    if (members_.empty()) return false;
    position.member = static_cast<uint32_t>(members_.size() - 1);
    members_[position.member]->ResetPosition(position);
  }
  while (true) {
    if (members_[position.member]->MovePrev(position)) {
      if (position.member >= low_ && position.member < high_) {
        Register(members_[position.member]->GetChildId(position), position.member);
      }
      return true;
    }
    // Walked from its end, this member has no unregistered child left. Newest first, an id held by
    // members 0 and 1 is registered for 1; a forward walk registers it for 0.
    high_ = std::min(high_, position.member);
    if (position.member == 0) {
      position.member = kNoMember;
      return false;
    }
    --position.member;
    members_[position.member]->ResetPosition(position);
  }
}

bool MulitiInputChildren::HasChild(uint64_t id) {
  if (registered_.count(id) != 0) return true;
  // Goes from the newest member to the oldest. A hit returns before `high_` moves, because the
  // rest of that member is not registered yet.
  for (uint32_t i = high_; i-- > low_;) {
    ChildPosition walk;
    members_[i]->ResetPosition(walk);
    while (members_[i]->MoveNext(walk)) {
      const uint64_t child = members_[i]->GetChildId(walk);
      Register(child, i);
      if (child == id) return true;
    }
    high_ = i;
  }
  return false;
}

// Counts distinct ids, so it finishes every member in the window: {1, 2} and {2, 3} give 3.
uint32_t MulitiInputChildren::GetChildCount() {
  for (uint32_t i = low_; i < high_; ++i) {
    ChildPosition walk;
    members_[i]->ResetPosition(walk);
    while (members_[i]->MoveNext(walk)) Register(members_[i]->GetChildId(walk), i);
    low_ = i + 1;
  }
  return static_cast<uint32_t>(registered_.size());
}

InputChildren& MulitiInputChildren::Member(const ChildPosition& position, const char* site) {
  if (position.member >= members_.size()) ThrowUsage(site);
  return *members_[position.member];
}

uint64_t MulitiInputChildren::GetChildId(const ChildPosition& position) {
  return Member(position, "GetChildId").GetChildId(position);
}

std::unique_ptr<InputStream> MulitiInputChildren::GetChildItem(const ChildPosition& position) {
  return Member(position, "GetChild").GetChildItem(position);
}

// Looks among registered ids only: one that a member holds but nothing has met yet throws as well.
std::unique_ptr<InputStream> MulitiInputChildren::GetChildItemById(uint64_t id) {
  auto found = registered_.find(id);
  if (found == registered_.end()) ThrowUsage("GetChildItemById");
  return members_[found->second]->GetChildItemById(id);
}

}  // namespace ArchiveApi
