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
  headRequest_ = headRequest;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kTrackedHeadLimit));
  // Not boost::none: Boost 1.74 treats every announced length as over an empty limit.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(true);
  parser_->skip(headRequest);
  unparsed_.assign(head.data(), head.size());
  Feed();
}

void ResponseTracker::Feed() {
  // Each round either consumes bytes or stops, so the rounds are bounded by the input size.
  while (!failed_ && !unparsed_.empty() && !parser_->is_done()) {
    boost::beast::error_code ec;
    size_t used = parser_->put(boost::asio::buffer(unparsed_), ec);
    unparsed_.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) {
      failed_ = true;
      break;
    }
    if (used == 0) break;
  }
  if (unparsed_.size() > kTrackedHeadLimit) failed_ = true;
  if (failed_) unparsed_.clear();
}

size_t ResponseTracker::Accept(const char* data, size_t n) {
  if (!begun_ || failed_) return n;
  if (parser_->is_done()) {
    // A HEAD, 204 or 304 response has no body by rule: what is written for it is dropped
    // without doubt about where the response ended. Anything else past the end is a framing
    // the module disagrees with.
    unsigned status = parser_->get().result_int();
    if (!headRequest_ && status != 204 && status != 304) overran_ = n > 0;
    return 0;
  }
  unparsed_.append(data, n);
  Feed();
  if (failed_) return n;
  if (parser_->is_done() && !unparsed_.empty()) {
    // The parser was not done before these bytes, so whatever it left over is a tail of them.
    size_t leftover = unparsed_.size() < n ? unparsed_.size() : n;
    unparsed_.clear();
    overran_ = true;
    return n - leftover;
  }
  return n;
}

bool ResponseTracker::EndedCleanly() const {
  if (!begun_ || failed_ || overran_ || !parser_->is_done()) return false;
  const auto& response = parser_->get();
  // An interim or switching status as the only head leaves the client waiting for more.
  if (response.result_int() / 100 == 1) return false;
  if (!parser_->keep_alive()) return false;
  // The parser accepts a coding it does not decode next to a length; a client may read either.
  auto codings = response.count(http::field::transfer_encoding);
  if (codings > 0) {
    if (response.count(http::field::content_length) > 0 || codings > 1) return false;
    if (!EqualsIgnoringCase(TrimWhitespace(response[http::field::transfer_encoding]), "chunked"))
      return false;
  }
  return true;
}

}  // namespace bramblewick
