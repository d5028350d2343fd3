// Servers written https:// against real lighttpd servers over TLS with a test CA: exchanges go
// over TLS and are verified (chain, name, SNI), failures name their cause and send no request,
// and kept connections carry their TLS state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_certificates.h"
#include "support/webdav_server.h"
#include "upstream/connection_pool.h"
#include "upstream/upstream.h"

namespace bramblewick {
namespace {

using test::TestCertificates;
using test::WebDavServer;

TEST(TlsEndpointTest, SchemeChoosesTlsAndItsDefaultPort) {
  struct Case {
    const char* entry;
    const char* host;
    int32_t port;
    bool secure;
  };
  const Case cases[] = {
      {"https://store1:8443", "store1", 8443, true}, {"https://store1", "store1", 443, true},
      {"HTTPS://10.0.0.5:9", "10.0.0.5", 9, true},   {"http://store1:8080", "store1", 8080, false},
      {"http://store1", "store1", 80, false},        {"store1:8080", "store1", 8080, false},
      {"https:store1", "https:store1", 80, false},  // no "//": a plain host as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, c.entry);
    EXPECT_STREQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.secure, c.secure);
  }
}

// The test CA's servers, one per kind of certificate, and the CA installed as the trust.
class TlsUpstreamTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these servers and the installed context. The
  // certificates come first because each TLS server is started from a PEM string they produce.
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates;
    ASSERT_TRUE(certificates_->ok()) << certificates_->failure();
    // A second, separate CA that is never given to the client context. The certificate it issues
    // for foreign_ has a matching address, so only the chain can fail.
    otherCa_ = new TestCertificates;
    ASSERT_TRUE(otherCa_->ok()) << otherCa_->failure();
    good_ = Start(certificates_->Server("good", "IP:127.0.0.1,DNS:localhost"));
    wrongName_ = Start(certificates_->Server("wrong", "DNS:other.invalid"));
    selfSigned_ = Start(certificates_->Server("self", "IP:127.0.0.1", true));
    foreign_ = Start(otherCa_->Server("foreign", "IP:127.0.0.1"));
    plain_ = Start("");
    ErrorText error;
    context_ = CreateTlsClientContext(certificates_->CaFile().c_str(), &error);
    ASSERT_NE(context_, nullptr) << error.text;
    // ConnectEndpoint takes no context argument, so the context has to be installed here before a
    // test opens a TLS connection.
    SetTlsClientContext(context_);
  }
  static void TearDownTestSuite() {
    // Uninstall the context before freeing it, so that the installed pointer never refers to freed
    // memory.
    SetTlsClientContext(nullptr);
    FreeTlsClientContext(context_);
    for (WebDavServer* server : {good_, wrongName_, selfSigned_, foreign_, plain_}) delete server;
    delete certificates_;
    delete otherCa_;
  }
  // The caller owns the returned server. A fatal ASSERT needs a void function, so a server that
  // fails to start is reported with EXPECT and still returned. An empty pem gives the plain
  // server.
  static WebDavServer* Start(const std::string& pem) {
    WebDavServer* server = new WebDavServer("", 0, pem);
    EXPECT_TRUE(server->running()) << server->Diagnostics();
    return server;
  }
  static std::string Entry(const WebDavServer* server, const char* host = "127.0.0.1") {
    return std::string("https://") + host + ":" + std::to_string(server->port());
  }

  static inline TestCertificates* certificates_ = nullptr;
  static inline TestCertificates* otherCa_ = nullptr;
  // Null until set up, so deleting them is harmless if an ASSERT ended the setup early.
  static inline WebDavServer *good_ = nullptr, *wrongName_ = nullptr, *selfSigned_ = nullptr,
                             *foreign_ = nullptr, *plain_ = nullptr;
  static inline TlsClientContext* context_ = nullptr;
};

TEST_F(TlsUpstreamTest, VerifiedServersAnswerOverTls) {
  test::WriteFile(good_->root() + "/hello.txt", "hello over TLS\n");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, Entry(good_, host).c_str());
    ErrorText error;
    ASSERT_TRUE(ConnectEndpoint(&endpoint, &error)) << error.text;
    ASSERT_NE(endpoint.tls, nullptr);
    std::string body;
    ResponseSink sink;
    sink.head = [](void*, const RelayHead&) { return true; };
    // The lambda captures nothing and reaches the string through sink.user. Appending keeps the
    // body right even if it arrives in several pieces.
    sink.body = [](void* user, const uint8_t* bytes, size_t count) {
      static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), count);
      return true;
    };
    sink.user = &body;
    std::string headers = std::string("Host: ") + host + "\r\n";
    EXPECT_EQ(RelayExchange(&endpoint, "GET", "/hello.txt", "HTTP/1.1", headers.c_str(), nullptr,
                            &sink, &error),
              200)
        << error.text;
    EXPECT_EQ(body, "hello over TLS\n");
    EXPECT_TRUE(endpoint.reusable);
  }
}

TEST_F(TlsUpstreamTest, FailedVerificationNamesItsCauseAndSendsNoRequest) {
  struct Case {
    WebDavServer* server;
    const char* host;
    std::string cause;  // after "<host>:<port>: "
  };
  const Case cases[] = {
      {selfSigned_, "127.0.0.1", "certificate verify failed: self-signed certificate"},
      {wrongName_, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {wrongName_, "localhost", "certificate verify failed: hostname mismatch"},
      {foreign_, "127.0.0.1", "certificate verify failed: unable to get local issuer certificate"},
      {plain_, "127.0.0.1", "TLS handshake: "},
  };
  for (const Case& c : cases) {
    std::string entry = Entry(c.server, c.host);
    SCOPED_TRACE(entry);
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, entry.c_str());
    ErrorText error;
    EXPECT_FALSE(ConnectEndpoint(&endpoint, &error));
    // A failed connect must leave neither a socket nor TLS state behind in the endpoint.
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_EQ(endpoint.tls, nullptr);
    std::string expected =
        std::string(c.host) + ":" + std::to_string(c.server->port()) + ": " + c.cause;
    EXPECT_EQ(std::string(error.text).substr(0, expected.size()), expected) << error.text;
  }
  // The plain server saw a ClientHello and nothing else: no request line reached it.
  EXPECT_EQ(plain_->AccessLog().find("GET"), std::string::npos) << plain_->AccessLog();
}

TEST_F(TlsUpstreamTest, KeptConnectionCarriesItsTlsState) {
  ConnectionPool pool(2, 30);
  const std::string entry = Entry(good_);
  // Round 0 finds the pool empty and connects; rounds 1 and 2 must get the kept connection back
  // with its TLS state, and prove it works by completing another exchange.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    UpstreamEndpoint endpoint;
    bool reused = false;
    ErrorText error;
    ASSERT_TRUE(OpenConnection(&pool, entry.c_str(), &endpoint, &reused, &error)) << error.text;
    EXPECT_EQ(reused, round > 0);
    ASSERT_NE(endpoint.tls, nullptr);
    EXPECT_EQ(RelayExchange(&endpoint, "GET", "/missing", "HTTP/1.1", "Host: 127.0.0.1\r\n",
                            nullptr, nullptr, &error),
              404)
        << error.text;
    // Hands the connection back under the same entry text it was opened with. The endpoint gives
    // up its TLS pointer, and the idle count stays at 1 because each round takes out the
    // connection it later returns.
    FinishConnection(&pool, entry.c_str(), &endpoint);
    EXPECT_EQ(endpoint.tls, nullptr);
    EXPECT_EQ(pool.IdleCount(), 1u);
  }
}

// Needs no servers, so it stands outside the fixture. The null result leaves nothing to free, and
// the error must contain the path so that a wrong setting can be traced.
TEST(TlsContextTest, UnreadableCaFileIsRefusedWithItsName) {
  ErrorText error;
  EXPECT_EQ(CreateTlsClientContext("/nonexistent/ca.pem", &error), nullptr);
  EXPECT_NE(std::string(error.text).find("/nonexistent/ca.pem"), std::string::npos) << error.text;
}

}  // namespace
}  // namespace bramblewick
