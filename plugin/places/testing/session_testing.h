// Helpers of the tests of the places and of what stands on them: "APP_TEMP_DIR" per test, checked
// empty afterwards, and a host archive over a fresh directory.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "plugin/file/model/file_object.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/places/testing/directory_host_archive.h"

namespace session_testing {

// Removes `path` and everything below it, never crossing into another file system.
inline void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) { return remove(entry); }, 16,
      FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Up to `size` bytes read from the file's position; a pending error other than the end fails.
inline std::string ReadAll(ri_file& file, std::uint32_t size = 4096) {
  std::string bytes(size, '\0');
  std::uint32_t done = 0;
  file.Read(bytes.data(), size, &done);
  const std::uint32_t code = file.GetError().GetCode();
  EXPECT_TRUE(code == 0 || code == 0x40002u) << std::hex << code;
  bytes.resize(done);
  return bytes;
}

// Writes and flushes all of `bytes`, failing the test on a short count or an error.
inline void WriteAll(o_file& file, const std::string& bytes) {
  std::uint32_t done = 0;
  file.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done);
  file.Flush();
  EXPECT_EQ(done, bytes.size());
  EXPECT_FALSE(file.HasError());
}

class PlaceTest : public ::testing::Test {
 protected:
  PlaceTest() : host_((root_ / "archive")) {}

  void SetUp() override {
    mkdir(host_.directory().c_str(), 0700);
    temp_ = root_ / "app_temp";
    setenv("APP_TEMP_DIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APP_TEMP_DIR");
    EXPECT_TRUE(ListDirectory(temp_).empty()) << "left behind in " << temp_;
  }

  file_testing::TempDir root_;
  DirectoryHostArchive host_;
  std::string temp_;
};

}  // namespace session_testing
