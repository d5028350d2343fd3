// AdvanceRequest in-process: a client's byte stream, fed whole, one byte at a time and in
// pieces of the size each step asks for, comes to the same requests, refusals and final phase;
// bytes after a request stay for the next one; a step that waits always asks for at least one
// byte.
#include "host/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace bramblewick {
namespace {

constexpr uint64_t kMaxBody = 100;

struct StreamCase {
  const char* name;
  std::string stream;
  // "METHOD TARGET body" per request served, then "refused STATUS" if one is refused.
  std::vector<std::string> events;
  Phase waitsIn = Phase::kIdle;  // when nothing was refused: the phase of the last wait
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string Put(const std::string& target, const std::string& body) {
  return "PUT " + target +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

const std::vector<StreamCase>& Cases() {
  static const std::vector<StreamCase> cases = {
      {"nothing", "", {}, Phase::kIdle},
      {"pipelined requests",
       Get("/a") + Put("/b", "hello") + Get("/c"),
       {"GET /a ", "PUT /b hello", "GET /c "}},
      {"blank lines before heads",
       "\r\n\r\n" + Get("/a") + "\r\n" + Get("/b"),
       {"GET /a ", "GET /b "}},
      {"a head still arriving", Get("/a") + "GET /b HTTP/1.1\r\nHo", {"GET /a "}, Phase::kHead},
      {"a body still arriving",
       "PUT /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhel",
       {},
       Phase::kBody},
      {"chunked, then another",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n" +
           Get("/b"),
       {"PUT /a abcde", "GET /b "}},
      {"a broken head after a good one",
       Get("/a") + "GET / HTTP/1.1\r\nHost t\r\n\r\n",
       {"GET /a ", "refused 400"}},
      {"a request line past the head limit",
       "GET /" + std::string(70 * 1024, 'u'),
       {"refused 414"}},
      {"a field past the head limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'f'),
       {"refused 431"}},
      {"an announced body over the limit",
       Put("/a", std::string(kMaxBody + 1, 'x')),
       {"refused 413"}},
      {"a chunked body over the limit",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
           std::string(101, 'x') + "\r\n0\r\n\r\n",
       {"refused 413"}},
      {"a broken chunk",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"refused 400"}},
      {"an unknown coding",
       "PUT /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"refused 501"}},
  };
  return cases;
}

// A connection that is never opened: only its buffered bytes, head and body are used.
struct Unopened {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  Connection c{std::move(socket)};
};

// Steps through stream, giving the connection at most piece bytes (and never more than a step
// asks for) each time a step needs more. Returns the events; *waitsIn is the last wait's phase.
std::vector<std::string> Step(const std::string& stream, size_t piece, Phase* waitsIn) {
  Unopened unopened;
  Connection& c = unopened.c;
  std::vector<std::string> events;
  size_t at = 0;
  for (int steps = 0; steps < 1000000; ++steps) {
    RequestStep step = AdvanceRequest(c, kMaxBody);
    if (step.kind == RequestStep::Kind::kRefuse) {
      events.push_back("refused " + std::to_string(StatusOf(step.answer)));
      return events;
    }
    if (step.kind == RequestStep::Kind::kReady) {
      const auto& request = c.head->get();
      std::string body(c.body.size(), '\0');
      body.resize(c.body.Read(0, body.data(), body.size()));
      events.push_back(std::string(request.method_string()) + " " + std::string(request.target()) +
                       " " + body);
      FinishRequest(c);
      continue;
    }
    *waitsIn = step.phase;
    EXPECT_GT(step.room, 0u) << "a wait that asks for nothing never ends";
    if (at == stream.size() || step.room == 0) return events;
    size_t n = std::min({piece, step.room, stream.size() - at});
    c.pending.append(stream, at, n);
    at += n;
  }
  ADD_FAILURE() << "no end";
  return events;
}

TEST(AdvanceRequestTest, StreamsComeToTheSameRequestsWholeOrInPieces) {
  for (const StreamCase& c : Cases()) {
    for (size_t piece : {c.stream.size() + 1, size_t{1}, size_t{7}, size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Phase waitsIn = Phase::kClosed;
      EXPECT_EQ(Step(c.stream, piece, &waitsIn), c.events);
      bool refused = !c.events.empty() && c.events.back().rfind("refused", 0) == 0;
      if (!refused) {
        EXPECT_EQ(waitsIn, c.waitsIn);
      }
    }
  }
}

TEST(AdvanceRequestTest, ABodyIsNeverReadPastItsEnd) {
  Unopened unopened;
  Connection& c = unopened.c;
  c.pending = "PUT /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhel";
  RequestStep step = AdvanceRequest(c, 0);
  ASSERT_EQ(step.kind, RequestStep::Kind::kNeedMore);
  EXPECT_EQ(step.phase, Phase::kBody);
  EXPECT_EQ(step.room, 7u);
  EXPECT_TRUE(c.pending.empty());
}

}  // namespace
}  // namespace bramblewick
