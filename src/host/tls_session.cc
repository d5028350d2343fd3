// OpenSSL as the host's TLS server, over a BIO of our own on memory: the event loop and the
// request threads keep working on plain non-blocking descriptors, and a stalled or garbled
// handshake is just another read the event loop waits on with a deadline. The BIO reads from
// the caller's buffer and writes into the session's output buffer, so no ciphertext is copied
// through an intermediate buffer.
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
// Plaintext taken from OpenSSL per call, and the most one record holds.
constexpr size_t kPlainPiece = 16 * 1024;
// Plaintext handed to SSL_write at a time.
constexpr size_t kSealPiece = 4 * kPlainPiece;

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

int BioWrite(BIO* bio, const char* bytes, int count) {
  BIO_clear_retry_flags(bio);
  if (count <= 0) return 0;
  static_cast<TlsSession::Ciphertext*>(BIO_get_data(bio))
      ->produced.append(bytes, static_cast<size_t>(count));
  return count;
}

// Takes what was kept from earlier calls first, then the bytes arriving now. Nothing at all
// means "wait for more", never end of stream: the socket's end is seen by its reader.
int BioRead(BIO* bio, char* buffer, int count) {
  BIO_clear_retry_flags(bio);
  if (count <= 0) return 0;
  TlsSession::Ciphertext& c = *static_cast<TlsSession::Ciphertext*>(BIO_get_data(bio));
  size_t want = static_cast<size_t>(count);
  size_t got = std::min(want, c.kept.size() - c.keptAt);
  if (got > 0) {
    std::memcpy(buffer, c.kept.data() + c.keptAt, got);
    c.keptAt += got;
    if (c.keptAt == c.kept.size()) {
      c.kept.clear();
      c.keptAt = 0;
    }
  }
  size_t more = std::min(want - got, c.arrivingLeft);
  if (more > 0) {
    std::memcpy(buffer + got, c.arriving, more);
    c.arriving += more;
    c.arrivingLeft -= more;
    got += more;
  }
  if (got == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(got);
}

long BioControl(BIO*, int command, long, void*) {
  // Records are whole in the output buffer as soon as they are written.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// True when OpenSSL holds no record and no plaintext and nothing received waits for it: a read
// could only ask for more.
bool Drained(SSL* ssl, const TlsSession::Ciphertext& c) {
  return c.arrivingLeft == 0 && c.keptAt == c.kept.size() && SSL_has_pending(ssl) == 0;
}

// The BIO method, built once and kept until the process ends.
BIO_METHOD* MemoryMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "host-tls");
    if (made != nullptr) {
      BIO_meth_set_write(made, BioWrite);
      BIO_meth_set_read(made, BioRead);
      BIO_meth_set_ctrl(made, BioControl);
      BIO_meth_set_create(made, BioCreate);
    }
    return made;
  }();
  return method;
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
  // Renegotiation is never needed. The record buffers stay with their connection (no
  // SSL_MODE_RELEASE_BUFFERS): giving them back when idle costs two allocations per request.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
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
  std::unique_ptr<TlsSession> session(new TlsSession);
  BIO_METHOD* method = MemoryMethod();
  session->ssl_ = method != nullptr ? SSL_new(context.ctx()) : nullptr;
  BIO* bio = session->ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return nullptr;  // the destructor frees ssl_
  }
  BIO_set_data(bio, &session->ciphertext_);
  SSL_set_bio(session->ssl_, bio, bio);
  SSL_set_accept_state(session->ssl_);
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Opened TlsSession::Open(const char* in, size_t n, std::string& plain, size_t room) {
  if (ended_ != Opened::kData) return ended_;
  ciphertext_.arriving = in;
  ciphertext_.arrivingLeft = n;
  // The request threads ask after every answer whether the next request is already here.
  if (SSL_is_init_finished(ssl_) && Drained(ssl_, ciphertext_)) return Opened::kNeedMore;
  Opened opened = Opened::kData;
  size_t taken = 0;
  char piece[kPlainPiece];
  while (taken < room) {
    ERR_clear_error();
    int got = SSL_read(ssl_, piece, static_cast<int>(std::min(sizeof piece, room - taken)));
    if (got > 0) {
      plain.append(piece, static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
      if (Drained(ssl_, ciphertext_)) break;
      continue;
    }
    int kind = SSL_get_error(ssl_, got);
    ERR_clear_error();
    Opened result = kind == SSL_ERROR_WANT_READ     ? Opened::kNeedMore
                    : kind == SSL_ERROR_ZERO_RETURN ? Opened::kClosed
                                                    : Opened::kFailed;
    if (result != Opened::kNeedMore) ended_ = result;  // told on this call or the next
    if (taken == 0) opened = result;
    break;
  }
  if (ciphertext_.arrivingLeft > 0) {
    ciphertext_.kept.erase(0, ciphertext_.keptAt);
    ciphertext_.keptAt = 0;
    ciphertext_.kept.append(ciphertext_.arriving, ciphertext_.arrivingLeft);
  }
  ciphertext_.arriving = nullptr;
  ciphertext_.arrivingLeft = 0;
  return opened;
}

bool TlsSession::Seal(const char* first, size_t firstLength, const char* data, size_t n) {
  if (firstLength + n == 0) return true;
  if (!SSL_is_init_finished(ssl_)) return false;
  if (firstLength > 0 && firstLength < kPlainPiece) {
    // One record for the head and as much of the body as fits beside it.
    size_t beside = std::min(n, kPlainPiece - firstLength);
    joined_.assign(first, firstLength);
    joined_.append(data, beside);
    first = joined_.data();
    firstLength = joined_.size();
    data += beside;
    n -= beside;
  }
  for (const auto& [bytes, length] :
       {std::make_pair(first, firstLength), std::make_pair(data, n)}) {
    for (size_t done = 0; done < length;) {
      int piece = static_cast<int>(std::min(length - done, kSealPiece));
      ERR_clear_error();
      int written = SSL_write(ssl_, bytes + done, piece);
      if (written <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<size_t>(written);
    }
  }
  return true;
}

void TlsSession::CloseNotify() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsSession::TakeOutput(std::string& out) {
  if (out.empty()) {
    out.swap(ciphertext_.produced);
  } else {
    out.append(ciphertext_.produced);
  }
  KeepSmall(ciphertext_.produced);
}

}  // namespace bramblewick
