/*
 * Turns calls on a tree of items into calls on one shared `ClientWriteSession`, each writer naming
 * its item by a numeric handle. `CreateSimpleItemWriter` opens the root; children come from
 * `MakeChild`, which obtains a handle and passes on the same session and mode. A writer ends once,
 * through `Close` or its destructor, and both paths arrive at `Finalize` with a different commit
 * flag. Paths are kept beside this as linked nodes that are built only on request.
 */
#include "plugin/client/simple_item_writer.h"

#include <mutex>
#include <utility>

#include "plugin/client/client_blob_output_stream.h"
#include "plugin/file/model/transactable.h"
#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x1F6B93D4A2E0C785;
// Drops the top bit before modes are compared: 0x80000004 counts as 4.
constexpr std::uint32_t kModeNumberMask = 0x7FFFFFFF;
// Writers accept properties of these ranks only; the item layer keeps the ranks above.
constexpr std::uint32_t kHighestWritableRank = 255;

// An item's path, built on first use: few writers are asked for theirs, and building one costs an
// escaped copy of the whole path. A child keeps its parent's node, which may outlive the parent's
// writer. Thread-safe.
class LazyPath {
 public:
  // For the root, whose path exists from the start. The empty call uses up the flag, so `Get`
  // never runs its own lambda, which would follow the null `parent_`.
  explicit LazyPath(std::shared_ptr<PathBuilder> built) : path_(std::move(built)) {
    std::call_once(built_, [] {});
  }
  // `name` must be one the path builder takes.
  LazyPath(std::shared_ptr<LazyPath> parent, std::u16string name)
      : parent_(std::move(parent)), name_(std::move(name)) {}

  // The first call climbs to the nearest built ancestor and builds downwards from there. If
  // `AddChild` throws, the flag stays unset and the next call tries again. Once set, `path_` no
  // longer changes, so the returned reference can be read without a lock.
  const std::shared_ptr<PathBuilder>& Get() {
    std::call_once(built_, [this] { path_ = parent_->Get()->AddChild(name_); });
    return path_;
  }

  // Throws the path builder's own error for a name it refuses.
  static void CheckName(const std::u16string& name) {
    // Only the empty name is tested; the builder on an empty path is a throwaway, there to raise
    // the error.
    if (name.empty()) CreatePathBuilder(u"")->AddChild(name);
  }

 private:
  const std::shared_ptr<LazyPath> parent_;
  const std::u16string name_;
  std::once_flag built_;
  std::shared_ptr<PathBuilder> path_;
};

class SimpleItemWriter final : public ItemWriter, public Transactable {
 public:
  SimpleItemWriter(std::uint64_t handle, std::shared_ptr<LazyPath> path,
                   std::shared_ptr<ClientWriteSession> session, std::uint32_t mode)
      : handle_(handle), path_(std::move(path)), session_(std::move(session)), mode_(mode) {}
  // The rollback has to start here, not in a base destructor: by then the `Finalize` override and
  // the members it uses would be gone.
  ~SimpleItemWriter() override { RollbackIfActive(kTransactableRollbackTraceLevel); }

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    // These are dropped without an error, but only after the active check: rank 255 is sent, rank
    // 256 is not.
    if (rank > kHighestWritableRank || properties == nullptr || properties->empty()) return;
    session_->WriteProperties(handle_, rank, std::move(properties));
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    // Only the identity is used; a buffer in the record is not sent from here.
    const std::uint64_t id = session_->CreateBlob(handle_, blob.identity);
    return CreateClientBlobOutputStream(session_, id);
  }
  void WriteBlob(BlobRecord& blob) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    session_->AddBlob(handle_, blob);
  }
  std::shared_ptr<PathBuilder> GetPath() const override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    return path_->Get();
  }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    return MakeChild(rank, uid, false);
  }
  void AddChildReference(const std::u16string& path) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    // The target path travels in the name field of the uid, with its other two fields zero.
    session_->CreateReference(handle_, ItemUid{path, 0, 0});
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    // Tested before the active check, so a closed writer in another mode reports the mode, not its
    // closed state.
    if ((mode_ & kModeNumberMask) != kChangeBasedMode) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "IsChangeBasedMode(Mode)");
    }
    CheckActive(TARVO_ERROR_SITE_AT(kSiteConstant, "CreateChild", __LINE__));
    return MakeChild(rank, uid, true);
  }
  void RemoveChild(const std::u16string& name) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    session_->RemoveChild(handle_, name);
  }
  void AddChild(ItemRecord& item) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    // The session may empty the caller's record: a blob's buffer is taken over instead of copied.
    session_->AddItem(handle_, item);
  }
  void Close() override { Commit(); }

 protected:
  // `commit` is true when reached from `Close` and false from the destructor's rollback.
  void Finalize(bool commit) override { session_->CloseItem(handle_, commit); }

 private:
  std::unique_ptr<ItemWriter> MakeChild(std::uint32_t rank, const ItemUid& uid, bool referenced) {
    // The name first: one the path refuses must not leave an item in the session that no writer
    // would ever close.
    LazyPath::CheckName(uid.name);
    auto child_path = std::make_shared<LazyPath>(path_, uid.name);
    const std::uint64_t child = session_->CreateItem(handle_, rank, uid, referenced);
    return std::make_unique<SimpleItemWriter>(child, std::move(child_path), session_, mode_);
  }

  const std::uint64_t handle_;
  const std::shared_ptr<LazyPath> path_;
  const std::shared_ptr<ClientWriteSession> session_;
  // Kept with its top bit; masked only where it is compared.
  const std::uint32_t mode_;
};

}  // namespace

std::unique_ptr<ItemWriter> CreateSimpleItemWriter(std::shared_ptr<ClientWriteSession> session,
                                                   const std::u16string& storage_name,
                                                   const PropertyMapHolder& storage_properties,
                                                   std::uint32_t mode) {
  // `session` is dereferenced here and must not be null. It is moved into the writer only after
  // this call.
  const std::uint64_t root = session->OpenStorageItem(storage_name, storage_properties);
  auto path = std::make_shared<LazyPath>(CreatePathBuilder(u""));
  return std::make_unique<SimpleItemWriter>(root, std::move(path), std::move(session), mode);
}

}  // namespace AppBackup
