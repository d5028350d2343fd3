/*
 * Holds one request body, filled from the connection's received bytes and read back by offset.
 * Start fixes the framing, Take then runs once per arrival of bytes and passes what belongs to the
 * body to Append, and Read joins the memory part and the file part. The memory part is a prefix
 * that stops growing once the file is open, and size_ counts both.
 */
#include "host/request_body.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <vector>

#include "host/spool_file.h"

namespace bramblewick {

namespace {

namespace http = boost::beast::http;

constexpr size_t kDecodePiece = 64 * 1024;

}  // namespace

void RequestBody::Start(BodyFraming framing, uint64_t length) {
  Reset();
  framing_ = framing;
  // Without a body this is 0, so the first Take completes at once and leaves pending untouched.
  remaining_ = framing == BodyFraming::kLength ? length : 0;
}

void RequestBody::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  memory_.clear();
  size_ = 0;
  remaining_ = 0;
  parserReady_ = false;
  lineScanned_ = 0;
  // Swapping releases the buffer's memory, which clear() would keep while the connection idles.
  std::vector<char>().swap(decode_);
  framing_ = BodyFraming::kNone;
}

bool RequestBody::Append(const char* data, size_t n) {
  // A piece is never split. With 1,000,000 bytes held, 60,000 more would pass 1,048,576, so all
  // 60,000 go to the file, as does everything later, even a piece that would fit.
  if (fd_ < 0 && memory_.size() + n <= kBodyMemoryLimit) {
    memory_.append(data, n);
  } else {
    if (fd_ < 0) fd_ = OpenSpoolFile(&failure_, &fileName_);
    if (fd_ < 0 || !WriteAllToFile(fd_, data, n, fileName_, &failure_)) return false;
  }
  size_ += n;
  return true;
}

size_t RequestBody::ReadSize(size_t piece) const {
  if (framing_ == BodyFraming::kLength)
    return static_cast<size_t>(std::min<uint64_t>(piece, remaining_));
  return piece;
}

size_t RequestBody::Read(uint64_t offset, char* out, size_t n) const {
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  size_t got = 0;
  if (offset < memory_.size()) {
    got = std::min(n, memory_.size() - static_cast<size_t>(offset));
    memcpy(out, memory_.data() + offset, got);
  }
  if (got < n && fd_ >= 0) {
    // File offsets start where memory ends: with 1,000,000 bytes in memory, body offset 1,000,100
    // is file offset 100.
    got += ReadFileAt(fd_, offset + got - memory_.size(), out + got, n - got);
  }
  return got;
}

BodyOutcome RequestBody::Take(std::string& pending, HeadParser& parser, uint64_t maxBody) {
  if (framing_ != BodyFraming::kChunked) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(pending.size(), remaining_));
    if (take > 0 && !Append(pending.data(), take)) return BodyOutcome::kSpoolFailed;
    pending.erase(0, take);
    remaining_ -= take;
    return remaining_ == 0 ? BodyOutcome::kComplete : BodyOutcome::kNeedMore;
  }
  if (!parserReady_) {
    // The head was parsed with the largest limit and eager off, so both are set before any chunk
    // is decoded.
    parser.body_limit(maxBody != 0 ? maxBody : std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    parserReady_ = true;
  }
  if (lineScanned_ > 0) {
    // Nothing can go on before the open line ends.
    if (pending.find('\n', lineScanned_) == std::string::npos) {
      if (pending.size() >= kChunkLineLimit) return BodyOutcome::kMalformed;
      lineScanned_ = pending.size();
      return BodyOutcome::kNeedMore;
    }
    lineScanned_ = 0;
  }
  if (decode_.empty()) decode_.resize(kDecodePiece);
  // Each round consumes received bytes or asks for more.
  for (;;) {
    if (parser.is_done()) return BodyOutcome::kComplete;
    if (pending.empty()) return BodyOutcome::kNeedMore;
    // The parser shrinks size as it writes, so the whole buffer is offered anew each round; 65,036
    // left of 65,536 means 500 bytes produced.
    parser.get().body().data = decode_.data();
    parser.get().body().size = decode_.size();
    boost::beast::error_code ec;
    // At most a line's limit at a time, so a chunk line over the limit is refused whether it
    // came in one read or in many.
    size_t window = std::min(pending.size(), kChunkLineLimit);
    size_t used = parser.put(boost::asio::buffer(pending.data(), window), ec);
    pending.erase(0, used);
    size_t produced = decode_.size() - parser.get().body().size;
    // Decoded bytes are stored before ec is examined, since a put that reports an error may also
    // have produced data.
    if (produced > 0 && !Append(decode_.data(), produced)) return BodyOutcome::kSpoolFailed;
    if (parser.is_done()) return BodyOutcome::kComplete;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::body_limit) return BodyOutcome::kTooLarge;
    if (ec && ec != http::error::need_more) return BodyOutcome::kMalformed;
    if (ec == http::error::need_more || used == 0) {
      if (used > 0) continue;  // bytes past the window may complete what is open
      if (window >= kChunkLineLimit) return BodyOutcome::kMalformed;
      lineScanned_ = pending.size();
      return BodyOutcome::kNeedMore;
    }
  }
}

}  // namespace bramblewick
