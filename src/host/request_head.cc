// Request head parsing and the checks that the HTTP parser leaves to its caller: raw line
// framing, and the one body framing that a request may use. Kept free of I/O, so that the rules
// hold whatever order the fields came in and however the bytes were split.
#include "host/request_head.h"

#include <boost/beast/http/error.hpp>
#include <limits>
#include <memory>

#include "host/connection.h"

namespace bramblewick {

namespace {

namespace http = boost::beast::http;

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view WithoutLeadingZeros(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

// The value of a digit string; false when it does not fit 64 bits.
bool DigitsValue(std::string_view digits, uint64_t* value) {
  *value = 0;
  for (char c : WithoutLeadingZeros(digits)) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (*value > (UINT64_MAX - digit) / 10) return false;
    *value = *value * 10 + digit;
  }
  return true;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimWhitespace(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

FramingDecision ClassifyFraming(const std::vector<std::string_view>& contentLengths,
                                const std::vector<std::string_view>& transferEncodings,
                                uint64_t maxBody) {
  FramingDecision decision;
  if (!contentLengths.empty() && !transferEncodings.empty()) {
    decision.outcome = HeadOutcome::kMalformed;
    return decision;
  }
  if (!transferEncodings.empty()) {
    // Only a single "chunked" coding is understood; anything layered on it or instead of it
    // would leave the body's end to a decoder the host does not have.
    int chunked = 0;
    int other = 0;
    for (std::string_view value : transferEncodings) {
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view token = TrimWhitespace(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (token.empty()) continue;
        if (EqualsIgnoringCase(token, "chunked")) {
          ++chunked;
        } else {
          ++other;
        }
      }
    }
    if (chunked != 1 || other != 0) {
      decision.outcome = HeadOutcome::kUnsupportedCoding;
      return decision;
    }
    decision.framing = BodyFraming::kChunked;
    return decision;
  }
  if (!contentLengths.empty()) {
    std::string_view first;
    for (std::string_view value : contentLengths) {
      value = TrimWhitespace(value);
      if (!IsDigits(value)) {
        decision.outcome = HeadOutcome::kMalformed;
        return decision;
      }
      if (first.empty()) {
        first = value;
      } else if (WithoutLeadingZeros(value) != WithoutLeadingZeros(first)) {
        decision.outcome = HeadOutcome::kMalformed;
        return decision;
      }
    }
    uint64_t length = 0;
    if (!DigitsValue(first, &length) || (maxBody != 0 && length > maxBody)) {
      decision.outcome = HeadOutcome::kBodyTooLarge;
      return decision;
    }
    decision.framing = BodyFraming::kLength;
    decision.length = length;
  }
  return decision;
}

bool HeadLinesWellFormed(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0') return false;
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
    if (c == '\n') {
      if (i == 0 || head[i - 1] != '\r') return false;
      // A line that starts with white space continues the previous field (obs-fold).
      if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return false;
    }
  }
  return true;
}

void CollectFramingFields(std::string_view head, std::vector<std::string_view>& contentLengths,
                          std::vector<std::string_view>& transferEncodings) {
  size_t lineEnd = head.find('\n');
  while (lineEnd != std::string_view::npos) {
    head = head.substr(lineEnd + 1);
    lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimWhitespace(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (EqualsIgnoringCase(name, "content-length")) contentLengths.push_back(value);
    if (EqualsIgnoringCase(name, "transfer-encoding")) transferEncodings.push_back(value);
  }
}

HeadOutcome HeadOverLimit(std::string_view pending) {
  size_t lineEnd = pending.substr(0, kHeadLimit).find("\r\n");
  return lineEnd == std::string_view::npos ? HeadOutcome::kUriTooLong : HeadOutcome::kHeadTooLarge;
}

HeadOutcome ParseRequestHead(Connection& c, uint64_t maxBodyBytes) {
  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  // Lengths are judged by ClassifyFraming. (Boost 1.74 compares a length with an empty limit
  // as "over", so the limit is set to the largest value rather than left empty.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
  boost::beast::error_code ec;
  size_t used = parser->put(boost::asio::buffer(c.pending), ec);
  if (ec == http::error::need_more) {
    return c.pending.size() > kHeadLimit ? HeadOverLimit(c.pending) : HeadOutcome::kIncomplete;
  }
  if (ec == http::error::header_limit) return HeadOverLimit(c.pending);
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length) {
    // The parser stops at the second framing field it dislikes, so which answer it leads to
    // would depend on field order; judge all framing fields together instead.
    std::string_view raw(c.pending);
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string_view::npos) raw = raw.substr(0, end + 4);
    CollectFramingFields(raw, lengths, codings);
    FramingDecision decision = ClassifyFraming(lengths, codings, maxBodyBytes);
    return decision.outcome != HeadOutcome::kReady ? decision.outcome : HeadOutcome::kMalformed;
  }
  if (ec) return HeadOutcome::kMalformed;
  if (!HeadLinesWellFormed(std::string_view(c.pending.data(), used)))
    return HeadOutcome::kMalformed;
  const auto& request = parser->get();
  for (const auto& field : request) {
    if (field.name() == http::field::content_length) lengths.push_back(field.value());
    if (field.name() == http::field::transfer_encoding) codings.push_back(field.value());
  }
  FramingDecision decision = ClassifyFraming(lengths, codings, maxBodyBytes);
  if (decision.outcome != HeadOutcome::kReady) return decision.outcome;
  c.head = std::move(parser);
  c.headLength = used;
  c.framing = decision;
  return HeadOutcome::kReady;
}

}  // namespace bramblewick
