/*
 * Wraps dlopen and dlsym so that a failed load or lookup comes back as an Error naming the
 * library.
 */
#include "agents/base/shared_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace agent::base {

Result<SharedLibrary> SharedLibrary::Open(const char* soname, std::string what) {
  // RTLD_NOW resolves undefined functions here, so an unmet dependency fails Open instead of a
  // later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return NewError(fmt::format("cannot load the {}: {}", what, ::dlerror()));
  return SharedLibrary(handle, soname, std::move(what));
}

Result<void*> SharedLibrary::Symbol(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return NewError(fmt::format("cannot load the {}: {} has no {}", what_, soname_, name));
  }
  return address;
}

}  // namespace agent::base
