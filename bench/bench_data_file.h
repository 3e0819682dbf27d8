// The data file of a read benchmark: `bytes` bytes written once into a fresh directory under /tmp
// (so that the runs read it from the page cache), removed with the directory at exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Writes "data" in a new /tmp directory whose name begins with `prefix`; returns the directory.
// Each megabyte is `pattern` repeated. Aborts when the file cannot be written.
inline std::string WriteBenchDataFile(const std::string& prefix, uint64_t bytes,
                                      const std::vector<char>& pattern) {
  std::string directory = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  const std::string file = directory + "/data";
  const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % pattern.size()];
  for (uint64_t written = 0; written < bytes; written += block.size()) {
    if (write(descriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::abort();
    }
  }
  close(descriptor);
  static std::vector<std::string> made;
  if (made.empty()) {
    std::atexit([] {
      for (const std::string& path : made) {
        unlink((path + "/data").c_str());
        rmdir(path.c_str());
      }
    });
  }
  made.push_back(directory);
  return directory;
}
