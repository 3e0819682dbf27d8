/*
 * Writes items into an archive2 archive, from the root writer down through nested item writers. An
 * item's header is stored before its writer exists; properties, blobs and sub-items follow, and
 * Close ends with the "not dirty" mark, so an item abandoned earlier does not get it from its
 * writer. The writers of one archive share an `Archive2Writer`, which supplies the encoder and the
 * storage mutex, and each lets go of it on Close. Top-level items also store the archive version
 * and the property names, which a saver writes for as long as the item's handle lives.
 */
#include "plugin/storage/archive2/item_writer.h"

#include <utility>

#include "plugin/archive/archive_item.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/progress/progress.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/attribute_streams.h"
#include "plugin/storage/archive2/internal/storage_lock.h"
#include "plugin/streams/random_access_stubs.h"
#include "plugin/streams/stream_over_file.h"
#include "plugin/streams/thread_safe_streams.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x41D6B8E2937C0AF5;
// The label and lines of the factories' safe assertions, as their reports have always read.
constexpr char kAssertLabel[] = "archiving/storages/archive2/src/archive2_item_writer";

// A writer used after its Close: the expression "Writer" fails at `site`.
void RequireWriter(const std::shared_ptr<Archive2Writer>& writer, const Common::LineTag& site) {
  if (writer == nullptr) ThrowExpressionError(site, "Writer");
}

// The line is an argument and not `__LINE__`, so the reported site stays the same when code above
// it moves.
#define ARCHIVE2_WRITER_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

// Writes every name the encoder enters onto one top-level item, under the storage mutex: the
// encoder calls it from whichever thread enters a name, outside the encoder's own lock.
class PropertyNameEncodingSaver final : public PropertyNameEncodingCallback {
 public:
  PropertyNameEncodingSaver(std::shared_ptr<ArchiveApi::Item> item, std::shared_ptr<Mutex> mutex)
      : item_(std::move(item)), mutex_(std::move(mutex)) {}

  void OnPropertyRegistered(const std::string& name, std::uint16_t id) override {
    const std::uint32_t attribute = MakePropertyNameEncodingAttributeId(id);
    StorageLock lock(mutex_.get());
    // A name entered while the item's last handle went away reaches no item.
    if (item_ == nullptr) return;
    WriteResidentRecord(*item_, attribute, MakePropertyNameRecord(name));
  }

  // Under the storage mutex.
  void Detach() { item_.reset(); }

 private:
  // Cleared by Detach, possibly while another thread is about to save a name, so it is read and
  // reset only under the mutex.
  std::shared_ptr<ArchiveApi::Item> item_;
  std::shared_ptr<Mutex> mutex_;
};

// Owns a top-level item's saver and its registration: the item's writer holds it through the
// item handle, so the dictionary is kept up to date exactly while the handle lives.
struct SaverKeeper {
  // Unregistering comes first and without this function's lock; Detach then deals with a call
  // already under way. The last handle is normally dropped by a writer that holds the storage
  // mutex, so this relies on the same thread being able to take it again.
  ~SaverKeeper() {
    registration = PropertyNameEncoder::Registration();
    StorageLock lock(mutex.get());
    saver->Detach();
  }
  std::shared_ptr<Mutex> mutex;
  std::shared_ptr<PropertyNameEncodingSaver> saver;
  PropertyNameEncoder::Registration registration;
};

}  // namespace

Archive2ItemWriterBase::Archive2ItemWriterBase(std::shared_ptr<ArchiveApi::Item> item,
                                               std::shared_ptr<Archive2Writer> writer)
    : ItemWriterDelegate(PointerVariant<ItemWriter>::Owned(CreateInvalidItemWriter())),
      item_(std::move(item)),
      writer_(std::move(writer)) {}

// Without `writer_` the writer was closed, and Close has already released the item. Otherwise the
// item is let go under the mutex, and for a top-level item this may also end its name saver.
Archive2ItemWriterBase::~Archive2ItemWriterBase() {
  if (writer_ == nullptr) return;
  StorageLock lock(StorageMutex());
  item_.reset();
}

void Archive2ItemWriterBase::WriteBlob(BlobRecord& blob) {
  WriteBlobThroughCreateBlob(*this, blob);
}

std::unique_ptr<ItemWriter> Archive2ItemWriterBase::CreateReferencedChild(std::uint32_t,
                                                                          const ItemUid&) {
  ThrowOperationNotSupported(ARCHIVE2_WRITER_SITE("CreateReferencedChild", 56));
}

// Accepted and ignored: nothing is removed from the archive and the caller gets no error.
void Archive2ItemWriterBase::RemoveChild(const std::u16string&) {}

void Archive2ItemWriterBase::AddChild(ItemRecord& item) { AddChildThroughCreateChild(*this, item); }

std::unique_ptr<ItemWriter> Archive2RootItemWriter::CreateChild(std::uint32_t rank,
                                                                const ItemUid& uid) {
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("CreateChild", 595));
  std::shared_ptr<Archive2Writer> writer = writer_->shared_from_this();
  StorageLock lock(StorageMutex());
  std::shared_ptr<ArchiveApi::Item> item = item_->CreateSubitem();
  // Each top-level item carries the version, so a reader can take it from the newest one that has
  // it.
  WriteResidentRecord(*item, kArchiveVersionAttributeId, MakeArchiveVersionRecord(kArchiveVersion));
  lock.Unlock();

  // Registering tells the saver every name known so far; the saver locks for each of them.
  auto keeper = std::make_shared<SaverKeeper>();
  keeper->mutex = writer->storage_mutex;
  keeper->saver = std::make_shared<PropertyNameEncodingSaver>(item, writer->storage_mutex);
  keeper->registration = writer->Encoder().RegisterCallback(keeper->saver);
  // Points at the engine item but shares ownership of the keeper, so dropping the last copy runs
  // ~SaverKeeper. The keeper's saver in turn keeps the engine item alive until then.
  std::shared_ptr<ArchiveApi::Item> handle(keeper, item.get());
  // Leaves the saver's reference as the one that counts, so that Detach releases the item under
  // the mutex.
  item.reset();

  // Taken again because making the child's writer stores the header in the engine item.
  lock.Lock();
  std::unique_ptr<ItemWriter> child =
      CreateArchive2ItemWriter(std::move(handle), rank, uid, std::move(writer));
  return child;
}

void Archive2RootItemWriter::Close() {
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("Close", 601));
  {
    StorageLock lock(StorageMutex());
    item_.reset();
  }
  // Done after the lock's scope has ended, since this may drop the last reference to the state
  // that holds the mutex.
  writer_.reset();
}

Archive2ItemWriter::Archive2ItemWriter(std::shared_ptr<ArchiveApi::Item> item,
                                       std::shared_ptr<Archive2Writer> writer, std::uint32_t rank,
                                       std::int64_t backup_time)
    : Archive2ItemWriterBase(std::move(item), std::move(writer)),
      rank_(rank),
      backup_time_(backup_time) {}

ArchiveApi::Item& Archive2ItemWriter::GetItem() const {
  if (item_ == nullptr) ThrowExpressionError(ARCHIVE2_WRITER_SITE("GetItem", 584), "Item");
  return *item_;
}

// Called with the storage mutex held. The flag is set only after the write succeeded, so a failed
// attempt is repeated by the next child. Without this property, a reader that has read the item's
// own rank shows no children.
void Archive2ItemWriter::MarkDirectoryItem() {
  if (directory_marked_) return;
  WriteNamedItemProperty(kDirectoryItemProperty, true, GetItem(), rank_, writer_->Encoder());
  directory_marked_ = true;
}

void Archive2ItemWriter::WriteProperties(std::uint32_t rank, PropertyMapHolder properties) {
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("WriteProperties", 636));
  TARVO_CHECK(kSiteConstant, properties);
  // Ranks above 255 have no attribute id: refused as the header and blob paths refuse them.
  GetRankedAttributeId(rank);
  StorageLock lock(StorageMutex());
  WriteItemProperties(GetItem(), rank, *properties, writer_->Encoder());
}

std::unique_ptr<OutputStream> Archive2ItemWriter::CreateBlob(const BlobRecord& blob) {
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("CreateBlob", 642));
  // The stream keeps its own handle, so it does not depend on this writer's `item_`, which Close
  // resets.
  std::shared_ptr<ArchiveApi::Item> item = item_;
  StorageLock lock(StorageMutex());
  // Rank and tag share the id: rank 5 with tag 7 gives 0x507, which is how a reader finds the blob
  // by its tag.
  const std::uint32_t id = GetRankedAttributeId(blob.identity.rank) | blob.identity.tag;
  auto file = std::make_unique<Archive2OutputStream>(std::move(item), id, kNonresident);
  std::unique_ptr<OutputStream> stream =
      CreateOutputStreamOverOFile(PointerVariant<o_file>::Owned(std::move(file)));
  // Uses the archive's own mutex rather than a new one, so writes to the blob take turns with the
  // other engine calls.
  stream = CreateThreadSafeOutputStream(std::move(stream), writer_->storage_mutex);
  return std::make_unique<RandomAccessOutputStreamStub>(
      PointerVariant<OutputStream>::Owned(std::move(stream)));
}

std::unique_ptr<ItemWriter> Archive2ItemWriter::CreateChild(std::uint32_t rank,
                                                            const ItemUid& uid) {
  // Readers date a child by its parent and not by its stored time, so a differing time would be
  // lost on reading. It is refused before anything is written.
  if (uid.backup_time != backup_time_) {
    ThrowExpressionError(ARCHIVE2_WRITER_SITE("CreateChild", 616),
                         "BackupTime == relativeItemId.BackupTime");
  }
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("CreateChild", 617));
  StorageLock lock(StorageMutex());
  // Comes before the sub-item is made, so a failure here leaves no child under an item that is not
  // marked as a directory.
  MarkDirectoryItem();
  std::shared_ptr<ArchiveApi::Item> sub = GetItem().CreateSubitem();
  return CreateArchive2ItemWriter(std::move(sub), rank, uid, writer_->shared_from_this());
}

void Archive2ItemWriter::Close() {
  RequireWriter(writer_, ARCHIVE2_WRITER_SITE("Close", 629));
  {
    StorageLock lock(StorageMutex());
    // Written last because it vouches for everything before it. If this or the engine's Close
    // throws, `writer_` is still set and the destructor releases the item.
    WriteNamedItemProperty(kItemDirtyStateProperty, false, GetItem(), rank_, writer_->Encoder());
    item_->Close();
    item_.reset();
  }
  writer_.reset();
}

std::unique_ptr<ItemWriter> CreateArchive2RootItemWriter(
    std::shared_ptr<ArchiveApi::Archive> archive, std::shared_ptr<LinkResolver> links,
    bool expand_references, std::shared_ptr<Mutex> storage_mutex) {
  if (links == nullptr) SafeAssertFailed("links", kAssertLabel, 233);
  auto state = std::make_shared<Archive2Writer>();
  state->storage_mutex = std::move(storage_mutex);
  state->links = std::move(links);
  state->expand_references = expand_references;
  state->copy_settings = {false, CreateSharedStreamBufferProvider(), CreateNullProgressUnit()};
  // Copied, not moved: the archive is needed again below, where it serves as the root writer's own
  // engine item.
  state->archive = archive;
  if (archive == nullptr) SafeAssertFailed("Item", kAssertLabel, 552);
  return std::make_unique<Archive2RootItemWriter>(std::move(archive), std::move(state));
}

// The caller must hold the storage mutex, as both CreateChild methods do; nothing here locks. The
// uid's backup time becomes the one that the new writer demands of its children.
std::unique_ptr<Archive2ItemWriter> CreateArchive2ItemWriter(
    std::shared_ptr<ArchiveApi::Item> item, std::uint32_t rank, const ItemUid& uid,
    std::shared_ptr<Archive2Writer> writer) {
  if (item == nullptr) SafeAssertFailed("Item", kAssertLabel, 560);
  if (writer == nullptr) SafeAssertFailed("Writer", kAssertLabel, 561);
  WriteItemHeader(*item, rank, uid);
  return std::make_unique<Archive2ItemWriter>(std::move(item), std::move(writer), rank,
                                              uid.backup_time);
}

}  // namespace AppBackup::Archive2
