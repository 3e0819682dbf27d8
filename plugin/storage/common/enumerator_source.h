// `AppBackup::Detail::EnumeratorSource<S>`: how the decorating enumerators hold their source: in a
// `PointerVariant` (owned or shared), the empty enumerator in place of a missing one, with the
// validity cache that asks the source's IsValid at most once per position.
#pragma once

#include <utility>

#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/storage/common/empty_enumerator.h"
#include "plugin/storage/common/enumerator_errors.h"

namespace AppBackup::Detail {

template <class S>
using EnumeratorHolder = PointerVariant<DataEnumerator<S>>;

template <class S>
class EnumeratorSource {
 public:
  explicit EnumeratorSource(EnumeratorHolder<S> holder)
      : holder_(std::move(holder)), source_(holder_.Get()) {
    if (source_ == nullptr) source_ = &GetEmptyDataEnumerator<S>();
  }

  DataEnumerator<S>* operator->() const { return source_; }

  bool IsValid() const {
    if (unknown_) {
      valid_ = source_->IsValid();
      unknown_ = false;
    }
    return valid_;
  }
  // Raises 0x15d000a at the caller's site when the source stands on nothing.
  void Check(EnumeratorSite site, const char* function) const {
    if (!IsValid()) ThrowInvalidEnumerator(site, function);
  }
  // The cache is dropped only by a step that completed.
  void MoveNext() {
    source_->MoveNext();
    unknown_ = true;
  }
  // Lets the source go; the empty enumerator takes its place.
  void Release() {
    source_ = &GetEmptyDataEnumerator<S>();
    unknown_ = true;
    holder_.Reset();
  }

 private:
  EnumeratorHolder<S> holder_;
  DataEnumerator<S>* source_;
  mutable bool unknown_ = true;
  mutable bool valid_ = false;
};

}  // namespace AppBackup::Detail
