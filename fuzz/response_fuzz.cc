// Fuzzes the response side of RelayExchange: arbitrary server bytes reach the exchange through a
// socket pair, all at once or paced in chosen pieces, and then the server ends the connection
// cleanly, with a reset, or by falling silent. The result, the head and body pieces delivered to
// a sink (or none), the heads refused and the socket's ownership are checked against what the
// bytes themselves say.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upstream/upstream.h"

namespace {

// Input: a flags byte, a piece-size seed byte, then the server's bytes.
constexpr size_t kModeBytes = 2;
constexpr uint8_t kWithResponse = 0x01;  // a sink receives the answer, as for a client
constexpr uint8_t kHeadRequest = 0x02;
constexpr uint8_t kPaced = 0x04;
constexpr uint8_t kAbortiveEnd = 0x08;  // paced: close with the request unread; else fall silent
constexpr int kPieceShiftBits = 4;      // the top four bits: pieces of 1 to 2^n bytes

constexpr size_t kMaxServerBytes = 65536;  // fits a socket pair's buffer, so sends never block
constexpr size_t kMaxPacedPieces = 256;    // after these, the rest goes in one piece
constexpr size_t kHeadLimit = 8191;        // what the exchange reads for a head
constexpr int kMaxInterimHeads = 32;
constexpr int kSilentTimeoutMs = 1;
// Every byte and the end are on their way, so no receive should wait; one that stalls gives up
// long before the exchange's own 30 s.
constexpr int kStallTimeoutMs = 5000;

void Fail(const char* what) {
  std::fprintf(stderr, "response_fuzz: %s\n", what);
  std::abort();
}

bool IsInterim(int32_t status) { return status >= 100 && status <= 199 && status != 101; }

// The status number of a head: the text after its first space (from offset 1) up to the CR,
// read by the C library as a decimal number and clamped to 32 bits.
int32_t StatusOfHead(const uint8_t* head, size_t length) {
  const uint8_t* space = static_cast<const uint8_t*>(std::memchr(head + 1, ' ', length - 1));
  if (space == nullptr) return 0;
  std::string text(reinterpret_cast<const char*>(space + 1), head + length - (space + 1));
  text = text.substr(0, text.find_first_of(std::string("\r\0", 2)));
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The final head as the exchange must find it: heads end at the first CR LF CR LF within 8191
// bytes of their start; interim 1xx heads (not 101) are passed over, at most 32 of them.
struct FinalHead {
  bool complete = false;
  bool tooManyInterim = false;
  size_t start = 0;
  size_t end = 0;
  int32_t status = 0;
};

FinalHead FindFinalHead(const uint8_t* bytes, size_t size) {
  FinalHead head;
  for (int interim = 0;;) {
    size_t window = std::min(size - head.start, kHeadLimit);
    const char* from = reinterpret_cast<const char*>(bytes + head.start);
    std::string_view view(from, window);
    size_t at = view.find("\r\n\r\n");
    if (at == std::string_view::npos) return head;
    size_t length = at + 4;
    int32_t status = StatusOfHead(bytes + head.start, length);
    if (!IsInterim(status)) {
      head.complete = true;
      head.end = head.start + length;
      head.status = status;
      return head;
    }
    if (++interim > kMaxInterimHeads) {
      head.tooManyInterim = true;
      return head;
    }
    head.start += length;
  }
}

bool ContainsChunked(const uint8_t* bytes, size_t length) {
  static constexpr char kWord[] = "chunked";
  for (size_t i = 0; i + 7 <= length; ++i) {
    if (strncasecmp(reinterpret_cast<const char*>(bytes + i), kWord, 7) == 0) return true;
  }
  return false;
}

bool IsBlankByte(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trimmed(std::string text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankByte(static_cast<uint8_t>(text[begin]))) ++begin;
  while (end > begin && IsBlankByte(static_cast<uint8_t>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool IsTokenByte(uint8_t c) {
  return c > 0x20 && c < 0x7F && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// Whether a head handed to a client must be refused: a NUL, a CR without LF or an LF without CR
// anywhere; a field line without a token name before a colon; a Content-Length that is not 1 to
// 18 digits or differs from another; Content-Length with Transfer-Encoding; more than one
// Transfer-Encoding or one other than chunked; a 101 (the request never asks for an upgrade).
bool ModelRefuses(const uint8_t* head, size_t length, int32_t status) {
  for (size_t i = 0; i < length; ++i) {
    if (head[i] == 0) return true;
    if (head[i] == '\r' && (i + 1 == length || head[i + 1] != '\n')) return true;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
  }
  std::string text(reinterpret_cast<const char*>(head), length);
  size_t at = text.find("\r\n") + 2;
  int lengths = 0, codings = 0;
  std::string firstLength, coding;
  for (;;) {
    size_t end = text.find("\r\n", at);
    if (end == at) break;
    std::string line = text.substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return true;
    for (size_t i = 0; i < colon; ++i) {
      if (!IsTokenByte(static_cast<uint8_t>(line[i]))) return true;
    }
    std::string name = line.substr(0, colon);
    std::string value = Trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "content-length") == 0) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return true;
      }
      std::string number = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      if (lengths++ > 0 && number != firstLength) return true;
      firstLength = number;
    } else if (strcasecmp(name.c_str(), "transfer-encoding") == 0) {
      if (codings++ == 0) coding = value;
    }
  }
  if (lengths > 0 && codings > 0) return true;
  if (codings > 1 || (codings == 1 && strcasecmp(coding.c_str(), "chunked") != 0)) return true;
  return status == 101;
}

// What a sink was given.
struct Delivered {
  bool headSeen = false;
  bramblewick::RelayHead head;
  std::string body;
  bool bodyBeforeHead = false;
  bool pieceTooLarge = false;
};

// The server side: sends the bytes in pieces, each only after the exchange has taken all of the
// one before, so that every receive sees at most one piece. Stops early when told to.
struct PacedServer {
  int socket;
  const uint8_t* bytes;
  size_t size;
  uint8_t seed;
  int pieceShift;
  bool abortiveEnd;
  std::atomic<bool> stop{false};
  bool closed = false;

  size_t UnreadByPeer() const {
    int unread = 0;
    if (ioctl(socket, SIOCOUTQ, &unread) != 0) return 0;
    return static_cast<size_t>(unread);
  }

  void Run() {
    uint32_t state = 0x9E3779B9u ^ seed;
    size_t maxPiece = size_t{1} << pieceShift;
    size_t offset = 0;
    for (size_t pieces = 0; offset < size && !stop.load(); ++pieces) {
      state = state * 1664525u + 1013904223u;
      size_t piece = pieces < kMaxPacedPieces ? 1 + (state >> 8) % maxPiece : size - offset;
      piece = std::min(piece, size - offset);
      if (send(socket, bytes + offset, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) break;
      offset += piece;
      while (UnreadByPeer() > 0 && !stop.load()) sched_yield();
    }
    if (stop.load()) return;
    if (abortiveEnd) {
      // The request lies unread here, so the exchange's next receive fails with a reset.
      close(socket);
      closed = true;
    } else {
      shutdown(socket, SHUT_WR);
    }
  }
};

void SetReceiveTimeout(int socket, int milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) Fail("setsockopt");
}

bool IsTerminated(const char* text, size_t capacity) {
  return std::memchr(text, '\0', capacity) != nullptr;
}

bool StatusAllowsBody(int32_t status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void CheckDelivered(const Delivered& delivered, const uint8_t* bytes, size_t size,
                    const FinalHead& head, bool headRequest, bool refused) {
  if (delivered.bodyBeforeHead) Fail("body before the head");
  if (delivered.pieceTooLarge) Fail("a body piece over the piece size");
  const bramblewick::RelayHead& response = delivered.head;
  if (!head.complete || refused) {
    if (delivered.headSeen || !delivered.body.empty()) {
      Fail("something delivered without a complete, accepted head");
    }
    return;
  }
  if (!delivered.headSeen) Fail("an accepted head was not delivered");
  if (!IsTerminated(response.statusText, sizeof response.statusText)) Fail("statusText open");
  if (!IsTerminated(response.headerBlock, sizeof response.headerBlock)) Fail("headerBlock open");
  if (response.status != head.status) Fail("the head's status number");
  const uint8_t* start = bytes + head.start;
  size_t length = head.end - head.start;
  const uint8_t* firstCr = static_cast<const uint8_t*>(std::memchr(start, '\r', length));
  size_t blockLength = static_cast<size_t>(start + length - (firstCr + 2));
  if (std::memcmp(response.headerBlock, firstCr + 2, blockLength) != 0 ||
      response.headerBlock[blockLength] != '\0') {
    Fail("headerBlock is not the header lines as received");
  }
  const uint8_t* space = static_cast<const uint8_t*>(std::memchr(start + 1, ' ', length - 1));
  std::string expectedText;
  if (space != nullptr) {
    expectedText.assign(reinterpret_cast<const char*>(space + 1), start + length - (space + 1));
    expectedText = expectedText.substr(0, expectedText.find_first_of(std::string("\r\0", 2)));
    expectedText = expectedText.substr(0, sizeof response.statusText - 1);
  }
  if (expectedText != response.statusText) Fail("statusText is not the status line's text");

  if (delivered.body.empty()) return;
  if (headRequest) Fail("a body was read for HEAD");
  if (!StatusAllowsBody(head.status)) Fail("a body for a status that has none");
  if (delivered.body.size() > size - head.end) Fail("a body longer than what the server sent");
  if (std::memcmp(delivered.body.data(), bytes + head.end, delivered.body.size()) != 0) {
    Fail("body bytes that the server did not send after the head");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bramblewick;
  if (size < kModeBytes || size - kModeBytes > kMaxServerBytes) return 0;
  const uint8_t flags = data[0];
  const bool withResponse = (flags & kWithResponse) != 0;
  const bool headRequest = (flags & kHeadRequest) != 0;
  const bool paced = (flags & kPaced) != 0;
  const bool abortiveEnd = (flags & kAbortiveEnd) != 0;
  // An exact-size copy of the server's bytes, so that the model reads nothing beyond them.
  std::vector<uint8_t> server(data + kModeBytes, data + size);
  const uint8_t* bytes = server.data();
  const size_t count = server.size();

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) Fail("socketpair");
  const int client = ends[0];
  SetReceiveTimeout(client, !paced && abortiveEnd ? kSilentTimeoutMs : kStallTimeoutMs);

  PacedServer pacer{ends[1], bytes, count, data[1], flags >> kPieceShiftBits, abortiveEnd};
  std::thread writer;
  if (paced) {
    writer = std::thread([&pacer] { pacer.Run(); });
  } else {
    if (count > 0 && send(ends[1], bytes, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count)) {
      Fail("prefill");
    }
    if (!abortiveEnd) shutdown(ends[1], SHUT_WR);
  }

  int32_t status = 0;
  Delivered delivered;
  ResponseSink sink;
  sink.user = &delivered;
  sink.head = [](void* user, const RelayHead& head) {
    Delivered* d = static_cast<Delivered*>(user);
    if (d->headSeen) Fail("a second head");
    d->headSeen = true;
    d->head = head;
    return true;
  };
  sink.body = [](void* user, const uint8_t* bytes, size_t count) {
    Delivered* d = static_cast<Delivered*>(user);
    if (!d->headSeen) d->bodyBeforeHead = true;
    if (count == 0 || count > kBodyPieceCapacity) d->pieceTooLarge = true;
    d->body.append(reinterpret_cast<const char*>(bytes), count);
    return true;
  };
  ErrorText cause;
  {
    UpstreamEndpoint endpoint;
    endpoint.socketHandle = client;
    std::snprintf(endpoint.host, sizeof endpoint.host, "localhost");
    endpoint.port = 80;
    status = RelayExchange(&endpoint, headRequest ? "HEAD" : "GET", "/a", "HTTP/1.1",
                           "Host: localhost\r\n", nullptr, withResponse ? &sink : nullptr, &cause);
    if (paced) {
      pacer.stop = true;
      writer.join();
    }

    FinalHead head = FindFinalHead(bytes, count);
    bool refused = withResponse && head.complete &&
                   ModelRefuses(bytes + head.start, head.end - head.start, head.status);
    bool failed = endpoint.socketHandle == kInvalidSocket;
    // Status 0 always comes with its cause, and the cause is always terminated.
    if (std::memchr(cause.text, '\0', sizeof cause.text) == nullptr) Fail("unterminated cause");
    if (status == 0 && cause.text[0] == '\0') Fail("status 0 without a cause");
    if (failed) {
      if (status != 0) Fail("a failed exchange returned a status");
      if (fcntl(client, F_GETFD) != -1 || errno != EBADF) Fail("failed, but the socket is open");
      // A clean end leaves only the chunked reader and a run of interim heads to fail.
      bool chunked = head.complete && ContainsChunked(bytes + head.start, head.end - head.start);
      if (!abortiveEnd && !head.tooManyInterim && !refused && !(chunked && !headRequest)) {
        Fail("the exchange failed on a cleanly ended connection");
      }
    } else {
      if (endpoint.socketHandle != client) Fail("the socket handle changed");
      if (refused) Fail("a refused head left the connection open");
      if (status != (head.complete ? head.status : 0)) {
        std::fprintf(stderr, "status %d, head says %d\n", status, head.status);
        Fail("wrong status");
      }
    }
    if (withResponse) CheckDelivered(delivered, bytes, count, head, headRequest, refused);
  }  // the endpoint closes a socket it still holds
  if (!pacer.closed) close(ends[1]);
  return 0;
}
