// The start of the backup road: `CreateArchiveSessionFactory` over the host's archive gives
// openers, each with its own canceller and raw access; an opener's `OpenArchiveSession` opens a
// client archive session whose local bridge reaches an `ArchivePlaceOverArchive` named by the
// factory's name and probes it with the standard storage factory. `OpenLocalArchiveSession` is
// the last step: a bridge over the given factories and the client session over it.
//
// Factories and openers are immutable after construction and may be shared between threads; the
// host archive is borrowed and must outlive every session. Failures are thrown `Common::Error`s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/client/archive_session.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/host_archive.h"
#include "plugin/places/place_access.h"

namespace AppBackup {

// A writing session over the host's archive that would open the Archive2 storage (a negative mode,
// the mode marker or a cloud place), which the archive cannot keep whole: refused at its opening.
inline constexpr std::uint32_t kArchive2NotWritableErrorCode = 0x15E0037;

class ArchiveSessionOpener {
 public:
  // Each call opens a new session; the opener does not change.
  virtual std::shared_ptr<ArchiveSession> OpenArchiveSession(std::int32_t mode) = 0;
  virtual std::u16string GetArchivePlaceUri() = 0;
  virtual std::u16string GetArchiveName() = 0;
  virtual std::u16string GetArchiveStreamName() = 0;
  virtual PlaceAccessInfo GetPlaceAccessInfo() = 0;
  // The opener's own copy, valid while the opener lives.
  virtual const ArchiveSessionOptions& GetSessionOptions() = 0;
  virtual ~ArchiveSessionOpener() = default;
};

class ArchiveSessionFactory {
 public:
  virtual std::shared_ptr<ArchiveSessionOpener> CreateSessionOpener(
      const ArchiveSessionOptions& options) = 0;
  virtual ~ArchiveSessionFactory() = default;
};

// `generator` is the caller's execution-context generator, carried and never called.
std::shared_ptr<ArchiveSessionFactory> CreateArchiveSessionFactory(std::shared_ptr<void> generator,
                                                                   HostArchive* archive,
                                                                   const std::u16string& name);

// Raises 0x15d001f when the place URI or the stream name is empty. `carried_flag` is kept by the
// opener and never read, like `generator`; the factory passes false.
std::unique_ptr<ArchiveSessionOpener> CreateDefaultArchiveSessionOpener(
    std::shared_ptr<void> generator, std::shared_ptr<RawArchiveAccessEnvironment> raw_access,
    const std::u16string& place_uri, const std::u16string& archive_name,
    const std::u16string& stream_name, const PlaceAccessInfo& access_info,
    const ArchiveSessionOptions& options, bool carried_flag, std::shared_ptr<Canceller> canceller);

// `raw_access` may be null; it reaches the bridge only.
std::unique_ptr<ArchiveSession> OpenLocalArchiveSession(
    std::shared_ptr<ArchivePlaceAccessorFactory> accessor_factory,
    std::shared_ptr<StorageFactory> storage_factory, const std::u16string& stream_name,
    std::int32_t mode, const ArchiveSessionOptions& options, std::shared_ptr<Canceller> canceller,
    std::shared_ptr<RawArchiveAccessEnvironment> raw_access);

}  // namespace AppBackup
