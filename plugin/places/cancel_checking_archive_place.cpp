/*
 * Builds a place that asks a canceller before its operations run. The intercepting place is a
 * template that takes its behaviour from a policy: Enter checks for cancellation under the
 * operation's error site, and WrapRead and WrapWrite put a checking file over what was opened. The
 * policy and the files it wraps are given the same canceller, so one cancellation reaches both.
 */
#include "plugin/places/cancel_checking_archive_place.h"

#include <cstdint>

#include "plugin/file/wrappers/cancel_checking_file.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/places/internal/intercepting_archive_place.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3A8E51D07C24F96B;

using Detail::PlaceOperation;

// The sites are known to whoever reads traces: their lines stay fixed.
Common::LineTag SiteOf(PlaceOperation operation) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when an operation is added.
  switch (operation) {
    case PlaceOperation::kOpenForRead:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "OpenForRead", 28);
    case PlaceOperation::kOpenForWrite:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "OpenForWrite", 35);
    case PlaceOperation::kOpenForReadWrite:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "OpenForReadWrite", 42);
    case PlaceOperation::kRename:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "Rename", 49);
    case PlaceOperation::kCheckDataIntegrity:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "CheckDataIntegrity", 55);
    case PlaceOperation::kDoesExist:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "DoesExist", 61);
    case PlaceOperation::kDelete:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "Delete", 67);
    case PlaceOperation::kDeleteAll:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "DeleteAll", 73);
    case PlaceOperation::kGetSize:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "GetSize", 79);
    case PlaceOperation::kGetSizeOfFile:
      // Both size queries report the name GetSize; only the number tells them apart, 79 for
      // kGetSize and 85 for kGetSizeOfFile.
      return TARVO_ERROR_SITE_AT(kSiteConstant, "GetSize", 85);
    case PlaceOperation::kGetBackupsAccessor:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "GetBackupsAccessor", 91);
    case PlaceOperation::kGetDeletionCoordinator:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "GetDeletionCoordinator", 97);
    case PlaceOperation::kSetStorageProperty:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "SetStorageProperty", 103);
    case PlaceOperation::kFindStorageProperty:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "FindStorageProperty", 109);
    case PlaceOperation::kRemoveStorageProperty:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "RemoveStorageProperty", 115);
    case PlaceOperation::kCommit:
      return TARVO_ERROR_SITE_AT(kSiteConstant, "Commit", 121);
    case PlaceOperation::kClose:
      // Leaves the switch for the return below it, which gives the function a result on every
      // path; a value outside the enumerators would also be reported as Close.
      break;
  }
  return TARVO_ERROR_SITE_AT(kSiteConstant, "Close", 127);
}

class CancelCheckingPolicy {
 public:
  explicit CancelCheckingPolicy(std::shared_ptr<Canceller> canceller)
      : canceller_(std::move(canceller)) {}

  // Checked outside any lock below, so waiting callers fail at once after cancellation.
  int Enter(PlaceOperation operation) {
    canceller_->CheckCancelled(SiteOf(operation));
    // The result is a fixed 0: this policy has nothing to hold or undo while the operation runs.
    return 0;
  }
  std::unique_ptr<ri_file> WrapRead(std::unique_ptr<ri_file> file) {
    // The canceller is copied, not moved, because the policy needs it again for the next operation
    // and the next file.
    return CreateCancelCheckingRiFile(std::move(file), canceller_);
  }
  std::unique_ptr<rio_file> WrapWrite(std::unique_ptr<rio_file> file) {
    return CreateCancelCheckingRioFile(std::move(file), canceller_);
  }

 private:
  std::shared_ptr<Canceller> canceller_;
};

}  // namespace

std::unique_ptr<ArchivePlace> CreateCancelCheckingArchivePlace(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<Canceller> canceller) {
  return std::make_unique<Detail::InterceptingArchivePlace<CancelCheckingPolicy>>(
      std::move(place), CancelCheckingPolicy(std::move(canceller)));
}

}  // namespace AppBackup
