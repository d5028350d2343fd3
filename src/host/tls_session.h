// HTTPS for the host: the server's certificate and key loaded once (TlsServerContext), and one
// connection's TLS state over memory buffers (TlsSession). The host's own sockets stay plain
// non-blocking descriptors: ciphertext is read and written by the event loop and the outgoing
// queue as before, and a TlsSession turns it into plaintext and back.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"

namespace bramblewick {

// A buffer that grew for a large answer gives its memory back, so that idle connections hold
// little; one of kKeptCiphertext or less is kept for the next records.
constexpr size_t kKeptCiphertext = 64 * 1024;
inline void KeepSmall(std::string& buffer) {
  if (buffer.capacity() > kKeptCiphertext) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// The certificate chain and key every HTTPS connection presents: TLS 1.2 and 1.3 only,
// OpenSSL's default ciphers, ALPN "http/1.1", session resumption by cache and by ticket.
// Thread-safe once loaded.
class TlsServerContext {
 public:
  // Loads certFile (PEM: the certificate, then any intermediates) and keyFile (PEM). Null with
  // *error set, e.g. "--tls-cert /etc/x.pem: No such file or directory", when either cannot be
  // used or they do not match.
  static std::shared_ptr<TlsServerContext> Load(const std::string& certFile,
                                                const std::string& keyFile, ErrorText* error);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One server-side TLS connection over memory buffers. Not thread-safe: its owner serialises
// every call (the outgoing queue's lock). OpenSSL reads the received ciphertext straight from
// the caller's buffer and appends its records to one buffer of the session's own, which
// TakeOutput hands over; both keep their capacity, so a busy connection allocates nothing per
// record.
class TlsSession {
 public:
  // Null when OpenSSL cannot allocate the state.
  static std::unique_ptr<TlsSession> Create(const TlsServerContext& context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Opened {
    kData,      // plaintext was appended
    kNeedMore,  // nothing to hand on until more ciphertext arrives
    kClosed,    // the client sent close_notify
    kFailed,    // a handshake or record error: the connection is to be dropped
  };
  // Takes in[0, n) as received ciphertext (n may be 0), then appends at most room bytes of
  // plaintext to plain. The handshake runs here; what it has to send waits in TakeOutput.
  // Ciphertext beyond what room needs is kept for the next call.
  Opened Open(const char* in, size_t n, std::string& plain, size_t room);
  // Encrypts first[0, firstLength) and then data[0, n) into records that wait in TakeOutput;
  // the first record holds as much of both as fits (a response head and its body's start
  // leave in one record). False when the session has failed or its handshake is not complete.
  bool Seal(const char* first, size_t firstLength, const char* data, size_t n);
  bool Seal(const char* data, size_t n) { return Seal(nullptr, 0, data, n); }
  // Queues a close_notify alert in TakeOutput.
  void CloseNotify();
  // Moves the ciphertext waiting to be sent onto out (appended; when out is empty, the two
  // buffers are swapped, so out's capacity is used next time).
  void TakeOutput(std::string& out);

  // The ciphertext on both sides of OpenSSL, which the session's BIO reads and appends to.
  struct Ciphertext {
    std::string kept;  // received earlier, not yet taken by OpenSSL: [keptAt, end)
    size_t keptAt = 0;
    const char* arriving = nullptr;  // during Open: in[0, arrivingLeft) not yet taken
    size_t arrivingLeft = 0;
    std::string produced;  // records not yet taken by TakeOutput
  };

 private:
  TlsSession() = default;
  SSL* ssl_ = nullptr;  // owns the BIO, whose data is &ciphertext_
  Ciphertext ciphertext_;
  Opened ended_ = Opened::kData;  // kClosed or kFailed once OpenSSL has said so
  std::string joined_;            // Seal: the start of a record made of both pieces
};

}  // namespace bramblewick
