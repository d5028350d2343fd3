// One request on a request thread: the request record the module reads, the four callbacks
// behind it, and the response's completion. The body is handed over as the module asks for it
// (a chunked body is decoded to a temporary file first); the response the module writes is
// followed so that the connection is reused only when its end is certain.
#include "host/request.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <vector>

#include "host/access_log.h"
#include "host/response_tracker.h"

namespace bramblewick {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The longest the host waits on a client for one read or one write while serving a request.
constexpr auto kClientWait = std::chrono::seconds(30);
// Undecoded bytes held while a chunk header is completed; a longer chunk line is refused.
constexpr size_t kChunkLineLimit = 64 * 1024;
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kDecodePiece = 64 * 1024;
// Status text of a second head kept for the access log.
constexpr size_t kSecondHeadLimit = 256;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

struct AnswerStatus {
  HostAnswer answer;
  unsigned status;
  const char* reason;
};

// The status line of each of the host's own answers.
constexpr AnswerStatus kAnswerStatus[] = {
    {HostAnswer::kBadRequest, 400, "Bad Request"},
    {HostAnswer::kContentTooLarge, 413, "Content Too Large"},
    {HostAnswer::kHeadTooLarge, 431, "Request Header Fields Too Large"},
    {HostAnswer::kSpoolFailed, 500, "Internal Server Error"},
    {HostAnswer::kNotImplemented, 501, "Not Implemented"},
    {HostAnswer::kNoModuleResponse, 502, "Bad Gateway"},
};

const AnswerStatus& StatusLineOf(HostAnswer answer) {
  for (const AnswerStatus& line : kAnswerStatus) {
    if (line.answer == answer) return line;
  }
  return kAnswerStatus[0];
}

struct RequestContext {
  Connection* connection = nullptr;
  const HostConfig* config = nullptr;
  int fd = -1;

  // Server variables, as received (ALL_RAW with the framing the module is given).
  std::string method;
  std::string url;
  std::string version;
  std::string allRaw;
  std::string contentType;
  std::string queryString;
  std::string pathInfo;
  bool headRequest = false;
  bool expectContinue = false;
  bool continueSent = false;
  bool clientGone = false;  // the client closed, failed or stalled; the connection must close

  // The body. Length framing: bodyRemaining bytes are still in connection->pending or the
  // socket. Chunked: the decoded body lies in spoolFd, spoolOffset bytes handed out so far.
  BodyFraming framing = BodyFraming::kNone;
  uint64_t bodyRemaining = 0;
  int spoolFd = -1;
  uint64_t spoolSize = 0;
  uint64_t spoolOffset = 0;
  std::vector<uint8_t> readAhead;

  // The response.
  bool headSent = false;
  bool headReplaced = false;  // the module's head was unusable and 502 went out instead
  bool writeFailed = false;
  ResponseTracker tracker;
  unsigned status = 0;
  uint64_t bodyBytesSent = 0;
  std::string secondHead;
};

// Waits until fd is ready for events or deadline passes. False on time-out or error.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads up to n bytes from the client. The count read; 0 at the end of the stream, on an
// error, or when nothing came for kClientWait.
size_t ReceiveSome(int fd, void* buffer, size_t n) {
  Clock::time_point deadline = Clock::now() + kClientWait;
  for (;;) {
    ssize_t got = recv(fd, buffer, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!WaitReady(fd, POLLIN, deadline)) return 0;
  }
}

// Writes all n bytes to the client, waiting at most kClientWait for each bit of progress.
bool SendAll(int fd, const void* data, size_t n) {
  const char* next = static_cast<const char*>(data);
  Clock::time_point deadline = Clock::now() + kClientWait;
  while (n > 0) {
    ssize_t sent = send(fd, next, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      next += sent;
      n -= static_cast<size_t>(sent);
      deadline = Clock::now() + kClientWait;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

bool WriteAllToFile(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t written = write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// An anonymous temporary file (already unlinked) in TMPDIR or /tmp, or -1.
int OpenSpoolFile() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bramblewick-host-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

// The client waits for "100 Continue" before it sends a body it was asked to hold back; it is
// sent once, just before the first read of body bytes that have not yet arrived.
bool SendContinueIfAwaited(RequestContext& ctx) {
  if (!ctx.expectContinue || ctx.continueSent) return true;
  if (ctx.headSent) return false;  // a final response went out: the client will not send
  ctx.continueSent = true;
  if (!SendAll(ctx.fd, kContinue, sizeof kContinue - 1)) ctx.clientGone = true;
  return !ctx.clientGone;
}

// Appends further bytes from the client to pending. False when none came.
bool ReceiveMore(RequestContext& ctx) {
  if (ctx.clientGone || !SendContinueIfAwaited(ctx)) {
    ctx.clientGone = true;
    return false;
  }
  std::string& pending = ctx.connection->pending;
  size_t have = pending.size();
  pending.resize(have + kReadPiece);
  size_t got = ReceiveSome(ctx.fd, &pending[have], kReadPiece);
  pending.resize(have + got);
  if (got == 0) ctx.clientGone = true;
  return got > 0;
}

// Up to room body bytes of a length-framed body: those already received first, then from the
// socket, never past the body's end. 0 at the end of the body or when the client has gone.
size_t TakeLengthBody(RequestContext& ctx, uint8_t* out, size_t room, bool receivedOnly) {
  if (ctx.bodyRemaining == 0 || room == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(room, ctx.bodyRemaining));
  std::string& pending = ctx.connection->pending;
  size_t got = 0;
  if (!pending.empty()) {
    got = std::min(want, pending.size());
    memcpy(out, pending.data(), got);
    pending.erase(0, got);
  } else if (!receivedOnly && !ctx.clientGone) {
    if (!SendContinueIfAwaited(ctx)) {
      ctx.clientGone = true;
      return 0;
    }
    got = ReceiveSome(ctx.fd, out, want);
    if (got == 0) ctx.clientGone = true;
  }
  ctx.bodyRemaining -= got;
  return got;
}

// Up to room bytes of the decoded chunked body.
size_t TakeSpooledBody(RequestContext& ctx, uint8_t* out, size_t room) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(room, ctx.spoolSize - ctx.spoolOffset));
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(ctx.spoolFd, out + got, want - got, static_cast<off_t>(ctx.spoolOffset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    ctx.spoolOffset += static_cast<uint64_t>(n);
  }
  return got;
}

// What decoding a chunked body came to.
enum class BodyOutcome {
  kDecoded,      // the whole body is in the spool file
  kClientLeft,   // the client closed, failed or stalled: nothing can be answered
  kMalformed,    // broken chunk framing, or a chunk line over kChunkLineLimit
  kTooLarge,     // the decoded body would pass the body limit
  kSpoolFailed,  // the spool file could not be opened or written
};

HostAnswer AnswerFor(BodyOutcome outcome) {
  switch (outcome) {
    case BodyOutcome::kTooLarge:
      return HostAnswer::kContentTooLarge;
    case BodyOutcome::kSpoolFailed:
      return HostAnswer::kSpoolFailed;
    default:
      return HostAnswer::kBadRequest;
  }
}

// Decodes the chunked body that follows the head into an anonymous temporary file, within the
// body limit.
BodyOutcome DecodeChunkedBody(RequestContext& ctx) {
  Connection& c = *ctx.connection;
  HeadParser& parser = *c.head;
  parser.body_limit(std::min(ctx.config->maxBodyBytes, kInterfaceBodyLimit));
  parser.eager(true);
  ctx.spoolFd = OpenSpoolFile();
  if (ctx.spoolFd < 0) return BodyOutcome::kSpoolFailed;
  std::vector<char> piece(kDecodePiece);
  // Each round consumes received bytes or receives more; both are bounded by the body limit
  // and the client time-out.
  for (;;) {
    if (c.pending.empty() && !ReceiveMore(ctx)) return BodyOutcome::kClientLeft;
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::beast::error_code ec;
    size_t used = parser.put(asio::buffer(c.pending), ec);
    c.pending.erase(0, used);
    size_t produced = piece.size() - parser.get().body().size;
    if (produced > 0 && !WriteAllToFile(ctx.spoolFd, piece.data(), produced))
      return BodyOutcome::kSpoolFailed;
    ctx.spoolSize += produced;
    if (parser.is_done()) return BodyOutcome::kDecoded;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::body_limit) return BodyOutcome::kTooLarge;
    if (ec && ec != http::error::need_more) return BodyOutcome::kMalformed;
    if (ec == http::error::need_more || used == 0) {
      if (c.pending.size() >= kChunkLineLimit) return BodyOutcome::kMalformed;
      if (!ReceiveMore(ctx)) return BodyOutcome::kClientLeft;
    }
  }
}

// A status text the host will send: a three-digit code from 100 to 599, then the end or a
// space, and no line break or NUL that would let it end the status line early.
bool UsableStatusText(const char* text) {
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  if (text[0] < '1' || text[0] > '5') return false;
  if (text[3] != '\0' && text[3] != ' ') return false;
  return strpbrk(text, "\r\n") == nullptr;
}

RequestContext* ContextOf(HCONN conn) { return static_cast<RequestContext*>(conn); }

BOOL GetServerVariableCallback(HCONN conn, char* name, void* buffer, uint32_t* size) {
  RequestContext* ctx = ContextOf(conn);
  if (ctx == nullptr || name == nullptr || size == nullptr) return FALSE;
  const std::string* value = nullptr;
  if (strcmp(name, "HTTP_METHOD") == 0) value = &ctx->method;
  if (strcmp(name, "HTTP_URL") == 0) value = &ctx->url;
  if (strcmp(name, "HTTP_VERSION") == 0) value = &ctx->version;
  if (strcmp(name, "ALL_RAW") == 0) value = &ctx->allRaw;
  if (value == nullptr) return FALSE;
  uint64_t needed = value->size() + 1;
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return FALSE;
  }
  memcpy(buffer, value->c_str(), needed);
  *size = static_cast<uint32_t>(needed);
  return TRUE;
}

BOOL ReadClientCallback(HCONN conn, void* buffer, uint32_t* size) {
  RequestContext* ctx = ContextOf(conn);
  if (ctx == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) return FALSE;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t got = ctx->framing == BodyFraming::kChunked ? TakeSpooledBody(*ctx, out, *size)
                                                     : TakeLengthBody(*ctx, out, *size, false);
  *size = static_cast<uint32_t>(got);
  return TRUE;
}

BOOL WriteClientCallback(HCONN conn, void* buffer, uint32_t* bytes, uint32_t /*flags*/) {
  RequestContext* ctx = ContextOf(conn);
  if (ctx == nullptr || bytes == nullptr) return FALSE;
  size_t n = *bytes;
  if (n == 0) return TRUE;
  // Without a usable head in front of them, body bytes would read as a response of their own.
  if (buffer == nullptr || !ctx->headSent || ctx->headReplaced || ctx->writeFailed) {
    *bytes = 0;
    return FALSE;
  }
  const char* data = static_cast<const char*>(buffer);
  size_t allowed = ctx->tracker.Accept(data, n);
  if (allowed > 0 && !SendAll(ctx->fd, data, allowed)) {
    ctx->writeFailed = true;
    *bytes = 0;
    return FALSE;
  }
  ctx->bodyBytesSent += allowed;
  *bytes = static_cast<uint32_t>(allowed);
  return allowed == n ? TRUE : FALSE;
}

BOOL ServerSupportCallback(HCONN conn, uint32_t request, void* buffer, uint32_t* /*size*/,
                           void* data) {
  RequestContext* ctx = ContextOf(conn);
  if (ctx == nullptr || request != HSE_REQ_SEND_RESPONSE_HEADER) return FALSE;
  const char* text = buffer != nullptr ? static_cast<const char*>(buffer) : "";
  if (ctx->headSent) {
    // Written now, it would be read as the answer to the client's next request.
    if (ctx->secondHead.empty()) ctx->secondHead.assign(text, strnlen(text, kSecondHeadLimit));
    return TRUE;
  }
  ctx->headSent = true;
  if (!UsableStatusText(text)) {
    ctx->headReplaced = true;
    ctx->status = StatusOf(HostAnswer::kNoModuleResponse);
    std::string reply = HostResponse(HostAnswer::kNoModuleResponse, false);
    if (!SendAll(ctx->fd, reply.data(), reply.size())) ctx->writeFailed = true;
    return TRUE;
  }
  ctx->status = static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + text[2] - '0');
  std::string head = std::string("HTTP/1.1 ") + text + "\r\n" +
                     (data != nullptr ? static_cast<const char*>(data) : "\r\n");
  ctx->tracker.Begin(head, ctx->headRequest);
  if (!SendAll(ctx->fd, head.data(), head.size())) {
    ctx->writeFailed = true;
    return FALSE;
  }
  return TRUE;
}

// ALL_RAW: every field line of the raw head, "Name: value\r\n", in the order received. The head
// has passed the parser and HeadLinesWellFormed, so each line is one whole field. A chunked body
// is presented with its decoded length in place of the Transfer-Encoding line.
std::string RawHeaderLines(std::string_view head, bool chunked, uint64_t decodedLength) {
  std::string lines;
  bool lengthWritten = false;
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos || lineEnd == lineStart) break;
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimWhitespace(line.substr(colon + 1));
    if (chunked && EqualsIgnoringCase(name, "transfer-encoding")) {
      if (!lengthWritten) lines += "Content-Length: " + std::to_string(decodedLength) + "\r\n";
      lengthWritten = true;
      continue;
    }
    lines.append(name).append(": ").append(value).append("\r\n");
  }
  return lines;
}

void LogRequest(const RequestContext& ctx, const std::string& requestLine) {
  AccessRecord record;
  record.peer = ctx.connection->peer;
  record.requestLine = requestLine;
  record.status = ctx.status;
  record.bodyBytes = ctx.bodyBytesSent;
  record.duration = Clock::now() - ctx.connection->received;
  record.secondHead = ctx.secondHead;
  WriteAccessLog(record);
}

}  // namespace

unsigned StatusOf(HostAnswer answer) { return StatusLineOf(answer).status; }

HostAnswer AnswerFor(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::kBodyTooLarge:
      return HostAnswer::kContentTooLarge;
    case HeadOutcome::kHeadTooLarge:
      return HostAnswer::kHeadTooLarge;
    case HeadOutcome::kUnsupportedCoding:
      return HostAnswer::kNotImplemented;
    default:
      return HostAnswer::kBadRequest;
  }
}

std::string HostResponse(HostAnswer answer, bool closing) {
  const AnswerStatus& line = StatusLineOf(answer);
  return "HTTP/1.1 " + std::to_string(line.status) + " " + line.reason +
         "\r\nContent-Length: 0\r\n" + (closing ? "Connection: close\r\n" : "") + "\r\n";
}

bool ServeRequest(Connection& connection, const HostConfig& config, const LoadedModule& module) {
  RequestContext ctx;
  ctx.connection = &connection;
  ctx.config = &config;
  ctx.fd = connection.socket.native_handle();
  ctx.framing = connection.framing.framing;
  ctx.bodyRemaining = connection.framing.length;

  const auto& request = connection.head->get();
  std::string requestLine = FirstLine(connection.pending);
  ctx.method.assign(request.method_string().data(), request.method_string().size());
  ctx.url.assign(request.target().data(), request.target().size());
  unsigned version = request.version();
  ctx.version = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  ctx.headRequest = request.method() == http::verb::head;
  ctx.expectContinue =
      version >= 11 &&
      EqualsIgnoringCase(TrimWhitespace(request[http::field::expect]), "100-continue");
  auto contentType = request[http::field::content_type];
  ctx.contentType.assign(contentType.data(), contentType.size());
  size_t question = ctx.url.find('?');
  ctx.pathInfo = ctx.url.substr(0, question);
  if (question != std::string::npos) ctx.queryString = ctx.url.substr(question + 1);
  bool keepAlive = connection.head->keep_alive();
  // A chunked body from an HTTP/1.0 client is served, but its framing is suspect: close after.
  if (ctx.framing == BodyFraming::kChunked && version < 11) keepAlive = false;
  std::string rawHead = connection.pending.substr(0, connection.headLength);
  connection.pending.erase(0, connection.headLength);

  if (ctx.framing == BodyFraming::kChunked) {
    BodyOutcome outcome = DecodeChunkedBody(ctx);
    if (outcome != BodyOutcome::kDecoded) {
      if (ctx.spoolFd >= 0) close(ctx.spoolFd);
      if (outcome == BodyOutcome::kClientLeft) return false;
      ctx.status = StatusOf(AnswerFor(outcome));
      std::string reply = HostResponse(AnswerFor(outcome), true);
      SendAll(ctx.fd, reply.data(), reply.size());
      LogRequest(ctx, requestLine);
      return false;
    }
    ctx.allRaw = RawHeaderLines(rawHead, true, ctx.spoolSize);
    ctx.readAhead.resize(static_cast<size_t>(std::min<uint64_t>(ctx.spoolSize, kReadAheadLimit)));
    ctx.readAhead.resize(TakeSpooledBody(ctx, ctx.readAhead.data(), ctx.readAhead.size()));
  } else {
    ctx.allRaw = RawHeaderLines(rawHead, false, 0);
    ctx.readAhead.resize(
        static_cast<size_t>(std::min<uint64_t>(ctx.bodyRemaining, kReadAheadLimit)));
    ctx.readAhead.resize(TakeLengthBody(ctx, ctx.readAhead.data(), ctx.readAhead.size(), true));
  }
  uint64_t totalBytes =
      ctx.framing == BodyFraming::kChunked ? ctx.spoolSize : connection.framing.length;

  EXTENSION_CONTROL_BLOCK ecb;
  memset(&ecb, 0, sizeof ecb);
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = (8u << 16) | 0u;
  ecb.ConnID = &ctx;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = ctx.method.data();
  ecb.lpszQueryString = ctx.queryString.data();
  ecb.lpszPathInfo = ctx.pathInfo.data();
  ecb.lpszPathTranslated = ctx.pathInfo.data();
  ecb.cbTotalBytes = static_cast<uint32_t>(totalBytes);
  ecb.cbAvailable = static_cast<uint32_t>(ctx.readAhead.size());
  ecb.lpbData = ctx.readAhead.data();
  ecb.lpszContentType = ctx.contentType.data();
  ecb.GetServerVariable = GetServerVariableCallback;
  ecb.WriteClient = WriteClientCallback;
  ecb.ReadClient = ReadClientCallback;
  ecb.ServerSupportFunction = ServerSupportCallback;

  module.httpExtensionProc(&ecb);

  if (!ctx.headSent) {
    // Nothing was answered: the client still gets one complete response.
    ctx.status = StatusOf(HostAnswer::kNoModuleResponse);
    std::string reply = HostResponse(HostAnswer::kNoModuleResponse, false);
    if (!SendAll(ctx.fd, reply.data(), reply.size())) ctx.writeFailed = true;
  } else if (!ctx.headReplaced && !ctx.tracker.EndedCleanly()) {
    keepAlive = false;
  }
  if (ctx.writeFailed || ctx.clientGone || ctx.bodyRemaining > 0) keepAlive = false;
  if (ctx.spoolFd >= 0) close(ctx.spoolFd);
  LogRequest(ctx, requestLine);
  return keepAlive;
}

}  // namespace bramblewick
