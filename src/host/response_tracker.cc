// The response side of connection reuse: a reading of the response framing that
// the module handed over, using the HTTP library's own response parser fed with exactly the
// bytes that went to the client.
#include "host/response_tracker.h"

#include <limits>

#include "host/request_head.h"

namespace bramblewick {

namespace {

namespace http = boost::beast::http;

// A response head beyond this size is not followed; the connection closes after it.
constexpr size_t kTrackedHeadLimit = 1024 * 1024;

}  // namespace

void ResponseTracker::Begin(std::string_view head, bool headRequest) {
  begun_ = true;
  failed_ = false;
  overran_ = false;
  headRequest_ = headRequest;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kTrackedHeadLimit));
  // Not boost::none: Boost 1.74 treats every announced length as over an empty limit.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(true);
  parser_->skip(headRequest);
  unparsed_.clear();
  size_t used = Parse(head.data(), head.size());
  Hold(head.data() + used, head.size() - used);
}

size_t ResponseTracker::Parse(const char* data, size_t n) {
  // Each round either takes bytes or stops, so the rounds are bounded by n.
  size_t taken = 0;
  while (!failed_ && taken < n && !parser_->is_done()) {
    boost::beast::error_code ec;
    size_t used = parser_->put(boost::asio::buffer(data + taken, n - taken), ec);
    taken += used;
    if (ec == http::error::need_more) break;
    if (ec) {
      failed_ = true;
      break;
    }
    if (used == 0) break;
  }
  return taken;
}

void ResponseTracker::Hold(const char* data, size_t n) {
  if (!failed_) unparsed_.assign(data, n);
  LimitHeld();
}

void ResponseTracker::LimitHeld() {
  if (unparsed_.size() > kTrackedHeadLimit) failed_ = true;
  if (failed_) unparsed_.clear();
}

size_t ResponseTracker::Accept(const char* data, size_t n) {
  if (!begun_ || failed_) return n;
  if (parser_->is_done()) {
    // A HEAD, 204 or 304 response has no body by rule: what is written for it is dropped
    // without doubt about where the response ended. Anything else past the end is a framing
    // the module disagrees with.
    unsigned status = parser_->status();
    if (!headRequest_ && status != 204 && status != 304) overran_ = n > 0;
    return 0;
  }
  size_t used = 0;
  if (unparsed_.empty()) {
    // Nothing held back: the parser reads the bytes where they are.
    used = Parse(data, n);
    if (!failed_ && !parser_->is_done() && used < n) Hold(data + used, n - used);
  } else {
    size_t before = unparsed_.size();
    unparsed_.append(data, n);
    size_t all = Parse(unparsed_.data(), unparsed_.size());
    used = all > before ? all - before : 0;
    unparsed_.erase(0, all);
    LimitHeld();
  }
  if (failed_) return n;
  if (parser_->is_done()) {
    // The parser was not done before these bytes: whatever it left of them runs past the end.
    unparsed_.clear();
    overran_ = used < n;
    return used;
  }
  return n;
}

bool ResponseTracker::EndedCleanly() const {
  if (!begun_ || failed_ || overran_ || !parser_->is_done()) return false;
  // An interim or switching status as the only head leaves the client waiting for more.
  if (parser_->status() / 100 == 1) return false;
  if (!parser_->keep_alive()) return false;
  // The parser accepts a coding it does not decode next to a length; a client may read either.
  unsigned codings = parser_->codings();
  if (codings > 0) {
    if (parser_->hasLength() || codings > 1) return false;
    if (!EqualsIgnoringCase(TrimWhitespace(parser_->firstCoding()), "chunked")) return false;
  }
  return true;
}

}  // namespace bramblewick
