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
// every call (the outgoing queue's lock).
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
  Opened Open(const char* in, size_t n, std::string& plain, size_t room);
  // Encrypts data[0, n) into records that wait in TakeOutput. False when the session has failed
  // or its handshake is not complete.
  bool Seal(const char* data, size_t n);
  // Queues a close_notify alert in TakeOutput.
  void CloseNotify();
  // Moves the ciphertext waiting to be sent onto out (appended).
  void TakeOutput(std::string& out);

 private:
  TlsSession(SSL* ssl, BIO* in, BIO* out) : ssl_(ssl), in_(in), out_(out) {}
  SSL* ssl_;  // owns both BIOs
  BIO* in_;   // ciphertext received, not yet taken by OpenSSL
  BIO* out_;  // ciphertext produced, not yet sent
};

}  // namespace bramblewick
