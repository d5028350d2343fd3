// Fuzzes the response side of RelayExchange: arbitrary server bytes reach the exchange through a
// socket pair, all at once or paced in chosen pieces, and then the server ends the connection
// cleanly, with a reset, or by falling silent. The result, the captured fields, the body and
// the socket's ownership are checked against what the bytes themselves say.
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
constexpr uint8_t kWithResponse = 0x01;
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

void CheckResponse(const bramblewick::RelayResponse& response, const uint8_t* bytes, size_t size,
                   const FinalHead& head, bool headRequest, bool failed) {
  if (!IsTerminated(response.statusText, sizeof response.statusText)) Fail("statusText open");
  if (!IsTerminated(response.headerBlock, sizeof response.headerBlock)) Fail("headerBlock open");
  if ((response.body == nullptr) != (response.bodyLength == 0)) Fail("body and bodyLength");
  if (!head.complete) {
    if (response.statusText[0] != '\0' || response.headerBlock[0] != '\0' ||
        response.body != nullptr) {
      Fail("something captured without a complete head");
    }
    return;
  }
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

  if (response.body == nullptr) return;
  if (headRequest) Fail("a body was read for HEAD");
  if (failed) Fail("a body was captured on the failure path");
  if (response.bodyLength > size - head.end) Fail("a body longer than what the server sent");
  if (std::memcmp(response.body, bytes + head.end, response.bodyLength) != 0) {
    Fail("body bytes that the server did not send after the head");
  }
}

}  // namespace

// A server may announce any Content-Length up to 4 GiB, and the exchange allocates its block at
// once. Blocks beyond 64 MiB fail here, as malloc would on a small machine: the read-and-drop
// path runs, and no run spends a second on the shadow memory of gigabytes never touched.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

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
  RelayResponse response;
  ErrorText cause;
  {
    UpstreamEndpoint endpoint;
    endpoint.socketHandle = client;
    std::snprintf(endpoint.host, sizeof endpoint.host, "localhost");
    endpoint.port = 80;
    status =
        RelayExchange(&endpoint, headRequest ? "HEAD" : "GET", "/a", "HTTP/1.1",
                      "Host: localhost\r\n", nullptr, withResponse ? &response : nullptr, &cause);
    if (paced) {
      pacer.stop = true;
      writer.join();
    }

    FinalHead head = FindFinalHead(bytes, count);
    bool failed = endpoint.socketHandle == kInvalidSocket;
    // Status 0 always comes with its cause, and the cause is always terminated.
    if (std::memchr(cause.text, '\0', sizeof cause.text) == nullptr) Fail("unterminated cause");
    if (status == 0 && cause.text[0] == '\0') Fail("status 0 without a cause");
    if (failed) {
      if (status != 0) Fail("a failed exchange returned a status");
      if (fcntl(client, F_GETFD) != -1 || errno != EBADF) Fail("failed, but the socket is open");
      // A clean end leaves only the chunked reader and a run of interim heads to fail.
      bool chunked = head.complete && ContainsChunked(bytes + head.start, head.end - head.start);
      if (!abortiveEnd && !head.tooManyInterim && !(chunked && !headRequest)) {
        Fail("the exchange failed on a cleanly ended connection");
      }
    } else {
      if (endpoint.socketHandle != client) Fail("the socket handle changed");
      if (status != (head.complete ? head.status : 0)) {
        std::fprintf(stderr, "status %d, head says %d\n", status, head.status);
        Fail("wrong status");
      }
    }
    if (withResponse) CheckResponse(response, bytes, count, head, headRequest, failed);
  }  // the endpoint closes a socket it still holds
  if (!pacer.closed) close(ends[1]);
  std::free(response.body);
  return 0;
}
