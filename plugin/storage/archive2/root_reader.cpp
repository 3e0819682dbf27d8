/*
 * Opens an archive2 archive by building the reader of its root and scanning the top-level items
 * for what later reads depend on: the property names, which go into the encoder, and the archive
 * version. The scan goes from the newest backup back to the first clean one, and the newest
 * version record wins. Both factories fill a shared reader state, with or without a link resolver,
 * and pass it to the common opening routine, which needs the encoder set.
 */
#include "plugin/storage/archive2/root_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/archive_item.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/dirty_state_readers.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/attribute_streams.h"
#include "plugin/storage/archive2/internal/storage_lock.h"
#include "plugin/storage/archive2/item_reader.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0xB4E7193C5A0D62F8;

std::string ReadPropertyName(AttributeCursor& cursor) {
  AttributeStreamWrapper record(cursor);
  FlatDeserializer reader(record, kFlatReadUntagged);
  std::string result;
  reader.ReadString(1, result);
  // An empty name is refused here, before the caller can register it under an id.
  TARVO_CHECK(kSiteConstant, !result.empty());
  return result;
}

std::uint32_t ReadArchiveVersion(AttributeCursor& cursor) {
  AttributeStreamWrapper record(cursor);
  FlatDeserializer reader(record, kFlatReadUntagged);
  std::uint32_t version = 0;
  reader.ReadPod(1, kFlatUInt32, version);
  return version;
}

// The top-level readers, newest backup first, up to and including the first clean one.
std::vector<ItemReaderPtr> NewestUpToClean(const ItemReader& root) {
  std::vector<ItemReaderPtr> readers;
  for (std::unique_ptr<ItemReaderEnumerator> children = root.GetChildren(); children->IsValid();
       children->MoveNext()) {
    readers.push_back(children->GetValue());
  }
  // Stable, so items of the same backup time keep the order the archive lists them in.
  std::stable_sort(readers.begin(), readers.end(),
                   [](const ItemReaderPtr& a, const ItemReaderPtr& b) {
                     return a->GetUid().backup_time > b->GetUid().backup_time;
                   });
  // With backups 30 (dirty), 20 (clean) and 10 (clean), 30 and 20 stay and 10 is dropped. A clean
  // item was closed normally and had been given the encoder's names up to then; a dirty one may
  // lack some, so the search goes on past it. With no clean item all readers stay.
  const auto clean = std::find_if(readers.begin(), readers.end(),
                                  [](const ItemReaderPtr& reader) { return !IsItemDirty(reader); });
  if (clean != readers.end()) readers.erase(clean + 1, readers.end());
  return readers;
}

}  // namespace

std::unique_ptr<ItemReader> OpenArchive2RootReader(std::shared_ptr<Archive2Reader> state,
                                                   std::shared_ptr<ArchiveApi::Archive> archive,
                                                   std::uint32_t& version) {
  Mutex* mutex = state->storage_mutex.get();
  auto root = std::make_unique<Archive2ItemReaderBase>(std::move(archive), state,
                                                       CreatePathBuilder(u""), 0);
  // Held for the whole scan. Declared after root, the lock is released before root is destroyed
  // when the scan throws.
  StorageLock lock(mutex);
  std::optional<std::uint32_t> found;
  for (const ItemReaderPtr& reader : NewestUpToClean(*root)) {
    const std::shared_ptr<ArchiveApi::Item> item = GetArchive2Item(reader);
    std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item, kResident);
    while (cursor->MoveNext()) {
      const std::uint32_t id = cursor->GetId();
      if (AttributeKind(id) == kNameEncodingKind) {
        const std::uint16_t name_id = ExtractPropertyNameEncodingId(id);
        state->encoder->Register(ReadPropertyName(*cursor), name_id);
      } else if (id == kArchiveVersionAttributeId && !found) {
        // Reached once at most: items come newest first, so a later record is from the same or an
        // older backup and is ignored.
        found = ReadArchiveVersion(*cursor);
      }
    }
  }
  // Assigned only after the scan, so a failure leaves the caller's value as it was.
  version = found.value_or(kDefaultArchiveVersion);
  return root;
}

std::unique_ptr<ItemReader> CreateArchive2RootReader(std::shared_ptr<ArchiveApi::Archive> archive,
                                                     std::shared_ptr<LinkResolver> links,
                                                     std::shared_ptr<Mutex> storage_mutex,
                                                     std::uint32_t& version) {
  auto state = std::make_shared<Archive2Reader>();
  // Taken before the move on the next line, which empties `links`.
  state->encoder = links->GetPropertyNameEncoder();
  state->links = std::move(links);
  state->storage_mutex = std::move(storage_mutex);
  return OpenArchive2RootReader(std::move(state), std::move(archive), version);
}

std::unique_ptr<ItemReader> CreateArchive2RootReaderForEncoder(
    std::shared_ptr<ArchiveApi::Archive> archive, std::shared_ptr<PropertyNameEncoder> encoder,
    std::shared_ptr<Mutex> storage_mutex) {
  auto state = std::make_shared<Archive2Reader>();
  state->encoder = std::move(encoder);
  state->storage_mutex = std::move(storage_mutex);
  std::uint32_t version = 0;
  return OpenArchive2RootReader(std::move(state), std::move(archive), version);
}

}  // namespace AppBackup::Archive2
