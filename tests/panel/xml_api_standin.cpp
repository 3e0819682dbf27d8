// A stand-in for the panel's XML API over HTTPS, for tests, the demo and benchmarks. It listens
// on one loopback address (127.0.0.1:8443 by default), speaks HTTP/1.1 with keep-alive over TLS
// (OpenSSL, TLS 1.2 or later) and answers each request by its body.
//
//   xml_api_standin --cert CERT --key KEY --state FILE [--listen 127.0.0.1:8443] [--ready FILE]
//
// The JSON state file scripts the answers and is read again whenever it changes:
//
//   {"key": "s3cret",                        the API key the KEY header must carry
//    "journal": "/tmp/x/api.journal",         (default: the state path + ".journal")
//    "latency_ms": 1,                         added before every answer
//    "replies": {
//      "<db_server><get><filter/></get></db_server>": {"body": "<packet>...</packet>"},
//      "<site><get>...": {"status": 500, "body": "<packet>...</packet>"},
//      "<mail>...": {"body": "<html>oops</html>", "stall_ms": 5000},
//      "<webspace>...": {"endless": true},     a chunked body that never ends ("<packet>" and
//                                               filler until the client goes away)
//      "*": {"body": "<packet/>"}},
//    "reply_files": "/tmp/x/replies"}        one file per request, named by its hex SHA-256
//
// A request is looked up by its body without the enclosing "<packet>" tags (the operator and
// its filter), then in "reply_files", then under "*". The HTTP status defaults to 200; an
// unknown request gets 404 with a text body (not a packet), a wrong or missing KEY the panel's
// authentication error packet. Every request is appended to the journal as one JSON line:
// {"connection", "method", "target", "content_type", "key_ok", "body"}, where "connection" counts
// the TLS connections accepted (1 for the first); the key itself is never written.
// Only 127.x.x.x addresses are accepted for --listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr char kApiPath[] = "/enterprise/control/agent.php";
constexpr char kAuthFailed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><packet version=\"1.6.9.1\"><system>"
    "<status>error</status><errcode>1001</errcode><errtext>Authentication failed</errtext>"
    "</system></packet>";

struct Reply {
  int status = 200;
  std::string body;
  int stall_ms = 0;
  bool endless = false;
};

// The scripted state, re-read when the file's modification time or size changes.
class State {
 public:
  explicit State(std::string path) : path_(std::move(path)) {}

  bool Refresh(std::string& error) {
    std::lock_guard lock(mu_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      error = "cannot stat " + path_ + ": " + std::strerror(errno);
      return false;
    }
    if (loaded_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_) {
      return true;
    }
    std::ifstream in(path_);
    nlohmann::json state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (state.is_discarded() || !state.is_object()) {
      error = "state file is not a JSON object: " + path_;
      return false;
    }
    state_ = std::move(state);
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    loaded_ = true;
    return true;
  }

  std::string Key() const {
    std::lock_guard lock(mu_);
    return state_.value("key", "");
  }
  int LatencyMs() const {
    std::lock_guard lock(mu_);
    return state_.value("latency_ms", 0);
  }
  std::string JournalPath() const {
    std::lock_guard lock(mu_);
    return state_.value("journal", path_ + ".journal");
  }

  std::optional<Reply> Find(const std::string& inner) const {
    std::lock_guard lock(mu_);
    const auto replies = state_.find("replies");
    if (replies != state_.end() && replies->is_object()) {
      if (auto it = replies->find(inner); it != replies->end()) return ToReply(*it);
    }
    if (auto dir = state_.find("reply_files"); dir != state_.end() && dir->is_string()) {
      std::ifstream in(dir->get<std::string>() + "/" + Sha256Hex(inner));
      if (in) {
        const nlohmann::json reply = nlohmann::json::parse(in, nullptr, false);
        if (!reply.is_discarded()) return ToReply(reply);
      }
    }
    if (replies != state_.end() && replies->is_object()) {
      if (auto it = replies->find("*"); it != replies->end()) return ToReply(*it);
    }
    return std::nullopt;
  }

  static std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", digest[i]);
      hex += pair;
    }
    return hex;
  }

 private:
  static Reply ToReply(const nlohmann::json& j) {
    Reply r;
    if (!j.is_object()) return r;
    r.status = j.value("status", 200);
    r.body = j.value("body", "");
    r.stall_ms = j.value("stall_ms", 0);
    r.endless = j.value("endless", false);
    return r;
  }

  std::string path_;
  mutable std::mutex mu_;
  nlohmann::json state_;
  timespec mtime_{};
  off_t size_ = 0;
  bool loaded_ = false;
};

std::mutex journal_mu;

void Journal(const State& state, const nlohmann::json& entry) {
  std::lock_guard lock(journal_mu);
  std::ofstream(state.JournalPath(), std::ios::app) << entry.dump() << "\n";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool WriteAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendResponse(SSL* ssl, int status, const std::string& type, const std::string& body,
                  bool keep_alive) {
  std::ostringstream head;
  head << "HTTP/1.1 " << status << " " << Reason(status) << "\r\nContent-Type: " << type
       << "\r\nContent-Length: " << body.size()
       << "\r\nConnection: " << (keep_alive ? "keep-alive" : "close") << "\r\n\r\n";
  return WriteAll(ssl, head.str() + body);
}

// An answer without end: chunks of filler inside an open packet until a write fails.
void SendEndless(SSL* ssl) {
  if (!WriteAll(ssl,
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                "Transfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  const std::string filler = "<packet>" + std::string(64 * 1024 - 8, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", filler.size());
  while (WriteAll(ssl, size + filler + "\r\n")) {
  }
}

// Serves one connection until the client closes it or a request asks to.
void Serve(SSL_CTX* ctx, int fd, State& state, int connection) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open) {
      std::size_t header_end;
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes) break;
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open || header_end == std::string::npos) break;
      std::istringstream lines(buffer.substr(0, header_end));
      std::string request_line;
      std::getline(lines, request_line);
      std::istringstream words(request_line);
      std::string method, target;
      words >> method >> target;
      std::string key, content_type, connection_header;
      std::optional<std::size_t> length;
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Lower(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "key") key = value;
        if (name == "content-type") content_type = value;
        if (name == "connection") connection_header = Lower(value);
        if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      }
      buffer.erase(0, header_end + 4);
      if (!length || *length > kMaxBodyBytes) {
        SendResponse(ssl, 411, "text/plain", "a body with Content-Length is required\n", false);
        break;
      }
      while (buffer.size() < *length) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      const std::string body = buffer.substr(0, *length);
      buffer.erase(0, *length);
      const bool keep_alive = connection_header != "close";

      std::string error;
      if (!state.Refresh(error)) {
        std::cerr << "xml api stand-in: " << error << "\n";
        SendResponse(ssl, 500, "text/plain", error + "\n", false);
        break;
      }
      const bool key_ok = !key.empty() && key == state.Key();
      Journal(state, {{"connection", connection},
                      {"method", method},
                      {"target", target},
                      {"content_type", content_type},
                      {"key_ok", key_ok},
                      {"body", body}});
      if (const int latency = state.LatencyMs(); latency > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(latency));
      }
      Reply reply{404, "no such page\n", 0};
      std::string type = "text/plain";
      if (target != kApiPath) {
        // keeps the 404
      } else if (!key_ok) {
        reply = {200, kAuthFailed, 0};
        type = "text/xml";
      } else {
        const std::string open_tag = "<packet>", close_tag = "</packet>";
        std::string inner = body;
        if (inner.starts_with(open_tag) && inner.ends_with(close_tag)) {
          inner = inner.substr(open_tag.size(), inner.size() - open_tag.size() - close_tag.size());
        }
        if (auto found = state.Find(inner)) {
          reply = *found;
          type = "text/xml";
        } else {
          reply = {404, "no reply scripted for this request\n", 0};
        }
      }
      if (reply.stall_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.stall_ms));
      if (reply.endless) {
        SendEndless(ssl);
        break;
      }
      if (!SendResponse(ssl, reply.status, type, reply.body, keep_alive) || !keep_alive) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

int Usage() {
  std::cerr << "usage: xml_api_standin --cert CERT --key KEY --state FILE "
               "[--listen 127.0.0.1:8443] [--ready FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, state_path, listen = "127.0.0.1:8443", ready;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cert")
      cert = value;
    else if (flag == "--key")
      key = value;
    else if (flag == "--state")
      state_path = value;
    else if (flag == "--listen")
      listen = value;
    else if (flag == "--ready")
      ready = value;
    else
      return Usage();
  }
  if (argc % 2 == 0 || cert.empty() || key.empty() || state_path.empty()) return Usage();
  ::signal(SIGPIPE, SIG_IGN);

  const auto colon = listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    std::cerr << "xml api stand-in: --listen takes a 127.x.x.x address and a port\n";
    return 2;
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::cerr << "xml api stand-in: cannot load the certificate or key\n";
    ERR_print_errors_fp(stderr);
    return 1;
  }
  State state(state_path);
  std::string error;
  if (!state.Refresh(error)) {
    std::cerr << "xml api stand-in: " << error << "\n";
    return 1;
  }

  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 64) != 0) {
    std::cerr << "xml api stand-in: cannot listen on " << listen << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  if (!ready.empty()) std::ofstream(ready) << ::getpid() << "\n";
  for (int connection = 1;; ++connection) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::cerr << "xml api stand-in: accept: " << std::strerror(errno) << "\n";
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, ctx, fd, std::ref(state), connection).detach();
  }
}
