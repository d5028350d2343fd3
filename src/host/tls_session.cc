// OpenSSL as the host's TLS server, over memory BIOs: the event loop and the request threads
// keep working on plain non-blocking descriptors, and a stalled or garbled handshake is just
// another read the event loop waits on with a deadline.
#include "host/tls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bramblewick {

namespace {

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kSessionIdContext[] = "bramblewick-host";
// Plaintext taken from OpenSSL per call: one record's worth.
constexpr size_t kPlainPiece = 16 * 1024;

std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unusable";
}

// False with *error set to "option file: reason" when the file cannot be opened for reading.
bool Readable(const char* option, const std::string& file, ErrorText* error) {
  std::FILE* readable = std::fopen(file.c_str(), "r");
  if (readable == nullptr) {
    SetSystemError(error, (std::string(option) + " " + file).c_str(), errno);
    return false;
  }
  std::fclose(readable);
  return true;
}

// Chooses http/1.1 from the client's ALPN list; a client that offers only other protocols is
// refused with the no_application_protocol alert.
int SelectAlpn(SSL*, const unsigned char** selected, unsigned char* selectedLength,
               const unsigned char* offered, unsigned int offeredLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, selectedLength, kAlpnHttp11, sizeof kAlpnHttp11, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *selected = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::Load(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         ErrorText* error) {
  if (!Readable("--tls-cert", certFile, error) || !Readable("--tls-key", keyFile, error))
    return nullptr;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    SetErrorText(error, "SSL_CTX_new: %s", OpenSslReason().c_str());
    return nullptr;
  }
  std::shared_ptr<TlsServerContext> context(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Renegotiation is never needed; idle connections give their record buffers back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    SetErrorText(error, "--tls-cert %s: %s", certFile.c_str(), OpenSslReason().c_str());
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SetErrorText(error, "--tls-key %s: %s", keyFile.c_str(), OpenSslReason().c_str());
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    SetErrorText(error, "--tls-key %s does not belong to --tls-cert %s", keyFile.c_str(),
                 certFile.c_str());
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsSession> TlsSession::Create(const TlsServerContext& context) {
  SSL* ssl = SSL_new(context.ctx());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return nullptr;
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(ssl, in, out));
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Opened TlsSession::Open(const char* in, size_t n, std::string& plain, size_t room) {
  if (n > 0 && BIO_write(in_, in, static_cast<int>(n)) != static_cast<int>(n)) {
    return Opened::kFailed;
  }
  size_t taken = 0;
  while (taken < room) {
    size_t want = std::min(kPlainPiece, room - taken);
    size_t have = plain.size();
    plain.resize(have + want);
    ERR_clear_error();
    int got = SSL_read(ssl_, &plain[have], static_cast<int>(want));
    plain.resize(have + static_cast<size_t>(got > 0 ? got : 0));
    if (got > 0) {
      taken += static_cast<size_t>(got);
      continue;
    }
    int kind = SSL_get_error(ssl_, got);
    ERR_clear_error();
    if (taken > 0) break;  // the same result comes again on the next call
    if (kind == SSL_ERROR_WANT_READ) return Opened::kNeedMore;
    if (kind == SSL_ERROR_ZERO_RETURN) return Opened::kClosed;
    return Opened::kFailed;
  }
  return Opened::kData;
}

bool TlsSession::Seal(const char* data, size_t n) {
  if (!SSL_is_init_finished(ssl_)) return false;
  while (n > 0) {
    int piece = static_cast<int>(std::min(n, kPlainPiece * 4));
    ERR_clear_error();
    int written = SSL_write(ssl_, data, piece);
    if (written <= 0) {
      ERR_clear_error();
      return false;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

void TlsSession::CloseNotify() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsSession::TakeOutput(std::string& out) {
  char* bytes = nullptr;
  long pending = BIO_get_mem_data(out_, &bytes);
  if (pending <= 0) return;
  out.append(bytes, static_cast<size_t>(pending));
  (void)BIO_reset(out_);
}

}  // namespace bramblewick
