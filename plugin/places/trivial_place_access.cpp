/*
 * Maps stream names to archive names, and supplies an access environment that gives the same
 * answer to every request. The environment holds one strategy, and that strategy holds the two
 * factories it was created with, so all callers share the same instances. Nothing here takes a
 * lock.
 */
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/places/place_access.h"

namespace AppBackup {

void ArchiveNameResolver::RegisterName(const std::u16string& name,
                                       const std::u16string& stream_name) {
  if (name.empty() || stream_name.empty()) {
    SafeAssertFailed("!name.empty() && !streamName.empty()", "trivial_place_access", __LINE__);
  }
  // The stream name is the key, so registering it again replaces the earlier archive name, while
  // several streams may share one name.
  names_[stream_name] = name;
}

// An unregistered stream name resolves to itself: after registering name "a" for stream "s", "s"
// gives "a" and "t" gives "t". The lookup uses find, so a miss adds no entry.
std::u16string ArchiveNameResolver::ResolveName(const std::u16string& stream_name) {
  const auto found = names_.find(stream_name);
  return found == names_.end() ? stream_name : found->second;
}

namespace {

class TrivialArchivePlaceAccessStrategy final : public ArchivePlaceAccessStrategy {
 public:
  TrivialArchivePlaceAccessStrategy(std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory,
                                    std::shared_ptr<StorageFactory> storage_factory)
      : accessor_factory_(std::move(accessor_factory)),
        storage_factory_(std::move(storage_factory)) {}

  std::shared_ptr<ArchivePlaceAccessorFactory> GetPlaceAccessorFactory() override {
    return accessor_factory_;
  }
  std::shared_ptr<StorageFactory> GetStorageFactory() override { return storage_factory_; }

 private:
  std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory_;
  std::shared_ptr<StorageFactory> storage_factory_;
};

class TrivialArchivePlaceAccessEnvironment final : public ArchivePlaceAccessEnvironment {
 public:
  explicit TrivialArchivePlaceAccessEnvironment(
      std::shared_ptr<TrivialArchivePlaceAccessStrategy> strategy)
      : strategy_(std::move(strategy)) {}

  // Both strings and the property map are ignored, since the choice of strategy depends on none of
  // them.
  std::shared_ptr<ArchivePlaceAccessStrategy> GetAccessStrategy(
      const std::u16string&, const std::u16string&, std::shared_ptr<PropertyMap>) override {
    return strategy_;
  }

 private:
  std::shared_ptr<TrivialArchivePlaceAccessStrategy> strategy_;
};

}  // namespace

std::shared_ptr<ArchivePlaceAccessEnvironment> CreateTrivialArchivePlaceAccessEnvironment(
    std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory,
    std::shared_ptr<StorageFactory> storage_factory) {
  return std::make_shared<TrivialArchivePlaceAccessEnvironment>(
      std::make_shared<TrivialArchivePlaceAccessStrategy>(std::move(accessor_factory),
                                                          std::move(storage_factory)));
}

}  // namespace AppBackup
