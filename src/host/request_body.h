// A request body as the event loop receives it, before the request reaches a request thread:
// in memory up to kBodyMemoryLimit, the rest in an anonymous temporary file. A chunked body is
// decoded on the way in; the module is only ever given the decoded bytes.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/request_head.h"
#include "platform/error.h"

namespace bramblewick {

// buffer_body: the same parser reads the head and goes on to decode a chunked body.
using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

constexpr size_t kBodyMemoryLimit = 1024 * 1024;
// Undecoded bytes held while a chunk header is completed; a longer chunk line is refused.
constexpr size_t kChunkLineLimit = 64 * 1024;

// What taking in a body came to so far.
enum class BodyOutcome {
  kNeedMore,     // more bytes must come from the client
  kComplete,     // the whole body is held
  kMalformed,    // broken chunk framing, or a chunk line over kChunkLineLimit
  kTooLarge,     // the decoded body would pass the body limit
  kSpoolFailed,  // the temporary file could not be opened or written (disk full, folder gone)
};

class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() { Reset(); }

  // Starts a body with the framing the head decided (length: its Content-Length).
  void Start(BodyFraming framing, uint64_t length);

  // Moves body bytes from the front of pending into the body, never past the body's end: what
  // follows (a pipelined request) stays in pending. parser is the head's parser, which goes on
  // to decode a chunked body within maxBody.
  BodyOutcome Take(std::string& pending, HeadParser& parser, uint64_t maxBody);

  // How many bytes the event loop should read next: never past a length-framed body's end.
  size_t ReadSize(size_t piece) const;

  // The body's length so far (the whole length once Take returned kComplete).
  uint64_t size() const { return size_; }

  // Up to n body bytes from offset; fewer only at the body's end or when the file fails.
  size_t Read(uint64_t offset, char* out, size_t n) const;

  // Why the last kSpoolFailed came: "open FILE: reason" or "write FILE: reason".
  const char* failure() const { return failure_.text; }

  // Drops the body and closes its file.
  void Reset();

 private:
  bool Append(const char* data, size_t n);

  BodyFraming framing_ = BodyFraming::kNone;
  uint64_t remaining_ = 0;  // length framing: bytes still to come
  bool parserReady_ = false;
  // Chunked framing: how many bytes at pending's front the parser has seen without being able
  // to go on (an unfinished chunk line). It is offered them again only once a new line end has
  // come, so a line sent a byte at a time costs linear time, not quadratic.
  size_t lineScanned_ = 0;
  std::vector<char> decode_;  // where the parser decodes chunk data, made once per body
  std::string memory_;        // the body's first bytes
  int fd_ = -1;               // the rest, when there is more than kBodyMemoryLimit
  std::string fileName_;      // fd_'s name before it was unlinked, for failure texts
  uint64_t size_ = 0;
  ErrorText failure_;
};

}  // namespace bramblewick
