// A place decorator that runs its policy around every operation that touches the place's contents
// (the opens, rename, integrity, existence, deletes, sizes, accessors, storage properties, commit
// and close); the URI, flags, tape slices, location, kind and reported names are forwarded
// untouched.
//
// The policy offers `Enter(PlaceOperation)`, whose result is held for the length of the call (a
// lock guard, or nothing), and `WrapRead`/`WrapWrite` for the opened files.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "plugin/places/archive_place.h"

namespace AppBackup::Detail {

// One value for each intercepted override, so that a policy can treat calls differently; the two
// `GetSize` overloads have a value each.
enum class PlaceOperation {
  kOpenForRead,
  kOpenForWrite,
  kOpenForReadWrite,
  kRename,
  kCheckDataIntegrity,
  kDoesExist,
  kDelete,
  kDeleteAll,
  kGetSize,
  kGetSizeOfFile,
  kGetBackupsAccessor,
  kGetDeletionCoordinator,
  kSetStorageProperty,
  kFindStorageProperty,
  kRemoveStorageProperty,
  kCommit,
  kClose,
};

// Each override calls `Enter` with its own operation, keeps the result in a local and then calls
// the same method of `Target()`. The local is destroyed after the return value is built, or while
// an exception from the target unwinds, so a guard covers the whole call either way. When `Enter`
// throws, the target is not reached.
template <class Policy>
class InterceptingArchivePlace final : public ArchivePlaceDelegate {
 public:
  InterceptingArchivePlace(std::shared_ptr<ArchivePlace> place, Policy policy)
      : ArchivePlaceDelegate(std::move(place)), policy_(std::move(policy)) {}

  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) override {
    // The result needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the target is called. `auto` cannot hold `void`, so `Enter` must return
    // some object even when it guards nothing.
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kOpenForRead);
    // Wrapping still happens under the scope, but the scope ends with this return: later reads of
    // the file are covered only by what `WrapRead` puts around it. The target's result is passed
    // on unchecked, and a throwing open skips the wrapping.
    return policy_.WrapRead(Target().OpenForRead(name, flags));
  }
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name, std::uint32_t flags) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kOpenForWrite);
    return policy_.WrapWrite(Target().OpenForWrite(name, flags));
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name,
                                             std::uint32_t flags) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kOpenForReadWrite);
    // Shares `WrapWrite` with `OpenForWrite`; only the value given to `Enter` tells the two apart.
    return policy_.WrapWrite(Target().OpenForReadWrite(name, flags));
  }
  void Rename(const std::u16string& from, const std::u16string& to) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kRename);
    Target().Rename(from, to);
  }
  Common::Error CheckDataIntegrity(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kCheckDataIntegrity);
    // A failure returned as a value passes through without the policy being told of it.
    return Target().CheckDataIntegrity(name);
  }
  bool DoesExist(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kDoesExist);
    return Target().DoesExist(name);
  }
  void Delete(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kDelete);
    Target().Delete(name);
  }
  bool DeleteAll() override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kDeleteAll);
    return Target().DeleteAll();
  }
  std::uint64_t GetSize() override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kGetSize);
    return Target().GetSize();
  }
  std::uint64_t GetSize(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kGetSizeOfFile);
    return Target().GetSize(name);
  }
  std::shared_ptr<BackupsAccessor> GetBackupsAccessor() override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kGetBackupsAccessor);
    // Handed out unwrapped: the scope covers fetching the accessor, not the calls made through it
    // later.
    return Target().GetBackupsAccessor();
  }
  std::shared_ptr<DeletionCoordinator> GetDeletionCoordinator() override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kGetDeletionCoordinator);
    return Target().GetDeletionCoordinator();
  }
  void SetStorageProperty(const std::u16string& name, const std::u16string& value) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kSetStorageProperty);
    Target().SetStorageProperty(name, value);
  }
  Core::Optional<std::u16string> FindStorageProperty(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kFindStorageProperty);
    return Target().FindStorageProperty(name);
  }
  void RemoveStorageProperty(const std::u16string& name) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kRemoveStorageProperty);
    Target().RemoveStorageProperty(name);
  }
  void Commit(const Core::Optional<Common::Guid>& session, bool final) override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kCommit);
    Target().Commit(session, final);
  }
  void Close() override {
    [[maybe_unused]] auto scope = policy_.Enter(PlaceOperation::kClose);
    Target().Close();
  }

 private:
  // Shared by all calls with no lock here, so a policy used from several threads must guard its
  // own state.
  Policy policy_;
};

}  // namespace AppBackup::Detail
