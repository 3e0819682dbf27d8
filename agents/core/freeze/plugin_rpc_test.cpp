/*
 * Tests the client end to end over real unix sockets, each in its own temporary directory. Most
 * replies come from a ScriptedService that sends back fixed bytes, so the cases can break the
 * frame as well as the JSON inside it. The last test forks a server of its own, because the peer
 * check needs a process running as a different user.
 */
#include "agents/core/freeze/plugin_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/testing/scripted_service.h"

namespace agent::core {
namespace {

using base::testing::TempDir;
using testing::Frame;
using ::testing::HasSubstr;
using testing::ScriptedService;

TEST(PluginRpc, RequestIsTheExactFrameTheServiceExpects) {
  TempDir dir;
  const std::string sock = dir.Join("svc.sock");
  ScriptedService service(sock, Frame(R"({"jsonrpc":"2.0","result":0,"id":1})"));
  auto count = PluginOperationsInProgress(sock, std::chrono::seconds(3));
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 0);
  // The whole text is compared, so a change in the order of keys or types fails here, not just a
  // missing one.
  EXPECT_EQ(service.Request(),
            R"({"jsonrpc":"2.0","method":"getOperationsCount","params":{"statuses":)"
            R"(["in_progress"],"types":["dump_databases","recovery_databases",)"
            R"("recovery_database_users","archive_cpanel_accounts","recover_cpanel_accounts",)"
            R"("archive_plesk_accounts","recover_plesk_accounts","recover_plesk_domains",)"
            R"("archive_plesk_domains","archive_directadmin_accounts",)"
            R"("recover_directadmin_accounts"]},"id":1})");
}

TEST(PluginRpc, RepliesAndTheirOutcome) {
  struct Case {
    const char* label;
    std::string reply;  // raw bytes sent back
    std::int64_t want_count;
    std::string want_error;  // empty: success; else a part of the error text
  };
  // Byte 3 is the highest byte of the length, so 0x80 there means 0x80 << 24 = 2147483648, far
  // above the limit of 1048576. No body follows: the refusal must come from the header alone.
  std::string huge_header = Frame("");
  huge_header[3] = static_cast<char>(0x80);  // a length of 2^31
  // The short header is built with an explicit size of 2, since its zero byte would otherwise end
  // the string. The short body keeps 8 bytes: the 4 of the length and 4 of the 12 it announces.
  const Case cases[] = {
      {"count without id", Frame(R"({"result":5})"), 5, ""},
      {"other id is not compared", Frame(R"({"result":2,"id":99})"), 2, ""},
      {"error object", Frame(R"({"error":{"code":-32601,"message":"no such method"},"id":1})"), 0,
       "plugin rpc error -32601: no such method"},
      {"error wins over result", Frame(R"({"result":3,"error":{"code":7,"message":"busy"}})"), 0,
       "plugin rpc error 7: busy"},
      {"null result", Frame(R"({"jsonrpc":"2.0","result":null,"id":1})"), 0,
       "plugin rpc returned no result"},
      {"no result", Frame(R"({"jsonrpc":"2.0","id":1})"), 0, "plugin rpc returned no result"},
      {"text result", Frame(R"({"result":"5"})"), 0, "result is not an integer"},
      {"not json", Frame("<html>"), 0, "decode plugin rpc reply: not a JSON object"},
      {"short frame length", std::string("\x05\x00", 2), 0,
       "read plugin rpc frame length: unexpected EOF"},
      {"nothing at all", "", 0, "read plugin rpc frame length: EOF"},
      {"short body", Frame(R"({"result":1})").substr(0, 8), 0,
       "read plugin rpc frame body: unexpected EOF"},
      {"huge length", huge_header, 0, "plugin rpc reply of 2147483648 bytes refused"},
  };
  // Each case gets a fresh directory and service, so no reply or socket file carries over; the
  // trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string sock = dir.Join("svc.sock");
    ScriptedService service(sock, c.reply);
    auto count = PluginOperationsInProgress(sock, std::chrono::seconds(3));
    if (c.want_error.empty()) {
      ASSERT_TRUE(count.ok()) << count.error().Message();
      EXPECT_EQ(*count, c.want_count);
    } else {
      ASSERT_FALSE(count.ok());
      EXPECT_THAT(count.error().Message(), HasSubstr(c.want_error));
    }
  }
}

TEST(PluginRpc, SilentPeerIsCutOffAtTheDeadline) {
  TempDir dir;
  const std::string sock = dir.Join("svc.sock");
  ScriptedService service(sock, "", /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto count = PluginOperationsInProgress(sock, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(count.ok());
  // The text shows where the time ran out: connecting, the peer check and sending had succeeded,
  // and the wait was for the first bytes of the reply.
  EXPECT_EQ(count.error().Message(), "read plugin rpc frame length: i/o timeout");
  // The lower bound proves that the client did wait, with 50 ms of slack; the upper one leaves
  // room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(PluginRpc, MissingSocketFailsAtConnect) {
  TempDir dir;
  auto count = PluginOperationsInProgress(dir.Join("none.sock"), std::chrono::seconds(3));
  ASSERT_FALSE(count.ok());
  // The error comes from connect itself, so the 3 seconds are not waited out.
  EXPECT_EQ(count.error().Message(),
            "dial unix " + dir.Join("none.sock") + ": connect: no such file or directory");
}

}  // namespace
}  // namespace agent::core

namespace agent::core {
namespace {

TEST(PluginRpc, PeerOfAnotherUserIsRefused) {
  // Changing to another user takes root. It also makes the test sharp: the client then runs as uid
  // 0, so the child's uid matches neither of the accepted ones.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir dir;
  // The child creates its socket here after giving up root, so the directory must be writable for
  // others.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string sock = dir.Join("svc.sock");
  // The child writes a byte to this pipe once it is listening, which keeps the parent from
  // connecting too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string reply = Frame(R"({"result":0})");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after setuid the child would no longer have the right to
  // do it. The child leaves through _exit, so it never runs on into the test framework's code.
  if (child == 0) {
    // A service of user "nobody" that would report 0 operations.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "x", 1);
    // The reply is sent without reading the request, as the client is expected to hang up before
    // sending one.
    const int conn = ::accept(fd, nullptr, nullptr);
    (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // With the parent's write end closed, a child that died early makes this read return 0 and fail
  // the test instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto count = PluginOperationsInProgress(sock, std::chrono::seconds(3));
  // Collects the child so that it does not stay behind as a zombie; its exit status is not
  // checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The count of 0 offered by the child must not get through: the refusal names its uid instead.
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().Message(),
            "plugin service at " + sock + " is not trusted: peer uid 65534");
}

}  // namespace
}  // namespace agent::core
