// The host's TLS session in-process, against an OpenSSL client over memory buffers: the
// handshake and a request arrive whole whether the client's bytes come at once or one at a
// time, ALPN picks http/1.1, the answer opens on the client, and garbage fails the session.
#include "host/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "support/test_certificates.h"

namespace bramblewick {
namespace {

// An OpenSSL client over two memory buffers, trusting the test CA.
struct Client {
  explicit Client(const std::string& caFile) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kProtocols, sizeof kProtocols);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set1_host(ssl, "localhost");
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string Take() {
    std::string bytes;
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (n > 0) bytes.assign(data, static_cast<size_t>(n));
    (void)BIO_reset(out);
    return bytes;
  }
  void Give(const std::string& bytes) {
    BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
  }

  SSL_CTX* ctx;
  SSL* ssl;
  BIO* in;
  BIO* out;
};

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates_.ok()) << certificates_.failure();
    ASSERT_FALSE(certificates_.Server("host", "DNS:localhost").empty());
    ErrorText error;
    context_ = TlsServerContext::Load(certificates_.Path("host.crt"),
                                      certificates_.Path("host.key"), &error);
    ASSERT_NE(context_, nullptr) << error.text;
  }
  test::TestCertificates certificates_;
  std::shared_ptr<TlsServerContext> context_;
};

TEST_F(TlsSessionTest, HandshakeAndRequestWholeOrByteByByte) {
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
    Client client(certificates_.CaFile());
    std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
    ASSERT_NE(session, nullptr);
    std::string plain;
    bool sent = false;
    for (int round = 0; round < 20 && plain.size() < request.size(); ++round) {
      if (SSL_do_handshake(client.ssl) == 1 && !sent) {
        ASSERT_EQ(SSL_write(client.ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        sent = true;
      }
      std::string toServer = client.Take();
      TlsSession::Opened opened = TlsSession::Opened::kNeedMore;
      if (byteByByte) {
        for (size_t i = 0; i < toServer.size(); ++i) {
          opened = session->Open(&toServer[i], 1, plain, 1 << 20);
          ASSERT_NE(opened, TlsSession::Opened::kFailed);
        }
      } else {
        opened = session->Open(toServer.data(), toServer.size(), plain, 1 << 20);
        ASSERT_NE(opened, TlsSession::Opened::kFailed);
      }
      std::string toClient;
      session->TakeOutput(toClient);
      client.Give(toClient);
    }
    EXPECT_EQ(plain, request);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(client.ssl, &alpn, &alpnLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLength), "http/1.1");

    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    ASSERT_TRUE(session->Seal(answer.data(), answer.size()));
    std::string records;
    session->TakeOutput(records);
    client.Give(records);
    char read[64] = {};
    ASSERT_EQ(SSL_read(client.ssl, read, sizeof read), static_cast<int>(answer.size()));
    EXPECT_EQ(std::string(read, answer.size()), answer);
  }
}

TEST_F(TlsSessionTest, GarbageFailsTheSessionAndNothingIsSealed) {
  std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
  ASSERT_NE(session, nullptr);
  const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string plain;
  EXPECT_EQ(session->Open(garbage.data(), garbage.size(), plain, 1024),
            TlsSession::Opened::kFailed);
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(session->Seal("x", 1));
}

}  // namespace
}  // namespace bramblewick
