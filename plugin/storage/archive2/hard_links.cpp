// Child references: a hard link (a new item sharing the stored item's data, with copies of its
// resident properties) when the target is an archive2 item, else a reference item that records
// the target's path.
#include <iterator>
#include <utility>

#include "plugin/archive/archive_item.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/item_properties.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/attribute_streams.h"
#include "plugin/storage/archive2/internal/storage_lock.h"
#include "plugin/storage/archive2/item_reader.h"
#include "plugin/storage/archive2/item_writer.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6F2A94D1B3E8570C;
// Used both for following a link back to its origin and for creating the new link, so the two
// agree on which links count.
constexpr std::uint16_t kLinkPolicy = 1;

// Raises the code that FindTarget treats as "not found". Raised from HardLinker it is not caught
// here, so it leaves AddChildReference instead of leading to a reference item.
[[noreturn]] void ThrowNotResolved(const Common::LineTag& site, const std::u16string& path) {
  const std::u16string text =
      FormatWithArgument(GetMessageText(kMsgItemReferenceNotResolved), path);
  throw InitErrorWithMessage(site, kItemReferenceNotResolvedErrorCode, text.c_str());
}

// The item gets a header and the path record under the same rank, and no data. Close comes last,
// once both are written.
void WriteReferenceItem(ArchiveApi::Item& parent, std::uint32_t rank, const ItemUid& child,
                        const std::u16string& path) {
  std::unique_ptr<ArchiveApi::Item> sub = parent.CreateSubitem();
  WriteItemHeader(*sub, rank, child);
  WriteResidentRecord(*sub, GetRankedAttributeId(rank) | kReferenceKind, MakeReferenceRecord(path));
  sub->Close();
}

// The target's reader prepared for use through a link; empty when no storage holds it.
ItemReaderPtr FindTarget(const LinkResolver& links, ItemUid& reference) {
  try {
    ItemReaderPtr found = links.Find(reference);
    if (found == nullptr) return nullptr;
    // The reference names the backup and type it was found with from here on.
    const ItemUid found_uid = found->GetUid();
    // Zero stands for "not given", so a time or type the caller did specify is kept.
    if (reference.backup_time == 0) reference.backup_time = found_uid.backup_time;
    if (reference.item_type == 0) reference.item_type = found_uid.item_type;
    WrapLinkedItemReader(found, reference, reference.backup_time);
    return found;
  } catch (const Common::Error& error) {
    // The whole chain is searched, so the code is recognised inside a wrapping error too. Other
    // errors are real failures and must not be mistaken for a missing target.
    if (ErrorChainHasCode(error, kItemReferenceNotResolvedErrorCode)) return nullptr;
    throw;
  }
}

// Creates one link, and for expanded directories a tree of them, under a storage lock that the
// caller already holds. The lock is released around link lookups and the walk over children, so
// state guarded by it can change across those steps.
class HardLinker {
 public:
  HardLinker(Archive2Writer& state, StorageLock& lock) : state_(state), lock_(lock) {}

  bool CreateHardLinkItem(Archive2ItemWriter& parent, const ItemReaderPtr& target,
                          const ItemUid& child, const ItemUid& reference);

 private:
  std::uint64_t TopLevelBackupTime(std::uint64_t origin, const ItemUid& reference);
  void CopyResidentAttributes(ArchiveApi::Item& source, Archive2ItemWriter& link);
  void ExpandDirectory(const ItemReaderPtr& target, Archive2ItemWriter& link,
                       const ItemUid& reference);

  Archive2Writer& state_;
  StorageLock& lock_;
};

// Finds the top-level item an origin belongs to by id: the one with the greatest id not above the
// origin. With top-level ids 10 and 50, origin 37 gives the time of item 10, and origin 5 lies
// before the first one and is not resolved.
std::uint64_t HardLinker::TopLevelBackupTime(std::uint64_t origin, const ItemUid& reference) {
  // The table is filled on first need and shared by later links of this writer, so the top level
  // is not enumerated for each directory.
  if (state_.top_level_backup_times.empty()) {
    std::unique_ptr<ArchiveApi::ItemEnumerator> items = state_.archive->EnumSubitems();
    while (std::unique_ptr<ArchiveApi::Item> item = items->Next()) {
      // Partly broken items are passed over before their header is read.
      if (item->IsItemPartiallyBroken()) continue;
      state_.top_level_backup_times[item->GetId()] =
          static_cast<std::uint64_t>(ReadArchive2ItemHeader(*item).uid.backup_time);
    }
    if (state_.top_level_backup_times.empty()) {
      ThrowNotResolved(TARVO_ERROR_SITE(kSiteConstant), reference.name);
    }
  }
  // upper_bound gives the first id greater than the origin, so an origin that is itself a
  // top-level item finds its own entry one step back.
  auto above = state_.top_level_backup_times.upper_bound(origin);
  if (above == state_.top_level_backup_times.begin()) {
    ThrowNotResolved(TARVO_ERROR_SITE(kSiteConstant), reference.name);
  }
  return std::prev(above)->second;
}

// Copies properties so that the link describes itself as part of the new backup: the backup time
// is replaced, the dirty state dropped and the rest kept. Kinds without a branch, such as the item
// header, are not copied, as the link is created with its own uid.
void HardLinker::CopyResidentAttributes(ArchiveApi::Item& source, Archive2ItemWriter& link) {
  PropertyNameEncoder& encoder = state_.Encoder();
  // Name ids are looked up once and kept in the shared state, because this runs for each link.
  if (!state_.backup_time_name_id) state_.backup_time_name_id = encoder.Encode(kBackupTimeProperty);
  if (!state_.dirty_state_name_id) {
    state_.dirty_state_name_id = encoder.Encode(kItemDirtyStateProperty);
  }
  const PropertyValueType backup_time = static_cast<std::uint64_t>(link.BackupTime());
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(source, kResident);
  while (cursor->MoveNext()) {
    const std::uint32_t id = cursor->GetId();
    const std::uint8_t kind = AttributeKind(id);
    // The kind is tested first, since the name id bits have this meaning only in property
    // attributes.
    if (kind == kWholePropertyKind && PropertyNameIdOf(id) == *state_.dirty_state_name_id) {
      continue;  // the link's own Close marks it clean
    }
    if (kind == kWholePropertyKind && PropertyNameIdOf(id) == *state_.backup_time_name_id) {
      WriteItemProperty(*state_.backup_time_name_id, kBackupTimeProperty, backup_time,
                        link.GetItem(), link.Rank());
    } else if (kind == kWholePropertyKind || kind == kPropertyPartKind) {
      // Goes over byte for byte under the same id, so the rank and part index held in the id are
      // preserved.
      CopyResidentAttribute(state_.copy_settings, *cursor, link.GetItem());
    } else if (kind == kPropertyMapKind && AttributeRank(id) == link.Rank()) {
      // A map holds several properties in one attribute, so the two special ones can be changed
      // only after decoding it. The result is written back as separate properties.
      PropertyMap map;
      ReadPropertyMapAttribute(*cursor, map);
      map.erase(kItemDirtyStateProperty);
      map[kBackupTimeProperty] = backup_time;
      WriteItemProperties(link.GetItem(), link.Rank(), map, encoder);
    } else if (kind == kPropertyMapKind) {
      // Maps of other ranks are copied without being decoded.
      CopyResidentAttribute(state_.copy_settings, *cursor, link.GetItem());
    }
  }
}

void HardLinker::ExpandDirectory(const ItemReaderPtr& target, Archive2ItemWriter& link,
                                 const ItemUid& reference) {
  // Released for the whole walk, because each child below takes the storage mutex through a lock
  // of its own.
  StorageUnlock unlock(lock_);
  for (std::unique_ptr<ItemReaderEnumerator> children = target->GetChildren(); children->IsValid();
       children->MoveNext()) {
    const ItemReaderPtr child = children->GetValue();
    PropertyMapHolder layer;
    child->ReadProperties(kItemLayerRank, layer);
    const ItemUid uid = child->GetUid();
    ItemUid actual;
    // A child that records where it really lives is linked by that uid, which may differ from its
    // place under this directory.
    if (Core::Optional<ItemUid> recorded = FindActualUid(*layer); recorded.HasValue()) {
      actual = recorded.Get();
    } else {
      // Children of a stored item do not carry their place: it is the reference's, one down.
      actual = {CreatePathBuilder(reference.name)->AddChild(uid.name)->GetPath(), uid.item_type,
                reference.backup_time};
    }
    StorageLock child_lock(state_.storage_mutex.get());
    // Each child gets a linker bound to its own lock, so that a nested directory releases the lock
    // that is actually held at that depth.
    HardLinker linker(state_, child_lock);
    // A child that is not an archive2 item cannot share data, so it becomes a reference item
    // inside the expanded directory.
    if (!linker.CreateHardLinkItem(link, child, uid, actual)) {
      WriteReferenceItem(link.GetItem(), link.Rank(), uid, actual.name);
    }
  }
}

// Returns false only before anything has been created, so the caller can still write a reference
// item in its place. Later failures are thrown.
bool HardLinker::CreateHardLinkItem(Archive2ItemWriter& parent, const ItemReaderPtr& target,
                                    const ItemUid& child, const ItemUid& reference) {
  const std::shared_ptr<ArchiveApi::Item> source = FindArchive2Item(target);
  if (source == nullptr) return false;
  const std::uint32_t rank = target->GetRank();
  // Asked directly: a bare archive2 reader answers HasAttributes with false for every rank, which
  // would link every directory as an empty file-like item.
  PropertyMapHolder properties = std::make_shared<PropertyMap>();
  target->ReadProperties(rank, properties);
  const bool directory = GetBoolProperty(*properties, kDirectoryItemProperty, false);

  std::shared_ptr<ArchiveApi::Item> linked;
  // An unexpanded directory becomes a linked subitem that points at its origin. Files and expanded
  // directories become ordinary subitems that share the source's nonresident data.
  if (directory && !state_.expand_references) {
    // Links are followed back to their start: if the enumeration yields item 60 and then item 20,
    // the origin is 20. If it yields none, the source is its own origin.
    std::uint64_t origin = source->GetId();
    if (std::unique_ptr<ArchiveApi::ItemEnumerator> from =
            source->EnumLinkedFromItems(kLinkPolicy, false)) {
      while (std::unique_ptr<ArchiveApi::Item> item = from->Next()) origin = item->GetId();
    }
    ItemUid dated = reference;
    // The origin may lie in an older backup than the reference names, so the lookup uses the time
    // of the backup that holds the origin. It happens before the link is created, so a failed
    // lookup leaves no linked item behind.
    dated.backup_time = static_cast<std::int64_t>(TopLevelBackupTime(origin, reference));
    {
      StorageUnlock unlock(lock_);
      if (state_.links->Find(dated) == nullptr) {
        ThrowNotResolved(TARVO_ERROR_SITE(kSiteConstant), reference.name);
      }
    }
    linked = parent.GetItem().CreateLinkedSubitem(origin, kLinkPolicy);
  } else {
    linked = parent.GetItem().CreateSubitem();
  }
  // Has to happen before the item is handed to the writer, which takes over this pointer.
  linked->DeriveNonresidentAttributes(*source);
  // The link takes the parent's backup time and not the child's, so an expanded tree carries one
  // time throughout.
  std::unique_ptr<Archive2ItemWriter> link = CreateArchive2ItemWriter(
      std::move(linked), rank, {child.name, child.item_type, parent.BackupTime()},
      state_.shared_from_this());
  CopyResidentAttributes(*source, *link);
  // Children are written while the link is still open; Close must follow them.
  if (directory && state_.expand_references) ExpandDirectory(target, *link, reference);
  link->Close();
  return true;
}

}  // namespace

void Archive2ItemWriter::AddChildReference(const std::u16string& path) {
  TARVO_CHECK(kSiteConstant, writer_);
  // Only the path is known yet; the zero type and time are filled in by the lookup.
  ItemUid reference{path, 0, 0};
  const std::u16string name = CreatePathBuilder(path)->GetChild();
  StorageLock lock(StorageMutex());
  MarkDirectoryItem();
  ItemReaderPtr target;
  {
    // The lookup runs without the storage lock, as the one in CreateHardLinkItem does.
    StorageUnlock unlock(lock);
    target = FindTarget(*writer_->links, reference);
  }
  // Built after the lookup, because that may have completed the type and time of the reference.
  const ItemUid child{name, reference.item_type, reference.backup_time};
  if (target != nullptr) {
    HardLinker linker(*writer_, lock);
    // True means the link is finished. False means the target is no archive2 item, and the
    // reference item below is written instead.
    if (linker.CreateHardLinkItem(*this, target, child, reference)) return;
  }
  // A path no storage holds yet is taken for an item of this backup, found when it is read.
  WriteReferenceItem(GetItem(), rank_, child, reference.name);
}

}  // namespace AppBackup::Archive2
