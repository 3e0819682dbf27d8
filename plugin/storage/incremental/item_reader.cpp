/*
 * Turns decoded item headers into item readers that answer for properties, blobs and children. A
 * factory reads the header through a bunch's meta reader and then builds the reader around it.
 * From there, properties come out of the header, blob bytes out of the own bunch's blob file, and
 * children either through the children bunch, by way of `CreateChildItemReader`, or through the
 * link resolver. A direct child gets a reader of the same type, so the tree is walked by repeating
 * these steps.
 */
#include "plugin/storage/incremental/item_reader.h"

#include <utility>
#include <vector>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/overriding_readers.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/storage/chains/child_reader_enumerators.h"
#include "plugin/storage/chains/stream_over_positional_reader.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/internal/positional_reader_over_stream.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup::Incremental {
namespace {

// Equal to `kItemReaderSite` in positional_reader_over_stream.cpp: both sources number their
// errors in one series, so the two constants have to stay the same.
constexpr std::uint64_t kSiteConstant = 0xB83E5D17C40A69F2;

// Must be owned by a `std::shared_ptr`, as both factories arrange: `GetChildren` calls
// `shared_from_this`, which throws `std::bad_weak_ptr` otherwise.
class IncrementalItemReader final : public ItemReader,
                                    public std::enable_shared_from_this<IncrementalItemReader> {
 public:
  IncrementalItemReader(std::shared_ptr<Bunch> own, std::shared_ptr<Bunch> children,
                        std::shared_ptr<LinkResolver> resolver, IncrementalItemHeader header)
      : own_(std::move(own)),
        children_(std::move(children)),
        resolver_(std::move(resolver)),
        header_(std::move(header)) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    ranks.clear();
    for (const auto& entry : header_.properties) ranks.push_back(entry.first);
  }

  void GetBlobInfos(std::vector<BlockInfo>& infos) const override {
    infos.clear();
    infos.reserve(header_.blobs.size());
    for (const auto& [tag, blob] : header_.blobs) infos.push_back({tag, blob.rank});
  }

  // An existing map in `holder` is overwritten in place, so others who share that map see the new
  // contents; a null holder gets a new map.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    const auto found = header_.properties.find(rank);
    if (found == header_.properties.end()) {
      ThrowItemPropertiesNotFound(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadProperties", 118), rank);
    }
    // The caller gets a copy: the item's own map is shared by copies of the header.
    if (holder != nullptr) {
      *holder = *found->second;
    } else {
      holder = std::make_shared<PropertyMap>(*found->second);
    }
  }

  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    const auto found = header_.blobs.find(tag);
    if (found == header_.blobs.end()) {
      ThrowItemBlobNotFound(TARVO_ERROR_SITE_AT(kSiteConstant, "ReadBlob", 127), tag);
    }
    std::unique_ptr<ri_file> file;
    // Takes a fresh handle from the bunch's blob file for each call, so that streams open at the
    // same time keep separate positions.
    own_->GetBlobFile()->GetValue(file);
    std::shared_ptr<PositionalReader> reader = CreatePositionalReaderOverStream(std::move(file));
    // The range limits the stream to this blob: position 500 and size 20 cover bytes 500 to 519 of
    // the shared blob file.
    std::unique_ptr<InputStream> stream = CreateStreamOverPositionalReader(
        std::move(reader), u"", ByteRange{found->second.position, found->second.size},
        header_.uid.name);
    return std::make_unique<RandomAccessInputStreamStub>(
        PointerVariant<InputStream>::Owned(std::move(stream)));
  }

  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    // A time of 0 in `uid` accepts any backup time, so the first child of that name in list order
    // wins; with time 5, a child of the same name and time 4 is passed over.
    auto matches = [&](const std::u16string& name, std::int64_t time) {
      return name == uid.name && (uid.backup_time == 0 || uid.backup_time == time);
    };
    for (const ItemDescriptor& child : header_.direct_children) {
      if (matches(child.name, child.backup_time)) {
        return CreateChildItemReader(child, children_, resolver_, header_.uid.backup_time);
      }
    }
    for (const ItemUid& reference : header_.referenced_children) {
      // `uid` carries a bare name while a reference carries a full path, so the path's last
      // component is compared; the resolver then gets the whole reference.
      if (matches(CreatePathBuilder(reference.name)->GetChild(), reference.backup_time)) {
        return resolver_->Resolve(reference, header_.uid.backup_time);
      }
    }
    return nullptr;
  }

  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    std::shared_ptr<const IncrementalItemReader> self = shared_from_this();
    return ConcatenateChildReaderEnumerators(GetDirectChildren(self), GetReferencedChildren(self));
  }

  std::uint32_t GetRank() const override { return header_.rank; }
  ItemUid GetUid() const override { return header_.uid; }

 private:
  // Enumerators over this reader's vectors that keep the reader alive.
  template <class Element>
  using Shallow = Detail::ShallowDataEnumerator<typename std::vector<Element>::const_iterator,
                                                const IncrementalItemReader, Element>;

  template <class Element, class Function>
  static std::unique_ptr<ItemReaderEnumerator> Children(
      const std::shared_ptr<const IncrementalItemReader>& self, const std::vector<Element>& source,
      Function make) {
    // The elements are turned into readers by `make` one at a time; the enumerator holds `self`
    // because the iterators point into its header.
    auto elements = std::make_unique<Shallow<Element>>(source.cbegin(), source.cend(), self);
    return std::make_unique<
        Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, Element, Function>>(
        Detail::EnumeratorHolder<Element>::Owned(std::move(elements)), std::move(make));
  }

  std::unique_ptr<ItemReaderEnumerator> GetDirectChildren(
      const std::shared_ptr<const IncrementalItemReader>& self) const {
    return Children(self, header_.direct_children,
                    [children = children_, resolver = resolver_,
                     time = header_.uid.backup_time](const ItemDescriptor& child) {
                      return CreateChildItemReader(child, children, resolver, time);
                    });
  }

  std::unique_ptr<ItemReaderEnumerator> GetReferencedChildren(
      const std::shared_ptr<const IncrementalItemReader>& self) const {
    return Children(self, header_.referenced_children,
                    [resolver = resolver_, time = header_.uid.backup_time](const ItemUid& uid) {
                      return resolver->Resolve(uid, time);
                    });
  }

  const std::shared_ptr<Bunch> own_;
  const std::shared_ptr<Bunch> children_;
  const std::shared_ptr<LinkResolver> resolver_;
  const IncrementalItemHeader header_;
};

}  // namespace

ItemReaderPtr CreateIncrementalItemReader(const RootItemDescriptor& root,
                                          std::shared_ptr<Bunch> own,
                                          std::shared_ptr<Bunch> children,
                                          std::shared_ptr<LinkResolver> resolver) {
  // The header is read before `own` is moved on the next line. Folding both into one call would
  // leave the order of reading and moving open, and the read could meet a null pointer.
  IncrementalItemHeader header = own->GetMetaReader()->ReadRawItem(root.item.position);
  return std::make_shared<IncrementalItemReader>(std::move(own), std::move(children),
                                                 std::move(resolver), std::move(header));
}

ItemReaderPtr CreateChildItemReader(const ItemDescriptor& child, std::shared_ptr<Bunch> children,
                                    std::shared_ptr<LinkResolver> resolver,
                                    std::int64_t parent_time) {
  IncrementalItemHeader header = children->GetMetaReader()->ReadRawItem(child.position);
  // A child takes the children bunch in both roles: its blobs and its own direct children lie
  // where its header does.
  ItemReaderPtr reader = std::make_shared<IncrementalItemReader>(
      children, children, std::move(resolver), std::move(header));
  if (child.backup_time == parent_time) return reader;
  // With parent time 7, a child of time 7 was returned bare above and one of time 3 is wrapped to
  // carry 7. The wrapped reader still compares its own children with the time in its own header.
  return CreateVersionPropagator(std::move(reader), parent_time);
}

}  // namespace AppBackup::Incremental
