#include "plugin/bridge/local_items_view.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "plugin/async/joint_canceller.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/group_unwinding_enumerator.h"
#include "plugin/items/range_enumerator.h"
#include "plugin/query/predicate_checker.h"
#include "plugin/query/validate_query.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6E2A91C47D0B3F58;

// Below this id attributes are the item's own data, whose blobs go with them.
constexpr std::uint32_t kFirstNonDataAttribute = 256;

using IndexedNode = std::pair<std::uint64_t, ItemNodeData>;
using IndexedNodes = DataEnumerator<IndexedNode>;

// The items of one query's result, each paired with the query's index.
std::shared_ptr<IndexedNodes> MarkNodesWithQueryIndex(std::uint64_t index,
                                                      std::shared_ptr<ItemDataEnumerator> result) {
  // By value: the source's fresh node is moved in, not copied (two reference counts less).
  auto mark = [index](ItemNodeData node) { return IndexedNode{index, std::move(node)}; };
  return std::make_shared<
      Detail::UnaryTransformingDataEnumerator<IndexedNode, ItemNodeData, decltype(mark)>>(
      Detail::EnumeratorHolder<ItemNodeData>::Shared(std::move(result)), std::move(mark));
}

// All items of all queries in query order; standing on the first one.
std::unique_ptr<IndexedNodes> UnwindResults(std::unique_ptr<QueryResultEnumerator> results) {
  using Indexes = Detail::RangeDataEnumerator<std::uint64_t, int>;
  using Marked =
      Detail::BinaryTransformingDataEnumerator<std::shared_ptr<IndexedNodes>, std::uint64_t,
                                               std::shared_ptr<ItemDataEnumerator>,
                                               decltype(&MarkNodesWithQueryIndex)>;
  auto groups = std::make_unique<Marked>(Hold<std::uint64_t>(std::make_unique<Indexes>(
                                             0, std::numeric_limits<std::uint64_t>::max(), 1)),
                                         Hold(std::move(results)), &MarkNodesWithQueryIndex);
  return std::make_unique<
      Detail::GroupUnwindingDataEnumerator<IndexedNode, std::shared_ptr<IndexedNodes>>>(
      Hold<std::shared_ptr<IndexedNodes>>(std::move(groups)));
}

// One record per item up to 32 at a time: a lone query that selects its start item alone, or is
// limited below that, reserves no more than it can fill.
std::uint32_t BatchSizeOf(const ItemSelection& selection) {
  if (selection.Queries.size() != 1) return kItemsViewBatchLimit;
  const ItemQuery& query = selection.Queries.front();
  if (query.What.Traversal == Self) return 1;
  if (query.Limit.HasValue()) return std::min(query.Limit.Get(), kItemsViewBatchLimit);
  return kItemsViewBatchLimit;
}

// The selection's attribute ids, plus the group where the query side puts what it sets.
AttributeIdSet AttributeIdsOf(const SelectionOptions& options) {
  if (options.AttributeIds.IsEmpty()) return {};
  std::set<std::uint32_t> ids = options.AttributeIds.Get();
  ids.insert(kItemLayerRank);
  return ids;
}

// "QueryIndex" joins the group. A map the reader handed to us alone is changed in place; one it
// may still hold (a reader may hand out its own) is copied first.
void SetQueryIndex(std::uint64_t index, std::map<std::uint32_t, PropertyMapHolder>& properties) {
  PropertyMapHolder& group = properties[kItemLayerRank];
  if (group == nullptr) {
    group = std::make_shared<PropertyMap>();
  } else if (group.use_count() != 1) {
    group = std::make_shared<PropertyMap>(*group);
  }
  (*group)[kQueryIndexProperty] = index;
}

std::unique_ptr<RandomAccessInputStream> AsRandomAccess(std::unique_ptr<InputStream> stream) {
  if (auto* random = dynamic_cast<RandomAccessInputStream*>(stream.get())) {
    stream.release();
    return std::unique_ptr<RandomAccessInputStream>(random);
  }
  return std::make_unique<RandomAccessInputStreamStub>(
      PointerVariant<InputStream>::Owned(std::move(stream)));
}

class LocalItemsView final : public ItemsView {
 public:
  LocalItemsView(std::unique_ptr<IndexedNodes> enumerator, const ItemSelection& selection,
                 std::shared_ptr<Canceller> canceller)
      : enumerator_(std::move(enumerator)),
        attribute_ids_(AttributeIdsOf(selection.Options)),
        cache_readers_(!IsNonCachingItemsCursor(selection.Options)),
        batch_size_(BatchSizeOf(selection)),
        canceller_(std::move(canceller)) {}

  void ReadNextSubframe(std::uint32_t max_count, ItemDataFrame& subframe) override {
    // A reused frame's records are filled again in place: their strings and vectors keep their
    // memory, so a record costs no allocation of its own.
    std::size_t filled = 0;
    std::lock_guard<Mutex> guard(lock_);
    if (!cache_readers_) {
      readers_.clear();
      first_key_ = next_key_;
    }
    if (subframe.capacity() == 0) subframe.reserve(std::min(batch_size_, max_count));
    try {
      for (std::uint32_t read = 0; read < max_count;) {
        const std::uint32_t want = std::min(batch_size_, max_count - read);
        if (want == 0) break;  // a limit of 0
        const std::uint32_t count = ReadBatch(want, subframe, filled);
        read += count;
        if (count < want) break;
      }
    } catch (...) {
      subframe.clear();
      throw;
    }
    subframe.resize(filled);
  }

  std::unique_ptr<RandomAccessInputStream> OpenBlob(std::uint64_t key, std::uint8_t tag) override {
    std::lock_guard<Mutex> guard(lock_);
    const bool handed_out = key >= first_key_ && key < next_key_;
    const auto kept = std::lower_bound(
        readers_.begin(), readers_.end(), key,
        [](const KeptReader& entry, std::uint64_t wanted) { return entry.key < wanted; });
    const bool listed = kept != readers_.end() && kept->key == key;
    if (handed_out && !listed) ThrowItemBlobNotFound(TARVO_ERROR_SITE(kSiteConstant), tag);
    if (!listed || kept->reader == nullptr) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
    }
    return AsRandomAccess(kept->reader->ReadBlob(tag));
  }

  void Cancel() override { canceller_->Cancel(); }

 private:
  // Fills up to `want` records from `frame[filled]` on, reusing those it holds; returns how many.
  std::uint32_t ReadBatch(std::uint32_t want, ItemDataFrame& frame, std::size_t& filled) {
    std::uint32_t count = 0;
    for (; count < want && enumerator_->IsValid(); ++count) {
      canceller_->CheckCancelled(TARVO_ERROR_SITE(kSiteConstant));
      IndexedNode current = enumerator_->GetValue();
      ItemData& record = filled < frame.size() ? frame[filled] : frame.emplace_back();
      record.Key = next_key_++;
      // The key is used up even when the record fails; it stays listed without a reader.
      readers_.push_back({record.Key, nullptr});
      const bool blobs_read = FillRecord(current.first, current.second, record);
      if (blobs_read && record.Blobs.empty()) {
        readers_.pop_back();
      } else {
        readers_.back().reader = std::move(current.second.Reader);
      }
      ++filled;
      enumerator_->MoveNext();
    }
    return count;
  }

  // Returns whether the record's blob list was read.
  bool FillRecord(std::uint64_t query_index, const ItemNodeData& node, ItemData& record) const {
    const ItemReader& reader = *node.Reader;
    ItemUid uid = reader.GetUid();
    record.Uid.item_type = uid.item_type;
    record.Uid.backup_time = uid.backup_time;
    record.Uid.name = node.Path->GetPath();
    record.Rank = reader.GetRank();
    record.Properties.clear();
    record.Blobs.clear();
    ReadAttributesProperties(reader, attribute_ids_, record.Properties);
    SetQueryIndex(query_index, record.Properties);
    if (!attribute_ids_.IsEmpty() && *attribute_ids_.Get().begin() >= kFirstNonDataAttribute) {
      return false;
    }
    reader.GetBlobInfos(record.Blobs);
    return true;
  }

  // What OpenBlob needs of a handed-out key. A key handed out but not listed is an item whose
  // blob list was read and is empty: it opens no blob, and holding a slot, let alone the reader,
  // for every item of a large tree costs more than the whole selection.
  struct KeptReader {
    std::uint64_t key;
    ItemReaderPtr reader;  // null for a record that failed
  };

  const std::unique_ptr<IndexedNodes> enumerator_;
  const AttributeIdSet attribute_ids_;  // empty: every attribute
  const bool cache_readers_;
  std::vector<KeptReader> readers_;  // for OpenBlob, by ascending key from first_key_
  std::uint64_t first_key_ = 0;
  std::uint64_t next_key_ = 0;
  Mutex lock_;  // held through each frame read and blob open
  const std::uint32_t batch_size_;
  const std::shared_ptr<Canceller> canceller_;  // joint: the session's and the view's own
};

class LocalItemsViewFactory final : public ItemsViewFactory {
 public:
  LocalItemsViewFactory(std::shared_ptr<BatchQueryProcessorFactory> processors,
                        std::shared_ptr<Canceller> session_canceller)
      : processors_(std::move(processors)), session_canceller_(std::move(session_canceller)) {}

  std::unique_ptr<ItemsView> SelectItemsData(const ItemSelection& selection) override {
    ValidateItemSelection(selection, session_canceller_.get());
    std::shared_ptr<Canceller> own = CreateStandardCanceller();
    std::unique_ptr<IndexedNodes> items;
    {
      // The results keep what they need; the processor goes before the view is made.
      const std::unique_ptr<BatchQueryProcessor> processor = processors_->CreateProcessor();
      for (const ItemQuery& query : selection.Queries) {
        if (!processor->AddQuery(query)) {
          throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                     kItemQueryNotProcessedErrorCode,
                                     GetMessageText(kMsgItemQueryNotProcessed));
        }
      }
      items = UnwindResults(processor->ProcessQueries(selection.Options, own));
    }
    return std::make_unique<LocalItemsView>(
        std::move(items), selection, CreateJointCanceller(session_canceller_, std::move(own)));
  }

 private:
  const std::shared_ptr<BatchQueryProcessorFactory> processors_;
  const std::shared_ptr<Canceller> session_canceller_;
};

}  // namespace

std::unique_ptr<ItemsViewFactory> CreateLocalItemsViewFactory(
    std::shared_ptr<BatchQueryProcessorFactory> processors,
    std::shared_ptr<Canceller> session_canceller) {
  return std::make_unique<LocalItemsViewFactory>(std::move(processors),
                                                 std::move(session_canceller));
}

}  // namespace AppBackup
