/*
 * Finds the URL of the panel on this machine by resolving the host's own name. ApiUrlOfThisHost
 * gathers the resolver's answers as text, in their order, and FirstIPv4 picks the one that goes
 * into kApiUrlFormat. A failure in the host name call, the resolver or the choice gives an error
 * and no URL.
 */
#include "agents/plesk/api_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "agents/plesk/xml_api_client.h"

namespace agent::plesk {

base::Result<std::string> FirstIPv4(const std::vector<std::string>& addresses) {
  for (const std::string& text : addresses) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      // "::ffff:192.0.2.7" in a URL would need brackets; the dotted form names the same host.
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      char dotted[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
      return std::string(dotted);
    }
  }
  return base::NewError("No IPv4 address found for hostname");
}

base::Result<std::string> ApiUrlOfThisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return base::SystemError("gethostname", "", errno);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type named, the resolver lists an address once instead of once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name, nullptr, &hints, &found); rc != 0) {
    return base::NewError(
        fmt::format("this host's name {:?} does not resolve ({}): brisk-agent reaches Plesk's XML "
                    "API at the address the name resolves to; add the name to /etc/hosts or to DNS",
                    name, ::gai_strerror(rc)));
  }
  // Copies as text let the resolver's list be freed before FirstIPv4 runs, with no return in
  // between that would leak it.
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  auto address = FirstIPv4(addresses);
  if (!address) return address.error();
  return fmt::format(kApiUrlFormat, *address);
}

}  // namespace agent::plesk
