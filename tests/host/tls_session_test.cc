// The host's TLS session in-process, against an OpenSSL client over memory buffers: the
// handshake and a request arrive whole whether the client's bytes come at once or one at a
// time, ALPN picks http/1.1, the answer opens on the client, and garbage fails the session;
// a returning client resumes its session; ciphertext beyond the room waits for the next call;
// a head and its body arrive whole, sharing their first record.
#include "host/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "support/test_certificates.h"

namespace bramblewick {
namespace {

// An OpenSSL client over two memory buffers, trusting the test CA.
struct Client {
  explicit Client(const std::string& caFile) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Each name in the ALPN list has its length in front: 2 for h2 and 8 for http/1.1, 12 bytes in
    // all with no terminator. Offering h2 first means http/1.1 is not chosen just for heading the
    // list.
    static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kProtocols, sizeof kProtocols);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // Running out of bytes has to read as "try again later"; taken as end of stream, it would
    // break a handshake that is only waiting for the server.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    // Together with SSL_VERIFY_PEER this makes the handshake fail unless the certificate names
    // localhost, as the one made in SetUp does.
    SSL_set1_host(ssl, "localhost");
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    // SSL_set_bio handed both buffers to ssl, so this frees them too; freeing in or out separately
    // would be a double free.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string Take() {
    std::string bytes;
    char* data = nullptr;
    // data points into the buffer's own memory, so the bytes are copied before the reset empties
    // it. Without the reset the next Take would return them again.
    long n = BIO_get_mem_data(out, &data);
    if (n > 0) bytes.assign(data, static_cast<size_t>(n));
    (void)BIO_reset(out);
    return bytes;
  }
  // Only queues the bytes: the client acts on them at its next SSL_do_handshake or SSL_read.
  void Give(const std::string& bytes) {
    BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
  }

  SSL_CTX* ctx;
  SSL* ssl;
  BIO* in;
  BIO* out;
};

// Runs the handshake between client and session, then lets the client take what the server
// sends after it (TLS 1.3 session tickets). True when the client's handshake is complete.
bool Handshake(Client& client, TlsSession& session) {
  std::string plain;
  for (int round = 0; round < 10; ++round) {
    SSL_do_handshake(client.ssl);
    std::string toServer = client.Take();
    if (session.Open(toServer.data(), toServer.size(), plain, 1 << 20) ==
        TlsSession::Opened::kFailed) {
      return false;
    }
    std::string toClient;
    session.TakeOutput(toClient);
    client.Give(toClient);
    // A finished client is not enough to stop: in TLS 1.3 its last message may just have drawn
    // tickets from the server. One more round, in which the server has nothing to send, shows that
    // its output is drained.
    if (SSL_is_init_finished(client.ssl) && toClient.empty()) break;
  }
  char none[1];
  // Tickets that come after the handshake are processed only by a read. No application data is
  // waiting, so the result is ignored, but without this call a TLS 1.3 client would have no
  // session to resume.
  SSL_read(client.ssl, none, sizeof none);
  return SSL_is_init_finished(client.ssl) && plain.empty();
}

// The lengths of the TLS records in bytes, as their headers give them.
std::vector<size_t> RecordLengths(const std::string& records) {
  std::vector<size_t> lengths;
  for (size_t at = 0; at + 5 <= records.size();) {
    // A record header is 5 bytes, the last two being the length, high byte first: 0x40 0x11 gives
    // 64 * 256 + 17 = 16401. The casts keep bytes from 0x80 up from turning negative where char is
    // signed.
    size_t length = static_cast<unsigned char>(records[at + 3]) * 256u +
                    static_cast<unsigned char>(records[at + 4]);
    lengths.push_back(length);
    at += 5 + length;
  }
  return lengths;
}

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
      // Once the handshake is done this call returns 1 every time, so sent keeps the request from
      // being written twice. The request then leaves in the same Take as the client's last
      // handshake bytes.
      if (SSL_do_handshake(client.ssl) == 1 && !sent) {
        ASSERT_EQ(SSL_write(client.ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        sent = true;
      }
      std::string toServer = client.Take();
      TlsSession::Opened opened = TlsSession::Opened::kNeedMore;
      if (byteByByte) {
        for (size_t i = 0; i < toServer.size(); ++i) {
          // The session has to keep an unfinished record between calls, and plain gathers what
          // successive calls add to it.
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
    // One SSL_read returns data from at most one record, so all 27 bytes of the answer must come
    // from a single record.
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

TEST_F(TlsSessionTest, ReturningClientResumesItsSession) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    SSL_SESSION* saved = nullptr;
    for (int visit = 0; visit < 2; ++visit) {
      Client client(certificates_.CaFile());
      // Capping the client's version is what makes the first pass use TLS 1.2.
      SSL_set_max_proto_version(client.ssl, version);
      if (saved != nullptr) SSL_set_session(client.ssl, saved);
      // Each visit has a new TlsSession, so whatever the server needs to resume must come through
      // the shared context_ or the client's ticket.
      std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
      ASSERT_NE(session, nullptr);
      ASSERT_TRUE(Handshake(client, *session));
      EXPECT_EQ(SSL_session_reused(client.ssl), visit == 1 ? 1 : 0);
      // Takes a reference of its own, so the session outlives this visit's client; it is released
      // after the second visit.
      if (saved == nullptr) saved = SSL_get1_session(client.ssl);
      // OpenSSL drops the session of a client freed without its close_notify.
      SSL_shutdown(client.ssl);
    }
    SSL_SESSION_free(saved);
  }
}

TEST_F(TlsSessionTest, CiphertextBeyondTheRoomWaitsForTheNextCall) {
  Client client(certificates_.CaFile());
  std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
  ASSERT_TRUE(Handshake(client, *session));
  const std::string first(100, 'a'), second(100, 'b');
  // Two separate writes make two records, so a room of 100 has a record boundary to stop at.
  SSL_write(client.ssl, first.data(), static_cast<int>(first.size()));
  SSL_write(client.ssl, second.data(), static_cast<int>(second.size()));
  std::string both = client.Take();
  std::string plain;
  EXPECT_EQ(session->Open(both.data(), both.size(), plain, first.size()),
            TlsSession::Opened::kData);
  EXPECT_EQ(plain, first);
  plain.clear();
  // With no new input, this call can only open ciphertext the session kept from the call before.
  EXPECT_EQ(session->Open(nullptr, 0, plain, 1 << 20), TlsSession::Opened::kData);
  EXPECT_EQ(plain, second);
  EXPECT_EQ(session->Open(nullptr, 0, plain, 1 << 20), TlsSession::Opened::kNeedMore);
}

// A request and then, in the same bytes, the client's close_notify or garbage: the request is
// handed on first, the end on the next call and on every call after it.
TEST_F(TlsSessionTest, AnEndBehindARequestIsToldOnTheNextCall) {
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "close_notify" : "garbage");
    Client client(certificates_.CaFile());
    std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
    ASSERT_TRUE(Handshake(client, *session));
    SSL_write(client.ssl, request.data(), static_cast<int>(request.size()));
    if (closes) SSL_shutdown(client.ssl);
    std::string bytes = client.Take();
    // The length is given because the literal holds a zero byte: 5 header bytes and the 7 of
    // "garbage". The header announces 5 bytes, fewer than an authentication tag alone takes.
    if (!closes) bytes += std::string("\x17\x03\x03\x00\x05garbage", 12);  // a record too short
    std::string plain;
    EXPECT_EQ(session->Open(bytes.data(), bytes.size(), plain, 1 << 20), TlsSession::Opened::kData);
    EXPECT_EQ(plain, request);
    const TlsSession::Opened end =
        closes ? TlsSession::Opened::kClosed : TlsSession::Opened::kFailed;
    EXPECT_EQ(session->Open(nullptr, 0, plain, 1 << 20), end);
    // Further input must not change the answer once the session has ended.
    EXPECT_EQ(session->Open("x", 1, plain, 1 << 20), end);
  }
}

TEST_F(TlsSessionTest, HeadAndBodyArriveWholeAndShareTheFirstRecord) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: N\r\n\r\n";
  // The most plaintext a TLS record may carry. The head is 38 bytes, so a body of 16346 fills one
  // record exactly, while a body of 16384 leaves 38 bytes for a second.
  const size_t kRecord = 16 * 1024;
  struct Case {
    size_t body;
    std::vector<size_t> records;  // plaintext per record, when checked
  } cases[] = {
      {0, {head.size()}},
      {4096, {head.size() + 4096}},
      {kRecord - head.size(), {kRecord}},
      {kRecord, {kRecord, head.size()}},
      {300000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Client client(certificates_.CaFile());
    std::unique_ptr<TlsSession> session = TlsSession::Create(*context_);
    ASSERT_TRUE(Handshake(client, *session));
    std::string body(c.body, 'x');
    // Marks every 997 bytes, such as 'a' at 0 and 'j' at 997, make lost or reordered pieces show
    // up in the comparison.
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(session->Seal(head.data(), head.size(), body.data(), body.size()));
    std::string records;
    // Handshake has already drained the session's earlier output, so these are the records of this
    // Seal alone; leftover tickets would be counted as well.
    session->TakeOutput(records);
    if (!c.records.empty()) {
      std::vector<size_t> plainLengths;
      // The 17 bytes are the content type and a 16-byte tag: the 4096-byte body with its head is
      // 4134 bytes, in a record of length 4151.
      for (size_t length : RecordLengths(records)) plainLengths.push_back(length - 17);
      EXPECT_EQ(plainLengths, c.records) << "TLS 1.3 adds 17 bytes to each record";
    }
    client.Give(records);
    std::string opened;
    char piece[kRecord];
    // The loop ends when the emptied buffer makes SSL_read return a negative value.
    for (int got; (got = SSL_read(client.ssl, piece, sizeof piece)) > 0;) opened.append(piece, got);
    EXPECT_EQ(opened, head + body);
  }
}

}  // namespace
}  // namespace bramblewick
