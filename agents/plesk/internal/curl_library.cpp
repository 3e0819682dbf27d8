#include "agents/plesk/internal/curl_library.h"

#include <fmt/format.h>

#include "agents/base/shared_library.h"

namespace agent::plesk::internal {
namespace {

// The soname libcurl has kept since 7.16.
constexpr char kLibrary[] = "libcurl.so.4";

CurlLibrary g_curl;

base::Result<const CurlLibrary*> Load() {
  // The library stays loaded for the process: clients may be made at any time.
  auto library = base::SharedLibrary::Open(kLibrary, "HTTPS client library");
  if (!library) return library.error();
  CurlLibrary curl;
#define AGENT_CURL_LOOKUP(name) \
  if (base::Error err = library->Find(#name, curl.name)) return err;
  AGENT_CURL_FUNCTIONS(AGENT_CURL_LOOKUP)
#undef AGENT_CURL_LOOKUP
  if (const CURLcode code = curl.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return base::NewError(fmt::format("cannot initialise the HTTPS client library: {}",
                                      curl.curl_easy_strerror(code)));
  }
  g_curl = curl;
  return &g_curl;
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurl() {
  static const base::Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace agent::plesk::internal
