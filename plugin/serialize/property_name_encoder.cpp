/*
 * Keeps a two-way dictionary, names_ by id and ids_ by name, whose halves change together under
 * HolderLock. Encode and Register enter a pair in both, undo the first change if the second
 * throws, then release the lock and hand the pair to Notify. Notify and RegisterCallback turn weak
 * callbacks into strong ones, tell them through TellKeepingFirstFailure and raise the first
 * failure at the end.
 */
#include "plugin/serialize/property_name_encoder.h"

#include <mutex>
#include <new>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x4C05E9A1B7D23F8E;
constexpr std::uint32_t kDictionaryKeyMissingErrorCode = 0x15d000b;

[[noreturn]] void ThrowKeyMissing(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kDictionaryKeyMissingErrorCode,
                             GetMessageText(kMsgDictionaryKeyMissing));
}

// Calls `tell` for one callback; a Common::Error (or memory exhaustion) is kept in `first` when
// it is the first failure, so the remaining callbacks are still told.
template <class Tell>
void TellKeepingFirstFailure(Tell tell, Common::Error& first) {
  // Only these two kinds of exception are kept; another type passes through and ends the caller's
  // loop.
  try {
    tell();
  } catch (const Common::Error& error) {
    if (!first.HasError()) first = error;
  } catch (const std::bad_alloc&) {
    if (!first.HasError()) first = ErrorFromCurrentException(GetEmptyError());
  }
}

}  // namespace

std::uint16_t PropertyNameEncoder::Encode(const std::string& name) {
  if (name.empty()) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "!name.empty()");
  std::uint16_t id = 0;
  {
    std::lock_guard guard(HolderLock());
    // One search serves both the lookup and, on a miss, the insertion hint below; the held lock
    // keeps the iterator valid.
    const auto found = ids_.lower_bound(name);
    if (found != ids_.end() && found->first == name) return found->second;
    // DoRegisterProperty: the next id is the vector's length.
    id = CheckedNarrowToUInt16(TARVO_ERROR_SITE_AT(kSiteConstant, "DoRegisterProperty", __LINE__),
                               static_cast<std::uint32_t>(names_.size()));
    // Nothing has changed yet if the narrowing above throws at 65536 names. Gaps are not filled:
    // after Register("a", 5) the length is 6, so the next new name gets 6.
    names_.push_back(name);
    try {
      ids_.emplace_hint(found, name, id);
    } catch (...) {
      names_.pop_back();
      throw;
    }
  }
  // Called after the guard's scope ends, because a callback may call back into the encoder and
  // would wait forever on the lock.
  Notify(name, id);
  return id;
}

void PropertyNameEncoder::Register(const std::string& name, std::uint16_t id) {
  if (name.empty()) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "!name.empty()");
  {
    std::lock_guard guard(HolderLock());
    // CheckPropertyExistence.
    const auto found = ids_.find(name);
    if (found != ids_.end()) {
      if (found->second == id) return;
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckPropertyExistence", __LINE__),
                           "existing.Get() == id");
    }
    // An empty string marks a free slot, which is why empty names are refused on entry.
    if (id < names_.size() && !names_[id].empty()) {
      ThrowKeyMissing(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckPropertyExistence", __LINE__));
    }
    // Id 5 in an empty vector makes six slots, with 0 to 4 left as gaps.
    if (names_.size() <= id) names_.resize(std::size_t{id} + 1);
    names_[id] = name;
    try {
      ids_.emplace(name, id);
    } catch (...) {
      // Turns the slot back into a gap; the vector keeps its new length.
      names_[id].clear();
      throw;
    }
  }
  Notify(name, id);
}

void PropertyNameEncoder::GetPropertyName(std::uint16_t id, std::string& name) const {
  std::lock_guard guard(HolderLock());
  if (id >= names_.size()) {
    ThrowKeyMissing(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckPropertyExistence", __LINE__));
  }
  if (names_[id].empty()) ThrowKeyMissing(TARVO_ERROR_SITE(kSiteConstant));
  name = names_[id];
}

std::string PropertyNameEncoder::GetPropertyName(std::uint16_t id) const {
  std::string name;
  GetPropertyName(id, name);
  return name;
}

PropertyNameEncoder::Registration PropertyNameEncoder::RegisterCallback(
    std::weak_ptr<PropertyNameEncodingCallback> callback) {
  std::map<std::string, std::uint16_t> known;
  Registration registration;
  {
    // The snapshot and the new entry are taken under one lock: a pair entered before it is in
    // the snapshot, one entered after it reaches the new entry.
    std::lock_guard guard(HolderLock());
    known = ids_;
    registration = registrator_->AddLocked(callback);
  }
  // The strong pointer keeps the callback alive through the whole replay.
  const std::shared_ptr<PropertyNameEncodingCallback> strong = callback.lock();
  if (!strong) return registration;
  Common::Error first;
  for (const auto& entry : known) {
    TellKeepingFirstFailure([&] { strong->OnPropertyRegistered(entry.first, entry.second); },
                            first);
  }
  // Throwing destroys the local registration, so a callback that failed during the replay does not
  // stay registered.
  if (first.HasError()) throw first;
  return registration;
}

// Works on a snapshot of the list, so no lock is held while callbacks run; those that have expired
// since are skipped.
void PropertyNameEncoder::Notify(const std::string& name, std::uint16_t id) {
  const std::vector<std::weak_ptr<PropertyNameEncodingCallback>> callbacks =
      registrator_->Snapshot();
  Common::Error first;
  for (const auto& weak : callbacks) {
    const std::shared_ptr<PropertyNameEncodingCallback> strong = weak.lock();
    if (!strong) continue;
    TellKeepingFirstFailure([&] { strong->OnPropertyRegistered(name, id); }, first);
  }
  if (first.HasError()) throw first;
}

std::shared_ptr<PropertyNameEncoder> CreatePropertyNameEncoder() {
  return std::make_shared<PropertyNameEncoder>();
}

}  // namespace AppBackup
