/*
 * Copies an item's properties and blobs into a target writer, taking off the source backup's
 * encryption and compression and putting on the target's where the stored form does not fit. The
 * factory settles the target's level and key once; each copy then finds the session record of the
 * backup the data was written in and wraps reader and writer to match it. Session records and
 * source keys stay cached in the copier, so items of the same backup share them.
 */
#include <map>
#include <utility>

#include "plugin/bridge/adaptive_compressing_item_writer.h"
#include "plugin/bridge/blob_crypt_decorators.h"
#include "plugin/bridge/data_copy.h"
#include "plugin/bridge/item_data_copier.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/lazy_values.h"
#include "plugin/items/session_info.h"
#include "plugin/items/session_items.h"
#include "plugin/streams/crypt/key_recovery.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2B96E0C45D7F31A8;

// Turns the error results of the key recovery into exceptions. The password is handed over only
// when the processor asks for one, so it may be empty for key information that needs none.
Crypto::DataKey RecoverDataKey(const std::u16string& password,
                               const Crypto::EncryptionParameters& information) {
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  if (Common::Error error = Crypto::CreateRecoverKeyProcessor(information, processor);
      error.HasError()) {
    throw error;
  }
  if (processor->NeedsPassword()) {
    if (Common::Error error = processor->SetPassword(password); error.HasError()) throw error;
  }
  Crypto::DataKey key;
  if (Common::Error error = processor->GetRecoveredKey(key); error.HasError()) throw error;
  return key;
}

// The record of a source backup's session item, read through the link resolver.
class SessionInfoResolver {
 public:
  explicit SessionInfoResolver(std::shared_ptr<LinkResolver> resolver)
      : resolver_(std::move(resolver)) {}

  // Serves as the cache's factory, called with the session item's uid, which includes the backup
  // time. A session that cannot be found throws with its name in the text.
  ArchiveSessionInfo operator()(const ItemUid& session_uid) const {
    const ItemReaderPtr reader = resolver_->Find(session_uid);
    if (reader == nullptr) {
      const std::u16string text =
          FormatWithArgument(GetMessageText(kMsgItemReferenceNotResolved), session_uid.name);
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                 kItemReferenceNotResolvedErrorCode, text.c_str());
    }
    return ReadSessionInfo(*reader, true);
  }

 private:
  std::shared_ptr<LinkResolver> resolver_;
};

using SessionInfoCache = Detail::CachingFactory<ItemUid, ArchiveSessionInfo, SessionInfoResolver>;

// Whether data compressed at `stored` can be taken as it is by a target that compresses at
// `wanted`: level 1 and the higher levels use different methods.
bool KeepsCompressedData(std::uint32_t stored, std::uint32_t wanted) {
  // A 0 on either side leaves nothing to keep. From 4 to 10 is kept; from 1 to 2 and from 4 to 1
  // is not.
  return stored != 0 && wanted != 0 && ((stored == 1) == (wanted == 1));
}

class BlobAdaptingItemCopier final : public ItemDataCopier {
 public:
  BlobAdaptingItemCopier(std::shared_ptr<LinkResolver> resolver, std::u16string password,
                         std::uint32_t compression_level, Crypto::DataKey target_key,
                         std::uint32_t target_version, BlobCopyDecorators decorators)
      : cache_(SessionInfoResolver(std::move(resolver))),
        password_(std::move(password)),
        compression_level_(compression_level),
        target_key_(std::move(target_key)),
        target_version_(target_version),
        decorators_(std::move(decorators)) {}

  void CopyItemBlobs(const ItemUid& uid, std::shared_ptr<DataReader> reader,
                     std::shared_ptr<ItemWriter> writer) override {
    // Goes to the bare writer before the blobs are looked at, so an item without blobs gets its
    // properties and needs no session record.
    CopyDataProperties(*reader, *writer, {});
    std::vector<BlockInfo> blobs;
    reader->GetBlobInfos(blobs);
    if (blobs.empty()) return;

    const ArchiveSessionInfo info =
        cache_.GetValue({kSessionItemName, kSessionItemType, SourceBackupTime(uid, *reader)});
    // An equal version passes; a newer source stops here, after the properties but before the
    // first blob.
    if (info.ArchiveVersion > target_version_) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "info.ArchiveVersion <= TargetVersion");
    }
    const std::uint32_t stored = info.CompressionLevel;
    const bool keep_compressed = KeepsCompressedData(stored, compression_level_);

    std::shared_ptr<ItemWriter> target = std::move(writer);
    // Wrapped first, so it is the inner layer: data passes through the compressor and then the
    // encryptor. The other way round the compressor would get encrypted bytes, which hardly
    // shrink.
    if (!target_key_.empty()) target = decorators_.encrypt(std::move(target), target_key_);
    if (compression_level_ != 0 && !keep_compressed) {
      target = decorators_.compress(std::move(target), compression_level_);
    }
    std::shared_ptr<DataReader> source = std::move(reader);
    // The reader is wrapped in the same order, so stored bytes are decrypted before they are
    // decompressed. Decryption does not depend on keep_compressed: going from 4 to 10 with both
    // sides encrypted renews the encryption without unpacking the data.
    if (info.Encryption != 0) {
      source = decorators_.decrypt(std::move(source), SourceKey(info.EncryptionInfo));
    }
    if (stored != 0 && !keep_compressed) source = decorators_.decompress(std::move(source));
    CopyDataBlobs(*source, *target);
  }

 private:
  // The backup the data was written in: that of the item a reference stands for, if any.
  static std::int64_t SourceBackupTime(const ItemUid& uid, const DataReader& reader) {
    // A reference may name the real item in its layer properties. An item of backup 5 standing for
    // one of backup 9 gives 9; without such an entry its own time counts.
    if (reader.HasAttributes(kItemLayerRank)) {
      PropertyMapHolder properties;
      reader.ReadProperties(kItemLayerRank, properties);
      if (const Core::Optional<ItemUid> actual = FindActualUid(*properties); actual.HasValue()) {
        return actual.Get().backup_time;
      }
    }
    return uid.backup_time;
  }

  // Sources of different backups may be protected by different keys: one key per key
  // information, each recovered once.
  const Crypto::DataKey& SourceKey(const PropertyBytes& information) {
    // The reference returned stays valid as the map grows, since std::map does not move its
    // elements. When recovery throws, nothing is stored, so the next call tries again.
    const auto found = source_keys_.find(information);
    if (found != source_keys_.end()) return found->second;
    Crypto::DataKey key = RecoverDataKey(
        password_, Crypto::EncryptionParameters(information.begin(), information.end()));
    return source_keys_.emplace(information, std::move(key)).first->second;
  }

  SessionInfoCache cache_;
  const std::u16string password_;  // a secret: never traced
  const std::uint32_t compression_level_;
  const Crypto::DataKey target_key_;
  const std::uint32_t target_version_;
  const BlobCopyDecorators decorators_;
  std::map<PropertyBytes, Crypto::DataKey> source_keys_;
};

}  // namespace

// The entries are positional and follow the field order: encrypt, compress, decrypt, decompress.
BlobCopyDecorators DefaultBlobCopyDecorators() {
  return {
      [](std::shared_ptr<ItemWriter> writer, const Crypto::DataKey& key) {
        return std::shared_ptr<ItemWriter>(CreateEncryptingItemWriter(std::move(writer), key));
      },
      [](std::shared_ptr<ItemWriter> writer, std::uint32_t level) {
        return std::shared_ptr<ItemWriter>(
            CreateAdaptiveCompressingItemWriter(std::move(writer), level));
      },
      [](std::shared_ptr<DataReader> reader, const Crypto::DataKey& key) {
        return std::shared_ptr<DataReader>(CreateDecryptingDataReader(std::move(reader), key));
      },
      [](std::shared_ptr<DataReader> reader) {
        return std::shared_ptr<DataReader>(CreateDecompressingDataReader(std::move(reader)));
      },
  };
}

std::unique_ptr<ItemDataCopier> CreateBlobAdaptingItemCopier(std::shared_ptr<LinkResolver> resolver,
                                                             const ArchiveSessionOptions& options,
                                                             BlobCopyDecorators decorators) {
  const std::uint32_t level = GetCompressionLevel(options);
  const StorageAccessOptions& access = options.StorageAccess.Get();
  std::u16string password = options.Password.HasValue() ? options.Password.Get() : u"";
  Crypto::DataKey target_key;
  if (HasEncryption(access.Encryption) && (!password.empty() || !access.KeyInformation.empty())) {
    // Recovered here rather than at the first copy, so a failure shows before anything is written.
    // The password is still whole at this point; it is moved into the copier below, where source
    // keys may need it.
    target_key = RecoverDataKey(password, access.KeyInformation);
  }
  return std::make_unique<BlobAdaptingItemCopier>(std::move(resolver), std::move(password), level,
                                                  std::move(target_key), options.ArchiveVersion,
                                                  std::move(decorators));
}

}  // namespace AppBackup
