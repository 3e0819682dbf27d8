// `ri_file_delegate_base`: the forwarding base of random-access input decorators. Every operation
// a subclass leaves alone goes to the wrapped file, whose error then moves into the decorator's
// own slot (replacing it, so a successful call leaves the slot empty). While the decorator's slot
// holds an error nothing is forwarded: reads give 0 bytes and positions 0 until the caller takes
// the error out. `ri_file_delegate_holder` adds ownership of the wrapped file, shared
// (`std::shared_ptr`) or sole (`std::unique_ptr`). One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "plugin/file/model/file_object.h"

class ri_file_delegate_base : public ri_file {
 public:
  ri_file_delegate_base(const ri_file_delegate_base&) = delete;
  ri_file_delegate_base& operator=(const ri_file_delegate_base&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void IOCTL(void* request) override;
  void Rewind() override;
  uint64_t GetSize() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Unlock(uint64_t offset, uint64_t length) override;

 protected:
  // `wrapped` is borrowed and must outlive this object.
  explicit ri_file_delegate_base(ri_file* wrapped) : wrapped_(wrapped) {}
  ~ri_file_delegate_base() override = default;

  // Moves the wrapped file's error (or its empty slot) into this slot.
  void AdoptWrappedError() { error_ = TakeFileObjectError(*wrapped_); }
  ri_file& wrapped() { return *wrapped_; }

 private:
  ri_file* wrapped_;
};

template <typename Holder>
class ri_file_delegate_holder : public ri_file_delegate_base {
 protected:
  explicit ri_file_delegate_holder(Holder wrapped)
      : ri_file_delegate_base(wrapped.get()), holder_(std::move(wrapped)) {}
  ~ri_file_delegate_holder() override = default;

 private:
  Holder holder_;
};
