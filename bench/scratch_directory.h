// A fresh directory under /tmp for a benchmark's files, removed with everything in it at exit.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The process's scratch directory, made on first use as /tmp/<prefix>_XXXXXX; the first call's
// prefix names it. Aborts when it cannot be made.
inline const std::string& ScratchDirectory(const char* prefix) {
  static const std::string directory = [prefix] {
    std::string path = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) std::abort();
    return path;
  }();
  // Registered once the path is built, so it runs before the path is destroyed: registered inside
  // the initialiser it would run after, and every run would leave its files behind.
  static const bool cleanup =
      (std::atexit([] {
         if (std::system(("rm -rf --one-file-system " + directory).c_str()) != 0) {
           std::fprintf(stderr, "left behind: %s\n", directory.c_str());
         }
       }),
       true);
  (void)cleanup;
  return directory;
}

// The scratch directory, whose "temp" sub-directory also holds the plug-in's temporary files
// (APP_TEMP_DIR), so that they go with it.
inline const std::string& ScratchDirectoryWithAppTemp(const char* prefix) {
  static const bool set = [prefix] {
    return setenv("APP_TEMP_DIR", (ScratchDirectory(prefix) + "/temp").c_str(), 1) == 0;
  }();
  (void)set;
  return ScratchDirectory(prefix);
}
