// The read side of the item layer: `AppBackup::DataReader` (an item's properties and blobs) and
// `AppBackup::ItemReader` (an item of a storage's tree, with its children). Storages implement
// them; decorators derive from the forwarding bases of item_delegates.h.
//
// Ownership: readers that an operation makes are returned owned; children found or enumerated are
// shared. Failures are thrown `Common::Error`s. Readers add no locking of their own.
//
//   // A storage's root (item_storage.h) and what item_writer.h's example wrote under it:
//   std::unique_ptr<ItemReader> root = storage_reader->OpenRootReader(resolver);
//   for (auto children = root->GetChildren(); children->IsValid(); children->MoveNext()) {
//     const ItemReaderPtr child = children->GetValue();  // child->GetUid().name == u"site"
//     PropertyMapHolder properties;
//     child->ReadProperties(0, properties);               // properties->at("size")
//     std::unique_ptr<InputStream> blob = child->ReadBlob(7);
//   }
//   const ItemReaderPtr site = root->FindChild(ItemUid{u"site", 0, 0});  // any version; or null
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/streams/input_stream.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

// The item layer's own properties (links, chain, backup identity) live under this rank.
inline constexpr std::uint32_t kItemLayerRank = 0x10000;
// Clients of archive version 2 and below address a session item's blob meta properties here.
inline constexpr std::uint32_t kLegacyBlobMetaRank = 0x10001;

inline constexpr std::uint32_t kItemPropertiesNotFoundErrorCode = 0x15e001c;
inline constexpr std::uint32_t kItemBlobNotFoundErrorCode = 0x15e001d;

using PropertyMapHolder = std::shared_ptr<PropertyMap>;

// One blob of an item: its tag and the rank it is stored under. 8 bytes.
struct BlockInfo {
  std::uint8_t tag = 0;
  std::uint32_t rank = 0;

  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

class ItemReader;
using ItemReaderPtr = std::shared_ptr<ItemReader>;
using ItemReaderEnumerator = DataEnumerator<ItemReaderPtr>;

class DataReader {
 public:
  // Replaces `ranks` with the ranks at which the item has attributes.
  virtual void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const = 0;
  virtual void GetBlobInfos(std::vector<BlockInfo>& infos) const = 0;
  // Points `holder` at the properties of `rank`; a rank the item lacks raises 0x15e001c.
  virtual void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const = 0;
  // The blob's bytes; an unknown tag raises 0x15e001d.
  virtual std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const = 0;
  // Default: searches what GetAttributeRanks lists.
  virtual bool HasAttributes(std::uint32_t rank) const;
  virtual ~DataReader() = default;
};

class ItemReader : public virtual DataReader {
 public:
  // The child whose name is `uid`'s; null when there is none. Callers pass type 0, and backup
  // time 0 when any version will do.
  virtual ItemReaderPtr FindChild(const ItemUid& uid) const = 0;
  virtual std::unique_ptr<ItemReaderEnumerator> GetChildren() const = 0;
  virtual std::uint32_t GetRank() const = 0;
  virtual ItemUid GetUid() const = 0;
};

// The catalog errors of readers, raised at `site`.
[[noreturn]] void ThrowItemPropertiesNotFound(const Common::LineTag& site, std::uint32_t rank);
[[noreturn]] void ThrowItemBlobNotFound(const Common::LineTag& site, std::uint8_t tag);
// 0x15d0016 "The operation is not supported." at `site`.
[[noreturn]] void ThrowOperationNotSupported(const Common::LineTag& site);

}  // namespace AppBackup
