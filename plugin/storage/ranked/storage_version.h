// `AppBackup::StorageVersion`: the layout version of one item storage kind, kept in the place's
// storage property "<kind>.version" as unsigned decimal text (0 to 255). It reads the stored
// version once (a stored 0 is read again on every question), compares it with the version this
// code writes, and writes that version. Short-lived and used from one thread.
//
// Errors: unreadable text raises the expression error 0x15D001F, a number above 255 0x15D0034;
// place errors pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"

namespace AppBackup {

class ArchivePlace;

inline constexpr std::uint32_t kStorageVersionNotSupportedErrorCode = 0x1650017;

class StorageVersion {
 public:
  StorageVersion(std::shared_ptr<ArchivePlace> place, std::u16string storage_name);
  virtual ~StorageVersion() = default;
  StorageVersion(const StorageVersion&) = delete;
  StorageVersion& operator=(const StorageVersion&) = delete;

  // The version this code writes.
  virtual std::uint8_t GetCurrentVersion() const = 0;

  std::uint8_t GetStoredVersion();
  // The stored version is not newer than this code's.
  bool IsCompatible();
  bool IsEqual();
  // Stores the current version; what was read before stays cached.
  void Write();

  const std::u16string& GetStorageName() const { return storage_name_; }

 protected:
  // The stored version; a storage without the property counts as current.
  virtual std::uint8_t ReadValue(ArchivePlace& place);

 private:
  const std::shared_ptr<ArchivePlace> place_;
  const std::u16string storage_name_;
  const std::u16string property_name_;
  std::uint8_t stored_version_cache_ = 0;  // 0: nothing read yet (or a stored 0)
};

// Layout 1 of "SqliteRanked": one writer database for every bunch.
inline constexpr std::uint8_t kSqliteRankedLayoutWithOneWriterDatabase = 1;

// "SqliteRanked", version 2; a place with "SqliteRanked.meta" holds layout 1 whatever its
// version property says.
class SqliteRankedStorageVersion final : public StorageVersion {
 public:
  explicit SqliteRankedStorageVersion(std::shared_ptr<ArchivePlace> place);
  std::uint8_t GetCurrentVersion() const override;

 protected:
  std::uint8_t ReadValue(ArchivePlace& place) override;
};

// "Incremental", version 1.
class IncrementalStorageVersion final : public StorageVersion {
 public:
  explicit IncrementalStorageVersion(std::shared_ptr<ArchivePlace> place);
  std::uint8_t GetCurrentVersion() const override;
};

// 0x1650017 naming the storage kind and its stored version, at `site`.
Common::Error CreateIncompatibleStorageVersionError(const Common::LineTag& site,
                                                    StorageVersion& version);

}  // namespace AppBackup
