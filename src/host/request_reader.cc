#include "host/request_reader.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>

namespace bramblewick {

namespace {

namespace http = boost::beast::http;

// Bytes read at a time while a head or a body comes.
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kBodyReadPiece = 64 * 1024;

// Empty lines before a request line are ignored (RFC 9112, section 2.2).
void DropBlankLines(std::string& pending) {
  size_t blank = 0;
  while (blank < pending.size() && blank < kHeadLimit &&
         (pending[blank] == '\r' || pending[blank] == '\n')) {
    ++blank;
  }
  pending.erase(0, blank);
}

// Takes the accepted head out of pending and starts its body.
void BeginRequest(Connection& c) {
  c.received = std::chrono::steady_clock::now();
  c.rawHead.assign(c.pending, 0, c.headLength);
  c.pending.erase(0, c.headLength);
  const auto& request = c.head->get();
  c.expectContinue =
      request.version() >= 11 &&
      EqualsIgnoringCase(TrimWhitespace(request[http::field::expect]), "100-continue");
  c.body.Start(c.framing.framing, c.framing.length);
}

RequestStep NeedMore(Phase phase, size_t room) {
  RequestStep step;
  step.phase = phase;
  step.room = room;
  return step;
}

RequestStep Refuse(HostAnswer answer) {
  RequestStep step;
  step.kind = RequestStep::Kind::kRefuse;
  step.answer = answer;
  return step;
}

}  // namespace

RequestStep AdvanceRequest(Connection& c, uint64_t maxBodyBytes) {
  if (c.head == nullptr) {
    DropBlankLines(c.pending);
    if (c.pending.empty()) return NeedMore(Phase::kIdle, kReadPiece);
    HeadOutcome outcome = ParseRequestHead(c, maxBodyBytes);
    if (outcome == HeadOutcome::kIncomplete) {
      // The head may be followed by read-ahead body bytes, so more than the head is read.
      constexpr size_t kLimit = kHeadLimit + kReadAheadLimit;
      size_t have = c.pending.size();
      if (have >= kLimit) return Refuse(AnswerFor(HeadOverLimit(c.pending)));
      return NeedMore(Phase::kHead, std::min(kReadPiece, kLimit - have));
    }
    if (outcome != HeadOutcome::kReady) return Refuse(AnswerFor(outcome));
    BeginRequest(c);
  }
  BodyOutcome outcome = c.body.Take(c.pending, *c.head, maxBodyBytes);
  if (outcome == BodyOutcome::kComplete) {
    RequestStep step;
    step.kind = RequestStep::Kind::kReady;
    return step;
  }
  if (outcome != BodyOutcome::kNeedMore) return Refuse(AnswerFor(outcome));
  return NeedMore(Phase::kBody, c.body.ReadSize(kBodyReadPiece));
}

void FinishRequest(Connection& c) {
  c.head.reset();
  c.rawHead.clear();
  c.body.Reset();
}

}  // namespace bramblewick
