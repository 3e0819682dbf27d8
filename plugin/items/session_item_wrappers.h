// Decorators of session items (type 0x80000001 under a storage's root):
// - the blob meta rank conversion for clients of archive version 2 and below, which address a
//   session's blob meta properties at rank 0x10001 where newer archives keep them at 255;
// - `CommonRootItemWriter` and `CommonSessionItemWriter`, which put the session identity
//   ("SessionId", and a preset "BackupId") into every session item created through the root and
//   tell the backups accessor of each backup;
// - `CommonSessionItemReader`, which supplies "SessionId" and "BackupId" older items lack;
// - `SessionItemReaderCommonWrapper`, which shows the chain of a session item at rank 0x10000.
// No locking of their own; errors of the wrapped readers and writers pass through.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/items/backups_accessor.h"
#include "plugin/items/item_delegates.h"

namespace AppBackup {

// Where archives of version 3 and up keep what older clients address at `kLegacyBlobMetaRank`.
inline constexpr std::uint32_t kBlobMetaRank = 255;

class ConvertingBlobMetaRankItemReader : public ItemReaderDelegate {
 public:
  using ItemReaderDelegate::ItemReaderDelegate;
  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  bool HasAttributes(std::uint32_t rank) const override;
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;
};

class ConvertingBlobMetaRankItemWriter : public ItemWriterDelegate {
 public:
  explicit ConvertingBlobMetaRankItemWriter(std::unique_ptr<ItemWriter> wrapped);
  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override;
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override;
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override;
};

// The identities a session's writers carry.
struct SessionWriteIdentity {
  Common::Guid SessionId;
  std::shared_ptr<BackupsAccessor> Backups;     // may be empty
  Core::Optional<Common::Guid> PresetBackupId;  // archives of version 1
};

class CommonRootItemWriter : public ItemWriterDelegate {
 public:
  CommonRootItemWriter(std::unique_ptr<ItemWriter> root, SessionWriteIdentity identity,
                       std::uint32_t client_archive_version,
                       Core::Optional<std::uint32_t> root_archive_version);
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override;
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override;

 private:
  std::unique_ptr<ItemWriter> WrapSession(std::unique_ptr<ItemWriter> child, const ItemUid& uid);

  SessionWriteIdentity identity_;
  std::uint32_t client_archive_version_;
  Core::Optional<std::uint32_t> root_archive_version_;
};

class CommonSessionItemWriter : public ItemWriterDelegate {
 public:
  // Reports a preset backup identity at once.
  CommonSessionItemWriter(std::unique_ptr<ItemWriter> session, SessionWriteIdentity identity);
  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override;
  // Writes "SessionId" (and a preset "BackupId") at rank 0, then closes the item.
  void Close() override;

 private:
  void ReportBackup();

  SessionWriteIdentity identity_;
  Core::Optional<Common::Guid> ancestor_;
  Core::Optional<Common::Guid> backup_;
  bool preset_;
};

class CommonSessionItemReader : public ItemReaderDelegate {
 public:
  using ItemReaderDelegate::ItemReaderDelegate;
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
};

class SessionItemReaderCommonWrapper : public ItemReaderDelegate {
 public:
  SessionItemReaderCommonWrapper(ItemReaderPtr session, std::uint64_t chain,
                                 const ItemStorageReader& storage);
  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  bool HasAttributes(std::uint32_t rank) const override;
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  // The storage's backup meta properties; no storage of this system keeps any.
  virtual void AddStorageInfoProperties(const std::shared_ptr<ItemStorageInfo>& info,
                                        PropertyMap& properties) const;

 private:
  std::uint64_t chain_;
  std::shared_ptr<ItemStorageInfo> storage_info_;
};

}  // namespace AppBackup
