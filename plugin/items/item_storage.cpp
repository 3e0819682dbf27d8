/*
 * Gives storages their shared base behaviour: both bases keep the coordinator they are handed, and
 * the optional operations do nothing, answer empty or, for archive deletion, raise. A writer needs
 * SetCoordinator before anything that calls GetCoordinator.
 */
#include "plugin/items/item_storage.h"

#include <utility>

#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x9E4B17C3A06D5F28;

}  // namespace

void BaseItemStorageReader::SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
}

// The empty result is a null pointer, so callers must test it before use.
std::unique_ptr<ItemStorageExtension> BaseItemStorageReader::GetExtension() const { return {}; }

Core::Optional<std::uint32_t> BaseItemStorageReader::GetArchiveVersion(
    std::shared_ptr<LinkResolver>) const {
  return {};
}

void BaseItemStorageReader::SetWriteSpeed(std::uint32_t) {}

void BaseItemStorageReader::SetWriteSpeedPercent(std::uint32_t) {}

std::shared_ptr<ItemStorageInfo> BaseItemStorageReader::GetStorageInfo() const { return {}; }

void BaseItemStorageReader::SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater>) {}

// The empty answer means this storage has no number to offer to the session's search for the
// largest.
Core::Optional<std::uint64_t> BaseItemStorageWriter::SetCoordinator(
    std::shared_ptr<ItemStorageCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
  return {};
}

void BaseItemStorageWriter::SetWriteSpeed(std::uint32_t) {}

void BaseItemStorageWriter::SetWriteSpeedPercent(std::uint32_t) {}

void BaseItemStorageWriter::DeleteArchive() {
  ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
}

void BaseItemStorageWriter::SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater>) {}

const std::shared_ptr<ItemStorageCoordinator>& BaseItemStorageWriter::GetCoordinator() const {
  // This also catches a coordinator that was set to null. The reader's accessor has no such check
  // and returns the pointer as it is.
  if (coordinator_ == nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "StoragesCoordinator");
  }
  return coordinator_;
}

}  // namespace AppBackup
