/*
 * Hands out numeric handles for opened views and blob streams and routes each later call to the
 * object behind its handle. A call tests that the session is open, copies a shared pointer out of
 * a map under the spin lock, then works on the object with the lock released. Closing flips the
 * open flag once and empties the maps, while a call already running keeps its object alive through
 * its own copy. Opening does its work first and stores the result last, so storing has to test the
 * flag again.
 */
#include "plugin/bridge/local_read_session.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0C5B7E2D94A1F368;

class LocalReadSession final : public ReadSession {
 public:
  LocalReadSession(std::shared_ptr<ItemsViewFactory> factory,
                   std::shared_ptr<HandleGenerator> handles)
      : factory_(std::move(factory)), handles_(std::move(handles)) {}
  ~LocalReadSession() override { Close(); }

  std::uint64_t OpenView(const ItemSelection& selection) override {
    // The selection runs before a handle is drawn, so one that throws uses up no number: after
    // handles 1 and 2, a failed open leaves 3 for the next.
    std::shared_ptr<ItemsView> view =
        Factory(TARVO_ERROR_SITE(kSiteConstant))->SelectItemsData(selection);
    const std::uint64_t handle = Handles(TARVO_ERROR_SITE(kSiteConstant))->Generate();
    Store(views_, handle, std::move(view), TARVO_ERROR_SITE(kSiteConstant));
    return handle;
  }

  void ReadNextFrame(std::uint64_t view, std::uint32_t max_count, ItemDataFrame& frame) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    GetView(view)->ReadNextSubframe(max_count, frame);
  }

  void CancelView(std::uint64_t view) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    GetView(view)->Cancel();
  }

  void CloseView(std::uint64_t view) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    // An unknown handle is ignored, so closing a view twice is no error, unlike reading from it
    // after the close.
    Remove(views_, view);
  }

  std::uint64_t OpenBlob(std::uint64_t view, std::uint64_t item_key, std::uint8_t tag) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    // The stream gets an entry in its own map, so closing the view later leaves the blob's handle
    // usable.
    std::shared_ptr<RandomAccessInputStream> blob = GetView(view)->OpenBlob(item_key, tag);
    const std::uint64_t handle = Handles(TARVO_ERROR_SITE(kSiteConstant))->Generate();
    Store(blobs_, handle, std::move(blob), TARVO_ERROR_SITE(kSiteConstant));
    return handle;
  }

  std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t blob, std::uint64_t size) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    return Find(blobs_, blob, TARVO_ERROR_SITE(kSiteConstant))->Read(size);
  }

  std::unique_ptr<Buffer> ReadBlock(std::uint64_t blob, std::uint64_t position, std::uint64_t size,
                                    bool sequential) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    const std::shared_ptr<RandomAccessInputStream> stream =
        Find(blobs_, blob, TARVO_ERROR_SITE(kSiteConstant));
    // Only the sequential path moves the stream's position, and a later ReadNextBlock goes on from
    // there: 10 bytes read at 103 leave it at 113.
    if (!sequential) return stream->PRead(position, size);
    stream->SetPosition(position);
    return stream->Read(size);
  }

  void CloseBlob(std::uint64_t blob) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    Remove(blobs_, blob);
  }

  void Close() override {
    std::uint32_t open = 1;
    // The exchange succeeds for one caller; a second Close, or the destructor after an explicit
    // one, finds 0 and returns.
    if (!is_open_.compare_exchange_strong(open, 0)) return;
    // Views and streams go outside the lock: their destruction may take time (and locks of their
    // own), and a call still running on one finishes first on its shared copy.
    std::map<std::uint64_t, std::shared_ptr<ItemsView>> views;
    // Declared after the views and so destroyed before them: streams are released ahead of the
    // views they came from.
    std::map<std::uint64_t, std::shared_ptr<RandomAccessInputStream>> blobs;
    std::shared_ptr<ItemsViewFactory> factory;
    std::shared_ptr<HandleGenerator> handles;
    {
      std::lock_guard<SpinLock> guard(lock_);
      views.swap(views_);
      blobs.swap(blobs_);
      factory.swap(factory_);
      handles.swap(handles_);
    }
  }

 private:
  template <class T>
  using Map = std::map<std::uint64_t, std::shared_ptr<T>>;

  // A closed session's 0 fails CheckNotNull, so it gives the same error as a member that Close has
  // released.
  void CheckOpen(const Common::LineTag& site) const { CheckNotNull(is_open_.load(), site); }

  // The members Close releases are read under the lock into shared copies: a call that passed
  // the open test while another thread closes either finishes on its copies or fails as closed.
  std::shared_ptr<ItemsViewFactory> Factory(const Common::LineTag& site) {
    CheckOpen(site);
    std::shared_ptr<ItemsViewFactory> factory;
    {
      std::lock_guard<SpinLock> guard(lock_);
      factory = factory_;
    }
    // Null here can mean that Close swapped the member out after the open test above had passed.
    CheckNotNull(factory.get(), site);
    return factory;
  }

  // Makes no open test, since its callers have made one; the null test covers a close that came in
  // between.
  std::shared_ptr<HandleGenerator> Handles(const Common::LineTag& site) {
    std::shared_ptr<HandleGenerator> handles;
    {
      std::lock_guard<SpinLock> guard(lock_);
      handles = handles_;
    }
    CheckNotNull(handles.get(), site);
    return handles;
  }

  std::shared_ptr<ItemsView> GetView(std::uint64_t view) {
    return Find(views_, view, TARVO_ERROR_SITE(kSiteConstant));
  }

  template <class T>
  std::shared_ptr<T> Find(const Map<T>& map, std::uint64_t handle, const Common::LineTag& site) {
    std::shared_ptr<T> found;
    {
      std::lock_guard<SpinLock> guard(lock_);
      const auto it = map.find(handle);
      if (it != map.end()) found = it->second;
    }
    // A call that passed the open test just before Close emptied the maps ends here too, and
    // reports an unknown handle.
    if (found == nullptr) ThrowExpressionError(site, "it != container.end()");
    return found;
  }

  // What was opened while another thread closed the session is dropped, and the caller told.
  template <class T>
  void Store(Map<T>& map, std::uint64_t handle, std::shared_ptr<T> object,
             const Common::LineTag& site) {
    {
      std::lock_guard<SpinLock> guard(lock_);
      // Close clears the flag before it takes this lock. A flag still set here means the swap is
      // yet to come and will carry the new entry away, so nothing stays behind in the maps.
      if (is_open_.load() != 0) {
        map.emplace(handle, std::move(object));
        return;
      }
    }
    // The object is released with the lock free. CheckOpen then throws, because the flag never
    // returns to 1.
    object.reset();
    CheckOpen(site);
  }

  template <class T>
  void Remove(Map<T>& map, std::uint64_t handle) {
    // Declared ahead of the guard so that it is destroyed after it, and the object's destructor
    // runs without the lock.
    std::shared_ptr<T> removed;
    std::lock_guard<SpinLock> guard(lock_);
    const auto it = map.find(handle);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
  }

  std::atomic<std::uint32_t> is_open_{1};
  SpinLock lock_;  // guards the two maps and the two members Close releases
  std::shared_ptr<ItemsViewFactory> factory_;
  Map<ItemsView> views_;
  Map<RandomAccessInputStream> blobs_;
  std::shared_ptr<HandleGenerator> handles_;
};

}  // namespace

std::unique_ptr<ReadSession> CreateLocalReadSession(std::shared_ptr<ItemsViewFactory> factory,
                                                    std::shared_ptr<HandleGenerator> handles) {
  return std::make_unique<LocalReadSession>(std::move(factory), std::move(handles));
}

}  // namespace AppBackup
