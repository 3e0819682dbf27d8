// `AppBackup::RIFileDelegate`: an `ri_file` that forwards every operation to a wrapped `ri_file`
// held borrowed, owned or shared, and takes the wrapped file's errors over into its own slot.
// Decorators derive from it and override only what they change. While this object's slot holds an
// error nothing is forwarded: positions and sizes come back as all bits set, reads as 0 bytes.
// One thread at a time.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/system/pointer_variant.h"

namespace AppBackup {

class RIFileDelegate : public ri_file {
 public:
  // Takes the reference over; `file` is left empty.
  explicit RIFileDelegate(PointerVariant<ri_file>&& file) : file_(std::move(file)) {}
  ~RIFileDelegate() override = default;
  RIFileDelegate(const RIFileDelegate&) = delete;
  RIFileDelegate& operator=(const RIFileDelegate&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  void Rewind() override;
  uint64_t GetSize() override;
  void IOCTL(void* request) override;

 protected:
  ri_file& wrapped() { return *file_.Get(); }

 private:
  // Moves the wrapped file's pending error into this object's slot.
  void TakeWrappedError() { error_ = TakeFileObjectError(*file_.Get()); }
  // Runs `call` on the wrapped file unless an error is pending; `failed` otherwise.
  template <typename Call, typename Result>
  Result Forward(Call call, Result failed);

  PointerVariant<ri_file> file_;
};

}  // namespace AppBackup
