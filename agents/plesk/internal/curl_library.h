#pragma once
// libcurl, opened when the first XML API client is made instead of at program start. Its TLS,
// Kerberos, LDAP and SSH libraries come along (some thirty), and loading and relocating them was
// most of brisk-agent's start: a cost every command paid, thaw's too, whose start the sites'
// writes wait for, though only the commands that call the XML API need the library.

#include <curl/curl.h>

#include "agents/base/result.h"

namespace agent::plesk::internal {

// The library's functions that the client calls, under their own names and signatures.
#define AGENT_CURL_FUNCTIONS(X) \
  X(curl_global_init)           \
  X(curl_easy_init)             \
  X(curl_easy_setopt)           \
  X(curl_easy_perform)          \
  X(curl_easy_cleanup)          \
  X(curl_easy_strerror)         \
  X(curl_slist_append)          \
  X(curl_slist_free_all)

struct CurlLibrary {
#define AGENT_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  AGENT_CURL_FUNCTIONS(AGENT_CURL_MEMBER)
#undef AGENT_CURL_MEMBER
};

// Opens the library, looks its functions up and initialises it, once for the process; a failure
// ("cannot load the HTTPS client library: ...") is kept and returned on every call. Thread-safe.
base::Result<const CurlLibrary*> LoadCurl();

}  // namespace agent::plesk::internal
