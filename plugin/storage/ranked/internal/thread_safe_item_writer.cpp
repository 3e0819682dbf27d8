/*
 * Serialises the calls made to one item writer: each method takes the delegate's mutex, forwards
 * its arguments and hands back the result. The lock covers single calls only, so a sequence of
 * calls from one thread can be interleaved with calls from another.
 */
#include "plugin/storage/ranked/internal/thread_safe_item_writer.h"

#include <mutex>
#include <utility>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup {
namespace {

class ThreadSafeItemWriterDelegate final : public ItemWriter {
 public:
  explicit ThreadSafeItemWriterDelegate(std::shared_ptr<ItemWriter> wrapped)
      : wrapped_(std::move(wrapped)) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    const std::lock_guard<Mutex> guard(lock_);
    wrapped_->WriteProperties(rank, std::move(properties));
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    const std::lock_guard<Mutex> guard(lock_);
    // The lock ends with this return, so writing to the stream happens outside it.
    return wrapped_->CreateBlob(blob);
  }
  void WriteBlob(BlobRecord& blob) override {
    const std::lock_guard<Mutex> guard(lock_);
    // Here the whole blob is written under the lock, and other calls on this writer wait until it
    // is done.
    wrapped_->WriteBlob(blob);
  }
  std::shared_ptr<PathBuilder> GetPath() const override {
    const std::lock_guard<Mutex> guard(lock_);
    return wrapped_->GetPath();
  }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    const std::lock_guard<Mutex> guard(lock_);
    std::shared_ptr<ItemWriter> child = wrapped_->CreateChild(rank, uid);
    // With a mutex of its own, the child can work while its parent or a sibling is busy; this lock
    // does not protect anything they share underneath.
    return std::make_unique<ThreadSafeItemWriterDelegate>(std::move(child));
  }
  void AddChildReference(const std::u16string& path) override {
    const std::lock_guard<Mutex> guard(lock_);
    wrapped_->AddChildReference(path);
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    const std::lock_guard<Mutex> guard(lock_);
    return wrapped_->CreateReferencedChild(rank, uid);
  }
  void RemoveChild(const std::u16string& name) override {
    const std::lock_guard<Mutex> guard(lock_);
    wrapped_->RemoveChild(name);
  }
  void AddChild(ItemRecord& item) override {
    const std::lock_guard<Mutex> guard(lock_);
    wrapped_->AddChild(item);
  }
  void Close() override {
    const std::lock_guard<Mutex> guard(lock_);
    wrapped_->Close();
  }

 private:
  // Mutable because the const `GetPath` locks it too.
  mutable Mutex lock_;
  const std::shared_ptr<ItemWriter> wrapped_;
};

}  // namespace

std::unique_ptr<ItemWriter> CreateThreadSafeItemWriterDelegate(std::shared_ptr<ItemWriter> writer) {
  return std::make_unique<ThreadSafeItemWriterDelegate>(std::move(writer));
}

}  // namespace AppBackup
