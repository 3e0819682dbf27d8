// The test host's handle on a loaded plug-in module: dlopen on construction, dlclose on
// destruction. Not thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace host {

class PluginModule {
 public:
  // Loads the module at `path`; `IsLoaded` tells whether it worked, `GetLoadError` why not.
  explicit PluginModule(const std::string& path);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& GetLoadError() const { return load_error_; }

  // The exported symbol `name`, or null.
  void* FindSymbol(const char* name) const;

  template <typename Function>
  Function FindFunction(const char* name) const {
    return reinterpret_cast<Function>(FindSymbol(name));
  }

 private:
  void* handle_;
  std::string load_error_;
};

// The threads of this process now: a module unloaded cleanly leaves none of its own behind.
// ThreadSanitizer starts a helper thread of its own at the process's first thread, which would
// count as a module's: one thread is started and joined before the first count.
inline std::size_t CountProcessThreads() {
  static const bool first_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)first_thread_started;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace host
