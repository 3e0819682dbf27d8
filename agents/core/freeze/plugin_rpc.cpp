/*
 * Asks a service on a unix socket for a count and turns its reply into a number or an error.
 * PluginOperationsInProgress fixes one deadline, connects without blocking, checks the peer's
 * user, then sends a request frame and reads a reply frame. WaitReady is the place where time is
 * spent waiting: it is called before a send or receive with that same deadline, so slow steps use
 * up the time of later ones. The socket is closed when the call returns, whatever the outcome.
 */
#include "agents/core/freeze/plugin_rpc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agents/base/log.h"

namespace agent::core {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

const Error kTimeout = base::NewError("i/o timeout");

// Waits until `fd` is ready for `events` or the deadline passes.
Error WaitReady(int fd, short events, Clock::time_point deadline, std::string_view op) {
  // The time left is worked out anew on each turn, so interrupted waits do not extend the
  // deadline. The cast drops fractions and the added 1 makes up for it: with 299.6 ms left, left
  // is 299 and poll waits up to 300 ms, not waking just short of the deadline. When poll times
  // out, the next turn returns the timeout error.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wrap(kTimeout, op);
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    // An error or hang-up on the socket also counts as ready; the caller's next socket call finds
    // out which it is.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return base::SystemError(op, "", errno);
  }
}

// Gathers exactly size bytes, however the stream splits them. A size of 0 succeeds at once without
// waiting.
Error ReadFull(int fd, char* buf, std::size_t size, Clock::time_point deadline,
               std::string_view what) {
  std::size_t got = 0;
  while (got < size) {
    if (Error err = WaitReady(fd, POLLIN, deadline, what)) return err;
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n < 0) {
      // The socket may turn out to have nothing to read after all; going round again waits under
      // the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SystemError(what, "", errno);
    }
    // The peer has closed its end. "EOF" means that nothing of this part had arrived, "unexpected
    // EOF" that it was cut off midway.
    if (n == 0)
      return base::NewError(fmt::format("{}: {}", what, got == 0 ? "EOF" : "unexpected EOF"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Owns the descriptor and closes it on each return path. A negative one, from a failed socket
// call, is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      base::LogWarn("close plugin rpc connection failed: {}",
                    base::SystemError("close", "", errno).Message());
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The service runs as root (or as the agent's own user); any other peer is refused.
Error CheckPeer(int fd, const std::string& socket_path) {
  // The kernel supplies these credentials, so the peer cannot choose what is reported here.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return base::SystemError("read peer credentials of " + socket_path, "", errno);
  }
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    return base::NewError(
        fmt::format("plugin service at {} is not trusted: peer uid {}", socket_path, peer.uid));
  }
  return {};
}

}  // namespace

std::string OperationsCountRequest() {
  static const char* const kTypes[] = {"dump_databases",
                                       "recovery_databases",
                                       "recovery_database_users",
                                       "archive_cpanel_accounts",
                                       "recover_cpanel_accounts",
                                       "archive_plesk_accounts",
                                       "recover_plesk_accounts",
                                       "recover_plesk_domains",
                                       "archive_plesk_domains",
                                       "archive_directadmin_accounts",
                                       "recover_directadmin_accounts"};
  // ordered_json keeps the keys in the order they are added; plain json would sort them and put
  // "id" before "jsonrpc".
  nlohmann::ordered_json params;
  // The braces make this a JSON array of one string, not a bare string.
  params["statuses"] = {"in_progress"};
  params["types"] = kTypes;
  nlohmann::ordered_json request;
  request["jsonrpc"] = "2.0";
  request["method"] = "getOperationsCount";
  request["params"] = params;
  request["id"] = 1;
  return request.dump();
}

Error WriteRpcFrame(int fd, std::string_view body, Clock::time_point deadline) {
  // The length goes out lowest byte first: a body of 300 bytes (0x12c) gets the header 2c 01 00
  // 00.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(n & 0xff);
  frame[1] = static_cast<char>((n >> 8) & 0xff);
  frame[2] = static_cast<char>((n >> 16) & 0xff);
  frame[3] = static_cast<char>((n >> 24) & 0xff);
  frame.append(body);
  if (Error err = WaitReady(fd, POLLOUT, deadline, "write plugin rpc frame")) return err;
  // With MSG_NOSIGNAL a peer that has gone away gives an EPIPE error here instead of a SIGPIPE,
  // which would by default end the process.
  const ssize_t written = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  if (written < 0) return base::SystemError("write plugin rpc frame", "", errno);
  if (static_cast<std::size_t>(written) != frame.size()) {
    return base::NewError("write plugin rpc frame: short write");
  }
  return {};
}

base::Result<std::string> ReadRpcFrame(int fd, Clock::time_point deadline) {
  unsigned char header[4];
  if (Error err = ReadFull(fd, reinterpret_cast<char*>(header), sizeof header, deadline,
                           "read plugin rpc frame length")) {
    return err;
  }
  // The bytes are unsigned, so values from 0x80 up do not turn negative: 2c 01 00 00 gives 44 +
  // 256 = 300. The top byte is widened first, as shifting 0x80 by 24 does not fit a signed int.
  const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) |
                          (static_cast<std::uint32_t>(header[3]) << 24);
  // Checked before the body is allocated, so a bogus length cannot claim up to 4 GiB. A length
  // equal to the limit still passes.
  if (n > kMaxRpcReplyBytes) {
    return base::NewError(
        fmt::format("plugin rpc reply of {} bytes refused (limit {})", n, kMaxRpcReplyBytes));
  }
  std::string body(n, '\0');
  if (Error err = ReadFull(fd, body.data(), n, deadline, "read plugin rpc frame body")) return err;
  return body;
}

base::Result<std::int64_t> PluginOperationsInProgress(const std::string& socket_path,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string dial = "dial unix " + socket_path;
  sockaddr_un addr{};
  // The path must leave room for a final zero byte, which the zeroed addr already holds after the
  // copied characters.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return base::NewError(dial + ": invalid argument");
  }
  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return base::SystemError(dial + ": socket", "", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      return base::SystemError(dial + ": connect", "", errno);
    }
    if (Error err = WaitReady(sock.fd(), POLLOUT, deadline, dial)) return err;
    // Being writable says that the connection attempt is over, not that it succeeded; SO_ERROR
    // holds its outcome.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return base::SystemError(dial + ": connect", "", so_error);
  }

  // Anyone able to create a socket at the path could otherwise answer for the service.
  if (Error err = CheckPeer(sock.fd(), socket_path)) return err;
  if (Error err = WriteRpcFrame(sock.fd(), OperationsCountRequest(), deadline)) return err;
  auto body = ReadRpcFrame(sock.fd(), deadline);
  if (!body) return body.error();

  // With exceptions off, bad JSON comes back as a discarded value, and an empty body ends up here
  // too.
  nlohmann::json reply = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) {
    return base::NewError("decode plugin rpc reply: not a JSON object: " + body->substr(0, 200));
  }
  // An id may be absent or null, and its value is not compared: with one request per connection
  // there is no other reply to confuse it with.
  if (const auto id = reply.find("id");
      id != reply.end() && !id->is_null() && !id->is_number_integer()) {
    return base::NewError("decode plugin rpc reply: id is not an integer: " + id->dump());
  }
  // Looked at before the result, so a reply carrying both counts as a failure. A null error is
  // treated as none.
  const auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) {
    const auto code = error->find("code");
    const auto message = error->find("message");
    // find on a value that is not an object returns end(), so looking up the members before this
    // check is harmless.
    if (!error->is_object() || (code != error->end() && !code->is_number_integer()) ||
        (message != error->end() && !message->is_string())) {
      return base::NewError("decode plugin rpc reply: malformed error object");
    }
    return base::NewError(fmt::format("plugin rpc error {}: {}",
                                      code != error->end() ? code->get<std::int64_t>() : 0,
                                      message != error->end() ? message->get<std::string>() : ""));
  }
  const auto result = reply.find("result");
  if (result == reply.end() || result->is_null()) {
    return base::NewError("plugin rpc returned no result");
  }
  // Neither a text such as "5" nor a fraction such as 5.0 is converted.
  if (!result->is_number_integer()) {
    return base::NewError("decode plugin rpc reply: result is not an integer: " + result->dump());
  }
  return result->get<std::int64_t>();
}

}  // namespace agent::core
