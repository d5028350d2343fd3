// RequestBody in-process: length-framed and chunked bodies fed whole and in pieces of several
// sizes come to the same outcome and the same bytes, read back across the boundary between
// memory and the temporary file; what follows a body stays for the next request; a body
// started over keeps nothing of the last; a temporary file that cannot be opened is refused
// with the failing call named.
#include "host/request_body.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bramblewick {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kNext[] = "GET /next HTTP/1.1\r\n";

std::string Bytes(size_t n, int seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096 + seed) & 0xff);
  return bytes;
}

// body as chunks of at most chunk bytes, then the last chunk.
std::string Chunked(const std::string& body, size_t chunk) {
  std::string wire;
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    size_t n = std::min(chunk, body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size + body.substr(at, n) + "\r\n";
  }
  return wire + "0\r\n\r\n";
}

// A parser that has read a PUT's head with the given framing field.
std::unique_ptr<HeadParser> ParsedHead(const std::string& field) {
  auto parser = std::make_unique<HeadParser>();
  parser->eager(false);
  parser->body_limit(UINT64_MAX);
  std::string head = "PUT /f HTTP/1.1\r\nHost: t\r\n" + field + "\r\n\r\n";
  boost::beast::error_code ec;
  parser->put(boost::asio::buffer(head), ec);
  EXPECT_TRUE(parser->is_header_done()) << ec.message();
  return parser;
}

struct BodyCase {
  const char* name;
  BodyFraming framing;
  std::string wire;  // the body as the client sends it, then kNext
  std::string body;  // what the module must be given
  uint64_t maxBody;
  BodyOutcome outcome;
};

// Feeds wire in pieces of piece bytes (as the event loop receives them) until an outcome other
// than kNeedMore; pending keeps what was not taken.
BodyOutcome Feed(RequestBody& body, HeadParser& parser, const std::string& wire, size_t piece,
                 uint64_t maxBody, std::string& pending) {
  BodyOutcome outcome = BodyOutcome::kNeedMore;
  size_t at = 0;
  while (outcome == BodyOutcome::kNeedMore && at < wire.size()) {
    size_t n = std::min(piece, wire.size() - at);
    pending.append(wire, at, n);
    at += n;
    outcome = body.Take(pending, parser, maxBody);
  }
  pending.append(wire, at, std::string::npos);
  return outcome;
}

TEST(RequestBodyTest, BodiesFedWholeOrInPiecesComeOutWholeAndLeaveTheNextRequest) {
  const std::string small = Bytes(10, 1);
  const std::string large = Bytes(3 * kMiB + 17, 2);
  const std::vector<BodyCase> cases = {
      {"length", BodyFraming::kLength, small, small, 0, BodyOutcome::kComplete},
      {"length, spilled to the file", BodyFraming::kLength, large, large, 0,
       BodyOutcome::kComplete},
      {"chunked", BodyFraming::kChunked, Chunked(small, 3), small, 0, BodyOutcome::kComplete},
      {"chunked, spilled to the file", BodyFraming::kChunked, Chunked(large, 1000 * 1000), large, 0,
       BodyOutcome::kComplete},
      {"chunked with a trailer", BodyFraming::kChunked, "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc", 0,
       BodyOutcome::kComplete},
      {"chunked over the limit", BodyFraming::kChunked, Chunked(Bytes(200, 3), 50), "", 100,
       BodyOutcome::kTooLarge},
      {"chunk size not hex", BodyFraming::kChunked, "zz\r\nabc\r\n0\r\n\r\n", "", 0,
       BodyOutcome::kMalformed},
      {"chunk line that does not end within its limit", BodyFraming::kChunked,
       "3;" + std::string(kChunkLineLimit, 'x'), "", 0, BodyOutcome::kMalformed},
      {"chunk line over its limit that ends", BodyFraming::kChunked,
       "3;" + std::string(kChunkLineLimit + 10, 'x') + "\r\nabc\r\n0\r\n\r\n", "", 0,
       BodyOutcome::kMalformed},
  };
  for (const BodyCase& c : cases) {
    std::vector<size_t> pieces = {c.wire.size() + sizeof kNext, 4093, 65536};
    if (c.wire.size() < 100 * 1000) pieces.push_back(1);
    for (size_t piece : pieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto parser = ParsedHead(c.framing == BodyFraming::kChunked
                                   ? "Transfer-Encoding: chunked"
                                   : "Content-Length: " + std::to_string(c.wire.size()));
      RequestBody body;
      body.Start(c.framing, c.wire.size());
      std::string pending;
      BodyOutcome outcome = Feed(body, *parser, c.wire + kNext, piece, c.maxBody, pending);
      ASSERT_EQ(outcome, c.outcome);
      if (outcome != BodyOutcome::kComplete) continue;
      EXPECT_EQ(pending, kNext) << "the next request stays";
      ASSERT_EQ(body.size(), c.body.size());
      std::string read(c.body.size(), '\0');
      EXPECT_EQ(body.Read(0, read.data(), read.size()), c.body.size());
      EXPECT_TRUE(read == c.body);
      // Across the boundary between memory and the file, and past the end.
      if (c.body.size() > kBodyMemoryLimit) {
        char across[10];
        ASSERT_EQ(body.Read(kBodyMemoryLimit - 5, across, sizeof across), sizeof across);
        EXPECT_EQ(std::string(across, sizeof across), c.body.substr(kBodyMemoryLimit - 5, 10));
      }
      char beyond[4];
      EXPECT_EQ(body.Read(c.body.size() - 2, beyond, sizeof beyond), 2u);
      EXPECT_EQ(body.Read(c.body.size(), beyond, sizeof beyond), 0u);
    }
  }
}

TEST(RequestBodyTest, ALengthBodyIsReadNoFurtherThanItsEnd) {
  RequestBody body;
  body.Start(BodyFraming::kLength, 100);
  EXPECT_EQ(body.ReadSize(64 * 1024), 100u);
  auto parser = ParsedHead("Content-Length: 100");
  std::string pending(60, 'a');
  EXPECT_EQ(body.Take(pending, *parser, 0), BodyOutcome::kNeedMore);
  EXPECT_EQ(body.ReadSize(64 * 1024), 40u);
  EXPECT_EQ(body.ReadSize(16), 16u);
}

TEST(RequestBodyTest, ABodyStartedOverKeepsNothingOfTheLast) {
  RequestBody body;
  auto parser = ParsedHead("Content-Length: 1");
  const std::string large = Bytes(2 * kMiB, 4);
  body.Start(BodyFraming::kLength, large.size());
  std::string pending = large;
  ASSERT_EQ(body.Take(pending, *parser, 0), BodyOutcome::kComplete);
  body.Start(BodyFraming::kLength, 5);
  pending = "hello";
  ASSERT_EQ(body.Take(pending, *parser, 0), BodyOutcome::kComplete);
  EXPECT_EQ(body.size(), 5u);
  char read[8] = {};
  EXPECT_EQ(body.Read(0, read, sizeof read), 5u);
  EXPECT_STREQ(read, "hello");
}

TEST(RequestBodyTest, ATemporaryFileThatCannotBeOpenedNamesTheCall) {
  const char* old = getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/nonexistent-folder", 1);
  RequestBody body;
  auto parser = ParsedHead("Content-Length: 1");
  body.Start(BodyFraming::kLength, 2 * kMiB);
  std::string pending = Bytes(2 * kMiB, 5);
  BodyOutcome outcome = body.Take(pending, *parser, 0);
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(outcome, BodyOutcome::kSpoolFailed);
  const std::string failure = body.failure();
  EXPECT_EQ(failure.rfind("open /nonexistent-folder/bramblewick-host-", 0), 0u) << failure;
  EXPECT_NE(failure.find(": No such file or directory"), std::string::npos) << failure;
}

}  // namespace
}  // namespace bramblewick
