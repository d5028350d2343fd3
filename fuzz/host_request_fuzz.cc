// Fuzzes the host's request handling with arbitrary client bytes on one connection: the step
// that reads requests (blank lines, head parsing and framing checks, the body intake with
// chunked bodies decoded, pipelining), with a stand-in module that checks what it is given.
// Whatever the bytes, the module must see one unambiguous request: clean server variables, raw
// headers whose lengths match the body it is handed, and a body that is exactly the bytes the
// client framed.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/connection.h"
#include "host/request.h"
#include "host/request_head.h"
#include "host/request_reader.h"

namespace bramblewick {
namespace {

// Requests served on one connection before the input is set aside; far more than a 4 KiB
// input can carry.
constexpr int kRequestLimit = 64;
constexpr size_t kReadPiece = 16 * 1024;

// What the stand-in module is to check for the request being served.
struct Expectation {
  BodyFraming framing = BodyFraming::kNone;
  std::string body;  // the body as the client framed it (decoded when chunked)
  bool bodyKnown = false;
};
Expectation expected;

void Fail(const char* what, std::string_view detail) {
  fprintf(stderr, "host_request_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(detail.size()),
          detail.data());
  abort();
}

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A reference chunked decoder, strict RFC 9112 form: hex size, optional extension, CR LF, data,
// CR LF, ..., last chunk, trailer lines, empty line. nullopt when the body is not in that form
// or is cut short.
std::optional<std::string> DecodeChunked(std::string_view in) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t lineEnd = in.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    uint64_t size = 0;
    size_t digits = 0;
    for (size_t i = at; i < lineEnd; ++i, ++digits) {
      char c = in[i];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) break;
      if (size > (uint64_t{1} << 40)) return std::nullopt;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    at = lineEnd + 2;
    if (size == 0) break;
    if (in.size() - at < size + 2 || in.substr(at + size, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(at, size));
    at += size + 2;
  }
  for (;;) {
    size_t lineEnd = in.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    if (lineEnd == at) return out;
    at = lineEnd + 2;
  }
}

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  uint32_t size = 0;
  if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), nullptr, &size)) {
    Fail("a size query succeeded", name);
  }
  std::string value(size, '\0');
  if (size == 0 ||
      !ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), value.data(), &size)) {
    Fail("a server variable could not be read", name);
  }
  if (size != value.size() || value.back() != '\0') Fail("size or terminator wrong", name);
  value.pop_back();
  if (value.find('\0') != std::string::npos) Fail("NUL inside a server variable", name);
  return value;
}

// Every ALL_RAW line is "Name: value\r\n" with a token name and a value without CR, LF or NUL;
// every Content-Length in it states total; no Transfer-Encoding is left in it.
void CheckRawHeaders(std::string_view raw, uint32_t total) {
  while (!raw.empty()) {
    size_t end = raw.find("\r\n");
    if (end == std::string_view::npos) Fail("ALL_RAW line without CR LF", raw);
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) Fail("ALL_RAW line without a name", line);
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) Fail("ALL_RAW name not a token", line);
    }
    if (line.substr(colon + 1).find_first_of("\r\n") != std::string_view::npos) {
      Fail("CR or LF inside an ALL_RAW value", line);
    }
    std::string_view value = TrimWhitespace(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "transfer-encoding"))
      Fail("Transfer-Encoding reached the module", line);
    if (EqualsIgnoringCase(name, "content-length")) {
      uint64_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || length > UINT64_MAX / 10) Fail("odd Content-Length", line);
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value.empty() || length != total) Fail("Content-Length differs from the body", line);
    }
  }
}

DWORD StandInExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  for (const char* name : {"HTTP_METHOD", "HTTP_URL", "HTTP_VERSION"}) {
    std::string value = Variable(ecb, name);
    if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos) {
      Fail("malformed request line part", value);
    }
  }
  if (Variable(ecb, "HTTP_METHOD") != ecb->lpszMethod) Fail("method differs", ecb->lpszMethod);
  CheckRawHeaders(Variable(ecb, "ALL_RAW"), ecb->cbTotalBytes);
  if (expected.framing == BodyFraming::kNone && ecb->cbTotalBytes != 0) {
    Fail("a body without framing", "");
  }

  if (ecb->cbAvailable > ecb->cbTotalBytes) Fail("more available than announced", "");
  std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  char piece[4096];
  while (body.size() < ecb->cbTotalBytes) {
    uint32_t size = sizeof piece;
    if (!ecb->ReadClient(ecb->ConnID, piece, &size)) Fail("ReadClient failed", "");
    if (size == 0) break;
    if (size > sizeof piece) Fail("ReadClient overran its buffer", "");
    body.append(piece, size);
  }
  if (body.size() > ecb->cbTotalBytes) Fail("more body than announced", body);
  if (expected.framing == BodyFraming::kChunked && body.size() != ecb->cbTotalBytes) {
    Fail("a decoded body cut short", body);
  }
  if (expected.bodyKnown && expected.body.compare(0, body.size(), body) != 0) {
    Fail("body differs from what the client framed", body);
  }

  static char status[] = "200 OK";
  static char head[] = "Content-Length: 2\r\n\r\n";
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr, head);
  uint32_t bytes = 2;
  ecb->WriteClient(ecb->ConnID, const_cast<char*>("ok"), &bytes, HSE_IO_SYNC);
  return HSE_STATUS_SUCCESS;
}

// Bytes waiting in the socket's receive queue.
size_t Queued(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
}

// Reads what the client sent after pending into pending, as the event loop does. False at the
// end of the stream.
bool ReadMore(Connection& c, size_t limit) {
  size_t have = c.pending.size();
  if (have >= limit) return false;
  size_t room = std::min(kReadPiece, limit - have);
  c.pending.resize(have + room);
  ssize_t got = recv(c.socket.native_handle(), &c.pending[have], room, MSG_DONTWAIT);
  c.pending.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
  return got > 0;
}

void Drain(int fd) {
  char sink[4096];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace
}  // namespace bramblewick

// The first byte picks the body limit (small, so 413 is reachable) and how much of the input
// the first read delivers; the rest is the client's byte stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bramblewick;
  if (size < 1) return 0;
  const uint64_t maxBody = (data[0] & 1) != 0 ? 64 : 0;
  const size_t firstRead = (data[0] & 2) != 0 ? (data[0] >> 2) + 1u : kReadPiece;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  static boost::asio::io_context io;
  static HostConfig config;
  static LoadedModule module;
  module.httpExtensionProc = StandInExtensionProc;
  config.maxBodyBytes = maxBody;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (send(fds[1], stream.data(), stream.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(stream.size())) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  if (ec) abort();
  Connection c(std::move(socket));
  const int fd = c.socket.native_handle();
  const size_t limit = kHeadLimit + kReadAheadLimit;
  ReadMore(c, std::min(firstRead, limit));

  for (int served = 0; served < kRequestLimit; ++served) {
    // The event loop's intake: the one step that reads requests, reading more while it asks.
    const size_t before = stream.size() - Queued(fd) - c.pending.size();
    RequestStep step;
    for (;;) {
      step = AdvanceRequest(c, maxBody);
      if (step.kind != RequestStep::Kind::kNeedMore) break;
      if (step.room == 0) Fail("a wait that asks for nothing", c.pending);
      if (!ReadMore(c, c.pending.size() + step.room)) break;
    }
    if (step.kind != RequestStep::Kind::kReady) break;
    if (c.head == nullptr) Fail("ready without a head", "");
    std::string_view head(c.rawHead);
    if (head.empty() || head.size() != c.headLength) Fail("head length", head);
    if (!HeadLinesWellFormed(head)) Fail("accepted a malformed head", head);

    // The client's bytes after the head (blank lines may come before it).
    size_t at = stream.find(head, before);
    if (at == std::string_view::npos) Fail("the head is not the client's", head);
    std::string_view after = stream.substr(at + head.size());
    expected = Expectation{};
    expected.framing = c.framing.framing;
    if (c.framing.framing == BodyFraming::kLength) {
      expected.body.assign(after.substr(0, static_cast<size_t>(c.framing.length)));
      expected.bodyKnown = true;
    } else if (c.framing.framing == BodyFraming::kChunked) {
      std::optional<std::string> decoded = DecodeChunked(after);
      expected.bodyKnown = decoded.has_value();
      if (decoded) expected.body = *decoded;
    }
    if (expected.bodyKnown && c.framing.framing == BodyFraming::kChunked &&
        c.body.size() != expected.body.size()) {
      Fail("decoded body length differs", expected.body);
    }

    c.phase = Phase::kInModule;
    ServedRequest result = ServeRequest(c, config, module, [] {});
    bool keepAlive = result.keepAlive;
    c.phase = Phase::kIdle;
    FinishRequest(c);
    c.out.Reset();
    Drain(fds[1]);
    if (!keepAlive) break;
  }
  c.head.reset();
  boost::system::error_code ignored;
  c.socket.close(ignored);
  close(fds[1]);
  return 0;
}
