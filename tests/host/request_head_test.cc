// The host's pure framing functions, in-process: ParseRequestHead (and through it
// HeadLinesWellFormed and ClassifyFraming) on raw heads, ClassifyFraming on field values, and
// ResponseTracker on the bytes a module writes, and the body length the module is told. Byte
// streams are fed whole and one byte at a time; both must come to the same outcome.
#include "host/request_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "host/connection.h"
#include "host/request.h"
#include "host/response_tracker.h"

namespace bramblewick {
namespace {

// The body limit that Parse hands to ParseRequestHead. Rows of HeadCases sit right at its edge: a
// length of 100 is accepted and 101 is refused with kBodyTooLarge, so changing this value means
// changing those rows.
constexpr uint64_t kMaxBody = 100;

// One request head and what parsing it must give. The defaults of framing and length let a refused
// row stop at its outcome, since those two are compared only for kReady heads.
struct HeadCase {
  const char* name;
  // A std::string and not a char pointer, because one row holds a NUL, at which a pointer's text
  // would end.
  std::string head;
  HeadOutcome outcome;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;
};

// Adds no line ending of its own, so fields must bring the blank line that ends the head, as in
// "Content-Length: 5\r\n\r\n".
std::string Put(const std::string& fields) { return "PUT / HTTP/1.1\r\nHost: t\r\n" + fields; }

const std::vector<HeadCase>& HeadCases() {
  // Built on the first call and shared by the whole-head and the byte-by-byte test, so a row added
  // here must hold for both ways of feeding.
  static const std::vector<HeadCase> cases = {
      {"no body", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", HeadOutcome::kReady},
      {"length", Put("Content-Length: 5\r\n\r\n"), HeadOutcome::kReady, BodyFraming::kLength, 5},
      {"length at the limit", Put("Content-Length: 100\r\n\r\n"), HeadOutcome::kReady,
       BodyFraming::kLength, 100},
      {"chunked", Put("Transfer-Encoding: chunked\r\n\r\n"), HeadOutcome::kReady,
       BodyFraming::kChunked},
      {"chunked in capitals", Put("Transfer-Encoding: CHUNKED\r\n\r\n"), HeadOutcome::kReady,
       BodyFraming::kChunked},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HeadOutcome::kReady},
      {"length and chunked", Put("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"),
       HeadOutcome::kMalformed},
      {"chunked and length", Put("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"),
       HeadOutcome::kMalformed},
      {"differing lengths", Put("Content-Length: 5\r\nContent-Length: 6\r\n\r\n"),
       HeadOutcome::kMalformed},
      {"signed length", Put("Content-Length: +5\r\n\r\n"), HeadOutcome::kMalformed},
      {"length list", Put("Content-Length: 5, 5\r\n\r\n"), HeadOutcome::kMalformed},
      {"gzip", Put("Transfer-Encoding: gzip\r\n\r\n"), HeadOutcome::kUnsupportedCoding},
      {"gzip, chunked", Put("Transfer-Encoding: gzip, chunked\r\n\r\n"),
       HeadOutcome::kUnsupportedCoding},
      {"chunked twice", Put("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"),
       HeadOutcome::kUnsupportedCoding},
      {"length over the limit", Put("Content-Length: 101\r\n\r\n"), HeadOutcome::kBodyTooLarge},
      {"length over 32 bits", Put("Content-Length: 4294967296\r\n\r\n"),
       HeadOutcome::kBodyTooLarge},
      {"head over 16 KiB", Put("X-Big: " + std::string(17000, 'a') + "\r\n\r\n"),
       HeadOutcome::kHeadTooLarge},
      {"request line over 16 KiB", "GET /" + std::string(16400, 'u') + " HTTP/1.1\r\n\r\n",
       HeadOutcome::kUriTooLong},
      {"bare LF", "GET / HTTP/1.1\nHost: t\n\n", HeadOutcome::kMalformed},
      {"bare CR", "GET / HTTP/1.1\r\nHost: t\rX: 1\r\n\r\n", HeadOutcome::kMalformed},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 24),
       HeadOutcome::kMalformed},
      {"folded field", Put("X-Folded: a\r\n b\r\n\r\n"), HeadOutcome::kMalformed},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", HeadOutcome::kMalformed},
      {"no version", "GET /\r\nHost: t\r\n\r\n", HeadOutcome::kMalformed},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", HeadOutcome::kMalformed},
  };
  return cases;
}

// Gives each test one Connection that all of its rows share. Parse replaces the pending bytes but
// does not clear connection_.head, so the tests reset the head themselves before the next row.
class ParseRequestHeadTest : public testing::Test {
 protected:
  // Parses text as the whole of what has been received so far.
  HeadOutcome Parse(const std::string& text) {
    connection_.pending = text;
    return ParseRequestHead(connection_, kMaxBody);
  }

  ParseRequestHeadTest() : socket_(io_), connection_(std::move(socket_)) {}

  // Members are built in the order of declaration and destroyed in reverse. The socket needs the
  // context for as long as it exists, and connection_ takes over the socket, so this order must
  // stay.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;  // moved into connection_, which never opens it
  Connection connection_;
};

TEST_F(ParseRequestHeadTest, WholeHeads) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    // A body or a pipelined request after the head changes nothing.
    ASSERT_EQ(Parse(c.head + "hello"), c.outcome);
    // A refused head must leave no parser behind. The check means something only because the reset
    // at the end of the loop removes the head of an earlier accepted row.
    if (c.outcome != HeadOutcome::kReady) {
      EXPECT_EQ(connection_.head, nullptr);
      continue;
    }
    ASSERT_NE(connection_.head, nullptr);
    // The length includes the blank line but not the "hello" after it: for the "no body" row that
    // is 16 + 9 + 2 = 27 of the 32 pending bytes.
    EXPECT_EQ(connection_.headLength, c.head.size());
    EXPECT_EQ(connection_.framing.framing, c.framing);
    EXPECT_EQ(connection_.framing.length, c.length);
    connection_.head.reset();
  }
}

TEST_F(ParseRequestHeadTest, HeadsOneByteAtATime) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    // Every shorter piece is incomplete, unless a refusal is certain before the end; then it
    // is the same refusal as for the whole head.
    HeadOutcome outcome = HeadOutcome::kIncomplete;
    size_t fed = 0;
    // Each round parses a longer prefix again from its first byte and stops at the first outcome
    // other than kIncomplete. As fed is raised before the cut, the first prefix has one byte, and
    // afterwards fed is the size of the last prefix parsed.
    while (outcome == HeadOutcome::kIncomplete && fed < c.head.size()) {
      outcome = Parse(c.head.substr(0, ++fed));
    }
    EXPECT_EQ(outcome, c.outcome) << "after " << fed << " of " << c.head.size() << " bytes";
    // Only an accepted head must take every byte, since it cannot be ready before its blank line
    // is whole. A refusal may come earlier, so fed is not checked for it.
    if (c.outcome == HeadOutcome::kReady) {
      EXPECT_EQ(fed, c.head.size());
    }
    connection_.head.reset();
  }
}

// Each row runs in its own order and reversed, so a verdict cannot depend on which field came
// first: "5" then "x" is as malformed as "x" then "5".
TEST(ClassifyFraming, FieldValuesInEitherOrder) {
  struct Case {
    std::vector<std::string_view> lengths;
    std::vector<std::string_view> codings;
    HeadOutcome outcome;
    BodyFraming framing;
    uint64_t length;
  };
  // Lengths are compared as numbers, so "007" and "7" agree. Leading zeros do not count towards
  // overflow: the padded 18446744073709551615 still fits 64 bits, while one more is kBodyTooLarge
  // and not kMalformed. In a coding list, blanks and an empty element are passed over, as "
  // chunked , " shows.
  const Case cases[] = {
      {{}, {}, HeadOutcome::kReady, BodyFraming::kNone, 0},
      {{" 7 "}, {}, HeadOutcome::kReady, BodyFraming::kLength, 7},
      {{"007", "7"}, {}, HeadOutcome::kReady, BodyFraming::kLength, 7},
      {{"0"}, {}, HeadOutcome::kReady, BodyFraming::kLength, 0},
      {{"4294967295"}, {}, HeadOutcome::kReady, BodyFraming::kLength, 4294967295u},
      {{"4294967296"}, {}, HeadOutcome::kReady, BodyFraming::kLength, 4294967296u},
      {{"0018446744073709551615"}, {}, HeadOutcome::kReady, BodyFraming::kLength, UINT64_MAX},
      {{"18446744073709551616"}, {}, HeadOutcome::kBodyTooLarge, BodyFraming::kNone, 0},
      {{"99999999999999999999999"}, {}, HeadOutcome::kBodyTooLarge, BodyFraming::kNone, 0},
      {{""}, {}, HeadOutcome::kMalformed, BodyFraming::kNone, 0},
      {{"5", "x"}, {}, HeadOutcome::kMalformed, BodyFraming::kNone, 0},
      {{"5", "6"}, {}, HeadOutcome::kMalformed, BodyFraming::kNone, 0},
      {{"5"}, {"chunked"}, HeadOutcome::kMalformed, BodyFraming::kNone, 0},
      {{}, {"Chunked"}, HeadOutcome::kReady, BodyFraming::kChunked, 0},
      {{}, {" chunked , "}, HeadOutcome::kReady, BodyFraming::kChunked, 0},
      {{}, {"chunked", "chunked"}, HeadOutcome::kUnsupportedCoding, BodyFraming::kNone, 0},
      {{}, {"gzip", "chunked"}, HeadOutcome::kUnsupportedCoding, BodyFraming::kNone, 0},
      {{}, {"identity"}, HeadOutcome::kUnsupportedCoding, BodyFraming::kNone, 0},
  };
  for (const Case& c : cases) {
    for (bool reversed : {false, true}) {
      // Copies, because the row is const and its own order is still needed for the trace.
      std::vector<std::string_view> lengths = c.lengths;
      std::vector<std::string_view> codings = c.codings;
      if (reversed) {
        std::reverse(lengths.begin(), lengths.end());
        std::reverse(codings.begin(), codings.end());
      }
      // A last argument of 0 sets no limit, as even UINT64_MAX is expected to be kReady. The
      // kBodyTooLarge rows therefore come from values that do not fit 64 bits.
      FramingDecision decision = ClassifyFraming(lengths, codings, 0);
      SCOPED_TRACE(testing::PrintToString(c.lengths) + " " + testing::PrintToString(c.codings));
      EXPECT_EQ(decision.outcome, c.outcome);
      EXPECT_EQ(decision.framing, c.framing);
      EXPECT_EQ(decision.length, c.length);
    }
  }
}

// A length that does not fit below 0xFFFFFFFF is presented as 0xFFFFFFFF ("that or more: read
// until ReadClient gives 0"); every smaller one exactly, as a module that knows nothing of the
// convention expects.
TEST(PresentBody, LengthsAroundFourGiB) {
  // The 1 is made 64 bits wide before the shift, since shifting a 32-bit value by 32 is undefined.
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  // The rows above 4 GiB would catch a plain cut to 32 bits: 5 GiB + 7 would become 0x40000007,
  // and 4 GiB itself would become 0, an empty body. At 4 GiB - 1 the exact length and the marker
  // are the same value.
  const struct {
    uint64_t total;
    size_t readAhead;
    uint32_t cbTotalBytes;
    uint32_t cbAvailable;
  } cases[] = {
      {0, 0, 0, 0},
      {k4GiB - 2, 49152, 0xFFFFFFFEu, 49152},
      {k4GiB - 1, 49152, 0xFFFFFFFFu, 49152},
      {k4GiB, 49152, 0xFFFFFFFFu, 49152},
      {k4GiB + 1, 49152, 0xFFFFFFFFu, 49152},
      {(uint64_t{5} << 30) + 7, 49152, 0xFFFFFFFFu, 49152},
      {UINT64_MAX, 0, 0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    PresentedBody presented = PresentBody(c.total, c.readAhead);
    EXPECT_EQ(presented.cbTotalBytes, c.cbTotalBytes);
    // The bytes already read are reported unchanged even where the total is capped.
    EXPECT_EQ(presented.cbAvailable, c.cbAvailable);
  }
}

TEST(HeadLinesWellFormed, LineEndingsNulAndFolding) {
  // Every CR needs an LF after it and every LF a CR before it, also at the very start and end of
  // the text. Spaces and tabs are fine inside a value, but at the start of a line they make it a
  // folded field, which is refused.
  const struct {
    std::string head;
    bool wellFormed;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX: a b\t c\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: t\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: t\r\n\n", false},
      {"GET / HTTP/1.1\r\nHost: t\r\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n\r", false},
      {std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 23), false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", false},
      {"\nGET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failure shows the CR, LF or NUL that matters.
    EXPECT_EQ(HeadLinesWellFormed(c.head), c.wellFormed) << testing::PrintToString(c.head);
  }
}

// A row's sent counts framing bytes as well as content: "5\r\nhel" is 6 bytes.
struct ResponseCase {
  const char* name;
  std::string head;  // as the module hands it over
  bool headRequest;
  std::string written;  // what the module then writes
  size_t sent;          // how many of those bytes go to the client
  bool endedCleanly;
};

const std::vector<ResponseCase>& ResponseCases() {
  // Ends after the status line, so a row adds its fields and the blank line; "\r\n" alone gives a
  // head without fields.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  // Overruns are cut where the framing ends and are not clean. Bodies of HEAD, 204 and 304
  // responses are dropped, yet the end is clean. With a broken head, an unsupported coding or a
  // coding beside a length, all bytes pass but the end is not clean. In "head fields written
  // later", 23 is the 21 bytes that finish the head plus "ok"; "ay" is held back.
  static const std::vector<ResponseCase> cases = {
      {"length", ok + "Content-Length: 5\r\n\r\n", false, "hello", 5, true},
      {"length, short", ok + "Content-Length: 5\r\n\r\n", false, "hel", 3, false},
      {"length, overrun", ok + "Content-Length: 5\r\n\r\n", false, "hello world", 5, false},
      {"empty body, overrun", ok + "Content-Length: 0\r\n\r\n", false, "x", 0, false},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n", false, chunked, chunked.size(), true},
      {"chunked, overrun", ok + "Transfer-Encoding: chunked\r\n\r\n", false, chunked + "junk",
       chunked.size(), false},
      {"chunked, unfinished", ok + "Transfer-Encoding: chunked\r\n\r\n", false, "5\r\nhel", 6,
       false},
      {"head fields written later", ok, false, "Content-Length: 2\r\n\r\nokay", 23, false},
      {"to the close", ok + "\r\n", false, "any length", 10, false},
      {"asks to close", ok + "Connection: close\r\nContent-Length: 2\r\n\r\n", false, "ok", 2,
       false},
      {"HEAD, body dropped", ok + "Content-Length: 5\r\n\r\n", true, "hello", 0, true},
      {"204, body dropped", "HTTP/1.1 204 No Content\r\n\r\n", false, "x", 0, true},
      {"304, body dropped", "HTTP/1.1 304 Not Modified\r\n\r\n", false, "x", 0, true},
      {"interim status only", "HTTP/1.1 100 Continue\r\n\r\n", false, "", 0, false},
      {"gzip coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, "zz", 2, false},
      {"two codings", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, chunked, chunked.size(), false},
      {"coding beside a length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       false, chunked, chunked.size(), false},
      {"broken head", "HTTP/1.1 200 OK\r\nBad Field\r\n\r\n", false, "hello", 5, false},
  };
  return cases;
}

TEST(ResponseTracker, WrittenWhole) {
  for (const ResponseCase& c : ResponseCases()) {
    SCOPED_TRACE(c.name);
    ResponseTracker tracker;
    tracker.Begin(c.head, c.headRequest);
    // Accept returns how many of the given bytes go on to the client, which may be fewer than it
    // was given.
    EXPECT_EQ(tracker.Accept(c.written.data(), c.written.size()), c.sent);
    EXPECT_EQ(tracker.EndedCleanly(), c.endedCleanly);
  }
}

TEST(ResponseTracker, WrittenOneByteAtATime) {
  for (const ResponseCase& c : ResponseCases()) {
    SCOPED_TRACE(c.name);
    ResponseTracker tracker;
    tracker.Begin(c.head, c.headRequest);
    size_t sent = 0;
    // The returns, 0 or 1 each, must add up to the count for the whole write, so the tracker has
    // to keep its place when a chunk size or a line ending is split between calls. For the row
    // that writes nothing, Accept is not called and the verdict rests on Begin alone.
    for (char byte : c.written) sent += tracker.Accept(&byte, 1);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(tracker.EndedCleanly(), c.endedCleanly);
  }
}

}  // namespace
}  // namespace bramblewick
