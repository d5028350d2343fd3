// The upstream HTTP client: one configured server (UpstreamEndpoint), one TCP connection to it
// (over TLS for a server written https://), and one blocking HTTP/1.x exchange over that
// connection (RelayExchange). Nothing is shared between calls; any number of exchanges run at
// once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/error.h"
#include "platform/tls.h"

namespace bramblewick {

constexpr int kInvalidSocket = -1;
constexpr uint32_t kHostCapacity = 128;
constexpr int kUpstreamTimeoutMs = 30000;

// One server and its connection. Owns its socket and its TLS state: the destructor closes a
// valid socket and frees the TLS state.
struct UpstreamEndpoint {
  int socketHandle = kInvalidSocket;  // kInvalidSocket whenever there is no connection
  char host[kHostCapacity] = {};      // host name or dotted IPv4; at most 126 characters
  int32_t port = 0;                   // only the low 16 bits are used
  bool secure = false;                // the entry was written https://: TLS, verified
  // The TLS state of the open connection; null for a plain one and when there is none. Set
  // exactly when secure and socketHandle is valid.
  TlsConnection* tls = nullptr;
  // What the last exchange got to: a byte of its request went to the socket (the server may
  // have it), the whole request went, a byte of an answer came, the head's wait timed out.
  bool requestStarted = false;
  bool requestSent = false;
  bool answerStarted = false;
  bool timedOut = false;
  // The last exchange ended exactly at the end of an HTTP/1.1 answer framed by Content-Length
  // or chunked coding (or without a body), with no byte beyond it, and neither side asked to
  // close: the connection may carry another request.
  bool reusable = false;

  UpstreamEndpoint() = default;
  ~UpstreamEndpoint();
  UpstreamEndpoint(const UpstreamEndpoint&) = delete;
  UpstreamEndpoint& operator=(const UpstreamEndpoint&) = delete;
};

// Drops any connection without closing it (socketHandle invalid, tls null), then splits a server
// entry into host and port: "host:port", else the first word with port 80, else an empty host
// and port 0. A leading "https://" (any case) is taken off and makes the endpoint secure with
// port 443 for a bare host; a leading "http://" is taken off. Never fails.
void ParseEndpoint(UpstreamEndpoint* endpoint, const char* entry);

// Opens a TCP connection to the endpoint with 30000 ms receive and send time-outs, and for a
// secure endpoint runs the TLS handshake on it (the certificate verified, see StartTlsClient).
// On failure returns false and leaves socketHandle invalid with no socket open; *error (when
// non-null) then names the step that failed, e.g. "connect 127.0.0.1:8082: Connection
// refused" or "127.0.0.1:8443: certificate verify failed: self-signed certificate".
bool ConnectEndpoint(UpstreamEndpoint* endpoint, ErrorText* error = nullptr);

// Frees the endpoint's TLS state and closes its socket, if any, and marks it invalid.
void CloseEndpoint(UpstreamEndpoint* endpoint);

// The most body bytes an exchange hands on at once, and the size of its receive buffer for them.
constexpr size_t kBodyPieceCapacity = 65536;

// The final response head of one exchange, as received.
struct RelayHead {
  int32_t status = 0;           // the leading number of statusText; 0 when it has none
  char statusText[256] = {};    // status line after its first space, e.g. "404 Not Found"
  char headerBlock[8192] = {};  // header lines as received, with the empty line
};

// Where an exchange delivers the final response while it arrives; both calls run on the
// exchange's thread. An exchange given a sink relays an answer to a client: it refuses a head
// that could be read in more than one way (see RelayExchange).
struct ResponseSink {
  // Once, when the final head is complete and accepted, before any body byte is read. Returns
  // false to stop: the exchange then closes the connection and returns the status.
  bool (*head)(void* user, const RelayHead& head) = nullptr;
  // Each piece of the body as received, framing included (chunk-size lines, trailer), 1 to
  // kBodyPieceCapacity bytes, in order; their concatenation is the body. Returns false to
  // stop: the exchange then closes the connection at once and returns the status.
  bool (*body)(void* user, const uint8_t* bytes, size_t count) = nullptr;
  void* user = nullptr;
};

// Sends "method url version\r\n" + rawHeaders + "\r\n" (the first Destination field's
// http:// or https:// scheme made the connection's own), then bodyFile from its current
// position to its end, then reads the final response: interim 1xx heads (not 101) are passed
// over, the head goes to sink->head and the body, framed by chunked coding, Content-Length or
// the close of the connection, to sink->body in pieces; without a sink the body is read and
// dropped (a close-delimited one at most 4 GiB). HEAD requests and 1xx, 204 and 304 answers
// have no body. Memory stays within fixed buffers whatever the body's size.
// With a sink, a head is refused (result 0, connection closed, nothing delivered) when its status
// line or a field holds a NUL, a CR not followed by LF or an LF not after a CR; a field line has
// no name; a Content-Length is not a plain decimal number or differs from another one; it
// holds both Content-Length and Transfer-Encoding or a transfer coding other than one
// "chunked"; or it is a 101 to a request whose rawHeaders ask for no upgrade.
// Returns the status number, or 0 when none was found or the exchange failed. The socket is
// closed and marked invalid on failure and when the sink stopped the exchange; otherwise the
// caller closes it. bodyFile is neither closed nor rewound. Whenever the result is 0, *error
// (when non-null) says why, e.g. "recv: timed out after 30 s"; a Content-Length or
// close-delimited body cut short after the head is not a failure and records nothing.
int32_t RelayExchange(UpstreamEndpoint* endpoint, const char* method, const char* url,
                      const char* version, const char* rawHeaders, FILE* bodyFile,
                      const ResponseSink* sink, ErrorText* error = nullptr);

// RelayExchange in steps, for a caller that moves a body itself (a copy spliced from one
// server's socket to another's). RelayExchange is SendExchangeRequest, ReceiveAnswerHead, the
// sink's head call, then ReceiveAnswerBody.

// Sends the request as RelayExchange does and sets the endpoint's progress flags. bodyFile may be
// null: the caller then sends the body itself. False, with the connection closed and the cause
// in *error, on failure.
bool SendExchangeRequest(UpstreamEndpoint* endpoint, const char* method, const char* url,
                         const char* version, const char* rawHeaders, FILE* bodyFile,
                         ErrorText* error = nullptr);

// A final answer's head, how its body is framed, and the bytes received past the head.
struct AnswerHead {
  enum class Framing { kNone, kLength, kChunked, kClose };
  RelayHead head;
  Framing framing = Framing::kNone;  // kNone: no body (HEAD, 1xx, 204, 304)
  uint64_t length = 0;               // the Content-Length, for kLength
  bool keepsOpen = false;            // neither side asked to close; HTTP/1.1
  char bytes[8192];                  // as received; bytes[headEnd, received) follow the head
  size_t headEnd = 0;                // 0 when no whole head came
  size_t received = 0;
};

// Receives the final answer's head into *answer (checked as for a sink when checked), leaving its
// body unread but for the bytes that came with the head. Returns the status, 0 when none came:
// the connection is then closed unless the server closed it or the head never ended (headEnd
// 0, as RelayExchange leaves it). *error says why.
int32_t ReceiveAnswerHead(UpstreamEndpoint* endpoint, const char* method, const char* rawHeaders,
                          bool checked, AnswerHead* answer, ErrorText* error = nullptr);

// Reads the body after ReceiveAnswerHead to sink (null: dropped) as RelayExchange does, and sets
// the endpoint's reusable flag. Returns the status, 0 when the exchange failed.
int32_t ReceiveAnswerBody(UpstreamEndpoint* endpoint, const AnswerHead& answer,
                          const ResponseSink* sink, ErrorText* error = nullptr);

}  // namespace bramblewick
