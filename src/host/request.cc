// One request on a request thread: the request record the module reads, the four callbacks
// behind it, and the response's completion. The whole body was received before (a chunked body
// decoded); the response the module writes goes to the connection's outgoing queue and is
// followed so that the connection is reused only when its end is certain.
#include "host/request.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <vector>

#include "host/fiber.h"
#include "host/response_tracker.h"

namespace bramblewick {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A call on a fiber lets its loop's other work run after handing over this much of an answer.
constexpr uint64_t kYieldBytes = 256 * 1024;

// Status text of a second head kept for the access log.
constexpr size_t kSecondHeadLimit = 256;

struct AnswerStatus {
  HostAnswer answer;
  unsigned status;
  const char* reason;
};

// The status line of each of the host's own answers.
constexpr AnswerStatus kAnswerStatus[] = {
    {HostAnswer::kBadRequest, 400, "Bad Request"},
    {HostAnswer::kRequestTimeout, 408, "Request Timeout"},
    {HostAnswer::kContentTooLarge, 413, "Content Too Large"},
    {HostAnswer::kUriTooLong, 414, "URI Too Long"},
    {HostAnswer::kHeadTooLarge, 431, "Request Header Fields Too Large"},
    {HostAnswer::kSpoolFailed, 507, "Insufficient Storage"},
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
  const std::function<void()>* wake = nullptr;
  const FiberCall* fiber = nullptr;  // set for a call on one of the host's fibers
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

  // The body, bodyOffset bytes handed out so far.
  uint64_t bodyOffset = 0;
  std::vector<uint8_t> readAhead;

  // The response.
  bool headSent = false;
  // The module's head, held until the first body piece so that both leave in one system call.
  std::string heldHead;
  bool headReplaced = false;  // the module's head was unusable and 502 went out instead
  bool writeFailed = false;
  ResponseTracker tracker;
  unsigned status = 0;
  uint64_t bodyBytesSent = 0;
  std::string secondHead;
  uint64_t sentSinceYield = 0;
};

// Hands bytes to the connection's outgoing queue, after the held head if there is one, a piece
// at a time: past the spill's bounds each piece waits until the client has taken bytes. False
// when the client has gone (or was dropped for reading nothing while this waited).
bool Send(RequestContext& ctx, const char* data, size_t n) {
  OutgoingQueue& out = ctx.connection->out;
  std::string head = std::move(ctx.heldHead);
  ctx.heldHead.clear();
  bool taken = true;
  size_t done = 0;
  // On the fiber itself the wait parks; a call the module moved to a blocking thread sleeps.
  const std::function<void()>* park =
      ctx.fiber != nullptr && Fiber::Current() != nullptr ? &ctx.fiber->parkBriefly : nullptr;
  do {
    size_t piece = std::min(n - done, kOutgoingPiece);
    bool wake = false;
    taken = out.Write(ctx.fd, head.data(), head.size(), data + done, piece, &wake);
    head.clear();
    if (wake) (*ctx.wake)();
    done += piece;
    taken = taken && out.WaitForRoom(park);
    ctx.sentSinceYield += piece;
    if (park != nullptr && ctx.sentSinceYield >= kYieldBytes) {
      ctx.sentSinceYield = 0;
      ctx.fiber->yield();
    }
  } while (taken && done < n);
  if (!taken) ctx.writeFailed = true;
  return taken;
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

// The host loads one module per process.
std::atomic<bool> parkingAsked{false};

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
  size_t got = ctx->connection->body.Read(ctx->bodyOffset, static_cast<char*>(buffer), *size);
  ctx->bodyOffset += got;
  *size = static_cast<uint32_t>(got);
  return TRUE;
}

BOOL WriteClientCallback(HCONN conn, void* buffer, uint32_t* bytes, uint32_t /*flags*/) {
  RequestContext* ctx = ContextOf(conn);
  if (ctx == nullptr || bytes == nullptr) return FALSE;
  size_t n = *bytes;
  if (n == 0) return ctx->heldHead.empty() || Send(*ctx, nullptr, 0) ? TRUE : FALSE;
  // Without a usable head in front of them, body bytes would read as a response of their own.
  if (buffer == nullptr || !ctx->headSent || ctx->headReplaced || ctx->writeFailed) {
    *bytes = 0;
    return FALSE;
  }
  const char* data = static_cast<const char*>(buffer);
  size_t allowed = ctx->tracker.Accept(data, n);
  if (allowed > 0 && !Send(*ctx, data, allowed)) {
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
  if (ctx != nullptr && request == HSE_REQ_BRAMBLEWICK_PARKING) {
    parkingAsked.store(true, std::memory_order_relaxed);
    auto* parking = static_cast<BRAMBLEWICK_PARKING*>(buffer);
    if (ctx->fiber == nullptr || Fiber::Current() == nullptr || parking == nullptr ||
        parking->cbSize < sizeof *parking)
      return FALSE;
    *parking = ctx->fiber->parking;
    return TRUE;
  }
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
    Send(*ctx, reply.data(), reply.size());
    return TRUE;
  }
  ctx->status = static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + text[2] - '0');
  const char* fields = data != nullptr ? static_cast<const char*>(data) : "\r\n";
  const size_t textLength = strlen(text);
  const size_t fieldsLength = strlen(fields);
  std::string head;
  head.reserve(9 + textLength + 2 + fieldsLength);
  head.append("HTTP/1.1 ").append(text, textLength).append("\r\n").append(fields, fieldsLength);
  ctx->tracker.Begin(head, ctx->headRequest);
  ctx->heldHead = std::move(head);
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

AccessRecord RecordOf(const RequestContext& ctx, const std::string& requestLine) {
  AccessRecord record;
  record.peer = ctx.connection->peer;
  record.requestLine = requestLine;
  record.status = ctx.status;
  record.bodyBytes = ctx.bodyBytesSent;
  record.secondHead = ctx.secondHead;
  return record;
}

}  // namespace

bool ModuleAsksForParking() { return parkingAsked.load(std::memory_order_relaxed); }

PresentedBody PresentBody(uint64_t totalBytes, size_t readAhead) {
  constexpr uint64_t kUnannounced = kBodyLengthUnannounced;
  return {static_cast<uint32_t>(std::min(totalBytes, kUnannounced)),
          static_cast<uint32_t>(std::min<uint64_t>(readAhead, kUnannounced))};
}

unsigned StatusOf(HostAnswer answer) { return StatusLineOf(answer).status; }

HostAnswer AnswerFor(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::kBodyTooLarge:
      return HostAnswer::kContentTooLarge;
    case HeadOutcome::kHeadTooLarge:
      return HostAnswer::kHeadTooLarge;
    case HeadOutcome::kUriTooLong:
      return HostAnswer::kUriTooLong;
    case HeadOutcome::kUnsupportedCoding:
      return HostAnswer::kNotImplemented;
    default:
      return HostAnswer::kBadRequest;
  }
}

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

std::string HostResponse(HostAnswer answer, bool closing) {
  const AnswerStatus& line = StatusLineOf(answer);
  return "HTTP/1.1 " + std::to_string(line.status) + " " + line.reason +
         "\r\nContent-Length: 0\r\n" + (closing ? "Connection: close\r\n" : "") + "\r\n";
}

ServedRequest ServeRequest(Connection& connection, const HostConfig& /*config*/,
                           const LoadedModule& module, const std::function<void()>& wake,
                           const FiberCall* fiber) {
  RequestContext ctx;
  ctx.connection = &connection;
  ctx.wake = &wake;
  ctx.fiber = fiber;
  ctx.fd = connection.fd;
  BodyFraming framing = connection.framing.framing;

  const auto& request = connection.head->get();
  std::string requestLine = FirstLine(connection.rawHead);
  ctx.method.assign(request.method_string().data(), request.method_string().size());
  ctx.url.assign(request.target().data(), request.target().size());
  unsigned version = request.version();
  ctx.version = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  ctx.headRequest = request.method() == http::verb::head;
  auto contentType = request[http::field::content_type];
  ctx.contentType.assign(contentType.data(), contentType.size());
  size_t question = ctx.url.find('?');
  ctx.pathInfo = ctx.url.substr(0, question);
  if (question != std::string::npos) ctx.queryString = ctx.url.substr(question + 1);
  ServedRequest served;
  served.keepAlive = connection.head->keep_alive();
  // A chunked body from an HTTP/1.0 client is served, but its framing is suspect: close after.
  if (framing == BodyFraming::kChunked && version < 11) served.keepAlive = false;

  uint64_t totalBytes = connection.body.size();
  ctx.allRaw = RawHeaderLines(connection.rawHead, framing == BodyFraming::kChunked, totalBytes);
  ctx.readAhead.resize(static_cast<size_t>(std::min<uint64_t>(totalBytes, kReadAheadLimit)));
  ctx.readAhead.resize(
      connection.body.Read(0, reinterpret_cast<char*>(ctx.readAhead.data()), ctx.readAhead.size()));
  ctx.bodyOffset = ctx.readAhead.size();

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
  PresentedBody presented = PresentBody(totalBytes, ctx.readAhead.size());
  ecb.cbTotalBytes = presented.cbTotalBytes;
  ecb.cbAvailable = presented.cbAvailable;
  ecb.lpbData = ctx.readAhead.data();
  ecb.lpszContentType = ctx.contentType.data();
  ecb.GetServerVariable = GetServerVariableCallback;
  ecb.WriteClient = WriteClientCallback;
  ecb.ReadClient = ReadClientCallback;
  ecb.ServerSupportFunction = ServerSupportCallback;

  module.httpExtensionProc(&ecb);

  if (!ctx.heldHead.empty()) Send(ctx, nullptr, 0);
  if (!ctx.headSent) {
    // Nothing was answered: the client still gets one complete response.
    ctx.status = StatusOf(HostAnswer::kNoModuleResponse);
    std::string reply = HostResponse(HostAnswer::kNoModuleResponse, false);
    Send(ctx, reply.data(), reply.size());
  } else if (!ctx.headReplaced && !ctx.tracker.EndedCleanly()) {
    served.keepAlive = false;
  }
  if (ctx.writeFailed) served.keepAlive = false;
  served.record = RecordOf(ctx, requestLine);
  served.logged = true;
  return served;
}

}  // namespace bramblewick
