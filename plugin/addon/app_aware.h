// The interfaces between the host and the plug-in. The host calls them through their tables of
// virtual operations, so the order of the operations is the host's and only grows at the end.
//
// `LoadAddons` hands the host the addons (`Core::Addon`), which it asks for their interfaces by the
// mangled type name of a pointer to them (`Cast`), initialises, and has create snapshot objects
// (`AppAware::Snapshot`) that it owns by a unique pointer and drives around each volume snapshot.
// All operations run on the calling host thread; failures are thrown `Common::Error`s.
//
// Installed for hosts (include/tarvo): it includes only the other installed headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"

namespace AppBackup {
class ArchiveSession;
class HostArchive;  // plugin/places/host_archive.h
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

class AppGroup;
class AppGroupRegistry;

// What a host-side addon offers: snapshot objects, and the groups it shows them in.
class AddOn {
 public:
  virtual ~AddOn() = default;
  // Called by the host; the plug-in has nothing to do in them.
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  virtual std::string GetId() = 0;
  virtual void RegisterGroups(AppGroupRegistry& registry) = 0;
  virtual std::unique_ptr<Snapshot> CreateSnapshot() = 0;
};

}  // namespace AppAware

namespace Common {

// Interfaces by name: `Cast` takes the mangled name of a pointer to the interface and gives the
// interface, or null when the object has none by that name.
class DynamicCaster {
 public:
  virtual ~DynamicCaster() = default;
  virtual void* Cast(const char* type_name) = 0;
};

// Answers `Cast` from a map filled while the object is built; read-only afterwards.
class DynamicCasterImpl : public virtual DynamicCaster {
 public:
  void* Cast(const char* type_name) override {
    if (type_name == nullptr) return nullptr;
    const auto found = interfaces_.find(type_name);
    return found == interfaces_.end() ? nullptr : found->second;
  }

 protected:
  // Replaces what `key` gave before.
  void SetInterface(const std::string& key, void* interface) { interfaces_[key] = interface; }

 private:
  std::map<std::string, void*> interfaces_;
};

}  // namespace Common

namespace Core {

// The host's module loader, which the plug-in never uses; its arguments are opaque.
class AddonsLoader {
 public:
  virtual Common::Error LoadModule(void* arguments) = 0;
  virtual void Reserved() = 0;
  virtual ~AddonsLoader() = default;
};

class AddonLoaderProvider {
 public:
  AddonLoaderProvider() = default;
  AddonLoaderProvider(const AddonLoaderProvider&) = delete;
  AddonLoaderProvider& operator=(const AddonLoaderProvider&) = delete;
  virtual ~AddonLoaderProvider() = default;
  virtual std::shared_ptr<AddonsLoader> CreateLoader() = 0;
};

struct AddonInitParams {
  AddonLoaderProvider* provider;  // the host's, not owned; may be null
  std::int32_t trace_level;       // the module's trace threshold
};

class Addon : public virtual Common::DynamicCaster {
 public:
  ~Addon() override = default;
  void* Cast(const char* type_name) override = 0;
  virtual std::string GetName() = 0;
  virtual std::int32_t GetVersion() = 0;
  virtual void Initialise(const AddonInitParams& params) = 0;
};

}  // namespace Core

// The host's side of `LoadAddons`: it takes an addon by moving it out of the pointer; an addon
// left there was refused.
class HostAddonLoader {
 public:
  virtual void AcceptAddon(std::unique_ptr<Core::Addon>& addon) = 0;
  virtual ~HostAddonLoader() = default;
};

namespace AppAware {

class AppGroup {
 public:
  virtual ~AppGroup() = default;
  virtual void SetText(const std::u16string& text) = 0;
};

class AppGroupRegistry {
 public:
  virtual ~AppGroupRegistry() = default;
  virtual std::shared_ptr<AppGroup> AddGroup(const std::string& name) = 0;
};

}  // namespace AppAware

// The plug-in's only export: creates the cPanel addon, then the Plesk addon, and offers each to
// `loader`. Errors of a step propagate; the addon of that step is destroyed on the way out.
extern "C" __attribute__((visibility("default"))) void LoadAddons(HostAddonLoader* loader);
