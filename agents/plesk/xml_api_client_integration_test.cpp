// The XML API client against the HTTPS stand-in in a private network namespace, with the
// stand-in's certificate trusted through the system's CA bundle, so verification runs for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agents/plesk/xml_api_client.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace agent::plesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kUrl[] = "https://127.0.0.1:8443/enterprise/control/agent.php";
// Printed by the scripted key command and expected by the test server, which records whether the
// two match as key_ok.
constexpr char kApiKey[] = "0f8e4c1d-api-key";
// Serves both as the request text and as the server's lookup key for the reply, in each case
// without the packet element that Marshal adds.
constexpr char kDbServers[] = "<db_server><get><filter/></get></db_server>";
constexpr char kDbServersAnswer[] =
    "<packet version=\"1.6.9.1\"><db_server><get><result><status>ok</status><id>1</id><data>"
    "<host>localhost</host><port>3306</port><type>mysql</type></data></result></get></db_server>"
    "</packet>";

nlohmann::json Reply(const std::string& body, int status = 200) {
  return {{"body", body}, {"status", status}};
}

// A sandbox leaves nothing in /tmp: its overlays' changes go with it.
TEST(PleskSandboxTest, TheOverlaysScratchDirectoryGoesWithTheSandbox) {
  // Declared outside the block so that the path is still known after the sandbox's destructor has
  // run.
  std::string dir;
  {
    panel_testing::PleskSandbox sandbox;
    ASSERT_EQ(sandbox.Enter({{"replies", nlohmann::json::object()}}), "");
    dir = sandbox.OverlayDir();
    ASSERT_FALSE(dir.empty());
    // Without this check the final one would also pass if the directory had never existed.
    ASSERT_TRUE(std::filesystem::is_directory(dir + "/0/upper"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Gives each test its own sandbox with a scripted key command. A test starts the API server
// itself, because the replies, certificates and delays differ, and then creates the client.
class XmlApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is printed with blanks and a newline around it. These must be gone before
    // CreateClient checks the key, since a newline would make it refuse the key.
    ASSERT_EQ(sandbox_.Enter({{"replies",
                               {{"plesk bin secret_key -c -description binary access token",
                                 {{"stdout", std::string("  ") + kApiKey + " \n"}}}}}}),
              "");
  }
  // Returns null after a failed creation, because a fatal assertion cannot be used in a function
  // that returns a value; callers therefore assert on the pointer.
  std::unique_ptr<PleskClient> Client(ClientOptions options = {}) {
    auto client = CreateClient(kUrl, options);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  panel_testing::PleskSandbox sandbox_;
};

TEST_F(XmlApiClientTest, SendsKeyedGetsOverOneConnectionAndNoProxy) {
  ASSERT_EQ(
      sandbox_.StartApi({{"key", kApiKey}, {"replies", {{kDbServers, Reply(kDbServersAnswer)}}}}),
      "");
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // Created while both proxy variables are set, so a client that honoured them would send its
  // requests to port 9 and fail.
  auto client = Client();
  ASSERT_NE(client, nullptr);
  // More than one request is needed to show that the connection is reused.
  for (int i = 0; i < 3; ++i) {
    auto answer = SendPleskXMLRequest(*client, {kDbServers});
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    ASSERT_EQ(answer->db_servers.size(), 1u);
    EXPECT_EQ(answer->db_servers[0].host, "localhost");
  }
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  // The key command ran once for three requests: the key is made with the client, not per request.
  EXPECT_THAT(sandbox_.Panel().Journal(),
              ElementsAre(ElementsAre("plesk", "bin", "secret_key", "-c", "-description",
                                      "binary access token")));
  const auto requests = sandbox_.ApiJournal();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["target"], "/enterprise/control/agent.php");
    EXPECT_EQ(r["content_type"], "application/xml");
    EXPECT_EQ(r["key_ok"], true);
    // Exactly the inner text between the packet tags, nothing before, between or after.
    EXPECT_EQ(r["body"], "<packet><db_server><get><filter/></get></db_server></packet>");
    EXPECT_EQ(r["connection"], 1);  // keep-alive: one TLS handshake for the run
  }
}

// Shows that the decoder decides, not the status: a 500 with a valid packet succeeds. In the last
// case the guid "x" has one character, which Uuid::Parse reports as length 1.
TEST_F(XmlApiClientTest, StatusIsNotLookedAtButTheBodyMustBeAPacket) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {"500 with a packet", Reply(kDbServersAnswer, 500), ""},
      {"non-XML body", Reply("<html><body>Internal error", 500), "XML syntax error"},
      {"bad UUID",
       Reply("<packet><customer><get><result><id>1</id><data><gen_info><guid>x</guid>"
             "</gen_info></data></result></get></customer></packet>"),
       "invalid UUID length: 1"},
  };
  ASSERT_EQ(sandbox_.StartApi({{"key", kApiKey}}), "");
  auto client = Client();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the scripted reply changes; client and server stay the same, so the later cases also
    // show that a failed decode leaves the client usable.
    sandbox_.SetApiState({{"key", kApiKey}, {"replies", {{kDbServers, c.reply}}}});
    auto answer = SendPleskXMLRequest(*client, {kDbServers});
    if (*c.error == '\0') {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(answer->db_servers.size(), 1u);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_THAT(answer.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST_F(XmlApiClientTest, StalledReplyEndsAtTheRequestTimeout) {
  ASSERT_EQ(sandbox_.StartApi(
                {{"key", kApiKey},
                 {"replies", {{kDbServers, {{"body", kDbServersAnswer}, {"stall_ms", 3000}}}}}}),
            "");
  ClientOptions options;
  // The reply stalls for 3000 ms. The limit of 2500 ms below lies between the two values, so the
  // test passes only if the client ended the wait and not the server.
  options.request_timeout = 300ms;
  auto client = Client(options);
  ASSERT_NE(client, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto answer = SendPleskXMLRequest(*client, {kDbServers});
  ASSERT_FALSE(answer.ok());
  // Exchange supplies the prefix with the address; "timed out" comes from libcurl's own text.
  EXPECT_THAT(answer.error().Message(), HasSubstr("Get \"" + std::string(kUrl) + "\": "));
  EXPECT_THAT(answer.error().Message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(XmlApiClientTest, EndlessReplyEndsAtTheSizeBound) {
  ASSERT_EQ(sandbox_.StartApi({{"key", kApiKey}, {"replies", {{kDbServers, {{"endless", true}}}}}}),
            "");
  ClientOptions options;
  // 1 << 20 is the 1048576 named in the expected message.
  options.max_reply_bytes = 1 << 20;
  auto client = Client(options);
  ASSERT_NE(client, nullptr);
  auto answer = SendPleskXMLRequest(*client, {kDbServers});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(),
            "Get \"" + std::string(kUrl) + "\": reply larger than 1048576 bytes");
  // The connection is given up, the next request is answered on a new one.
  sandbox_.SetApiState({{"key", kApiKey}, {"replies", {{kDbServers, Reply(kDbServersAnswer)}}}});
  // Also depends on Exchange clearing the partial answer and the too-large flag of the request
  // before.
  auto next = SendPleskXMLRequest(*client, {kDbServers});
  ASSERT_TRUE(next.ok()) << next.error().Message();
}

TEST_F(XmlApiClientTest, TheRunsCancellationEndsAHangingRequest) {
  ASSERT_EQ(sandbox_.StartApi(
                {{"key", kApiKey},
                 {"replies", {{kDbServers, {{"body", kDbServersAnswer}, {"stall_ms", 30000}}}}}}),
            "");
  // The server stalls for 30 s and the default request timeout is 120 s, so an end within the 3 s
  // checked below can only come from the cancellation.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ClientOptions options;
  options.cancel = ctx;
  auto client = Client(options);
  ASSERT_NE(client, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // Cancels from a second thread because the request blocks this one; the 300 ms give the transfer
  // time to get under way.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto answer = SendPleskXMLRequest(*client, {kDbServers});
  // Joined before the assertions: a fatal one returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(answer.ok());
  // Checks the wrapped cause; the next line checks the text built around it.
  EXPECT_TRUE(base::Is(answer.error(), base::kCanceled)) << answer.error().Message();
  EXPECT_EQ(answer.error().Message(), "Get \"" + std::string(kUrl) + "\": context canceled");
  // Leaves room for the 300 ms delay and for the progress callback, which may run only about once
  // a second when no data moves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(XmlApiClientTest, TheKeyIsReadFromStandardOutputOnly) {
  ASSERT_EQ(
      sandbox_.StartApi({{"key", kApiKey}, {"replies", {{kDbServers, Reply(kDbServersAnswer)}}}}),
      "");
  // Replaces the answer scripted in SetUp. Had the warning been merged into the output, the key
  // would hold an inner newline and be refused.
  sandbox_.Panel().SetState({{"replies",
                              {{"plesk bin secret_key -c -description binary access token",
                                {{"stdout", std::string(kApiKey) + "\n"},
                                 {"stderr", "warning: licence ends soon\n"}}}}}});
  auto client = Client();
  ASSERT_NE(client, nullptr);
  auto answer = SendPleskXMLRequest(*client, {kDbServers});
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(sandbox_.ApiJournal().back()["key_ok"], true);

  // Nothing, or more than one line, is no key; the error does not show what was printed.
  for (const char* printed : {"\n", "k1\nk2\n"}) {
    // "\n" leaves an empty key, while "k1\nk2\n" keeps a newline between the lines, which the
    // control character check catches.
    SCOPED_TRACE(printed);
    sandbox_.Panel().SetState(
        {{"replies",
          {{"plesk bin secret_key -c -description binary access token", {{"stdout", printed}}}}}});
    // Calls CreateClient directly, since the fixture's Client() counts a failed creation as a test
    // failure.
    auto refused = CreateClient(kUrl, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "plesk bin secret_key printed no usable key");
  }
}

// Covers the two halves of verification apart: port 8443 presents a certificate outside the
// bundle, port 8444 a trusted one for 127.0.0.2. Port 8445 uses the sandbox's default certificate
// and must work with verification on.
TEST_F(XmlApiClientTest, CertificateIsVerifiedUnlessSkipped) {
  const std::string dir = sandbox_.Dir();
  // Not in the CA bundle, and trusted but made for another address.
  ASSERT_EQ(panel_testing::PleskSandbox::MakeCertificate(dir + "/untrusted", "127.0.0.1"), "");
  ASSERT_EQ(panel_testing::PleskSandbox::MakeCertificate(dir + "/other", "127.0.0.2"), "");
  // The streams are temporaries, so the file is written and closed at the end of this statement,
  // before it is bound over the system's bundle.
  std::ofstream(dir + "/bundle") << std::ifstream(dir + "/api.cert.pem").rdbuf()
                                 << std::ifstream(dir + "/other.cert.pem").rdbuf();
  ASSERT_EQ(sandbox_.Bind(dir + "/bundle", panel_testing::kCaBundle), "");
  const nlohmann::json state = {{"key", kApiKey},
                                {"replies", {{kDbServers, Reply(kDbServersAnswer)}}}};
  ASSERT_EQ(sandbox_.StartApi(state, "127.0.0.1:8443", dir + "/untrusted"), "");
  ASSERT_EQ(sandbox_.StartApi(state, "127.0.0.1:8444", dir + "/other"), "");
  ASSERT_EQ(sandbox_.StartApi(state, "127.0.0.1:8445"), "");

  struct Case {
    const char* port;
    bool skip_verify;
    bool reached;
  };
  for (const Case& c :
       {Case{"8443", false, false}, Case{"8443", true, true}, Case{"8444", false, false},
        Case{"8444", true, true}, Case{"8445", false, true}}) {
    SCOPED_TRACE(std::string(c.port) + (c.skip_verify ? " skip" : " verify"));
    ClientOptions options;
    options.tls_skip_verify = c.skip_verify;
    // Creating the client opens no connection, so it succeeds even for a bad certificate; the
    // refusal appears with the first request.
    auto client = CreateClient(
        "https://127.0.0.1:" + std::string(c.port) + "/enterprise/control/agent.php", options);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto answer = SendPleskXMLRequest(**client, {kDbServers});
    EXPECT_EQ(answer.ok(), c.reached) << (answer.ok() ? "" : answer.error().Message());
    if (!answer.ok()) {
      EXPECT_THAT(answer.error().Message(), HasSubstr("SSL"));
    }
  }
}

TEST_F(XmlApiClientTest, FailingKeyCommandFailsTheClient) {
  // Every plesk command fails here, and no API server is started, because creation has to stop
  // before anything is sent.
  sandbox_.Panel().SetState({{"replies", {{"plesk *", {{"exit", 1}, {"stderr", "no license"}}}}}});
  auto client = CreateClient(kUrl, {});
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().Message(),
              HasSubstr("bin secret_key -c -description binary access token' failed with "
                        "'exit status 1'. Output: no license"));
}

}  // namespace
}  // namespace agent::plesk
