#pragma once
// A scripted stand-in for the panel extension's service: one connection on a unix socket, whose
// request frame it reads and answers with scripted bytes (or, for a silent peer, holds the
// connection until the client gives up). For tests only.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace agent::core::testing {

// A reply frame: the body's length (4 bytes, little-endian), then the body.
inline std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  out.append(body);
  return out;
}

class ScriptedService {
 public:
  ScriptedService(const std::string& path, std::string reply, bool silent = false) : path_(path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply), silent] {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char header[4];
      if (::recv(fd, header, 4, MSG_WAITALL) == 4) {
        const std::uint32_t n =
            static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8 |
            static_cast<unsigned char>(header[2]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24;
        request_.resize(n);
        (void)::recv(fd, request_.data(), n, MSG_WAITALL);
      }
      if (silent) {
        char c;
        (void)::recv(fd, &c, 1, 0);  // until the client gives up
      } else {
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  ~ScriptedService() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  // Valid once the call has returned.
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::string request_;
};

}  // namespace agent::core::testing
