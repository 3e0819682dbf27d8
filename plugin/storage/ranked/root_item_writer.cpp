/*
 * Turns calls on a tree of item writers into headers queued in one items buffer. The root hands
 * out a layout writer for a session item, that writer hands out further ones for its descendants,
 * and they all share the same buffer and blob writer. An item collects its data in its header
 * until `Close` moves the header into the buffer. A parent may close before its children, but an
 * item still open when the root closes misses the root's flush.
 */
#include "plugin/storage/ranked/root_item_writer.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "plugin/file/model/transactable.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/internal/blob_output_stream.h"
#include "plugin/storage/ranked/internal/items_buffer.h"
#include "plugin/storage/ranked/internal/thread_safe_item_writer.h"
#include "plugin/storage/ranked/item_header.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xD2F6049B7E1A35C8;

// Where a written item lies: its name below its parent's node (none for a session item). Only a
// reference reads it, so no path text is built for the others.
struct WriterPath {
  // Keeps the ancestors' names alive after their writers have closed, so a child that outlives its
  // parent can still check references.
  std::shared_ptr<const WriterPath> parent;
  std::u16string name;

  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (const WriterPath* at = this; at != nullptr; at = at->parent.get()) {
      names.push_back(at->name);
    }
    // The walk goes from the item upwards, so the list is reversed: session "s", item "a" and its
    // child "m" are gathered as m, a, s and returned as s, a, m.
    return {names.rbegin(), names.rend()};
  }
};

class LayoutItemWriter final : public ItemWriter {
 public:
  LayoutItemWriter(std::shared_ptr<ItemHeader> header, std::shared_ptr<ItemsBuffer> items_buffer,
                   std::shared_ptr<PositionalWriter> blob_writer,
                   std::shared_ptr<const WriterPath> path)
      : header_(std::move(header)),
        items_buffer_(std::move(items_buffer)),
        blob_writer_(std::move(blob_writer)),
        path_(std::move(path)) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    header_->WriteProperties(rank, std::move(properties));
  }

  // The blob's rank is the caller's, not mapped: it names the blob file.
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    return CreateBlobOutputStream(blob_writer_, header_, blob.identity.tag, blob.identity.rank);
  }

  std::shared_ptr<PathBuilder> GetPath() const override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }

  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    // The child holds its own pointers to the buffer and the blob writer, so it can go on after
    // this writer's `Close`, which lets go only of this writer's. Creating the child still needs
    // this writer open, because `Close` gives the header away.
    return std::make_unique<LayoutItemWriter>(
        header_->CreateChildHeader(rank, uid), items_buffer_, blob_writer_,
        std::make_shared<const WriterPath>(WriterPath{path_, uid.name}));
  }

  // The item layer names a reference by path only; its backup time is not known here. A reference
  // back to itself, this item or an ancestor would make every walk through it endless.
  void AddChildReference(const std::u16string& path) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    // The check runs before the header is touched, so a refused reference leaves no trace in the
    // item.
    if (LeadsBackToReferrer(path, path_->Names())) {
      ThrowReferenceLoop(TARVO_ERROR_SITE(kSiteConstant), kItemReferenceLoopErrorCode, path);
    }
    header_->AddChildReference(ItemUid{path, 0, 0});
  }

  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t, const ItemUid&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }

  // Accepted even after `Close`, without the open check the other operations make.
  void RemoveChild(const std::u16string&) override {}

  void Close() override {
    int expected = 1;
    // The flag drops to 0 before any member is emptied, so a later operation fails in `CheckOpen`
    // instead of using a null header. A second `Close` finds 0 and returns quietly.
    if (!open_.compare_exchange_strong(expected, 0)) return;
    const std::shared_ptr<ItemsBuffer> items_buffer = std::move(items_buffer_);
    blob_writer_.reset();
    // Has to come before the header is moved into the buffer, since `header_` may be empty
    // afterwards.
    header_->MarkHandedOver();
    items_buffer->Add(std::move(header_));
  }

 private:
  void CheckOpen(const Common::LineTag& site) const {
    if (open_.load() == 0) {
      throw InitErrorWithMessage(site, kInvalidObjectErrorCode,
                                 GetMessageText(kMsgObjectIsInvalid));
    }
  }

  std::atomic<int> open_{1};
  std::shared_ptr<ItemHeader> header_;
  std::shared_ptr<ItemsBuffer> items_buffer_;
  std::shared_ptr<PositionalWriter> blob_writer_;
  const std::shared_ptr<const WriterPath> path_;
};

class SqliteRankedRootWriter final : public ItemWriterDelegate, private Transactable {
 public:
  // Operations that the root does not override reach the invalid item writer given to the delegate
  // here, which refuses them.
  SqliteRankedRootWriter(std::shared_ptr<ItemsBuffer> items_buffer,
                         std::shared_ptr<PositionalWriter> blob_writer,
                         std::shared_ptr<RankedDatabaseProvider> database_provider,
                         std::shared_ptr<BlobRankStatistics> statistics,
                         std::shared_ptr<EncodingContext> encoding_context,
                         std::uint32_t archive_version)
      : ItemWriterDelegate(PointerVariant<ItemWriter>::Owned(CreateInvalidItemWriter())),
        items_buffer_(std::move(items_buffer)),
        blob_writer_(std::move(blob_writer)),
        database_provider_(std::move(database_provider)),
        statistics_(std::move(statistics)),
        encoding_context_(std::move(encoding_context)),
        archive_version_(archive_version) {}
  // The rollback is called here and not left to a base destructor, where a virtual call would no
  // longer reach this class's `Finalize`.
  ~SqliteRankedRootWriter() override { RollbackIfActive(kTransactableRollbackTraceLevel); }

  // A session item: rank 0, with a cache of rank databases that its descendants share.
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    auto header =
        ItemHeader::CreateSessionItemHeader(CreateItemWritingDatabaseProvider(database_provider_),
                                            encoding_context_, archive_version_, rank, uid);
    // A session item has no parent node, so the names of everything below it begin with the
    // session's own name.
    auto layout = std::make_shared<LayoutItemWriter>(
        std::move(header), items_buffer_, blob_writer_,
        std::make_shared<const WriterPath>(WriterPath{nullptr, uid.name}));
    return CreateBlobRankGatheringItemWriter(std::move(layout), statistics_);
  }

  void Close() override { Commit(); }

 private:
  void Finalize(bool commit) override {
    // The order matters: if the flush throws, `Store` is not reached, so no blob ranks are
    // recorded for items that failed to get stored. Without a commit all three steps are skipped
    // and the root only lets go of what it shares.
    if (commit) {
      Wrapped().Close();
      items_buffer_->Flush();
      statistics_->Store();
    }
    encoding_context_.reset();
    statistics_.reset();
    database_provider_.reset();
    blob_writer_.reset();
    items_buffer_.reset();
  }

  std::shared_ptr<ItemsBuffer> items_buffer_;
  std::shared_ptr<PositionalWriter> blob_writer_;
  std::shared_ptr<RankedDatabaseProvider> database_provider_;
  std::shared_ptr<BlobRankStatistics> statistics_;
  std::shared_ptr<EncodingContext> encoding_context_;
  const std::uint32_t archive_version_;
};

}  // namespace

std::unique_ptr<ItemWriter> CreateSqliteRankedRootWriter(
    std::shared_ptr<ItemsBuffer> items_buffer, std::shared_ptr<PositionalWriter> blob_writer,
    std::shared_ptr<RankedDatabaseProvider> database_provider,
    std::shared_ptr<BlobRankStatistics> statistics,
    std::shared_ptr<EncodingContext> encoding_context, std::uint32_t archive_version) {
  return CreateThreadSafeItemWriterDelegate(std::make_shared<SqliteRankedRootWriter>(
      std::move(items_buffer), std::move(blob_writer), std::move(database_provider),
      std::move(statistics), std::move(encoding_context), archive_version));
}

}  // namespace AppBackup
