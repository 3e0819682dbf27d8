#pragma once
// The client of the panel's XML API for one freeze run: an API key made with the `plesk` tool,
// and one HTTPS connection to the API address that every request reuses (keep-alive, so one TLS
// handshake per run). TLS 1.2 or later; the server's certificate is verified against the
// system's trusted authorities and the address's host unless verification is switched off; no
// proxy, no cookies; bounded connect and request times and a bounded reply size; a transfer
// ends soon after the run's context does. The key lives only in this object: it is never
// logged, written or put on a command line. Used by one thread at a time.
//
//   auto client = CreateClient(api_url, config.TLSSkipVerify);
//   if (!client) return client.error();
//   auto answer = SendPleskXMLRequest(**client, {"<db_server><get><filter/></get></db_server>"});

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/result.h"
#include "agents/plesk/packet.h"

namespace agent::plesk {

// "https://<first IPv4 address>:8443/enterprise/control/agent.php"
inline constexpr char kApiUrlFormat[] = "https://{}:8443/enterprise/control/agent.php";

struct ClientOptions {
  bool tls_skip_verify = false;
  // Bounds on reaching the panel (TCP and TLS handshake) and on one whole request. The panel is
  // local, so a reply slower than this means it hangs; the freeze must not wait on it forever.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{120'000};
  // The largest answer body held in memory; a longer one fails the request. The largest real
  // answers (every customer, every webspace of one owner) stay far below it.
  std::size_t max_reply_bytes = 64 * 1024 * 1024;
  // The run's context: once it is done, a transfer under way ends (about once a second the
  // transfer looks) with its error. None: only the time-outs end a transfer.
  base::ContextPtr cancel;
};

class PleskClient {
 public:
  PleskClient(std::string secret_key, std::string url, const ClientOptions& options);
  ~PleskClient();
  PleskClient(const PleskClient&) = delete;
  PleskClient& operator=(const PleskClient&) = delete;

  // One exchange: `packet_text` as the body of a GET with the KEY header; returns the whole
  // answer body, whatever the HTTP status, or the transport's error ("Get \"<url>\": ..."), the
  // context's error when it ended the transfer.
  base::Result<std::string> Exchange(const std::string& packet_text);

 private:
  struct Handle;
  std::string secret_key_;
  std::string url_;
  base::ContextPtr cancel_;
  std::unique_ptr<Handle> handle_;
};

// The request envelope: `Data`, the inner XML text, written as it is inside one "packet"
// element.
struct Body {
  std::string Data;
  std::string Marshal() const { return "<packet>" + Data + "</packet>"; }
};

// Creates an API key ("plesk bin secret_key -c -description ...", the key read from the tool's
// standard output only) and the client.
base::Result<std::unique_ptr<PleskClient>> CreateClient(const std::string& url,
                                                        const ClientOptions& options);

// Sends one request and decodes the answer packet; any failure is returned as it is.
base::Result<Packet> SendPleskXMLRequest(PleskClient& client, const Body& body);

}  // namespace agent::plesk
