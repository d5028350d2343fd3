// TLS client connections for the module: OpenSSL behind a handful of calls, on a connected
// blocking socket whose time-outs are already set. Every byte goes through SendBytes and
// ReceiveBytes (no SIGPIPE, the socket's time-outs, a stop's shutdown), so a TLS connection fails
// and times out like a plain one and names its cause the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace bramblewick {

// What a TLS client trusts: a CA file or the system's store. Thread-safe once built; any number
// of connections use one at once.
struct TlsClientContext;

// One connection's TLS state. Used by one thread at a time.
struct TlsConnection;

// Builds a client context that verifies servers against caFile (PEM, one or more certificates)
// or, when caFile is null or empty, against the system's trust store. TLS 1.2 and 1.3 only.
// Null, with the cause in *error, when the file cannot be read or holds no certificate.
TlsClientContext* CreateTlsClientContext(const char* caFile, ErrorText* error = nullptr);
void FreeTlsClientContext(TlsClientContext* context);

// Makes context the one every later connection of this process trusts (the module's <TLS
// CAFile>); null goes back to the system's store. The caller keeps ownership and keeps the
// context alive until it installs another one. Set while no connection is being opened.
void SetTlsClientContext(const TlsClientContext* context);

// Runs the client handshake on socket: sends SNI for a host name (not for an IP address), and
// checks the certificate chain and that the certificate names host (a DNS name or an IPv4
// address). label names the server in causes, e.g. "127.0.0.1:8443". On success returns the
// connection's TLS state (the socket stays the caller's). On failure returns null with the cause
// in *error ("127.0.0.1:8443: certificate verify failed: self-signed certificate"); nothing but
// the handshake has been sent.
TlsConnection* StartTlsClient(int socket, const char* host, const char* label,
                              ErrorText* error = nullptr);

// Sends count bytes. Returns count, or -1 with the cause in *error.
int64_t TlsSend(TlsConnection* connection, const void* bytes, size_t count,
                ErrorText* error = nullptr);

// Receives up to count bytes (count > 0). Returns 1..count, 0 when the server has closed the
// connection (with or without close_notify), -1 with the cause in *error.
int64_t TlsReceive(TlsConnection* connection, void* buffer, size_t count,
                   ErrorText* error = nullptr);

// True when bytes already received wait to be read: decrypted, or records read ahead.
bool TlsPending(const TlsConnection* connection);

// Frees the TLS state without sending anything; no effect for null. The socket is not closed.
void FreeTlsConnection(TlsConnection* connection);

}  // namespace bramblewick
