// The WebDAV client of the tree walker and the copy engine: one request to one server over the
// upstream exchange (a kept connection when a pool is given), the answer's body decoded from its
// chunked framing and handed on in pieces, and a 401 answered with the server's login. Also the
// percent-encoding of paths into request targets and back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "upstream/connection_pool.h"
#include "upstream/http_auth.h"
#include "upstream/upstream.h"

namespace bramblewick {

// One server as the sync code talks to it. Used by one thread at a time (the login's Digest
// state is its own); several may share one pool.
struct DavServer {
  std::string entry;               // "host:port" (or "host"), as the settings name it
  ServerAuth auth;                 // the Credentials file's login, when it has one
  ConnectionPool* pool = nullptr;  // kept connections; null opens one per request
  // When set, each request's socket is published on it, so that a stop can cut the request
  // short; a refused publish or withdraw fails the request (status 0).
  const SocketWatch* watch = nullptr;
};

// The outcome of one request.
struct DavAnswer {
  int32_t status = 0;    // the final status; 0 when none came (error says why)
  RelayHead head;        // the final head, when status is not 0
  ErrorText error;       // why there was no answer, or why the body was cut short
  bool complete = true;  // the whole body came (a framed body was not cut short)
};

// Receives the decoded body in order, in pieces of any size; false stops the exchange.
using BodyReceiver = std::function<bool(const uint8_t* bytes, size_t count)>;

// Sends `method target HTTP/1.1` with a Host field, headers (whole field lines, each with its
// CR LF) and the body: bodyLength bytes of body from its start, or none when body is null. A 401
// is answered with the server's login and the request sent once more (twice for a stale Digest
// nonce); a kept connection the server had closed is replaced once by a new one. Only the final
// answer's body reaches receive (when given). A target over 1023 bytes or headers over 2047
// fail at once with status 0. A body that cannot be rewound (a channel) is sent once from where
// it stands: a request that would need it again fails with status 0.
DavAnswer DavRequest(DavServer& server, const char* method, const std::string& target,
                     const std::string& headers, std::FILE* body, uint64_t bodyLength,
                     const BodyReceiver& receive);

// One request whose answer's body the caller moves itself (a copy spliced from one server's
// socket to another's): no login round, no second attempt. Its connection is published on the
// server's watch from Start to Finish; the destructor finishes it.
class DavExchange {
 public:
  explicit DavExchange(DavServer& server) : server_(server) {}
  ~DavExchange() { Finish(); }
  DavExchange(const DavExchange&) = delete;
  DavExchange& operator=(const DavExchange&) = delete;

  // Opens a connection (a kept one when the pool has one) and sends the request's head with the
  // fields DavRequest sends: Host, headers, Content-Length when withBody, and the login once a
  // scheme has been chosen. False, with *error set, when no connection could be opened, a stop
  // refused it ("<method>: stopped") or the head could not be sent.
  bool Start(const char* method, const std::string& target, const std::string& headers,
             bool withBody, uint64_t bodyLength, ErrorText* error);
  // Receives the final answer's head (checked as DavRequest checks it), leaving its body unread
  // but for the bytes that came with it (Answer()). Returns the status, 0 on failure.
  int32_t ReceiveHead(ErrorText* error);
  // Reads the answer's body to its end and drops it. Returns the status, 0 on failure.
  int32_t DropBody(ErrorText* error);
  // Withdraws the connection from the watch, then gives it back to the pool when the endpoint
  // says it is reusable, else closes it. False when a stop may have cut the exchange (the
  // connection is then closed). Later calls do nothing and return true.
  bool Finish();
  // Closes the connection at once (the peer sees the request cut); Finish still follows.
  void Cut();

  int Socket() const { return endpoint_.socketHandle; }
  UpstreamEndpoint& Endpoint() { return endpoint_; }
  const AnswerHead& Answer() const { return answer_; }

 private:
  DavServer& server_;
  std::string method_;
  std::string rawHeaders_;
  UpstreamEndpoint endpoint_;
  AnswerHead answer_;
  bool published_ = false;
  bool opened_ = false;
};

// The same with a small body held in memory (an XML request).
DavAnswer DavRequest(DavServer& server, const char* method, const std::string& target,
                     const std::string& headers, const std::string& body,
                     const BodyReceiver& receive);

// "<server> <method> <path>: <status text or cause>", e.g. "127.0.0.1:8081 PROPFIND /: 405 Method
// Not Allowed": what a failed request says.
std::string DescribeAnswer(const DavServer& server, const char* method, const std::string& path,
                           const DavAnswer& answer);

// A path ("/a b/ü.txt") as a request target: every byte outside the unreserved set and '/'
// percent-encoded ("/a%20b/%C3%BC.txt").
std::string EncodePath(std::string_view path);

// The bytes a percent-encoded text stands for; a '%' not followed by two hex digits stays as
// it is.
std::string DecodePercent(std::string_view text);

// The value of the first field called name in a header block (RelayHead::headerBlock), without
// the blanks around it; empty when there is none.
std::string HeaderValue(const char* headerBlock, const char* name);

// Decodes chunked transfer coding fed in pieces of any size: chunk data goes to the receiver,
// framing and trailers are dropped. Extensions after the size are ignored.
class ChunkDecoder {
 public:
  enum class Result { kMore, kEnd, kMalformed };
  // Feeds bytes[0, count); data found is handed to receive (when it returns false, kMalformed
  // is not returned, but decoding stops with *stopped set).
  Result Feed(const uint8_t* bytes, size_t count, const BodyReceiver& receive, bool* stopped);

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kEnd };
  State state_ = State::kSize;
  uint64_t left_ = 0;        // data bytes of the current chunk still to come
  bool sizeDigits_ = false;  // the size line has a digit
  size_t trailerLine_ = 0;   // bytes of the current trailer line, its CR not counted
};

}  // namespace bramblewick
