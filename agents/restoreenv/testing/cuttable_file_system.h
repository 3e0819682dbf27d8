#pragma once
// For tests: an ext4 file system on a loop device over an image file, its journal committed every
// five minutes only, so that a rename, a removal or data that no sync has reached stays off the
// device meanwhile. A power cut is the image copied as the device holds it (read through the
// image's page cache: what the loop device has been sent, and no more), then mounted in place of
// the first. Needs root and a private mount namespace.
//
//   CuttableFileSystem disk;
//   ASSERT_EQ(disk.Make(dir, mount_point), "");
//   ... write under mount_point ...
//   ASSERT_EQ(disk.PowerCut(), "");  // mount_point now shows what a power cut leaves

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "agents/base/testing/real_root.h"
#include "agents/exec/run.h"

namespace agent::restoreenv::testing {

class CuttableFileSystem {
 public:
  // Empty where one can be had, else why not (a test skips with it).
  static std::string Unavailable() {
    if (::geteuid() != 0) return "needs root to attach a loop device and mount it";
    if (std::string why = base::testing::NoRealRoot(); !why.empty()) return why;
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices here";
    for (const char* program : {"losetup", "mkfs.ext4"}) {
      bool found = false;
      for (const char* dir : {"/sbin", "/usr/sbin"}) {
        found = found || ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0;
      }
      if (!found) return std::string(program) + " is not installed";
    }
    return "";
  }

  CuttableFileSystem() = default;
  CuttableFileSystem(const CuttableFileSystem&) = delete;
  CuttableFileSystem& operator=(const CuttableFileSystem&) = delete;
  ~CuttableFileSystem() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // A new file system of `size` (truncate's form), its images in `image_dir`, mounted at
  // `mount_point` (made when missing). "" on success, else what failed.
  std::string Make(const std::string& image_dir, const std::string& mount_point,
                   const std::string& size = "1G") {
    image_dir_ = image_dir;
    mount_point_ = mount_point;
    std::filesystem::create_directories(mount_point_);
    const std::string image = Image(images_);
    if (auto made = exec::RunCommand("truncate", {"-s", size, image}); !made) {
      return made.error().Message();
    }
    if (auto made = exec::RunCommand("mkfs.ext4", {"-q", image}); !made) {
      return made.error().Message();
    }
    return Mount(image);
  }

  const std::string& mount_point() const { return mount_point_; }

  // Everything written so far on the device, as on a host whose files were made long before.
  std::string Sync() const {
    const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "open " + mount_point_ + ": " + std::strerror(errno);
    const int synced = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    return synced == 0 ? "" : "syncfs " + mount_point_ + ": " + std::strerror(err);
  }

  // A power cut in two halves, for one in the middle of a run: CutDevice copies the image as its
  // device holds it now (nothing written afterwards reaches the copy; whoever writes must be
  // stopped first if what it writes must not reach it), MountCut lets the file system go and
  // mounts the copy in its place. "" on success, else what failed.
  std::string CutDevice() {
    const std::string image = Image(images_);
    const std::string copy = Image(++images_);
    if (auto copied = exec::RunCommand("cp", {"--sparse=always", image, copy}); !copied) {
      return copied.error().Message();
    }
    return "";
  }
  std::string MountCut() {
    if (std::string err = Unmount(); !err.empty()) return err;
    std::filesystem::remove(Image(images_ - 1));
    return Mount(Image(images_));
  }
  // Lets the file system go, for one mounted above it to be cut after it (MountCut mounts the
  // copy again).
  std::string Unmount() {
    if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) {
      return "umount " + mount_point_ + ": " + std::strerror(errno);
    }
    mounted_ = false;
    return "";
  }
  std::string PowerCut() {
    if (std::string err = CutDevice(); !err.empty()) return err;
    return MountCut();
  }

 private:
  std::string Image(int number) const {
    return image_dir_ + "/cuttable-" + std::to_string(number) + ".img";
  }

  std::string Mount(const std::string& image) {
    auto loop = exec::RunCommand("losetup", {"--find", "--show", image});
    if (!loop) return loop.error().Message();
    std::string device = *loop;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (::mount(device.c_str(), mount_point_.c_str(), "ext4", 0, "commit=300") != 0) {
      const std::string err = "mount " + device + ": " + std::strerror(errno);
      (void)exec::RunCommand("losetup", {"--detach", device});
      return err;
    }
    mounted_ = true;
    // Detached while mounted, it goes with the last unmount: also when a killed test's mount
    // namespace ends.
    if (auto detached = exec::RunCommand("losetup", {"--detach", device}); !detached) {
      return detached.error().Message();
    }
    return "";
  }

  std::string image_dir_;
  std::string mount_point_;
  int images_ = 0;
  bool mounted_ = false;
};

}  // namespace agent::restoreenv::testing
