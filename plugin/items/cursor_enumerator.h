// `AppBackup::DataCursor<Enumerator>` loads data in frames; `DataEnumeratorOverCursor` turns it
// into an enumerator of frames (plain pointers the cursor owns, valid until the next step). A
// `GroupUnwindingDataEnumerator` over it flattens the frames into one sequence.
#pragma once

#include <utility>

#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/items/enumerator_errors.h"

namespace AppBackup {

template <class Enumerator>
class DataCursor {
 public:
  // Drops the current frame and loads the next; false when it has no element.
  virtual bool MoveNext() = 0;
  // The current frame; null before the first load.
  virtual Enumerator* GetFrame() const = 0;
  virtual ~DataCursor() = default;
};

namespace Detail {

template <class Enumerator>
class DataEnumeratorOverCursor : public DataEnumerator<Enumerator*> {
 public:
  explicit DataEnumeratorOverCursor(PointerVariant<DataCursor<Enumerator>> cursor)
      : cursor_(std::move(cursor)) {
    valid_ = cursor_->MoveNext();
  }

  bool IsValid() const override { return valid_; }
  Enumerator* GetValue() const override {
    Check("GetValue");
    return cursor_->GetFrame();
  }
  void MoveNext() override {
    Check("MoveNext");
    valid_ = cursor_->MoveNext();
  }

 private:
  void Check(const char* function) const {
    if (!valid_) ThrowInvalidEnumerator(EnumeratorSite::kCursor, function);
  }

  PointerVariant<DataCursor<Enumerator>> cursor_;
  bool valid_ = false;
};

}  // namespace Detail
}  // namespace AppBackup
