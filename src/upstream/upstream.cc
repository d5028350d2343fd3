// The upstream HTTP client: splitting a server entry into host and port, opening the TCP
// connection, and one blocking HTTP/1.x exchange on it. The request goes out unchanged; the
// final response head is captured as received and its body is framed by Content-Length,
// chunked coding (kept with its framing) or the close of the connection.
#include "upstream/upstream.h"

#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "platform/text.h"
#include "upstream/exchange_internal.h"

namespace bramblewick {
namespace {

constexpr size_t kMaxHostLength = kHostCapacity - 2;  // 126: longer host parts fill nothing
constexpr int32_t kDefaultPort = 80;

// The longest method, URL, version and raw header texts callers pass, the request line's two
// spaces and CR LF, the CR LF that ends the head and a terminator: nothing is ever cut.
constexpr size_t kRequestHeadCapacity = (kMethodCapacity - 1) + 1 + (kUrlCapacity - 1) + 1 +
                                        (kVersionCapacity - 1) + 2 + (kRawHeadersCapacity - 1) + 2 +
                                        1;
constexpr size_t kFileChunkCapacity = 32768;      // each read from the body file
constexpr size_t kResponseHeadCapacity = 8192;    // at most 8191 received bytes and a terminator
constexpr size_t kBodyReadCapacity = 8192;        // each receive of a length-framed body
constexpr int32_t kChunkSizeLineCapacity = 16;    // one chunk-size line with its CR LF
constexpr int32_t kChunkDataCapacity = 1024;      // chunk data pieces and the line after them
constexpr int32_t kTrailerLineCapacity = 256;     // one trailer line with its CR LF
constexpr int kMaxInterimHeads = 32;              // 1xx heads dropped before the final one
constexpr uint64_t kMaxBodyLength = 0xFFFFFFFFu;  // what bodyLength can hold
constexpr size_t kFirstCollectionCapacity = 4096;

static_assert(sizeof(RelayResponse::statusText) == 256);
static_assert(sizeof(RelayResponse::headerBlock) == kResponseHeadCapacity);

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

// A growing block of bytes, malloc'd so that it can be handed over as a response body.
class ByteCollection {
 public:
  ByteCollection() = default;
  ~ByteCollection() { free(data_); }
  ByteCollection(const ByteCollection&) = delete;
  ByteCollection& operator=(const ByteCollection&) = delete;

  // Appends count bytes. False, with nothing changed, when the block cannot grow or would
  // exceed what bodyLength can hold.
  bool Append(const void* bytes, size_t count) {
    if (count == 0) return true;
    if (count > kMaxBodyLength - size_) return false;
    if (size_ + count > capacity_) {
      size_t wanted = capacity_ < kFirstCollectionCapacity ? kFirstCollectionCapacity : capacity_;
      while (wanted < size_ + count)
        wanted = wanted > kMaxBodyLength / 2 ? kMaxBodyLength : wanted * 2;
      void* grown = realloc(data_, wanted);
      if (grown == nullptr) return false;
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = wanted;
    }
    memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
  }

  size_t Size() const { return size_; }

  // Hands the bytes over as a malloc'd block of exactly Size() bytes (or a larger one when
  // shrinking fails); the collection is empty afterwards.
  uint8_t* Release() {
    uint8_t* block = data_;
    if (size_ < capacity_ && size_ > 0) {
      void* shrunk = realloc(block, size_);
      if (shrunk != nullptr) block = static_cast<uint8_t*>(shrunk);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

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
HeadRead ReadFinalHead(int socket, char* head, size_t* received, size_t* headEnd,
                       ErrorText* error) {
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
    int64_t got = ReceiveBytes(socket, head + *received, kLimit - *received, error);
    if (got < 0) return HeadRead::kFailed;
    if (got == 0) {
      SetErrorText(error, "recv: connection closed %s",
                   *received == 0 ? "without a response" : "inside the response head");
      return HeadRead::kIncomplete;
    }
    *received += static_cast<size_t>(got);
  }
}

// Reads a Content-Length body of `length` bytes whose first `already` bytes came with the head.
// With a response the bytes are captured (bodyLength the bytes actually received); a length
// that bodyLength cannot hold, or a block that cannot be allocated, means read and drop.
// A closed connection, a failed receive or the time-out ends the body early; not a failure.
void ReadLengthBody(int socket, int64_t length, const uint8_t* extra, size_t extraLength,
                    RelayResponse* response) {
  uint64_t total = static_cast<uint64_t>(length);
  uint64_t already = extraLength < total ? extraLength : total;
  uint64_t remaining = total - already;
  uint8_t* block = nullptr;
  uint64_t filled = 0;
  if (response != nullptr && total <= kMaxBodyLength) {
    block = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
    if (block != nullptr) {
      memcpy(block, extra, static_cast<size_t>(already));
      filled = already;
    }
  }
  // Pieces land straight in the block; without one they are received into `piece` and dropped.
  uint8_t piece[kBodyReadCapacity];
  while (remaining > 0) {
    size_t want =
        remaining < kBodyReadCapacity ? static_cast<size_t>(remaining) : kBodyReadCapacity;
    int64_t got = ReceiveBytes(socket, block != nullptr ? block + filled : piece, want);
    if (got <= 0) break;
    filled += static_cast<uint64_t>(got);
    remaining -= static_cast<uint64_t>(got);
  }
  if (block == nullptr) return;
  if (filled == 0) {
    free(block);
    return;
  }
  response->body = block;
  response->bodyLength = static_cast<uint32_t>(filled);
}

// Reads a chunked body, framing included, from input; captures it when there is a response.
// False on a malformed or cut-off chunk, or a collection that cannot grow (nothing captured).
bool ReadChunkedBody(ExchangeInput* input, RelayResponse* response) {
  ByteCollection collection;
  auto keep = [&](const uint8_t* bytes, size_t count) {
    return response == nullptr || collection.Append(bytes, count);
  };
  uint8_t data[kChunkDataCapacity];
  // Each pass takes at least one byte, so the loop ends when the input does.
  for (;;) {
    uint8_t sizeLine[kChunkSizeLineCapacity] = {};
    int32_t lineLength = ReadCrlfLine(input, sizeLine, kChunkSizeLineCapacity);
    if (lineLength == 0) return false;
    bool hasDigits = false;
    int32_t size = ClampToInt32(LeadingNumber(reinterpret_cast<const char*>(sizeLine),
                                              static_cast<size_t>(lineLength), 16, &hasDigits));
    if (!keep(sizeLine, static_cast<size_t>(lineLength))) return false;
    if (size == 0) break;
    uint32_t count = static_cast<uint32_t>(size);  // a negative size reads a very large count
    while (count > 0) {
      size_t want = count < kChunkDataCapacity ? count : kChunkDataCapacity;
      int64_t got = TakeInput(input, data, want);
      if (got <= 0) return false;
      if (!keep(data, static_cast<size_t>(got))) return false;
      count -= static_cast<uint32_t>(got);
    }
    lineLength = ReadCrlfLine(input, data, kChunkDataCapacity);
    if (lineLength == 0) return false;
    if (!keep(data, static_cast<size_t>(lineLength))) return false;
  }
  // Trailer lines up to the empty line; a bad or cut-off line just ends the body.
  for (;;) {
    uint8_t line[kTrailerLineCapacity];
    int32_t lineLength = ReadCrlfLine(input, line, kTrailerLineCapacity);
    if (lineLength == 0) break;
    if (!keep(line, static_cast<size_t>(lineLength))) return false;
    if (lineLength == 2) break;  // exactly CR LF
  }
  if (response != nullptr) {
    response->bodyLength = static_cast<uint32_t>(collection.Size());
    response->body = collection.Release();
  }
  return true;
}

// Reads a body that ends when the server closes the connection; captures it when there is a
// response. A failed receive or the time-out also ends it. False when the collection cannot
// grow (nothing captured). Without a response at most kMaxBodyLength bytes are dropped.
bool ReadBodyToClose(int socket, const uint8_t* extra, size_t extraLength,
                     RelayResponse* response) {
  ByteCollection collection;
  if (response != nullptr && !collection.Append(extra, extraLength)) return false;
  uint64_t dropped = extraLength;
  uint8_t piece[kBodyReadCapacity];
  while (dropped <= kMaxBodyLength) {
    int64_t got = ReceiveBytes(socket, piece, sizeof(piece));
    if (got <= 0) break;
    if (response != nullptr) {
      if (!collection.Append(piece, static_cast<size_t>(got))) return false;
    } else {
      dropped += static_cast<uint64_t>(got);
    }
  }
  if (response != nullptr && collection.Size() > 0) {
    response->bodyLength = static_cast<uint32_t>(collection.Size());
    response->body = collection.Release();
  }
  return true;
}

bool StatusAllowsBody(int32_t status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The failure path: closes the connection and marks it invalid.
int32_t FailExchange(UpstreamEndpoint* endpoint) {
  CloseEndpoint(endpoint);
  return 0;
}

// Sends the request head and then the body file from its current position to its end. On
// failure the cause is in *error.
bool SendRequest(int socket, const char* method, const char* url, const char* version,
                 const char* rawHeaders, FILE* bodyFile, ErrorText* error) {
  char head[kRequestHeadCapacity];
  int lineLength = snprintf(head, sizeof(head), "%s %s %s\r\n", TextOrEmpty(method),
                            TextOrEmpty(url), TextOrEmpty(version));
  if (lineLength < 0 || static_cast<size_t>(lineLength) >= sizeof(head)) {
    SetErrorText(error, "request line longer than %zu bytes", sizeof(head) - 1);
    return false;
  }
  size_t room = sizeof(head) - static_cast<size_t>(lineLength);
  int headersLength = snprintf(head + lineLength, room, "%s\r\n", TextOrEmpty(rawHeaders));
  if (headersLength < 0 || static_cast<size_t>(headersLength) >= room) {
    SetErrorText(error, "request head longer than %zu bytes", sizeof(head) - 1);
    return false;
  }
  int64_t headLength = lineLength + headersLength;
  if (SendBytes(socket, head, static_cast<size_t>(headLength), error) != headLength) return false;

  if (bodyFile == nullptr) return true;
  uint8_t chunk[kFileChunkCapacity];
  // Every pass reads up to the end or sets the error flag, so the loop ends with the file.
  while (!feof(bodyFile)) {
    size_t got = fread(chunk, 1, sizeof(chunk), bodyFile);
    if (got > 0 && SendBytes(socket, chunk, got, error) != static_cast<int64_t>(got)) return false;
    // A read error would otherwise repeat forever, and a cut body would go out as whole.
    if (got < sizeof(chunk) && ferror(bodyFile)) {
      SetErrorText(error, "the spooled body cannot be read");
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t TakeInput(ExchangeInput* input, uint8_t* buffer, size_t count) {
  if (input->pendingOffset < input->pendingLength) {
    size_t left = input->pendingLength - input->pendingOffset;
    size_t taken = left < count ? left : count;
    memcpy(buffer, input->pending + input->pendingOffset, taken);
    input->pendingOffset += taken;
    return static_cast<int64_t>(taken);
  }
  return ReceiveBytes(input->socket, buffer, count, input->error);
}

int32_t ReadCrlfLine(ExchangeInput* input, uint8_t* buffer, int32_t limit) {
  if (limit <= 0) return 0;
  bool lastWasCr = false;
  bool endedWithCrlf = false;
  int32_t length = 0;
  while (length < limit) {
    int64_t got = TakeInput(input, buffer + length, 1);
    if (got == 0) break;
    if (got < 0) return 0;
    uint8_t byte = buffer[length];
    if (byte == '\n') {
      endedWithCrlf = lastWasCr;
      break;
    }
    lastWasCr = byte == '\r';
    ++length;
  }
  return (lastWasCr && endedWithCrlf) ? length + 1 : 0;
}

UpstreamEndpoint::~UpstreamEndpoint() { CloseEndpoint(this); }

void CloseEndpoint(UpstreamEndpoint* endpoint) {
  CloseSocket(endpoint->socketHandle);
  endpoint->socketHandle = kInvalidSocket;
}

void ParseEndpoint(UpstreamEndpoint* endpoint, const char* entry) {
  endpoint->socketHandle = kInvalidSocket;
  endpoint->host[0] = '\0';
  endpoint->port = 0;
  if (entry == nullptr) return;
  if (ScanHostAndPort(entry, endpoint)) return;
  if (ScanWord(entry, endpoint)) {
    endpoint->port = kDefaultPort;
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
  return true;
}

int32_t RelayExchange(UpstreamEndpoint* endpoint, const char* method, const char* url,
                      const char* version, const char* rawHeaders, FILE* bodyFile,
                      RelayResponse* response, ErrorText* error) {
  int socket = endpoint->socketHandle;
  if (socket == kInvalidSocket) {
    SetErrorText(error, "no connection");
    return 0;
  }
  if (!SendRequest(socket, method, url, version, rawHeaders, bodyFile, error)) {
    return FailExchange(endpoint);
  }

  char head[kResponseHeadCapacity];
  size_t received = 0;
  size_t headEnd = 0;
  HeadRead read = ReadFinalHead(socket, head, &received, &headEnd, error);
  if (read == HeadRead::kFailed) return FailExchange(endpoint);
  head[received] = '\0';
  // The server closed early or the head never ended: nothing is captured and nothing more read.
  if (read == HeadRead::kIncomplete) return 0;

  if (response != nullptr) {
    const char* firstCr = static_cast<const char*>(memchr(head, '\r', headEnd));
    size_t from = static_cast<size_t>(firstCr - head) + 2;  // a CR lies before headEnd
    memcpy(response->headerBlock, head + from, headEnd - from);
    response->headerBlock[headEnd - from] = '\0';
  }
  HeadScan scan;
  ScanHead(head, headEnd, &scan);
  int32_t status = 0;
  if (scan.statusText != nullptr) {
    if (response != nullptr) {
      CopyCut(response->statusText, sizeof(response->statusText), scan.statusText);
    }
    bool hasDigits = false;
    status = ClampToInt32(LeadingNumber(scan.statusText, strlen(scan.statusText), 10, &hasDigits));
  }
  if (status == 0) SetErrorText(error, "no status number in the response head");

  const uint8_t* extra = reinterpret_cast<const uint8_t*>(head) + headEnd;
  size_t extraLength = received - headEnd;
  if (EqualsIgnoringCase(TextOrEmpty(method), "HEAD")) return status;
  if (scan.transferEncoding != nullptr && EqualsIgnoringCase(scan.transferEncoding, "chunked")) {
    ExchangeInput input{socket, extra, extraLength, 0, error};
    if (!ReadChunkedBody(&input, response)) {
      if (error != nullptr && error->text[0] == '\0') {
        SetErrorText(error, "chunked body malformed or cut short");
      }
      return FailExchange(endpoint);
    }
    return status;
  }
  if (scan.contentLength != nullptr) {
    bool hasDigits = false;
    int64_t length = LeadingNumber(scan.contentLength, strlen(scan.contentLength), 10, &hasDigits);
    if (length > 0) ReadLengthBody(socket, length, extra, extraLength, response);
    return status;
  }
  // Neither a length nor chunked coding: the body, if the status allows one, ends at the close.
  if (StatusAllowsBody(status) && !ReadBodyToClose(socket, extra, extraLength, response)) {
    SetErrorText(error, "the response body cannot be held");
    return FailExchange(endpoint);
  }
  return status;
}

}  // namespace bramblewick
