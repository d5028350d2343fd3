// The upstream HTTP client: splitting a server entry into host and port, opening the TCP
// connection (with TLS on it for an https:// server), and one blocking HTTP/1.x exchange on it. The
// request goes out unchanged; the final response head is handed on as received, after checks when
// it is for a client, and its body streams on in bounded pieces, framed by Content-Length, chunked
// coding (kept with its framing) or the close of the connection.
#include "upstream/upstream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/net.h"
#include "platform/text.h"
#include "upstream/exchange_internal.h"

namespace bramblewick {
namespace {

constexpr size_t kMaxHostLength = kHostCapacity - 2;  // 126: longer host parts fill nothing
constexpr int32_t kDefaultPort = 80;
constexpr int32_t kDefaultSecurePort = 443;

constexpr size_t kFileChunkCapacity = 32768;       // each read from the body file
constexpr size_t kResponseHeadCapacity = 8192;     // at most 8191 received bytes and a terminator
constexpr uint32_t kChunkSizeLineCapacity = 16;    // one chunk-size line with its CR LF
constexpr uint32_t kChunkDataLineCapacity = 1024;  // the line after chunk data, with its CR LF
constexpr uint32_t kTrailerLineCapacity = 256;     // one trailer line with its CR LF
constexpr int kMaxInterimHeads = 32;               // 1xx heads dropped before the final one
constexpr uint64_t kMaxDroppedToClose = 0xFFFFFFFFu;  // close-delimited bytes dropped at most

static_assert(sizeof(RelayHead::statusText) == 256);
static_assert(sizeof(RelayHead::headerBlock) == kResponseHeadCapacity);
static_assert(kBodyPieceCapacity > kResponseHeadCapacity + kChunkDataLineCapacity);

// Every byte of an exchange goes through these two: over TLS when the connection has it.
int64_t EndpointSend(UpstreamEndpoint* endpoint, const void* bytes, size_t count,
                     ErrorText* error) {
  if (endpoint->tls != nullptr) return TlsSend(endpoint->tls, bytes, count, error);
  return SendBytes(endpoint->socketHandle, bytes, count, error);
}

// *timedOut (when non-null) is set when the receive failed by its time-out.
int64_t EndpointReceive(UpstreamEndpoint* endpoint, void* buffer, size_t count,
                        ErrorText* error = nullptr, bool* timedOut = nullptr) {
  if (endpoint->tls == nullptr) {
    return ReceiveBytes(endpoint->socketHandle, buffer, count, error, timedOut);
  }
  ErrorText local;
  ErrorText* cause = error != nullptr ? error : &local;
  int64_t got = TlsReceive(endpoint->tls, buffer, count, cause);
  // The TLS layer receives through ReceiveBytes, whose time-out cause it keeps.
  if (got < 0 && timedOut != nullptr && std::strstr(cause->text, "timed out") != nullptr) {
    *timedOut = true;
  }
  return got;
}

// True when entry starts with scheme, ignoring case.
bool HasScheme(const char* entry, const char* scheme) {
  size_t length = strlen(scheme);
  return strnlen(entry, length) == length &&
         EqualsIgnoringCase(std::string_view(entry, length), scheme);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading number of text[0, length): blanks, an optional sign, then digits in the given
// base (16 also takes an optional 0x), up to the first other byte. Saturates at +-2^62, far
// beyond every range the callers clamp to. *hasDigits tells whether any digit was read.
int64_t LeadingNumber(const char* text, size_t length, int base, bool* hasDigits) {
  size_t at = 0;
  while (at < length && IsBlank(text[at])) ++at;
  bool negative = false;
  if (at < length && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (base == 16 && at + 2 < length && text[at] == '0' &&
      (text[at + 1] == 'x' || text[at + 1] == 'X') && HexValue(text[at + 2]) >= 0) {
    at += 2;
  }
  constexpr int64_t kSaturation = int64_t{1} << 62;
  int64_t value = 0;
  *hasDigits = false;
  for (; at < length; ++at) {
    int digit = base == 16 ? HexValue(text[at]) : (IsDigit(text[at]) ? text[at] - '0' : -1);
    if (digit < 0) break;
    *hasDigits = true;
    value = value > (kSaturation - digit) / base ? kSaturation : value * base + digit;
  }
  return negative ? -value : value;
}

int32_t ClampToInt32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Copies text into destination (capacity bytes), cutting it to capacity - 1 bytes.
void CopyCut(char* destination, size_t capacity, const char* text) {
  size_t length = strnlen(text, capacity - 1);
  memcpy(destination, text, length);
  destination[length] = '\0';
}

// "%[^:]:%d": a host of 1..126 bytes from the very start up to the first colon, the colon, then
// a decimal port with optional blanks and sign. False (nothing stored) unless all of it is there.
bool ScanHostAndPort(const char* entry, UpstreamEndpoint* endpoint) {
  size_t run = 0;
  while (entry[run] != '\0' && entry[run] != ':' && run <= kMaxHostLength) ++run;
  if (run == 0 || run > kMaxHostLength || entry[run] != ':') return false;
  const char* portText = entry + run + 1;
  bool hasDigits = false;
  int64_t port = LeadingNumber(portText, strlen(portText), 10, &hasDigits);
  if (!hasDigits) return false;
  memcpy(endpoint->host, entry, run);
  endpoint->host[run] = '\0';
  // Like a scanner's int conversion: the low 32 bits; connecting uses only the low 16.
  endpoint->port = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(port)));
  return true;
}

// "%s": the first run of non-blank bytes, 1..126 of them. False (nothing stored) otherwise.
bool ScanWord(const char* entry, UpstreamEndpoint* endpoint) {
  while (*entry != '\0' && IsBlank(*entry)) ++entry;
  size_t run = 0;
  while (entry[run] != '\0' && !IsBlank(entry[run]) && run <= kMaxHostLength) ++run;
  if (run == 0 || run > kMaxHostLength) return false;
  memcpy(endpoint->host, entry, run);
  endpoint->host[run] = '\0';
  return true;
}

// Where the head scan found the status text and the first Content-Length and
// Transfer-Encoding values; each a terminated text inside the head, or null.
struct HeadScan {
  const char* statusText = nullptr;
  const char* contentLength = nullptr;
  const char* transferEncoding = nullptr;
};

// Scans head[1, headEnd) in place: the first space ends the protocol and starts the status
// text, each CR ends a line (its LF is passed over) and starts a header name, a colon ends the
// name and, after any spaces, starts its value. Terminators replace the space, the CRs and the
// colons, so the status text and every value become texts. The first of each header wins.
void ScanHead(char* head, size_t headEnd, HeadScan* scan) {
  enum class State { kStatus, kLineEnd, kNameEnd } state = State::kStatus;
  const char* name = nullptr;
  for (size_t i = 1; i < headEnd; ++i) {
    switch (state) {
      case State::kStatus:
        if (head[i] == ' ') {
          head[i] = '\0';
          scan->statusText = head + i + 1;
          state = State::kLineEnd;
        }
        break;
      case State::kLineEnd:
        if (head[i] == '\r') {
          head[i] = '\0';
          ++i;
          name = head + i + 1;
          state = State::kNameEnd;
        }
        break;
      case State::kNameEnd:
        if (head[i] == ':') {
          head[i] = '\0';
          size_t value = i + 1;
          while (value < headEnd && head[value] == ' ') ++value;
          if (scan->contentLength == nullptr && EqualsIgnoringCase(name, "content-length")) {
            scan->contentLength = head + value;
          } else if (scan->transferEncoding == nullptr &&
                     EqualsIgnoringCase(name, "transfer-encoding")) {
            scan->transferEncoding = head + value;
          }
          state = State::kLineEnd;
          i = value - 1;
        }
        break;
    }
  }
}

// The status number the scan of head[0, headEnd) would give, read without changing the head:
// the leading number after the first space from offset 1, up to the line's CR.
int32_t PeekStatus(const char* head, size_t headEnd) {
  size_t space = 1;
  while (space < headEnd && head[space] != ' ') ++space;
  if (space >= headEnd) return 0;
  size_t start = space + 1;
  size_t end = start;
  while (end < headEnd && head[end] != '\r' && head[end] != '\0') ++end;
  bool hasDigits = false;
  return ClampToInt32(LeadingNumber(head + start, end - start, 10, &hasDigits));
}

bool IsInterimStatus(int32_t status) { return status >= 100 && status <= 199 && status != 101; }

// Offset just past the first CR LF CR LF in head[0, length), or 0 when there is none.
size_t FindHeadEnd(const char* head, size_t from, size_t length) {
  for (size_t i = from; i + 4 <= length; ++i) {
    if (head[i] == '\r' && head[i + 1] == '\n' && head[i + 2] == '\r' && head[i + 3] == '\n') {
      return i + 4;
    }
  }
  return 0;
}

enum class HeadRead { kFound, kIncomplete, kFailed };

// Receives into head until head[0, received) holds CR LF CR LF (headEnd set past it), 8191
// bytes are in, or the server closes. Bytes already in head are searched first, so no receive
// is made once a head is complete. Interim 1xx heads (not 101) are dropped with their bytes.
// kFailed and kIncomplete record their cause in *error.
HeadRead ReadFinalHead(UpstreamEndpoint* endpoint, char* head, size_t* received, size_t* headEnd,
                       bool* anyByte, bool* timedOut, ErrorText* error) {
  constexpr size_t kLimit = kResponseHeadCapacity - 1;
  size_t searched = 0;  // head[0, searched) holds no head end start
  int interimHeads = 0;
  for (;;) {
    size_t end = FindHeadEnd(head, searched, *received);
    if (end != 0) {
      if (!IsInterimStatus(PeekStatus(head, end))) {
        *headEnd = end;
        return HeadRead::kFound;
      }
      if (++interimHeads > kMaxInterimHeads) {
        SetErrorText(error, "more than %d interim responses", kMaxInterimHeads);
        return HeadRead::kFailed;
      }
      memmove(head, head + end, *received - end);
      *received -= end;
      searched = 0;
      continue;
    }
    searched = *received >= 3 ? *received - 3 : 0;
    if (*received >= kLimit) {
      SetErrorText(error, "response head longer than %zu bytes", kLimit);
      return HeadRead::kIncomplete;
    }
    int64_t got = EndpointReceive(endpoint, head + *received, kLimit - *received, error, timedOut);
    if (got < 0) return HeadRead::kFailed;
    if (got == 0) {
      SetErrorText(error, "recv: connection closed %s",
                   *received == 0 ? "without a response" : "inside the response head");
      return HeadRead::kIncomplete;
    }
    *received += static_cast<size_t>(got);
    *anyByte = true;
  }
}

// The body's receive buffer and where its pieces go. buffer holds kBodyPieceCapacity bytes.
struct BodyStream {
  UpstreamEndpoint* endpoint;
  const ResponseSink* sink;  // null: the bytes are dropped
  uint8_t* buffer;
  ErrorText* error;
  bool stopped = false;   // the sink asked for no more
  bool exactEnd = false;  // the body ended where its framing says, no byte beyond it received
};

// Hands bytes[0, count) on. False when the sink wants no more.
bool Deliver(BodyStream* stream, const uint8_t* bytes, size_t count) {
  if (count == 0 || stream->sink == nullptr || stream->sink->body == nullptr) return true;
  if (stream->sink->body(stream->sink->user, bytes, count)) return true;
  stream->stopped = true;
  return false;
}

// How reading a body ended.
enum class BodyEnd { kComplete, kCut, kMalformed, kStopped };

// A Content-Length body of `length` bytes, the first of them in extra[0, extraLength). Bytes
// beyond the length that came with the head are dropped; none beyond it are received.
BodyEnd ReadLengthBody(BodyStream* stream, uint64_t length, const uint8_t* extra,
                       size_t extraLength) {
  uint64_t already = extraLength < length ? extraLength : length;
  if (!Deliver(stream, extra, static_cast<size_t>(already))) return BodyEnd::kStopped;
  uint64_t remaining = length - already;
  while (remaining > 0) {
    size_t want =
        remaining < kBodyPieceCapacity ? static_cast<size_t>(remaining) : kBodyPieceCapacity;
    int64_t got = EndpointReceive(stream->endpoint, stream->buffer, want);
    if (got <= 0) return BodyEnd::kCut;
    if (!Deliver(stream, stream->buffer, static_cast<size_t>(got))) return BodyEnd::kStopped;
    remaining -= static_cast<uint64_t>(got);
  }
  stream->exactEnd = extraLength <= length;
  return BodyEnd::kComplete;
}

// A body that ends when the server closes the connection (or a receive fails or times out).
// Without a sink at most kMaxDroppedToClose bytes are dropped.
BodyEnd ReadBodyToClose(BodyStream* stream, const uint8_t* extra, size_t extraLength) {
  if (!Deliver(stream, extra, extraLength)) return BodyEnd::kStopped;
  uint64_t dropped = extraLength;
  while (stream->sink != nullptr || dropped <= kMaxDroppedToClose) {
    int64_t got = EndpointReceive(stream->endpoint, stream->buffer, kBodyPieceCapacity);
    if (got <= 0) break;
    if (!Deliver(stream, stream->buffer, static_cast<size_t>(got))) return BodyEnd::kStopped;
    dropped += static_cast<uint64_t>(got);
  }
  return BodyEnd::kComplete;
}

// A chunked body, framing included, the first bytes in extra[0, extraLength). Each receive
// fills what room the buffer has; what the framing has accepted goes on before the next one,
// so a piece never waits for more bytes than the server has sent. An incomplete line is held
// back until it is whole, so a malformed line is never passed on.
BodyEnd ReadChunkedBody(BodyStream* stream, const uint8_t* extra, size_t extraLength) {
  ChunkedFraming framing;
  uint8_t* buffer = stream->buffer;
  memcpy(buffer, extra, extraLength);
  size_t filled = extraLength;  // buffer[0, filled) received, not yet passed on
  size_t scanned = 0;           // buffer[0, scanned) examined by the framing
  for (;;) {
    size_t end = 0;
    ChunkedFraming::Result result = framing.Scan(buffer, scanned, filled, &end);
    scanned = filled;
    if (result != ChunkedFraming::Result::kMore) {
      stream->exactEnd = result == ChunkedFraming::Result::kEnd && end == filled;
      if (!Deliver(stream, buffer, end)) return BodyEnd::kStopped;
      return result == ChunkedFraming::Result::kEnd ? BodyEnd::kComplete : BodyEnd::kMalformed;
    }
    if (!Deliver(stream, buffer, end)) return BodyEnd::kStopped;
    memmove(buffer, buffer + end, filled - end);
    filled -= end;
    scanned -= end;
    int64_t got = EndpointReceive(stream->endpoint, buffer + filled, kBodyPieceCapacity - filled,
                                  stream->error);
    // A trailer cut short still ends the body (its incomplete line is all that is held back);
    // anywhere else the body is cut.
    if (got <= 0) return framing.InTrailer() ? BodyEnd::kComplete : BodyEnd::kCut;
    filled += static_cast<size_t>(got);
  }
}

bool StatusAllowsBody(int32_t status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The value of a header field line, without the blanks around it.
std::string_view FieldValue(const char* colon, const char* lineEnd) {
  return TrimBlanks(std::string_view(colon + 1, static_cast<size_t>(lineEnd - colon - 1)));
}

// A field name is a token: at least one byte, none of them a control, blank or delimiter.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// Calls visit with the value (blanks kept, a view into lines) of each field named name (any
// case) in header lines ("Name: value\r\n", NUL-terminated; the last CR LF may be missing), in
// order, until visit returns false.
template <typename Visit>
void VisitFields(const char* lines, const char* name, Visit visit) {
  for (const char* line = TextOrEmpty(lines); *line != '\0';) {
    const char* end = strstr(line, "\r\n");
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (colon != nullptr &&
        EqualsIgnoringCase(std::string_view(line, static_cast<size_t>(colon - line)), name) &&
        !visit(std::string_view(colon + 1, static_cast<size_t>(line + length - colon - 1)))) {
      return;
    }
    if (end == nullptr) break;
    line = end + 2;
  }
}

// True when rawHeaders ("Name: value\r\n" lines) hold an Upgrade field.
bool AsksForUpgrade(const char* rawHeaders) {
  bool found = false;
  VisitFields(rawHeaders, "upgrade", [&](std::string_view) {
    found = true;
    return false;
  });
  return found;
}

// True when header lines ("Name: value\r\n", NUL-terminated) hold a Connection field whose
// tokens include "close".
bool AsksToClose(const char* lines) {
  bool close = false;
  VisitFields(lines, "connection", [&](std::string_view tokens) {
    while (!tokens.empty() && !close) {
      size_t comma = tokens.find(',');
      close = EqualsIgnoringCase(TrimBlanks(tokens.substr(0, comma)), "close");
      tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
    }
    return !close;
  });
  return close;
}

// A Content-Length value a client reads one way only: 1 to 18 decimal digits.
bool IsPlainLength(std::string_view value) {
  if (value.empty() || value.size() > 18) return false;
  for (char c : value) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

uint64_t PlainLength(std::string_view value) {
  uint64_t length = 0;
  for (char c : value) length = length * 10 + static_cast<uint64_t>(c - '0');
  return length;
}

// Checks a final head that is to reach a client, head[0, headEnd) as received: every line ends
// with CR LF and holds no NUL, every field has a name, and the body's framing is read one way
// only. False, with the cause in *error, when the head is refused.
bool AcceptableHead(const char* head, size_t headEnd, int32_t status, const char* rawHeaders,
                    ErrorText* error) {
  bool statusLine = true;
  for (size_t i = 0; i < headEnd; ++i) {
    const char* where = statusLine ? "status line" : "header field";
    if (head[i] == '\0') {
      SetErrorText(error, "response head: NUL in %s", where);
      return false;
    }
    if (head[i] == '\r' && (i + 1 >= headEnd || head[i + 1] != '\n')) {
      SetErrorText(error, "response head: bare CR in %s", where);
      return false;
    }
    if (head[i] == '\n') {
      if (i == 0 || head[i - 1] != '\r') {
        SetErrorText(error, "response head: bare LF in %s", where);
        return false;
      }
      statusLine = false;
    }
  }

  int lengths = 0;
  int codings = 0;
  uint64_t length = 0;
  char coding[64] = {};
  // Every line now ends with CR LF; the last is the empty line.
  const char* line = static_cast<const char*>(memchr(head, '\n', headEnd)) + 1;
  for (;;) {
    const char* lineEnd = strstr(line, "\r\n");
    if (lineEnd == line) break;
    const char* colon = static_cast<const char*>(memchr(line, ':', lineEnd - line));
    if (colon == nullptr || !IsFieldName(std::string_view(line, colon - line))) {
      SetErrorText(error, "response head: header line without a field name");
      return false;
    }
    std::string_view name(line, static_cast<size_t>(colon - line));
    std::string_view value = FieldValue(colon, lineEnd);
    if (EqualsIgnoringCase(name, "content-length")) {
      if (!IsPlainLength(value)) {
        SetErrorText(error, "response head: Content-Length \"%.*s\" is not a plain number",
                     static_cast<int>(value.size() < 40 ? value.size() : 40), value.data());
        return false;
      }
      if (lengths++ > 0 && PlainLength(value) != length) {
        SetErrorText(error, "response head: differing Content-Length values");
        return false;
      }
      length = PlainLength(value);
    } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
      if (codings++ == 0) {
        snprintf(coding, sizeof coding, "%.*s", static_cast<int>(value.size()), value.data());
      }
    }
    line = lineEnd + 2;
  }
  if (lengths > 0 && codings > 0) {
    SetErrorText(error, "response head: both Content-Length and Transfer-Encoding");
    return false;
  }
  if (codings > 1 || (codings == 1 && !EqualsIgnoringCase(coding, "chunked"))) {
    SetErrorText(error, "response head: transfer coding \"%s\"%s is not chunked", coding,
                 codings > 1 ? " and more" : "");
    return false;
  }
  if (status == 101 && !AsksForUpgrade(rawHeaders)) {
    SetErrorText(error, "response head: 101 to a request that asked for no upgrade");
    return false;
  }
  return true;
}

// The failure path: closes the connection and marks it invalid.
int32_t FailExchange(UpstreamEndpoint* endpoint) {
  CloseEndpoint(endpoint);
  return 0;
}

// Appends rawHeaders ("Name: value\r\n" lines) and the head's closing CR LF to *head, with the
// scheme of the first Destination field's URL made the connection's own ("https://" over TLS,
// else "http://"). A client that reached the relay over HTTPS names https:// URLs there, which a
// server reached over plain HTTP refuses as another server's, and the other way round.
void AppendHeaders(std::string* head, const char* rawHeaders, bool secure) {
  const char* schemeAt = nullptr;  // where the Destination's scheme starts, when it is replaced
  size_t schemeLength = 0;
  VisitFields(rawHeaders, "destination", [&](std::string_view value) {
    size_t blanks = 0;
    while (blanks < value.size() && IsBlank(value[blanks])) ++blanks;
    const char* url = value.data() + blanks;
    if (HasScheme(url, "https://") || HasScheme(url, "http://")) {
      schemeAt = url;
      schemeLength = HasScheme(url, "https://") ? 8 : 7;
    }
    return false;  // only the first Destination field counts
  });
  if (schemeAt == nullptr) {
    head->append(rawHeaders);
  } else {
    head->append(rawHeaders, static_cast<size_t>(schemeAt - rawHeaders));
    head->append(secure ? "https://" : "http://");
    head->append(schemeAt + schemeLength);
  }
  head->append("\r\n");
}

// Sends the request head and then the body file from its current position to its end. On
// failure the cause is in *error.
bool SendRequest(UpstreamEndpoint* endpoint, const char* method, const char* url,
                 const char* version, const char* rawHeaders, FILE* bodyFile, ErrorText* error) {
  // Built whole, as long as the texts are, so that it leaves in one send; the room asked for
  // first holds it unless the Destination's scheme grows.
  const std::string_view methodText = TextOrEmpty(method);
  const std::string_view urlText = TextOrEmpty(url);
  const std::string_view versionText = TextOrEmpty(version);
  std::string head;
  head.reserve(methodText.size() + urlText.size() + versionText.size() +
               strlen(TextOrEmpty(rawHeaders)) + 16);
  head.append(methodText)
      .append(" ")
      .append(urlText)
      .append(" ")
      .append(versionText)
      .append("\r\n");
  AppendHeaders(&head, TextOrEmpty(rawHeaders), endpoint->secure);
  int64_t headLength = static_cast<int64_t>(head.size());
  if (EndpointSend(endpoint, head.data(), head.size(), error) != headLength) return false;

  if (bodyFile == nullptr) return true;
  uint8_t chunk[kFileChunkCapacity];
  // Every pass reads up to the end or sets the error flag, so the loop ends with the file.
  while (!feof(bodyFile)) {
    size_t got = fread(chunk, 1, sizeof(chunk), bodyFile);
    if (got > 0 && EndpointSend(endpoint, chunk, got, error) != static_cast<int64_t>(got)) {
      return false;
    }
    // A read error would otherwise repeat forever, and a cut body would go out as whole.
    if (got < sizeof(chunk) && ferror(bodyFile)) {
      SetErrorText(error, "the spooled body cannot be read");
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t ChunkedFraming::LineLimit() const {
  if (state_ == State::kSizeLine) return kChunkSizeLineCapacity;
  if (state_ == State::kDataLine) return kChunkDataLineCapacity;
  return kTrailerLineCapacity;
}

ChunkedFraming::Result ChunkedFraming::Scan(const uint8_t* bytes, size_t from, size_t to,
                                            size_t* end) {
  static_assert(sizeof sizeLine_ == kChunkSizeLineCapacity);
  size_t at = from;
  while (at < to) {
    if (state_ == State::kData) {
      size_t left = to - at;
      size_t taken = dataLeft_ < left ? dataLeft_ : left;
      at += taken;
      dataLeft_ -= static_cast<uint32_t>(taken);
      if (dataLeft_ == 0) {
        state_ = State::kDataLine;
        lineLength_ = 0;
        lastWasCr_ = false;
      }
      continue;
    }
    uint8_t byte = bytes[at];
    if (byte != '\n') {
      // A line that reaches its limit without its LF is too long.
      if (lineLength_ + 1 >= LineLimit()) {
        *end = at - lineLength_;
        return state_ == State::kTrailer ? Result::kEnd : Result::kMalformed;
      }
      if (state_ == State::kSizeLine) sizeLine_[lineLength_] = byte;
      lastWasCr_ = byte == '\r';
      ++lineLength_;
      ++at;
      continue;
    }
    if (!lastWasCr_) {
      *end = at - lineLength_;
      return state_ == State::kTrailer ? Result::kEnd : Result::kMalformed;
    }
    ++at;
    uint32_t lineLength = lineLength_;
    lineLength_ = 0;
    lastWasCr_ = false;
    if (state_ == State::kSizeLine) {
      bool hasDigits = false;
      int32_t size = ClampToInt32(
          LeadingNumber(reinterpret_cast<const char*>(sizeLine_), lineLength, 16, &hasDigits));
      dataLeft_ = static_cast<uint32_t>(size);
      state_ = size == 0 ? State::kTrailer : State::kData;
    } else if (state_ == State::kDataLine) {
      state_ = State::kSizeLine;
    } else if (lineLength == 1) {  // the empty line, CR LF, ends the trailer
      *end = at;
      return Result::kEnd;
    }
  }
  *end = to - Held();
  return Result::kMore;
}

UpstreamEndpoint::~UpstreamEndpoint() { CloseEndpoint(this); }

void CloseEndpoint(UpstreamEndpoint* endpoint) {
  FreeTlsConnection(endpoint->tls);
  endpoint->tls = nullptr;
  CloseSocket(endpoint->socketHandle);
  endpoint->socketHandle = kInvalidSocket;
}

void ParseEndpoint(UpstreamEndpoint* endpoint, const char* entry) {
  endpoint->socketHandle = kInvalidSocket;
  endpoint->tls = nullptr;
  endpoint->host[0] = '\0';
  endpoint->port = 0;
  endpoint->secure = false;
  if (entry == nullptr) return;
  if (HasScheme(entry, "https://")) {
    endpoint->secure = true;
    entry += 8;
  } else if (HasScheme(entry, "http://")) {
    entry += 7;
  }
  if (ScanHostAndPort(entry, endpoint)) return;
  if (ScanWord(entry, endpoint)) {
    endpoint->port = endpoint->secure ? kDefaultSecurePort : kDefaultPort;
    return;
  }
  endpoint->host[0] = '\0';
  endpoint->port = 0;
}

bool ConnectEndpoint(UpstreamEndpoint* endpoint, ErrorText* error) {
  CloseEndpoint(endpoint);
  uint32_t address = 0;
  // A host that starts with a letter is a name; anything else must be a dotted address. A text
  // that is neither fails here: no connection is ever tried to a made-up address.
  if (IsAsciiLetter(endpoint->host[0])) {
    if (!ResolveHost(endpoint->host, &address)) {
      SetErrorText(error, "resolve %s: no IPv4 address", endpoint->host);
      return false;
    }
  } else if (!ParseDottedIpv4(endpoint->host, &address)) {
    SetErrorText(error, "\"%s\" is neither a host name nor a dotted IPv4 address", endpoint->host);
    return false;
  }
  endpoint->socketHandle = CreateTcpSocket(error);
  if (endpoint->socketHandle == kInvalidSocket) return false;
  if (!SetSocketTimeouts(endpoint->socketHandle, kUpstreamTimeoutMs, error) ||
      !ConnectIpv4(endpoint->socketHandle, address,
                   static_cast<uint16_t>(static_cast<uint32_t>(endpoint->port) & 0xFFFFu), error)) {
    CloseEndpoint(endpoint);
    return false;
  }
  if (endpoint->secure) {
    char label[kHostCapacity + 16];
    snprintf(label, sizeof label, "%s:%u", endpoint->host,
             static_cast<unsigned>(static_cast<uint32_t>(endpoint->port) & 0xFFFFu));
    endpoint->tls = StartTlsClient(endpoint->socketHandle, endpoint->host, label, error);
    if (endpoint->tls == nullptr) {
      CloseEndpoint(endpoint);
      return false;
    }
  }
  return true;
}

bool SendExchangeRequest(UpstreamEndpoint* endpoint, const char* method, const char* url,
                         const char* version, const char* rawHeaders, FILE* bodyFile,
                         ErrorText* error) {
  endpoint->requestStarted = false;
  endpoint->requestSent = false;
  endpoint->answerStarted = false;
  endpoint->timedOut = false;
  endpoint->reusable = false;
  if (endpoint->socketHandle == kInvalidSocket) {
    SetErrorText(error, "no connection");
    return false;
  }
  endpoint->requestStarted = true;
  if (!SendRequest(endpoint, method, url, version, rawHeaders, bodyFile, error)) {
    FailExchange(endpoint);
    return false;
  }
  endpoint->requestSent = true;
  return true;
}

int32_t ReceiveAnswerHead(UpstreamEndpoint* endpoint, const char* method, const char* rawHeaders,
                          bool checked, AnswerHead* answer, ErrorText* error) {
  static_assert(sizeof answer->bytes == kResponseHeadCapacity);
  char* head = answer->bytes;
  size_t received = 0;
  size_t headEnd = 0;
  HeadRead read = ReadFinalHead(endpoint, head, &received, &headEnd, &endpoint->answerStarted,
                                &endpoint->timedOut, error);
  if (read == HeadRead::kFailed) return FailExchange(endpoint);
  head[received] = '\0';
  answer->headEnd = headEnd;
  answer->received = received;
  // The server closed early or the head never ended: nothing is delivered and nothing more read.
  if (read == HeadRead::kIncomplete) return 0;
  if (checked && !AcceptableHead(head, headEnd, PeekStatus(head, headEnd), rawHeaders, error)) {
    return FailExchange(endpoint);
  }

  // Only an HTTP/1.1 answer to a request that did not ask to close keeps the connection open.
  bool keepsOpen = memcmp(head, "HTTP/1.1 ", 9) == 0 && !AsksToClose(rawHeaders);
  // The header block is copied before the scan puts terminators into the head.
  RelayHead& relayHead = answer->head;
  const char* firstCr = static_cast<const char*>(memchr(head, '\r', headEnd));
  size_t from = static_cast<size_t>(firstCr - head) + 2;  // a CR lies before headEnd
  memcpy(relayHead.headerBlock, head + from, headEnd - from);
  relayHead.headerBlock[headEnd - from] = '\0';
  HeadScan scan;
  ScanHead(head, headEnd, &scan);
  int32_t status = 0;
  if (scan.statusText != nullptr) {
    CopyCut(relayHead.statusText, sizeof(relayHead.statusText), scan.statusText);
    bool hasDigits = false;
    status = ClampToInt32(LeadingNumber(scan.statusText, strlen(scan.statusText), 10, &hasDigits));
  }
  if (status == 0) SetErrorText(error, "no status number in the response head");
  relayHead.status = status;
  answer->keepsOpen = keepsOpen && !AsksToClose(relayHead.headerBlock);
  answer->framing = AnswerHead::Framing::kClose;
  if (EqualsIgnoringCase(TextOrEmpty(method), "HEAD") || !StatusAllowsBody(status)) {
    answer->framing = AnswerHead::Framing::kNone;
  } else if (scan.transferEncoding != nullptr &&
             EqualsIgnoringCase(TrimBlanks(scan.transferEncoding), "chunked")) {
    answer->framing = AnswerHead::Framing::kChunked;
  } else if (scan.contentLength != nullptr) {
    bool hasDigits = false;
    int64_t length = LeadingNumber(scan.contentLength, strlen(scan.contentLength), 10, &hasDigits);
    // A negative length reads nothing and leaves the connection unfit for another request.
    answer->framing = length >= 0 ? AnswerHead::Framing::kLength : AnswerHead::Framing::kNone;
    answer->length = length >= 0 ? static_cast<uint64_t>(length) : 0;
    answer->keepsOpen = answer->keepsOpen && length >= 0;
  }
  return status;
}

int32_t ReceiveAnswerBody(UpstreamEndpoint* endpoint, const AnswerHead& answer,
                          const ResponseSink* sink, ErrorText* error) {
  int32_t status = answer.head.status;
  size_t extraLength = answer.received - answer.headEnd;
  if (answer.framing == AnswerHead::Framing::kNone) {
    endpoint->reusable = answer.keepsOpen && extraLength == 0 && !TlsPending(endpoint->tls);
    return status;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBodyPieceCapacity]);
  if (buffer == nullptr) {
    SetErrorText(error, "no memory for the response body's buffer");
    return FailExchange(endpoint);
  }
  BodyStream stream{endpoint, sink, buffer.get(), error};
  const uint8_t* extra = reinterpret_cast<const uint8_t*>(answer.bytes) + answer.headEnd;
  BodyEnd end = BodyEnd::kComplete;
  bool chunked = answer.framing == AnswerHead::Framing::kChunked;
  if (chunked) {
    end = ReadChunkedBody(&stream, extra, extraLength);
  } else if (answer.framing == AnswerHead::Framing::kLength) {
    end = ReadLengthBody(&stream, answer.length, extra, extraLength);
  } else {
    end = ReadBodyToClose(&stream, extra, extraLength);
  }
  if (end == BodyEnd::kStopped) {
    CloseEndpoint(endpoint);
    return status;
  }
  if (chunked && end != BodyEnd::kComplete) {
    if (error != nullptr && error->text[0] == '\0') {
      SetErrorText(error, "chunked body malformed or cut short");
    }
    return FailExchange(endpoint);
  }
  endpoint->reusable = answer.keepsOpen && end == BodyEnd::kComplete && stream.exactEnd &&
                       !TlsPending(endpoint->tls);
  return status;
}

int32_t RelayExchange(UpstreamEndpoint* endpoint, const char* method, const char* url,
                      const char* version, const char* rawHeaders, FILE* bodyFile,
                      const ResponseSink* sink, ErrorText* error) {
  if (!SendExchangeRequest(endpoint, method, url, version, rawHeaders, bodyFile, error)) return 0;
  AnswerHead answer;
  int32_t status = ReceiveAnswerHead(endpoint, method, rawHeaders, sink != nullptr, &answer, error);
  if (answer.headEnd == 0 || endpoint->socketHandle == kInvalidSocket) return status;
  if (sink != nullptr && sink->head != nullptr && !sink->head(sink->user, answer.head)) {
    CloseEndpoint(endpoint);
    return status;
  }
  return ReceiveAnswerBody(endpoint, answer, sink, error);
}

}  // namespace bramblewick
