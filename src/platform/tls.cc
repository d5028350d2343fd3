// OpenSSL as a TLS client on the module's blocking sockets. OpenSSL's own socket BIO writes with
// write(), which raises SIGPIPE on a closed peer and loses the cause of a time-out, so each
// connection gets a small BIO of our own that calls SendBytes and ReceiveBytes and keeps the
// cause of the last failure for the error text. The BIO gathers the records of one TlsSend (or
// one handshake flight) into one send, and OpenSSL reads ahead: a received record costs one
// recv, not one for its header and one for its body.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net.h"

namespace bramblewick {

struct TlsClientContext {
  SSL_CTX* ctx = nullptr;
};

namespace {
// Records gathered before a send: four full ones, so a TlsSend of the relay's 32 KiB pieces
// leaves in one send.
constexpr size_t kRecordsCapacity = 4 * (16 * 1024 + 256);
}  // namespace

struct TlsConnection {
  SSL* ssl = nullptr;
  int socket = -1;
  ErrorText ioError;  // the cause of the last failed send or receive; empty when none failed
  // records[0, recordsLength) are written by OpenSSL and not yet sent.
  char records[kRecordsCapacity];
  size_t recordsLength = 0;
};

namespace {

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::atomic<const TlsClientContext*> installedContext{nullptr};

// Sends the gathered records. False, with the cause kept, when the send fails.
bool SendRecords(TlsConnection* connection) {
  if (connection->recordsLength == 0) return true;
  int64_t sent = SendBytes(connection->socket, connection->records, connection->recordsLength,
                           &connection->ioError);
  connection->recordsLength = 0;
  return sent >= 0;
}

int BioWrite(BIO* bio, const char* bytes, int count) {
  TlsConnection* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (count <= 0) return 0;
  size_t length = static_cast<size_t>(count);
  if (connection->recordsLength + length > kRecordsCapacity && !SendRecords(connection)) return -1;
  if (length > kRecordsCapacity) {
    return SendBytes(connection->socket, bytes, length, &connection->ioError) < 0 ? -1 : count;
  }
  std::memcpy(connection->records + connection->recordsLength, bytes, length);
  connection->recordsLength += length;
  return count;
}

int BioRead(BIO* bio, char* buffer, int count) {
  TlsConnection* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (count <= 0) return 0;
  int64_t got =
      ReceiveBytes(connection->socket, buffer, static_cast<size_t>(count), &connection->ioError);
  return got < 0 ? -1 : static_cast<int>(got);
}

long BioControl(BIO* bio, int command, long, void*) {
  // OpenSSL flushes at the end of each handshake flight; nothing else is offered.
  if (command != BIO_CTRL_FLUSH) return 0;
  return SendRecords(static_cast<TlsConnection*>(BIO_get_data(bio))) ? 1 : -1;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO method, built once per process and kept until it ends.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bramblewick");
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

// The reason of the oldest queued OpenSSL error ("wrong version number"), or fallback.
const char* OpenSslReason(const char* fallback) {
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// The system store's context, built on first use and kept until the process ends.
const TlsClientContext* SystemContext(ErrorText* error) {
  static ErrorText failure;
  static TlsClientContext* context = [] { return CreateTlsClientContext(nullptr, &failure); }();
  if (context == nullptr) SetErrorText(error, "%s", failure.text);
  return context;
}

// Fills *error from a failed SSL call's result: the socket's own cause when the transfer
// failed, else OpenSSL's reason.
void SetTlsError(ErrorText* error, TlsConnection* connection, int result, const char* what) {
  int kind = SSL_get_error(connection->ssl, result);
  if ((kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_SSL) && connection->ioError.text[0] != '\0') {
    SetErrorText(error, "%s", connection->ioError.text);
  } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
    SetErrorText(error, "%s: connection closed by the server", what);
  } else {
    SetErrorText(error, "%s: %s", what, OpenSslReason("failed"));
  }
}

}  // namespace

TlsClientContext* CreateTlsClientContext(const char* caFile, ErrorText* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    SetErrorText(error, "SSL_CTX_new: %s", OpenSslReason("failed"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Servers commonly close without close_notify once a response is whole; that is an end of
  // the stream, not an error. Renegotiation is never wanted.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_protos(ctx, kAlpnHttp11, sizeof kAlpnHttp11);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (caFile != nullptr && caFile[0] != '\0') {
    // OpenSSL's own reason for a missing or unreadable file is vague; the system's is not.
    std::FILE* readable = std::fopen(caFile, "r");
    if (readable == nullptr) {
      char what[kErrorTextCapacity];
      std::snprintf(what, sizeof what, "CA file %s", caFile);
      SetSystemError(error, what, errno);
      SSL_CTX_free(ctx);
      return nullptr;
    }
    std::fclose(readable);
  }
  ERR_clear_error();
  bool loaded = caFile != nullptr && caFile[0] != '\0'
                    ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr) == 1
                    : SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (!loaded) {
    SetErrorText(error, "CA file %s: %s", caFile != nullptr ? caFile : "(system)",
                 OpenSslReason("no certificate in it"));
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  TlsClientContext* context = new (std::nothrow) TlsClientContext;
  if (context == nullptr) {
    SetErrorText(error, "no memory for a TLS context");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  context->ctx = ctx;
  return context;
}

void FreeTlsClientContext(TlsClientContext* context) {
  if (context == nullptr) return;
  SSL_CTX_free(context->ctx);
  delete context;
}

void SetTlsClientContext(const TlsClientContext* context) { installedContext.store(context); }

TlsConnection* StartTlsClient(int socket, const char* host, const char* label, ErrorText* error) {
  const TlsClientContext* context = installedContext.load();
  if (context == nullptr) context = SystemContext(error);
  BIO_METHOD* method = SocketMethod();
  if (context == nullptr || method == nullptr) {
    if (method == nullptr) SetErrorText(error, "%s: TLS: BIO_meth_new failed", label);
    return nullptr;
  }
  TlsConnection* connection = new (std::nothrow) TlsConnection;
  if (connection == nullptr) {
    SetErrorText(error, "%s: no memory for a TLS connection", label);
    return nullptr;
  }
  connection->socket = socket;
  ERR_clear_error();
  connection->ssl = SSL_new(context->ctx);
  BIO* bio = connection->ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SetErrorText(error, "%s: TLS: %s", label, OpenSslReason("SSL_new failed"));
    FreeTlsConnection(connection);
    return nullptr;
  }
  BIO_set_data(bio, connection);
  SSL_set_bio(connection->ssl, bio, bio);

  // An IP address is checked against the certificate's IP entries and never sent as SNI.
  unsigned char address[16];
  bool isAddress =
      inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
  bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection->ssl), host) == 1
                         : SSL_set_tlsext_host_name(connection->ssl, host) == 1 &&
                               SSL_set1_host(connection->ssl, host) == 1;
  if (!named) {
    SetErrorText(error, "%s: TLS: cannot check the name \"%s\"", label, host);
    FreeTlsConnection(connection);
    return nullptr;
  }

  int result = SSL_connect(connection->ssl);
  if (result != 1) {
    long verified = SSL_get_verify_result(connection->ssl);
    if (verified != X509_V_OK) {
      SetErrorText(error, "%s: certificate verify failed: %s", label,
                   X509_verify_cert_error_string(verified));
    } else {
      ErrorText cause;
      SetTlsError(&cause, connection, result, "TLS handshake");
      SetErrorText(error, "%s: %s", label, cause.text);
    }
    ERR_clear_error();
    FreeTlsConnection(connection);
    return nullptr;
  }
  return connection;
}

int64_t TlsSend(TlsConnection* connection, const void* bytes, size_t count, ErrorText* error) {
  const char* next = static_cast<const char*>(bytes);
  size_t left = count;
  while (left > 0) {
    int piece = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    ERR_clear_error();
    connection->ioError = ErrorText{};
    int sent = SSL_write(connection->ssl, next, piece);
    if (sent <= 0) {
      SetTlsError(error, connection, sent, "TLS send");
      ERR_clear_error();
      return -1;
    }
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  if (!SendRecords(connection)) {
    SetErrorText(error, "%s", connection->ioError.text);
    return -1;
  }
  return static_cast<int64_t>(count);
}

int64_t TlsReceive(TlsConnection* connection, void* buffer, size_t count, ErrorText* error) {
  int piece = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
  ERR_clear_error();
  connection->ioError = ErrorText{};
  // Records OpenSSL wrote of its own (an alert, a key update) go before the wait for an answer.
  if (!SendRecords(connection)) {
    SetErrorText(error, "%s", connection->ioError.text);
    return -1;
  }
  int got = SSL_read(connection->ssl, buffer, piece);
  if (got > 0) return got;
  int kind = SSL_get_error(connection->ssl, got);
  // The socket closed (ReceiveBytes gave 0, so no cause was kept) or close_notify came.
  if (kind == SSL_ERROR_ZERO_RETURN ||
      (kind == SSL_ERROR_SYSCALL && connection->ioError.text[0] == '\0')) {
    ERR_clear_error();
    return 0;
  }
  SetTlsError(error, connection, got, "TLS receive");
  ERR_clear_error();
  return -1;
}

bool TlsPending(const TlsConnection* connection) {
  return connection != nullptr && SSL_has_pending(connection->ssl) == 1;
}

void FreeTlsConnection(TlsConnection* connection) {
  if (connection == nullptr) return;
  SSL_free(connection->ssl);  // frees the BIO too
  delete connection;
}

}  // namespace bramblewick
