/*
 * Answers property and blob-list queries from a copied item record and goes to the bridge only for
 * blob contents. `ReadBlob` looks the tag up in the record, opens a handle and wraps it in a
 * stream. Reader and streams each hold a share of the view holder, so a stream may outlive the
 * reader that made it.
 */
#include "plugin/protocol/simple_data_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/streams/random_access_input_stream.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xB3D60F1A2C8E5947;
// Level of the trace record for a blob handle that failed to close.
constexpr std::int32_t kErrorTraceLevel = 4;

class InputStreamOverBlobStorage final : public RandomAccessInputStream {
 public:
  InputStreamOverBlobStorage(ViewHolder view_holder, std::uint64_t blob)
      : view_holder_(std::move(view_holder)), blob_(blob) {}

  ~InputStreamOverBlobStorage() override {
    // An exception leaving a destructor ends the process, so a failed close is traced instead. The
    // holder member is released only after this body, so the blob closes before the view can.
    try {
      view_holder_->CloseBlob(blob_);
    } catch (const Common::Error& error) {
      TraceErrorToHost(kErrorTraceLevel, error);
    }
  }

  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    std::unique_ptr<Buffer> block = view_holder_->ReadBlock(blob_, position_, size, true);
    // Advances by what came, not by what was asked: a read of 100 at 0 that yields 4 bytes leaves
    // the position at 4. A read that throws leaves it unchanged.
    if (block != nullptr) position_ += block->GetDataSize();
    return block;
  }

  std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) override {
    return view_holder_->ReadBlock(blob_, position, size, false);
  }

  std::uint64_t GetPosition() override { return position_; }
  // No bridge call is needed, because the next `Read` sends this position along.
  void SetPosition(std::uint64_t position) override { position_ = position; }

 private:
  const ViewHolder view_holder_;
  const std::uint64_t blob_;
  std::uint64_t position_ = 0;
};

class SimpleDataReader final : public DataReader {
 public:
  SimpleDataReader(std::uint64_t view, const ItemData& item, ViewHolder view_holder)
      : view_(view), item_(item), view_holder_(std::move(view_holder)) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    // Old contents are dropped; the ranks come out ascending, the order of the map's keys.
    ranks.clear();
    for (const auto& group : item_.Properties) ranks.push_back(group.first);
  }

  void GetBlobInfos(std::vector<BlockInfo>& infos) const override { infos = item_.Blobs; }

  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    const auto it = item_.Properties.find(rank);
    if (it == item_.Properties.end()) {
      ThrowItemPropertiesNotFound(TARVO_ERROR_SITE(kSiteConstant), rank);
    }
    // A rank present with a null map reads as an empty group; only an absent rank is an error.
    static const PropertyMap kNone;
    const PropertyMap& found = it->second == nullptr ? kNone : *it->second;
    // The caller's map is reused when it has one; the record's own map is never handed out.
    if (holder != nullptr) {
      *holder = found;
    } else {
      holder = std::make_shared<PropertyMap>(found);
    }
  }

  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    // The first entry with the tag decides. The lookup comes before `OpenBlob`, so an unknown tag
    // throws with no handle opened.
    const auto it = std::find_if(item_.Blobs.begin(), item_.Blobs.end(),
                                 [tag](const BlockInfo& info) { return info.tag == tag; });
    if (it == item_.Blobs.end()) ThrowItemBlobNotFound(TARVO_ERROR_SITE(kSiteConstant), tag);
    const std::uint64_t blob = view_holder_->OpenBlob(view_, item_.Key, tag);
    return std::make_unique<InputStreamOverBlobStorage>(view_holder_, blob);
  }

  bool HasAttributes(std::uint32_t rank) const override { return item_.Properties.contains(rank); }

 private:
  const std::uint64_t view_;
  const ItemData item_;
  const ViewHolder view_holder_;
};

}  // namespace

std::unique_ptr<DataReader> CreateSimpleDataReader(std::uint64_t view, const ItemData& item,
                                                   ViewHolder view_holder) {
  return std::make_unique<SimpleDataReader>(view, item, std::move(view_holder));
}

}  // namespace AppBackup
