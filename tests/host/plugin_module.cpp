/*
 * Wraps dlopen, dlsym and dlclose; a failed load leaves the handle null, keeps dlerror's text, and
 * makes later lookups return null.
 */
#include "tests/host/plugin_module.h"

#include <dlfcn.h>

namespace host {

PluginModule::PluginModule(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    load_error_ = reason == nullptr ? "unknown failure" : reason;
  }
}

PluginModule::~PluginModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* PluginModule::FindSymbol(const char* name) const {
  // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the whole process instead
  // of failing.
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

}  // namespace host
