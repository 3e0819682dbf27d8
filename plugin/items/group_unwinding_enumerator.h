// `AppBackup::Detail::GroupUnwindingDataEnumerator<T, Group>`: flattens a sequence of groups, each
// an enumerator of T held by shared pointer or plain pointer, into one sequence of T; empty (and
// null) groups are skipped.
#pragma once

#include <utility>

#include "plugin/items/enumerator_source.h"

namespace AppBackup::Detail {

template <class T, class Group>
class GroupUnwindingDataEnumerator : public DataEnumerator<T> {
 public:
  explicit GroupUnwindingDataEnumerator(EnumeratorHolder<Group> groups)
      : groups_(std::move(groups)) {
    FindGroup();
  }

  bool IsValid() const override { return current_ != nullptr && GroupIsValid(); }
  T GetValue() const override {
    Check("GetValue");
    return current_->GetValue();
  }
  void MoveNext() override {
    Check("MoveNext");
    current_->MoveNext();
    unknown_ = true;
    if (!GroupIsValid()) {
      groups_.MoveNext();
      FindGroup();
    }
  }

 private:
  void Check(const char* function) const {
    if (!IsValid()) ThrowInvalidEnumerator(EnumeratorSite::kCache, function);
  }
  bool GroupIsValid() const {
    if (unknown_) {
      valid_ = current_->IsValid();
      unknown_ = false;
    }
    return valid_;
  }
  void FindGroup() {
    current_ = nullptr;
    group_ = Group{};
    for (; groups_.IsValid(); groups_.MoveNext()) {
      group_ = groups_->GetValue();
      if (group_ != nullptr && group_->IsValid()) {
        current_ = &*group_;
        unknown_ = false;
        valid_ = true;
        return;
      }
    }
    group_ = Group{};
  }

  EnumeratorSource<Group> groups_;
  Group group_{};  // keeps a shared group alive
  DataEnumerator<T>* current_ = nullptr;
  mutable bool unknown_ = true;
  mutable bool valid_ = false;
};

}  // namespace AppBackup::Detail
