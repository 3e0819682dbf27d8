/*
 * Turns a uid into a reader by walking the item tree, and wraps the result so that it shows it was
 * reached through a reference. Resolve calls Find, which holds the root, registers the find for
 * the thread and leaves the walk to FindLinkedItem. The walk climbs the path to a cached ancestor
 * or the root, then descends by name and stores the readers it passes. Reading on the way may
 * start another find on the same thread, so a thread-local list of running finds stops loops and
 * excessive depth.
 */
#include "plugin/items/link_resolver.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/actual_location.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/overriding_readers.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x7B03E5A21C94D68F;

[[noreturn]] void ThrowNotResolved(const Common::LineTag& site, const ItemUid& uid) {
  const std::u16string text =
      FormatWithArgument(GetMessageText(kMsgItemReferenceNotResolved), uid.name);
  throw InitErrorWithMessage(site, kItemReferenceNotResolvedErrorCode, text.c_str());
}

// The finds running on this thread, innermost last. Finding an item may find another one (a
// target reached through a reference on the way), never the same one again.
struct RunningFind {
  const LinkResolver* resolver;
  // Points at the caller's uid, which has to stay alive until the scope ends.
  const ItemUid* uid;
};
thread_local std::vector<RunningFind> t_running_finds;

// Registers a find for its scope, refusing one that would never end.
class FindScope {
 public:
  // Resolvers are compared by address and uids by name and backup time, without the type. The same
  // name at backup times 3 and 4 therefore counts as two different finds.
  FindScope(const LinkResolver& resolver, const ItemUid& uid) {
    for (const RunningFind& running : t_running_finds) {
      if (running.resolver == &resolver && running.uid->name == uid.name &&
          running.uid->backup_time == uid.backup_time) {
        ThrowReferenceLoop(TARVO_ERROR_SITE(kSiteConstant), kItemReferenceNotResolvedErrorCode,
                           uid.name);
      }
    }
    // With 64 finds running, the 65th is refused. Finds of different resolvers on the thread count
    // together.
    if (t_running_finds.size() >= kMaxNestedFinds) {
      const std::string depth = std::to_string(kMaxNestedFinds);
      const std::u16string text =
          FormatMessageText(GetMessageText(kMsgItemReferencesTooDeep),
                            {uid.name, std::u16string(depth.begin(), depth.end())});
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                 kItemReferenceNotResolvedErrorCode, text.c_str());
    }
    // Added last: a constructor that throws gets no destructor call, so a refused find must leave
    // the list unchanged.
    t_running_finds.push_back(RunningFind{&resolver, &uid});
  }
  ~FindScope() { t_running_finds.pop_back(); }
  FindScope(const FindScope&) = delete;
  FindScope& operator=(const FindScope&) = delete;
};

// The unescaped names of an escaped full path, from the top.
std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::vector<std::u16string> names;
  for (std::unique_ptr<PathBuilder> at = CreatePathBuilder(path); !at->GetPath().empty();
       at = at->GetParentPath()) {
    names.push_back(at->GetChild());
  }
  return {names.rbegin(), names.rend()};
}

bool CarriesActualUid(const ItemReader& reader) {
  if (!reader.HasAttributes(kItemLayerRank)) return false;
  PropertyMapHolder properties;
  reader.ReadProperties(kItemLayerRank, properties);
  return HasActualUid(*properties);
}

ItemReaderPtr OverrideItemLayer(ItemReaderPtr reader, PropertyMap properties) {
  return CreateAttributesOverridingItemReader(std::move(reader), kItemLayerRank,
                                              std::make_shared<PropertyMap>(std::move(properties)));
}

ItemReaderPtr WithActualUid(ItemReaderPtr reader, const ItemUid& uid) {
  if (CarriesActualUid(*reader)) return reader;
  PropertyMap actual;
  SetActualUid(uid, actual);
  return OverrideItemLayer(std::move(reader), std::move(actual));
}

}  // namespace

LinkResolver::LinkResolver(std::shared_ptr<ItemByUidFinder> finder, std::weak_ptr<ItemReader> root)
    : finder_(std::move(finder)), root_(std::move(root)), encoder_(CreatePropertyNameEncoder()) {}

ItemReaderPtr LinkResolver::Find(const ItemUid& uid) const {
  // The strong reference keeps the root alive for the whole walk, even if the session's handle is
  // released meanwhile.
  const ItemReaderPtr root = root_.lock();
  if (root == nullptr) ThrowNotResolved(TARVO_ERROR_SITE(kSiteConstant), uid);
  const FindScope scope(*this, uid);
  return FindLinkedItem(*finder_, root, uid);
}

bool LeadsBackToReferrer(const std::u16string& target,
                         const std::vector<std::u16string>& referrer) {
  const std::vector<std::u16string> names = SplitPath(target);
  // The reference's own path is the referrer's with the target's last name added: the target is
  // that path or one above it when its names begin that path.
  if (names.size() > referrer.size() + 1) return false;
  // For a referrer [a, b], the targets [a], [a, b] and [a, b, c] match, the last being the
  // reference's own path, while [a, x] does not. [a, b, c, d] was ruled out above, as 4 names
  // exceed 2 + 1.
  const std::size_t shared = std::min(names.size(), referrer.size());
  return std::equal(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shared),
                    referrer.begin());
}

void ThrowReferenceLoop(const Common::LineTag& site, std::uint32_t code,
                        const std::u16string& target) {
  const std::u16string text = FormatWithArgument(GetMessageText(kMsgItemReferenceLoops), target);
  throw InitErrorWithMessage(site, code, text.c_str());
}

ItemReaderPtr LinkResolver::Resolve(const ItemUid& uid, std::int64_t backup_time) const {
  ItemReaderPtr reader = Find(uid);
  if (reader == nullptr) ThrowNotResolved(TARVO_ERROR_SITE(kSiteConstant), uid);
  WrapLinkedItemReader(reader, uid, backup_time);
  return reader;
}

ItemReaderPtr FindLinkedItem(ItemByUidFinder& finder, const ItemReaderPtr& root,
                             const ItemUid& uid) {
  if (uid.name.empty()) return root;
  if (ItemReaderPtr cached = finder.FindCachedReader(uid)) return cached;

  // Climb to the nearest cached ancestor, or the root.
  std::list<std::u16string> names;
  std::unique_ptr<PathBuilder> path = CreatePathBuilder(uid.name);
  ItemReaderPtr current;
  ActualLocation location;
  std::int64_t lookup_time = 0;
  // For a path of names A, B, C with nothing cached, this asks for A/B as the parent, then A as an
  // ancestor, and ends at the root with names = [A, B, C]. The descent then stores A as an
  // ancestor and B as the parent, and returns C unstored. A cached A/B leaves just C to look up.
  for (bool first = true;; first = false) {
    names.push_front(path->GetChild());
    path = path->GetParentPath();
    if (path->GetPath().empty()) {
      current = root;
      lookup_time = uid.backup_time;
      break;
    }
    current = first ? finder.FindParentReader(*path, uid.backup_time)
                    : finder.FindAncestorReader(*path, uid.backup_time);
    if (current != nullptr) {
      location = ExtendActualUid(*current, ActualLocation());
      break;
    }
  }

  // Descend, caching all but the wanted item.
  for (auto name = names.begin(); name != names.end(); ++name) {
    // The backup time selects the version at the first step below the root; later steps, and walks
    // from a cached reader, pass 0. Cached readers were looked up by that time already.
    ItemReaderPtr child = current->FindChild({*name, 0, lookup_time});
    lookup_time = 0;
    if (child == nullptr) return nullptr;
    location = ExtendActualUid(*child, location);
    if (location.HasValue()) child = WithActualUid(std::move(child), ToUid(location));
    const auto next = std::next(name);
    if (next == names.end()) return child;
    if (std::next(next) == names.end()) {
      finder.StoreParentReader(*path, *name, uid.backup_time, child);
    } else {
      finder.StoreAncestorReader(*path, *name, uid.backup_time, child);
    }
    path = path->AddChild(*name);
    current = std::move(child);
  }
  // Not reached: names holds at least one entry, and the last one returns inside the loop.
  return nullptr;
}

void WrapLinkedItemReader(ItemReaderPtr& reader, const ItemUid& uid, std::int64_t backup_time) {
  reader = WithActualUid(std::move(reader), uid);
  PropertyMap reference;
  SetIsReference(reference);
  reader = OverrideItemLayer(std::move(reader), std::move(reference));
  // An item of backup time 4 met from a tree of time 9 gets the extra wrapper; with equal times
  // the reader stays as it is.
  if (reader->GetUid().backup_time != backup_time) {
    reader = CreateVersionPropagator(std::move(reader), backup_time);
  }
}

}  // namespace AppBackup
