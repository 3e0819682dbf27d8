// A place accessor factory that hands every session a delegate over one place, so that what the
// storages keep in the place object (their storage properties) lasts from session to session as
// it would in a host archive that keeps them. Header-only; one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "plugin/bridge/active_session.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/place_access.h"

namespace AppBackup::testing {

class SharedPlaceAccessorFactory final : public ArchivePlaceAccessorFactory {
 public:
  explicit SharedPlaceAccessorFactory(std::shared_ptr<ArchivePlace> place)
      : place_(std::move(place)) {}
  std::unique_ptr<ArchivePlaceAccessor> CreateAccessor() override {
    return std::make_unique<Accessor>(*this);
  }

  // The real archive deleter the last session handed its place.
  std::shared_ptr<ArchiveManagement::RealArchiveDeleter> last_deleter;

 private:
  struct Accessor final : ArchivePlaceAccessor {
    explicit Accessor(SharedPlaceAccessorFactory& owner) : owner(owner) {}
    std::unique_ptr<ArchivePlace> GetPlace(
        const std::u16string&, std::uint32_t, const ArchiveSessionOptions&,
        std::shared_ptr<Canceller>,
        std::shared_ptr<ArchiveManagement::RealArchiveDeleter> deleter) override {
      owner.last_deleter = std::move(deleter);
      return std::make_unique<ArchivePlaceDelegate>(owner.place_);
    }
    SharedPlaceAccessorFactory& owner;
  };

  const std::shared_ptr<ArchivePlace> place_;
};

}  // namespace AppBackup::testing
