// `ArchivePlace`: where a session's item storages keep their named files and a few named text
// values (storage properties). Places are shared by `std::shared_ptr`; decorators derive from
// `ArchivePlaceDelegate`, which forwards every operation, and override what they change.
//
// Operations fail by throwing `Common::Error`; the opens never return null. The interface makes
// no promise of thread safety: `SimpleArchivePlaceBase` guards its properties itself, and a place
// shared between threads goes behind a `ThreadSafeArchivePlace` (thread_safe_archive_place.h).
//
//   // How a storage keeps the file of its root (item_storage.h) and reads it back:
//   std::unique_ptr<rio_file> file = place->OpenForWrite(u"metadata.sqlite", kPlaceOpenReplace);
//   file->Write(bytes.data(), size, &done);
//   file->Flush();
//   place->SetStorageProperty(u"SqliteRanked.version", u"2");
//   place->Commit(session_id, true);  // what was opened for replacing takes its place here
//   std::unique_ptr<ri_file> read = place->OpenForRead(u"metadata.sqlite", kPlaceOpenCached);
//   Core::Optional<std::u16string> version = place->FindStorageProperty(u"SqliteRanked.version");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/item_delegates.h"

class ParsedUri;

namespace AppBackup {

class BackupsAccessor;

// Open flag: read through the session's block cache (`ArchivePlaceWithCacheSupport`).
inline constexpr std::uint32_t kPlaceOpenCached = 4;
// Open flag of `OpenForWrite`: the caller writes the file whole from its start. A place that can
// keeps the old content until the session commits (the place over the host's archive does).
inline constexpr std::uint32_t kPlaceOpenReplace = 8;

// Two texts a place may carry; nothing gives them a meaning beyond carrying them.
struct PlaceAccessInfo {
  std::u16string first;
  std::u16string second;
};

// Where an archive lies, as a parsed URI.
class ArchiveLocation {
 public:
  virtual ParsedUri& GetParsedUri() = 0;
  virtual ~ArchiveLocation() = default;
};

// One tape slice of a place, by name.
using TapeSliceEnumerator = DataEnumerator<std::u16string>;

class DeletionCoordinator {
 public:
  virtual void BeginCommit() = 0;
  virtual bool IsCoordinatingDeletion() = 0;
  virtual void AbortDeletion() = 0;
  virtual void CoordinateDeletion() = 0;
  virtual ~DeletionCoordinator() = default;
};

// Coordinates nothing.
class NullDeletionCoordinator : public DeletionCoordinator {
 public:
  void BeginCommit() override {}
  bool IsCoordinatingDeletion() override { return false; }
  void AbortDeletion() override {}
  void CoordinateDeletion() override {}
};

std::unique_ptr<DeletionCoordinator> CreateNullDeletionCoordinator();

// The content a file's stored bytes hold, given the stored file (`stored`, opened for reading):
// what a decorator that encodes what it keeps (encrypts it) reads through.
using StoredContentReader =
    std::function<std::unique_ptr<ri_file>(std::shared_ptr<ri_file> stored)>;

// Slot order is a contract: keep it, add only at the end.
class ArchivePlace {
 public:
  virtual std::u16string GetUri() = 0;
  virtual Core::Optional<PlaceAccessInfo> GetAccessInfo();
  virtual std::uint32_t GetPlaceFlags() = 0;
  // `flags` may hold `kPlaceOpenCached` or `kPlaceOpenReplace`; a place without use for a flag
  // ignores it.
  virtual std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) = 0;
  // Must also succeed for a name that does not exist yet.
  virtual std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name,
                                                 std::uint32_t flags) = 0;
  virtual std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name,
                                                     std::uint32_t flags) = 0;
  virtual void Rename(const std::u16string& from, const std::u16string& to) = 0;
  // The empty error when the named file is sound.
  virtual Common::Error CheckDataIntegrity(const std::u16string& name) = 0;
  // False, never an error, when the file is merely absent.
  virtual bool DoesExist(const std::u16string& name) = 0;
  virtual void Delete(const std::u16string& name) = 0;
  virtual bool DeleteAll() = 0;
  virtual std::uint64_t GetSize() = 0;
  virtual std::uint64_t GetSize(const std::u16string& name) = 0;
  // May be empty.
  virtual std::shared_ptr<BackupsAccessor> GetBackupsAccessor() = 0;
  virtual std::shared_ptr<DeletionCoordinator> GetDeletionCoordinator() = 0;
  virtual std::unique_ptr<TapeSliceEnumerator> GetTapeSliceEnumerator() = 0;
  virtual void SetStorageProperty(const std::u16string& name, const std::u16string& value) = 0;
  // Empty when the name is not present.
  virtual Core::Optional<std::u16string> FindStorageProperty(const std::u16string& name) = 0;
  virtual void RemoveStorageProperty(const std::u16string& name) = 0;
  virtual void Commit(const Core::Optional<Common::Guid>& session, bool final) = 0;
  virtual void Close() = 0;
  virtual std::uint32_t GetPlaceOptions();
  virtual std::shared_ptr<ArchiveLocation> GetLocation() = 0;
  virtual std::uint32_t GetPlaceKind() = 0;
  // The name errors about the named file's content give it: the entry the place reads it from,
  // where that is another than `name` (a shadow standing in for it); by default `name` itself.
  virtual std::u16string GetReportedName(const std::u16string& name);
  // How the stored bytes of `name` read as its content, handed down by a decorator that encodes
  // it, before it opens `name`: a place that checks the content it keeps (the databases of the
  // host archive's place) checks it through `reader`. Ignored by default.
  virtual void SetStoredContentReader(const std::u16string& name, StoredContentReader reader);
  virtual ~ArchivePlace() = default;
};

using StoragePropertyMap = std::map<std::u16string, std::u16string>;

// Keeps the storage properties in memory under a spin lock; everything else is the subclass's.
class SimpleArchivePlaceBase : public ArchivePlace {
 public:
  explicit SimpleArchivePlaceBase(StoragePropertyMap properties)
      : properties_(std::move(properties)) {}

  void SetStorageProperty(const std::u16string& name, const std::u16string& value) override;
  Core::Optional<std::u16string> FindStorageProperty(const std::u16string& name) override;
  void RemoveStorageProperty(const std::u16string& name) override;

 private:
  SpinLock lock_;
  StoragePropertyMap properties_;
};

// Forwards every operation but `GetPlaceOptions`, which a decorated place answers with the
// default 0 whatever the wrapped place says.
class ArchivePlaceDelegate : public SharedDelegateBase<ArchivePlace> {
 public:
  explicit ArchivePlaceDelegate(std::shared_ptr<ArchivePlace> wrapped)
      : SharedDelegateBase<ArchivePlace>(std::move(wrapped)) {}

  std::u16string GetUri() override { return Target().GetUri(); }
  Core::Optional<PlaceAccessInfo> GetAccessInfo() override { return Target().GetAccessInfo(); }
  std::uint32_t GetPlaceFlags() override { return Target().GetPlaceFlags(); }
  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) override {
    return Target().OpenForRead(name, flags);
  }
  std::unique_ptr<rio_file> OpenForWrite(const std::u16string& name, std::uint32_t flags) override {
    return Target().OpenForWrite(name, flags);
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const std::u16string& name,
                                             std::uint32_t flags) override {
    return Target().OpenForReadWrite(name, flags);
  }
  void Rename(const std::u16string& from, const std::u16string& to) override {
    Target().Rename(from, to);
  }
  Common::Error CheckDataIntegrity(const std::u16string& name) override {
    return Target().CheckDataIntegrity(name);
  }
  bool DoesExist(const std::u16string& name) override { return Target().DoesExist(name); }
  void Delete(const std::u16string& name) override { Target().Delete(name); }
  bool DeleteAll() override { return Target().DeleteAll(); }
  std::uint64_t GetSize() override { return Target().GetSize(); }
  std::uint64_t GetSize(const std::u16string& name) override { return Target().GetSize(name); }
  std::shared_ptr<BackupsAccessor> GetBackupsAccessor() override {
    return Target().GetBackupsAccessor();
  }
  std::shared_ptr<DeletionCoordinator> GetDeletionCoordinator() override {
    return Target().GetDeletionCoordinator();
  }
  std::unique_ptr<TapeSliceEnumerator> GetTapeSliceEnumerator() override {
    return Target().GetTapeSliceEnumerator();
  }
  void SetStorageProperty(const std::u16string& name, const std::u16string& value) override {
    Target().SetStorageProperty(name, value);
  }
  Core::Optional<std::u16string> FindStorageProperty(const std::u16string& name) override {
    return Target().FindStorageProperty(name);
  }
  void RemoveStorageProperty(const std::u16string& name) override {
    Target().RemoveStorageProperty(name);
  }
  void Commit(const Core::Optional<Common::Guid>& session, bool final) override {
    Target().Commit(session, final);
  }
  void Close() override { Target().Close(); }
  std::shared_ptr<ArchiveLocation> GetLocation() override { return Target().GetLocation(); }
  std::uint32_t GetPlaceKind() override { return Target().GetPlaceKind(); }
  std::u16string GetReportedName(const std::u16string& name) override {
    return Target().GetReportedName(name);
  }
  void SetStoredContentReader(const std::u16string& name, StoredContentReader reader) override {
    Target().SetStoredContentReader(name, std::move(reader));
  }
};

}  // namespace AppBackup
