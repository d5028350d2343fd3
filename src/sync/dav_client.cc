// WebDAV requests for the sync code over RelayExchange. The exchange hands on a chunked body
// with its framing, so it is decoded here; a Content-Length body cut short is noticed here too,
// since the exchange does not count it as a failure.
#include "sync/dav_client.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace bramblewick {

namespace {

// Returns the digit's value, 0 to 15, or -1 for any other character, so callers can test and
// convert with one function.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kMaxLoginAttempts = 2;  // a fresh challenge, then one stale nonce renewed

// Room for a server entry as the settings hold it.
constexpr size_t kServerEntryCapacity = 128;

// A 204 or 304 may still name a Content-Length although no body follows, so the length check in
// DavRequest leaves them out.
bool StatusHasBody(int32_t status) { return status >= 200 && status != 204 && status != 304; }

// True when a 401's Digest challenge says only the nonce has expired (stale=true).
bool StaleNonce(const char* headerBlock) {
  std::string challenge = HeaderValue(headerBlock, "WWW-Authenticate");
  for (char& c : challenge) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return challenge.find("stale=true") != std::string::npos ||
         challenge.find("stale=\"true\"") != std::string::npos;
}

// State shared by OnHead and OnBody during one exchange. DavRequest builds a new one for each
// attempt, so that no byte count or half-decoded chunk of an earlier connection carries over.
struct Receiving {
  Receiving(DavAnswer* answerIn, const BodyReceiver* receiveIn, bool mayLogInIn, bool sentLoginIn)
      : answer(answerIn), receive(receiveIn), mayLogIn(mayLogInIn), sentLogin(sentLoginIn) {}
  DavAnswer* answer;
  const BodyReceiver* receive;
  bool mayLogIn = false;   // another login attempt is allowed
  bool sentLogin = false;  // this request carried a login
  bool retry = false;      // a 401 that will be answered: its body is not the one asked for
  bool forward = false;    // this answer's body goes to receive
  bool chunked = false;
  ChunkDecoder decoder;
  bool framingBroken = false;
  bool receiverStopped = false;
  uint64_t received = 0;
};

bool OnHead(void* user, const RelayHead& head) {
  auto* state = static_cast<Receiving*>(user);
  state->answer->head = head;
  // Must be settled before the first body byte, since OnBody picks the raw or the decoding path by
  // it.
  state->chunked =
      EqualsIgnoringCase(HeaderValue(head.headerBlock, "Transfer-Encoding"), "chunked");
  // A login that was sent is refused for good unless the server only renewed its nonce.
  state->retry =
      head.status == 401 && state->mayLogIn && (!state->sentLogin || StaleNonce(head.headerBlock));
  // A 401 that will not be retried is a final answer, so its body does go to the caller's
  // receiver.
  state->forward = !state->retry;
  return true;
}

bool OnBody(void* user, const uint8_t* bytes, size_t count) {
  auto* state = static_cast<Receiving*>(user);
  // Stands in when the caller gave no receiver or the body belongs to a 401 about to be retried.
  // Such a body is still read and decoded to its end, not cut off.
  static const BodyReceiver kDrop = [](const uint8_t*, size_t) { return true; };
  const BodyReceiver& receive = state->forward && *state->receive ? *state->receive : kDrop;
  if (!state->chunked) {
    // Counted only for bodies without chunked framing; DavRequest compares the sum with
    // Content-Length afterwards.
    state->received += count;
    state->receiverStopped = !receive(bytes, count);
    return !state->receiverStopped;
  }
  if (state->decoder.Feed(bytes, count, receive, &state->receiverStopped) ==
      ChunkDecoder::Result::kMalformed) {
    state->framingBroken = true;
  }
  // False ends the exchange; the two flags let DavRequest tell a framing error from a receiver
  // that wanted no more.
  return !state->framingBroken && !state->receiverStopped;
}

// A request's fields but its login: Host, the caller's, and Content-Length when it has a body.
std::string FixedFields(const DavServer& server, const std::string& headers, bool withBody,
                        uint64_t bodyLength) {
  // The caller's headers are joined in unchanged, so each must end in CR LF or Content-Length
  // would run into the last of them.
  std::string fixed = "Host: " + server.entry + "\r\n" + headers;
  if (withBody) fixed += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  return fixed;
}

}  // namespace

// A state machine that keeps its place in members, so a chunk, a size line or even a CR LF pair
// may be split between two calls. Framing is taken byte by byte, chunk data in runs as long as the
// input allows.
ChunkDecoder::Result ChunkDecoder::Feed(const uint8_t* bytes, size_t count,
                                        const BodyReceiver& receive, bool* stopped) {
  for (size_t at = 0; at < count;) {
    char c = static_cast<char>(bytes[at]);
    switch (state_) {
      case State::kSize: {
        int digit = HexDigit(c);
        if (digit >= 0) {
          // Checked before multiplying: with left_ at most UINT64_MAX / 16, left_ * 16 + 15 still
          // fits in 64 bits. Size "1A" gives 1, then 1 * 16 + 10 = 26.
          if (left_ > (UINT64_MAX >> 4)) return Result::kMalformed;
          left_ = left_ * 16 + static_cast<uint64_t>(digit);
          sizeDigits_ = true;
        } else if (!sizeDigits_) {
          return Result::kMalformed;
        } else {
          // Anything but CR after the digits begins an extension, which is skipped up to its CR.
          state_ = c == '\r' ? State::kSizeLf : State::kExtension;
        }
        ++at;
        break;
      }
      case State::kExtension:
        if (c == '\r') state_ = State::kSizeLf;
        ++at;
        break;
      case State::kSizeLf:
        if (c != '\n') return Result::kMalformed;
        ++at;
        sizeDigits_ = false;
        // A chunk of size 0 is the last one and is followed by trailer lines instead of data.
        state_ = left_ == 0 ? State::kTrailer : State::kData;
        trailerLine_ = 0;
        break;
      case State::kData: {
        // The smaller of what this call still holds and what the chunk still needs: with 26 bytes
        // left and 10 at hand, 10 are handed on and 16 stay due.
        size_t take = count - at < left_ ? count - at : static_cast<size_t>(left_);
        if (!receive(bytes + at, take)) {
          *stopped = true;
          return Result::kMore;
        }
        at += take;
        left_ -= take;
        // left_ is 0 from here on, which the next size line relies on, as it adds its digits to
        // left_ without clearing it.
        if (left_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return Result::kMalformed;
        state_ = State::kDataLf;
        ++at;
        break;
      case State::kDataLf:
        if (c != '\n') return Result::kMalformed;
        state_ = State::kSize;
        ++at;
        break;
      case State::kTrailer:
        ++at;
        // A line feed after an empty line ends the body. For "X: 1", CR LF, CR LF the count
        // reaches 4, is cleared at the first line feed, and is still 0 at the second.
        if (c == '\n') {
          if (trailerLine_ == 0) {
            state_ = State::kEnd;
            return Result::kEnd;
          }
          trailerLine_ = 0;
        } else if (c != '\r') {
          ++trailerLine_;
        }
        break;
      case State::kEnd:
        // Bytes after the end of the body are ignored.
        return Result::kEnd;
    }
  }
  return state_ == State::kEnd ? Result::kEnd : Result::kMore;
}

std::string HeaderValue(const char* headerBlock, const char* name) {
  std::string_view value;
  // Copied into a string, so the result does not depend on the header block staying alive. An
  // absent field and an empty one look alike to the caller.
  return FindHeaderField(headerBlock, name, &value) ? std::string(value) : std::string();
}

std::string DescribeAnswer(const DavServer& server, const char* method, const std::string& path,
                           const DavAnswer& answer) {
  std::string text = server.entry + " " + method + " " + path + ": ";
  // With status 0 no head came, so the error text is all there is to tell.
  if (answer.status == 0) return text + answer.error.text;
  text += answer.head.statusText;
  if (answer.error.text[0] != '\0') text += std::string(" (") + answer.error.text + ")";
  return text;
}

std::string EncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : path) {
    // Unsigned, so that the shift below yields an index of 0 to 15 for bytes above 127 too: 195
    // gives 12 and 3, written "%C3".
    auto byte = static_cast<unsigned char>(c);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

std::string DecodePercent(std::string_view text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && HexDigit(text[at + 1]) >= 0 &&
        HexDigit(text[at + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[at + 1]) * 16 + HexDigit(text[at + 2]));
      // Skips the two digits just used, so decoded bytes are not looked at again: "%2541" becomes
      // "%41", not "A".
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

DavAnswer DavRequest(DavServer& server, const char* method, const std::string& target,
                     const std::string& headers, std::FILE* body, uint64_t bodyLength,
                     const BodyReceiver& receive) {
  DavAnswer answer;
  char entry[kServerEntryCapacity];
  std::snprintf(entry, sizeof entry, "%s", server.entry.c_str());
  std::string fixed = FixedFields(server, headers, body != nullptr, bodyLength);
  // A body that cannot be rewound (a channel) goes out once, from where it stands.
  bool rewindable = body != nullptr && std::ftell(body) >= 0;
  // One round per login. A retry is allowed in rounds 0 and 1 only, so round 2 is the last and its
  // 401 is final.
  for (int logins = 0;; ++logins) {
    // Asked for anew in each round, because Challenge below changes what the login answers with.
    std::string login = server.auth.Header(method, target);
    std::string rawHeaders = fixed + login;
    bool mayLogIn = logins < kMaxLoginAttempts && server.auth.HasLogin();
    UpstreamEndpoint endpoint;
    Receiving state{&answer, &receive, mayLogIn, !login.empty()};
    for (int attempt = 0; attempt < 2; ++attempt) {
      answer = DavAnswer{};
      state = Receiving{&answer, &receive, mayLogIn, !login.empty()};
      bool reused = false;
      // The first attempt may get a kept connection that the server has closed meanwhile; the
      // second connects the same endpoint afresh.
      if (attempt == 0 ? !OpenConnection(server.pool, entry, &endpoint, &reused, &answer.error)
                       : !ConnectEndpoint(&endpoint, &answer.error)) {
        return answer;
      }
      // A rewindable body is put at its start even for the first send. A channel is left alone
      // then, but any repeat needs the seek, which fails for it and ends the request.
      if (body != nullptr && (rewindable || attempt > 0 || logins > 0) &&
          std::fseek(body, 0, SEEK_SET) != 0) {
        SetErrorText(&answer.error, "%s: the body file cannot be rewound", method);
        CloseEndpoint(&endpoint);
        return answer;
      }
      ResponseSink sink{OnHead, OnBody, &state};
      const SocketWatch* watch = server.watch;
      // Published before anything is sent, so that a stop can reach the whole exchange.
      if (watch != nullptr && !watch->publish(watch->user, endpoint.socketHandle)) {
        CloseEndpoint(&endpoint);
        SetErrorText(&answer.error, "%s: stopped", method);
        return answer;
      }
      answer.status = RelayExchange(&endpoint, method, target.c_str(), "HTTP/1.1",
                                    rawHeaders.c_str(), body, &sink, &answer.error);
      // Withdrawn before the connection can go back to the pool. If that is refused, even an
      // answer that did arrive is given up and status becomes 0.
      if (watch != nullptr && !watch->withdraw(watch->user)) {
        CloseEndpoint(&endpoint);
        answer.status = 0;
        SetErrorText(&answer.error, "%s: stopped", method);
        return answer;
      }
      if (!RetryOnNewConnection(method, reused, answer.status, endpoint)) break;
      CloseEndpoint(&endpoint);
    }
    if (state.framingBroken || state.receiverStopped) {
      // Part of the body may still be unread, so this connection must not serve another request.
      CloseEndpoint(&endpoint);
      answer.complete = false;
      if (state.framingBroken) SetErrorText(&answer.error, "malformed chunked body");
    } else if (answer.status != 0 && state.forward && !state.chunked) {
      std::string length = HeaderValue(answer.head.headerBlock, "Content-Length");
      // A HEAD answer names the length of a body it does not send. Otherwise the counts must
      // agree: 300 bytes received under a Content-Length of 500 mark the answer incomplete, though
      // its status stays.
      if (!length.empty() && std::strcmp(method, "HEAD") != 0 &&
          std::strtoull(length.c_str(), nullptr, 10) != state.received &&
          StatusHasBody(answer.status)) {
        answer.complete = false;
        SetErrorText(&answer.error, "the body was cut short after %llu of %s bytes",
                     static_cast<unsigned long long>(state.received), length.c_str());
      }
    }
    FinishConnection(server.pool, entry, &endpoint);
    // Also the way out for status 0, with the error set above.
    if (answer.status != 401) return answer;
    if (!server.auth.HasLogin()) {
      SetErrorText(&answer.error,
                   "401: the server asks for a login; the Credentials file has none "
                   "for it");
      return answer;
    }
    // Either the login sent was refused without a stale nonce, or the login rounds are used up.
    if (!state.retry) {
      SetErrorText(&answer.error, "401: the server refuses the login of the Credentials file");
      return answer;
    }
    std::string why;
    if (!server.auth.Challenge(answer.head.headerBlock, &why)) {
      SetErrorText(&answer.error, "401: %s", why.c_str());
      return answer;
    }
  }
}

DavAnswer DavRequest(DavServer& server, const char* method, const std::string& target,
                     const std::string& headers, const std::string& body,
                     const BodyReceiver& receive) {
  // A stream over the text itself, read only.
  std::FILE* file = fmemopen(const_cast<char*>(body.data()), body.size(), "r");
  if (file == nullptr) {
    DavAnswer answer;
    SetErrorText(&answer.error, "%s: no memory for the request body", method);
    return answer;
  }
  // The memory stream can be rewound, so these requests can be repeated for a login or a new
  // connection.
  DavAnswer answer = DavRequest(server, method, target, headers, file, body.size(), receive);
  std::fclose(file);
  return answer;
}

bool DavExchange::Start(const char* method, const std::string& target, const std::string& headers,
                        bool withBody, uint64_t bodyLength, ErrorText* error) {
  // Ends an exchange still open from an earlier Start, so one object can be used again.
  Finish();
  method_ = method;
  // Kept in a member because ReceiveHead passes the same fields again.
  rawHeaders_ =
      FixedFields(server_, headers, withBody, bodyLength) + server_.auth.Header(method, target);
  char entry[kServerEntryCapacity];
  std::snprintf(entry, sizeof entry, "%s", server_.entry.c_str());
  bool reused = false;
  if (!OpenConnection(server_.pool, entry, &endpoint_, &reused, error)) return false;
  // From here Finish has an endpoint to settle, even when publishing or sending fails below.
  opened_ = true;
  const SocketWatch* watch = server_.watch;
  if (watch != nullptr && !watch->publish(watch->user, endpoint_.socketHandle)) {
    CloseEndpoint(&endpoint_);
    SetErrorText(error, "%s: stopped", method);
    return false;
  }
  published_ = watch != nullptr;
  return SendExchangeRequest(&endpoint_, method, target.c_str(), "HTTP/1.1", rawHeaders_.c_str(),
                             nullptr, error);
}

int32_t DavExchange::ReceiveHead(ErrorText* error) {
  return ReceiveAnswerHead(&endpoint_, method_.c_str(), rawHeaders_.c_str(), true, &answer_, error);
}

// Needs the head that ReceiveHead stored in answer_, so it must be called after it.
int32_t DavExchange::DropBody(ErrorText* error) {
  return ReceiveAnswerBody(&endpoint_, answer_, nullptr, error);
}

// Leaves both flags as they are, so that Finish still withdraws the socket from the watch.
void DavExchange::Cut() { CloseEndpoint(&endpoint_); }

bool DavExchange::Finish() {
  bool kept = true;
  if (published_) {
    // Each flag is cleared before its step, so a second call, such as the destructor's, does
    // nothing.
    published_ = false;
    // Withdrawing comes before the hand-back: a stop must not hit a socket that the pool may
    // already have lent to another request.
    kept = server_.watch->withdraw(server_.watch->user);
    if (!kept) CloseEndpoint(&endpoint_);
  }
  if (opened_) {
    opened_ = false;
    char entry[kServerEntryCapacity];
    std::snprintf(entry, sizeof entry, "%s", server_.entry.c_str());
    FinishConnection(server_.pool, entry, &endpoint_);
  }
  return kept;
}

}  // namespace bramblewick
