// The test host's handle on a loaded plug-in module: dlopen on construction, dlclose on
// destruction. Not thread-safe.
#pragma once

#include <string>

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

}  // namespace host
