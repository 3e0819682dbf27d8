// A volume-backup host in brief, built against the installed headers only: it loads the module,
// takes the cPanel addon, saves the logical structure into an archive of one file per entry,
// thaws, and unloads. Where the host would take its volume snapshot it does nothing.
//
//   g++ -std=c++20 -I<prefix>/include/tarvo example_host.cpp -lhostcommon -ldl -o example_host
//   example_host <prefix>/lib/tarvo/libtarvo_sorn.so <archive directory>
//
// Exit status: 0 saved and thawed; 1 the module raised an error (on standard error); 2 bad usage
// or the module could not be loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/hostcommon/host_error.h"
#include "plugin/addon/app_aware.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_interface.h"
#include "plugin/places/host_archive.h"

// The file classes' members the module keeps to itself: every host defines them.
file_object::~file_object() = default;
void file_object::IOCTL(void*) { SetNotSupportedIfClear({}); }
void file_object::SetNotSupportedIfClear(const Common::LineTag& site) {
  if (!error_.HasError())
    error_ = Common::MakeHostError(kFileNotSupported, u"Not supported.", site);
}
void o_file::Flush() {}
void raccess_file::Rewind() { Seek(0); }
uint64_t raccess_file::GetSize() {
  const uint64_t position = SeekRel(0), size = SeekEnd(0);
  Seek(position);
  return size;
}
void raccess_file::Unlock(uint64_t, uint64_t) { SetNotSupportedIfClear({}); }
void ri_file::LockShared(uint64_t, uint64_t, bool) { SetNotSupportedIfClear({}); }
void ro_file::LockExclusive(uint64_t, uint64_t, bool) { SetNotSupportedIfClear({}); }

namespace {

// One archive entry: a file, its failures in the error slot.
class Entry : public rio_file {
 public:
  Entry(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {}
  // An entry that could not be opened: `why` in the slot, under `code`.
  Entry(uint32_t code, const std::string& name, const char* why) : fd_(-1) {
    const std::string text = "Cannot open the archive entry '" + name + "': " + why + ".";
    error_ = Common::MakeHostError(code, std::u16string(text.begin(), text.end()));
  }
  ~Entry() override {
    if (fd_ >= 0) ::close(fd_);
    if (directory_fd_ >= 0) ::close(directory_fd_);
  }
  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    const ssize_t n = ::read(fd_, buffer, size);
    *done = n < 0 ? 0 : static_cast<uint32_t>(n);
    if (n < 0) Fail(kFileReadError);
  }
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    const ssize_t n = ::write(fd_, buffer, size);
    *done = n < 0 ? 0 : static_cast<uint32_t>(n);
    if (n < 0) Fail(errno == ENOSPC ? kFileDiskFull : kFileWriteError);
  }
  void Flush() override {
    if (::fsync(fd_) != 0) Fail(kFileWriteError);
  }
  uint64_t Seek(uint64_t to) override { return Move(static_cast<off_t>(to), SEEK_SET); }
  uint64_t SeekRel(int64_t by) override { return Move(by, SEEK_CUR); }
  uint64_t SeekEnd(int64_t by) override { return Move(by, SEEK_END); }
  void Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail(kFileWriteError);
  }
  // One writer at a time: an open file description's lock, dropped on close or death, and with it
  // a `flock` of the archive's directory, which removing the entry does not end.
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    if (directory_fd_ < 0) {
      directory_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (directory_fd_ < 0 || ::flock(directory_fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        return FailLock(errno == EWOULDBLOCK);
      }
    }
    if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return;
    FailLock(errno == EAGAIN || errno == EACCES);
  }

 private:
  uint64_t Move(off_t offset, int whence) {
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) Fail(kFileSeekError);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  }
  // 0x40017 only for a lock another open holds: the module reads it as another writer.
  void FailLock(bool held) {
    Fail(held ? kFileLockFailed : kFileInvalidUsage);
    if (directory_fd_ >= 0) ::close(directory_fd_);
    directory_fd_ = -1;
  }
  void Fail(uint32_t code) {
    if (error_.HasError()) return;
    const std::string text = std::string("Archive entry failed: ") + std::strerror(errno) + ".";
    error_ = Common::MakeHostError(code, std::u16string(text.begin(), text.end()));
  }
  int fd_;
  std::string directory_;
  int directory_fd_ = -1;
};

class DirectoryArchive : public AppBackup::HostArchive {
 public:
  explicit DirectoryArchive(std::string directory) : directory_(std::move(directory)) {}
  // Every entry stays a regular file inside the directory: a name that would lead out of it is
  // refused, a link is never followed, and a FIFO or a device is neither waited on nor used.
  rio_file* OpenNamedEntry(const std::string& name, int32_t mode) override {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return new Entry(kFileAccessDenied, name, "not a plain entry name");
    }
    const int flags = mode == AppBackup::kHostEntryReadOnly ? O_RDONLY : O_RDWR | O_CREAT;
    const int fd = ::open((directory_ + "/" + name).c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // A missing entry opened read-only must say 0x40011: the module takes it for "none yet".
    if (fd < 0) {
      const int error = errno;
      return new Entry(error == ENOENT ? kFileNotFound : kFileOpenError, name,
                       error == ELOOP ? "a symbolic link" : std::strerror(error));
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return new Entry(kFileOpenError, name, "not a regular file");
    }
    // Through a hard link a save would write another archive's file, or a copy of this one.
    if (mode != AppBackup::kHostEntryReadOnly && status.st_nlink > 1) {
      ::close(fd);
      return new Entry(kFileOpenError, name, "a file of more than one link");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return new Entry(fd, directory_);
  }

 private:
  std::string directory_;
};

struct Loader : HostAddonLoader {
  void AcceptAddon(std::unique_ptr<Core::Addon>& offered) override {
    if (offered->GetName() == "CPanelSornAgent") addon = std::move(offered);
  }
  std::unique_ptr<Core::Addon> addon;
};

struct Group : AppAware::AppGroup {
  void SetText(const std::u16string&) override {}
};
struct Groups : AppAware::AppGroupRegistry {
  std::shared_ptr<AppAware::AppGroup> AddGroup(const std::string&) override {
    return std::make_shared<Group>();
  }
};

// Everything of the module is gone when this returns: it may then be unloaded.
int Backup(void (*load_addons)(HostAddonLoader*), const char* archive_directory) {
  Loader loader;
  Groups groups;
  DirectoryArchive archive(archive_directory);
  const char* step = "LoadAddons";
  try {
    load_addons(&loader);
    if (loader.addon == nullptr) {
      std::fputs("the module offered no cPanel addon\n", stderr);
      return 1;
    }
    auto* addon = static_cast<AppAware::AddOn*>(loader.addon->Cast("PN8AppAware5AddOnE"));
    step = "Initialise";
    loader.addon->Initialise({nullptr, 2});
    addon->RegisterGroups(groups);
    std::unique_ptr<AppAware::Snapshot> snapshot = addon->CreateSnapshot();
    try {
      step = "SaveLogicalStructure";
      snapshot->SaveLogicalStructure(&archive, nullptr);
      std::puts("saved; the volume snapshot would be taken now");
    } catch (const Common::Error&) {
      snapshot->Thaw(nullptr);  // a failed save may hold the database all the same
      throw;
    }
    step = "Thaw";
    snapshot->Thaw(nullptr);
    std::puts("thawed");
    return 0;
  } catch (const Common::Error& error) {
    const std::u16string text = error.GetText();
    std::fprintf(stderr, "%s: error 0x%x: %s\n", step, error.GetCode(),
                 std::string(text.begin(), text.end()).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <libtarvo_sorn.so> <archive directory>\n", argv[0]);
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto* load_addons =
      module == nullptr
          ? nullptr
          : reinterpret_cast<void (*)(HostAddonLoader*)>(::dlsym(module, "LoadAddons"));
  if (load_addons == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
    return 2;
  }
  const int status = Backup(load_addons, argv[2]);
  ::dlclose(module);
  return status;
}
