#pragma once
// A shared library opened at run time rather than linked, and its functions looked up by name.
// The agents link only the C library so that no command's start pays for loading what it does
// not use; a library a command needs is opened at its first use and stays loaded for the process
// (nothing closes it). Errors read "cannot load the <what>: ...". Thread-safe.
//
//   auto library = SharedLibrary::Open("libcurl.so.4", "HTTPS client library");
//   if (!library) return library.error();
//   if (Error err = library->Find("curl_easy_init", curl.curl_easy_init)) return err;

#include <string>

#include "agents/base/result.h"

namespace agent::base {

class SharedLibrary {
 public:
  // `what` names the library in errors, e.g. "MariaDB client library".
  static Result<SharedLibrary> Open(const char* soname, std::string what);

  // Sets `function` to the library's `name`; "<soname> has no <name>" when it lacks it.
  template <typename Function>
  Error Find(const char* name, Function*& function) const {
    auto address = Symbol(name);
    if (!address) return address.error();
    function = reinterpret_cast<Function*>(*address);
    return Error();
  }

 private:
  SharedLibrary(void* handle, const char* soname, std::string what)
      : handle_(handle), soname_(soname), what_(std::move(what)) {}
  Result<void*> Symbol(const char* name) const;

  void* handle_;
  std::string soname_;
  std::string what_;
};

}  // namespace agent::base
