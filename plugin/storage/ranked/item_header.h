// `AppBackup::ItemHeader`: everything about one item being written (identity, properties by
// attribute rank, blob locations, references, the headers of its children), gathered in memory by
// its writer and turned into rows by `Close` when the items buffer writes it. The rank mappings
// choose the database of an item and of each attribute rank: `RegularItemRankMapping` for items
// below the session items, `SessionItemRankMapping` for a session item's attributes.
//
// A child is linked to its parent whichever of the two is written first: a parent links the
// children already written, a child written later links itself to its written parent.
//
// Threads: the writer fills a header from one thread at a time; blob streams record their blob
// under the header's own lock, and refuse once the header was handed to the buffer (so no blob
// row is lost silently). `Close` runs on the one thread that writes (the buffer's worker, or the
// flushing thread). Errors: 0x165000B for an empty property map, 0x165000D for an empty name at
// `Close` (nothing written), 0x15D0015 for a blob recorded after hand-over; SQLite's as thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/items/item_reader.h"
#include "plugin/items/lazy_values.h"
#include "plugin/storage/ranked/internal/item_writing_database.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

class PropertyNameEncoder;

inline constexpr std::uint32_t kItemPropertiesEmptyErrorCode = 0x165000B;
inline constexpr std::uint32_t kItemUidInvalidErrorCode = 0x165000D;

using RankMapping = ValueRegistry<std::uint32_t, std::uint32_t>;

// 0 -> 1; 1, 2, 3 unchanged; above 3 -> 3.
class RegularItemRankMapping final : public RankMapping {
 public:
  std::uint32_t GetValue(const std::uint32_t& rank) override;
};

// The smaller of the rank and 3.
class SessionItemRankMapping final : public RankMapping {
 public:
  std::uint32_t GetValue(const std::uint32_t& rank) override;
};

// What the headers of one storage writer share: the storage's property name encoder.
struct EncodingContext {
  std::shared_ptr<PropertyNameEncoder> encoder;
};

class ItemHeader {
 public:
  // A session item's header: database rank 0, its own cache of databases, no parent.
  static std::shared_ptr<ItemHeader> CreateSessionItemHeader(
      std::shared_ptr<ItemWritingDatabases> databases,
      std::shared_ptr<EncodingContext> encoding_context, std::uint32_t archive_version,
      std::uint32_t item_rank, const ItemUid& uid);

  ItemHeader(const ItemHeader&) = delete;
  ItemHeader& operator=(const ItemHeader&) = delete;

  // A child header sharing this header's databases and context, appended to its children.
  std::shared_ptr<ItemHeader> CreateChildHeader(std::uint32_t item_rank, const ItemUid& uid);

  // The first map of a rank is kept as given; later ones are merged into it.
  void WriteProperties(std::uint32_t attribute_rank, PropertyMapHolder properties);
  void AddChildReference(const ItemUid& uid);
  // Replaces the entry of `tag`; 0x15D0015 once the header was handed over.
  void SetBlob(std::uint8_t tag, const BlobLocation& location);
  // From now on the header belongs to the items buffer.
  void MarkHandedOver();

  // Writes the rows once (see the file comment) and releases the content: `Write`, then
  // `ReleaseContent`.
  void Close();
  // Writes the rows once and keeps the content, so another thread may release it.
  void Write();
  // Drops the properties, references, blobs and child headers of a written header. Runs on any
  // one thread once `Write` has returned there or was ordered before (the buffer's lock); it
  // leaves what the headers' parents read of a written header untouched.
  void ReleaseContent();

  std::uint32_t GetRank() const { return placement_->rank; }
  std::uint64_t GetItemId() const { return placement_->item_id; }
  bool IsWritten() const { return placement_->written; }

 private:
  // Where a written item lies; shared with its children, so a child written after its parent
  // finds it even when the parent's header is gone.
  struct Placement {
    std::uint32_t rank = 0;
    std::uint64_t item_id = 0;
    bool written = false;
  };

  ItemHeader(std::uint32_t rank, RankMapping& rank_mapping,
             std::shared_ptr<ItemWritingDatabases> databases,
             std::shared_ptr<EncodingContext> encoding_context, std::uint32_t archive_version,
             std::uint32_t item_rank, const ItemUid& uid, std::shared_ptr<const Placement> parent);

  void WriteAttributes(ItemWritingDatabase& own, std::uint64_t item_id);
  void WriteChildren(ItemWritingDatabase& own, std::uint64_t item_id);
  void LinkToWrittenParent(ItemWritingDatabase& own, std::uint64_t item_id);

  const std::shared_ptr<Placement> placement_;
  RankMapping& rank_mapping_;  // stateless, shared by all headers
  const std::shared_ptr<ItemWritingDatabases> databases_;
  std::shared_ptr<EncodingContext> encoding_context_;  // released once written
  const std::uint32_t archive_version_;
  const std::shared_ptr<const Placement> parent_;  // null for a session item
  std::uint32_t item_rank_;
  ItemUid uid_;
  std::map<std::uint32_t, PropertyMapHolder> properties_;
  std::vector<ItemUid> child_references_;
  std::vector<std::shared_ptr<ItemHeader>> child_headers_;
  std::mutex blobs_lock_;  // guards the two members below
  std::map<std::uint8_t, BlobLocation> blobs_;
  bool handed_over_ = false;
};

}  // namespace AppBackup
