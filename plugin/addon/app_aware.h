// `AppAware::Snapshot`: the host's interface of a snapshot object. The host creates one through an
// addon, owns it by a unique pointer and drives it around each volume snapshot; it calls the
// operations through the table of virtual operations, so their order is the host's and only grows
// at the end. All operations run on the calling host thread; failures are thrown `Common::Error`s.
#pragma once

#include <cstdint>
#include <memory>

namespace AppBackup {
class ArchiveSession;
class HostArchive;
class ItemWriter;
}  // namespace AppBackup

namespace AppAware {

// What the host reports of its own state; stored, never interpreted.
struct HostState {
  std::uint32_t words[4];
};

// The host's further arguments are opaque: the plug-in passes them on or ignores them.
using HostArgument = void*;

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual void SetParameter(const char* name) = 0;
  virtual void SetHostState(const HostState& state) = 0;
  virtual void SaveLogicalStructure(AppBackup::HostArchive* archive, HostArgument argument) = 0;
  virtual void Thaw(HostArgument argument) = 0;
  // Called by the host; the plug-in has nothing to do in them.
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  // The steps of SaveLogicalStructure, called through the object so that subclasses replace them.
  virtual void FillApplicationProperties(std::shared_ptr<AppBackup::ItemWriter>& session_item) = 0;
  virtual std::shared_ptr<AppBackup::ItemWriter> WriteBackupId(
      std::shared_ptr<AppBackup::ItemWriter>& root) = 0;
  virtual std::shared_ptr<AppBackup::ArchiveSession> CreateArchiveSession(
      AppBackup::HostArchive* archive, HostArgument argument) = 0;
};

}  // namespace AppAware
