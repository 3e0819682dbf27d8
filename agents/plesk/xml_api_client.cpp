/*
 * Sends XML packets to the panel through one libcurl easy handle that is set up once and reused,
 * which is what keeps the connection alive between requests. The constructor cannot return an
 * error, so it records a failed setup in the Handle and Exchange reports it. During a transfer
 * libcurl calls back into the Handle to collect the answer, enforce the size bound and notice
 * cancellation. Exchange then turns the result code and the flags left there into a body or an
 * error.
 */
#include "agents/plesk/xml_api_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/exec/run.h"
#include "agents/plesk/internal/curl_library.h"

namespace agent::plesk {
namespace {

constexpr char kSecretKeyDescription[] = "binary access token";

}  // namespace

// libcurl holds raw pointers to this object and to its error buffer, so it must not move while the
// easy handle lives; PleskClient keeps it on the heap and cannot be copied.
struct PleskClient::Handle {
  const internal::CurlLibrary* lib = nullptr;
  base::Error load_error;  // why `lib` is missing
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
  std::size_t max_answer_bytes = 0;
  bool answer_too_large = false;
  const base::Context* cancel = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  // Keeps the body up to the bound; a shorter count than offered ends the transfer.
  static std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    Handle& h = *static_cast<Handle*>(user);
    const std::size_t n = size * count;
    // Compares with the room left instead of adding, so the sum cannot overflow; the answer never
    // exceeds the bound, so the subtraction cannot wrap. With a bound of 1048576 and 1048000 bytes
    // held, 576 more fit and 577 end the transfer.
    if (n > h.max_answer_bytes - h.answer.size()) {
      h.answer_too_large = true;
      return 0;
    }
    h.answer.append(data, n);
    return n;
  }
  // Called while the transfer runs, also when nothing moves; non-zero ends it.
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const Handle& h = *static_cast<const Handle*>(user);
    return h.cancel != nullptr && h.cancel->Done() ? 1 : 0;
  }

  ~Handle() {
    // The easy handle refers to the header list, so it goes first.
    if (curl != nullptr) lib->curl_easy_cleanup(curl);
    if (headers != nullptr) lib->curl_slist_free_all(headers);
  }
};

PleskClient::PleskClient(std::string secret_key, std::string url, const ClientOptions& options)
    : secret_key_(std::move(secret_key)),
      url_(std::move(url)),
      cancel_(options.cancel),
      handle_(std::make_unique<Handle>()) {
  Handle& h = *handle_;
  h.max_answer_bytes = options.max_reply_bytes;
  // Borrowed from cancel_, which is declared before handle_ and therefore outlives it.
  h.cancel = cancel_.get();
  auto lib = internal::LoadCurl();
  if (!lib) {
    h.load_error = lib.error();
    return;  // Exchange reports it
  }
  h.lib = *lib;
  const internal::CurlLibrary& curl = **lib;
  h.curl = curl.curl_easy_init();
  h.headers = curl.curl_slist_append(h.headers, "Content-Type: application/xml");
  h.headers = curl.curl_slist_append(h.headers, ("KEY: " + secret_key_).c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  h.headers = curl.curl_slist_append(h.headers, "Expect:");
  if (h.curl == nullptr || h.headers == nullptr) return;  // Exchange reports it
  CURL* c = h.curl;
  curl.curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  // Replaces only the method word: the body set with POSTFIELDS in Exchange is still sent, now
  // under GET.
  curl.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  curl.curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl.curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  const long verify = options.tls_skip_verify ? 0L : 1L;
  curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  // The host name check is switched on with 2, not 1, so `verify` cannot be reused here.
  curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.tls_skip_verify ? 0L : 2L);
  // An empty string, unlike leaving the option unset, also overrides proxy variables in the
  // environment.
  curl.curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl.curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(options.connect_timeout.count()));
  curl.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  // Time-outs without SIGALRM: the agent's threads keep their signal masks.
  curl.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Handle::AppendBody);
  curl.curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  curl.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Handle::Progress);
  curl.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
  // libcurl calls the progress function only when this is 0; without it cancellation would go
  // unnoticed.
  curl.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.error);
}

PleskClient::~PleskClient() = default;

base::Result<std::string> PleskClient::Exchange(const std::string& packet_text) {
  Handle& h = *handle_;
  // Must come before h.lib is dereferenced, which is null when loading failed.
  if (h.load_error) return base::Wrap(h.load_error, "cannot set up the HTTPS client");
  if (h.curl == nullptr || h.headers == nullptr) {
    return base::NewError("cannot set up the HTTPS client");
  }
  const internal::CurlLibrary& curl = *h.lib;
  // libcurl keeps the pointer without copying the text, so packet_text has to stay alive through
  // the transfer; the pointer is reset right after it.
  curl.curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, packet_text.c_str());
  curl.curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(packet_text.size()));
  // Clears what an earlier request left, or its bytes would count against the bound and its error
  // would be reported again.
  h.answer.clear();
  h.answer_too_large = false;
  h.error[0] = '\0';
  const CURLcode code = curl.curl_easy_perform(h.curl);
  curl.curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, nullptr);
  if (code == CURLE_OK) return std::move(h.answer);
  // Drops a partial body, which may be as large as the bound, instead of holding it until the next
  // request.
  h.answer.clear();
  h.answer.shrink_to_fit();
  // The context's error is wrapped, not just quoted, so callers can still recognise a cancellation
  // with base::Is.
  if (code == CURLE_ABORTED_BY_CALLBACK && cancel_ != nullptr && cancel_->Done()) {
    const base::Error cause = cancel_->Err();
    return base::WrapWithText(cause, fmt::format("Get \"{}\": {}", url_, cause.Message()));
  }
  // A refused chunk reaches here as a general write error; the flag allows a message that names
  // the bound.
  if (h.answer_too_large) {
    return base::NewError(
        fmt::format("Get \"{}\": reply larger than {} bytes", url_, h.max_answer_bytes));
  }
  // The buffer usually says more than the text for the code, but libcurl may leave it empty.
  const std::string detail = h.error[0] != '\0' ? h.error : curl.curl_easy_strerror(code);
  return base::NewError(fmt::format("Get \"{}\": {}", url_, detail));
}

base::Result<std::unique_ptr<PleskClient>> CreateClient(const std::string& url,
                                                        const ClientOptions& options) {
  // Standard output only: a warning on standard error would otherwise become part of the key.
  auto key = exec::RunCommandLogStderr(
      "plesk", {"bin", "secret_key", "-c", "-description", kSecretKeyDescription});
  if (!key) return key.error();
  // The key goes into a header line: a control character in it would end or split the line.
  if (key->empty() || std::any_of(key->begin(), key->end(),
                                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return base::NewError("plesk bin secret_key printed no usable key");
  }
  return std::make_unique<PleskClient>(std::move(*key), url, options);
}

base::Result<Packet> SendPleskXMLRequest(PleskClient& client, const Body& body) {
  // Exchange ignores the HTTP status, so an error page from the panel fails in DecodePacket and
  // not here.
  auto answer = client.Exchange(body.Marshal());
  if (!answer) return answer.error();
  return DecodePacket(*answer);
}

}  // namespace agent::plesk
