// Tests of one upstream exchange against scripted loopback servers: the exact request bytes,
// the body streamed from a file, the response head found without over-reading, each way a body
// is framed (length, chunked with its framing kept, close of the connection, none) and handed
// on in bounded pieces, the heads refused before a client could misread them, the failure path
// and the cases that must not claim bytes that never arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "upstream/connection_pool.h"
#include "upstream/exchange_internal.h"
#include "upstream/upstream.h"

namespace bramblewick {
namespace {

using test::Reply;
using test::ScriptedServer;
using test::ScriptPiece;

// Receive time-out the tests put on the client socket, so that a wrong extra receive fails in
// seconds instead of after 30. No correct path ever waits for it.
constexpr int kTestTimeoutMs = 5000;
// Limit in milliseconds handed to WaitForConnections before a test looks at what the server
// received. It is reached only when something has gone wrong, so it can be generous without
// slowing a passing run.
constexpr int kServeWaitMs = 10000;

const char kChunked15[] = "5\r\nhello\r\n0\r\n\r\n";

// A sink that records what the exchange delivers: the head, and each body piece's size. It can
// ask to stop once `stopAfter` body bytes have come.
struct Captured {
  bool headSeen = false;
  RelayHead head;
  std::string body;
  std::vector<size_t> pieces;
  // With the default the body can never grow to this size, so the body callback keeps answering
  // true and the exchange runs to its end.
  size_t stopAfter = SIZE_MAX;
  ResponseSink sink;

  // The callbacks capture nothing and find their object through the user pointer, which is set to
  // this object here. They also check the order of delivery: a single head, then body pieces that
  // are neither empty nor larger than kBodyPieceCapacity.
  Captured() {
    sink.user = this;
    sink.head = [](void* user, const RelayHead& head) {
      Captured* self = static_cast<Captured*>(user);
      EXPECT_FALSE(self->headSeen) << "a second head";
      self->headSeen = true;
      self->head = head;
      return true;
    };
    sink.body = [](void* user, const uint8_t* bytes, size_t count) {
      Captured* self = static_cast<Captured*>(user);
      EXPECT_TRUE(self->headSeen) << "body before head";
      EXPECT_GT(count, 0u);
      EXPECT_LE(count, kBodyPieceCapacity);
      self->body.append(reinterpret_cast<const char*>(bytes), count);
      self->pieces.push_back(count);
      // False asks the exchange to stop. The test is made after the append, so the piece that
      // crosses the limit is still recorded: with stopAfter 1 and a first piece of 5 bytes, the
      // body holds 5 bytes and the answer is false.
      return self->body.size() < self->stopAfter;
    };
  }
  // A copy would carry a user pointer that still leads to the first object, and the callbacks
  // would then record into that one. Pass a Captured by pointer or reference instead.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  const char* statusText() const { return head.statusText; }
  const char* headerBlock() const { return head.headerBlock; }
};

// Connects endpoint to server; the client's receive time-out is shortened to kTestTimeoutMs.
void Connect(UpstreamEndpoint* endpoint, const ScriptedServer& server) {
  ParseEndpoint(endpoint, server.Entry().c_str());
  ASSERT_TRUE(ConnectEndpoint(endpoint));
  // This has to follow the connect, because the limit belongs to the socket that ConnectEndpoint
  // has just opened, and it replaces the 30 s set there. Tests that need a shorter limit call
  // SetSocketTimeouts again after this helper.
  ASSERT_TRUE(SetSocketTimeouts(endpoint->socketHandle, kTestTimeoutMs));
}

// Runs RelayExchange with the fixed URL /a and HTTP/1.1. A null response passes a null sink, which
// is more than leaving out the recording: without a sink the exchange also accepts heads that it
// refuses when there is a client to hand them to.
int32_t Exchange(UpstreamEndpoint* endpoint, const char* method, Captured* response,
                 const char* rawHeaders = "", FILE* bodyFile = nullptr,
                 ErrorText* error = nullptr) {
  return RelayExchange(endpoint, method, "/a", "HTTP/1.1", rawHeaders, bodyFile,
                       response != nullptr ? &response->sink : nullptr, error);
}

// Reads exactly `count` bytes still waiting on the socket (empty string on a short read).
std::string Leftover(int socket, size_t count) {
  std::string bytes;
  char piece[4096];
  for (int i = 0; i < 10000 && bytes.size() < count; ++i) {
    // Asks for no more than is still missing, so bytes beyond count stay on the socket. For 834
    // missing bytes it asks for 834, for 5000 it asks for 4096 and then for the rest.
    size_t want = count - bytes.size() < sizeof(piece) ? count - bytes.size() : sizeof(piece);
    int64_t got = ReceiveBytes(socket, piece, want);
    // A close, an error or a time-out throws away what was gathered, so the caller's comparison
    // with the expected text fails as a whole instead of matching a part.
    if (got <= 0) return std::string();
    bytes.append(piece, static_cast<size_t>(got));
  }
  return bytes;
}

// The server's record of the connection is compared with the full expected text, so an added
// header, a changed blank or a lost line end shows up. The Destination rows also fix what the
// rewrite leaves alone: blanks before the URL, the spelling of the field name, and a second
// Destination line.
TEST(ExchangeTest, SendsTheRequestHeadExactly) {
  // 8 bytes of name and blank, 2037 of value and 2 of line end make the 2047 bytes asserted below.
  // The last case joins this block with a 15-character method, a 1023-character URL and a
  // 15-character version.
  const std::string longHeaders = std::string("X-Long: ") + std::string(2037, 'v') + "\r\n";
  ASSERT_EQ(longHeaders.size(), 2047u);
  struct Case {
    std::string method, url, version, rawHeaders, expected;
  };
  const Case cases[] = {
      {"PUT", "/a", "HTTP/1.1", "", "PUT /a HTTP/1.1\r\n\r\n"},
      {"MOVE", "/x y", "HTTP/1.0", "Destination: /b\r\nDepth: 0\r\n",
       "MOVE /x y HTTP/1.0\r\nDestination: /b\r\nDepth: 0\r\n\r\n"},
      // A Destination URL takes the connection's scheme (plain here); only the first one.
      {"COPY", "/a", "HTTP/1.1", "Destination: https://relay:8443/b\r\n",
       "COPY /a HTTP/1.1\r\nDestination: http://relay:8443/b\r\n\r\n"},
      {"MOVE", "/a", "HTTP/1.1",
       "X: 1\r\ndestination:  HTTPS://h/b\r\nDestination: https://h/c\r\n",
       "MOVE /a HTTP/1.1\r\nX: 1\r\ndestination:  http://h/b\r\nDestination: https://h/c\r\n\r\n"},
      {"COPY", "/a", "HTTP/1.1", "Destination: http://h/b\r\n",
       "COPY /a HTTP/1.1\r\nDestination: http://h/b\r\n\r\n"},
      // The longest texts callers pass: nothing is cut.
      {std::string(15, 'M'), std::string("/") + std::string(1022, 'u'),
       std::string("HTTP/1.1") + std::string(7, '1'), longHeaders,
       std::string(15, 'M') + " /" + std::string(1022, 'u') + " HTTP/1.1" + std::string(7, '1') +
           "\r\n" + longHeaders + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedServer server(Reply("HTTP/1.1 204 No Content\r\n\r\n"));
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    EXPECT_EQ(RelayExchange(&endpoint, c.method.c_str(), c.url.c_str(), c.version.c_str(),
                            c.rawHeaders.c_str(), nullptr, nullptr),
              204);
    // The record is read only after the server has finished with the connection; before that it
    // could still be incomplete.
    ASSERT_TRUE(server.WaitForConnections(1, kServeWaitMs));
    CloseEndpoint(&endpoint);
    EXPECT_EQ(server.Received().at(0), c.expected);
  }
}

// One file serves both rounds. From position 0 the exchange sends 100000 bytes, from position 10
// it sends 99990, and Content-Length is computed from the same remainder. The exchange neither
// rewinds nor closes the file, so the caller keeps ownership and chooses the starting point.
TEST(ExchangeTest, StreamsTheBodyFileFromItsCurrentPosition) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
  for (long start : {0L, 10L}) {
    SCOPED_TRACE(start);
    // Needed in both rounds: a stream that was just written must be repositioned before it is
    // read, and after the first exchange the position stands at the end of the file, which would
    // leave nothing to send.
    ASSERT_EQ(fseek(file, start, SEEK_SET), 0);
    const std::string sent = content.substr(static_cast<size_t>(start));
    const std::string headers = "Content-Length: " + std::to_string(sent.size()) + "\r\n";
    ScriptedServer server(Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    EXPECT_EQ(Exchange(&endpoint, "PUT", nullptr, headers.c_str(), file), 201);
    ASSERT_TRUE(server.WaitForConnections(1, kServeWaitMs));
    EXPECT_EQ(server.Received().at(0), "PUT /a HTTP/1.1\r\n" + headers + "\r\n" + sent);
    EXPECT_EQ(ftell(file), static_cast<long>(content.size())) << "read to its end, not rewound";
  }
  fclose(file);
}

TEST(ExchangeTest, FindsAHeadArrivingByteByByteWithoutAnExtraReceive) {
  // The server keeps the connection open: one receive too many would wait for the time-out.
  std::vector<ScriptPiece> reply = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, true}};
  ScriptedServer server(reply);
  server.SetHoldOpen(true);
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, "GET", &response), 200);
  EXPECT_STREQ(response.statusText(), "200 OK");
  EXPECT_EQ(response.head.status, 200);
  // The header block starts after the status line and keeps the empty line that closes the head. A
  // head without fields therefore gives "\r\n", while an empty string means that no head was
  // delivered.
  EXPECT_STREQ(response.headerBlock(), "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(response.body, "");
  EXPECT_NE(endpoint.socketHandle, kInvalidSocket) << "the caller closes it";
}

// One response and what the exchange must make of it, for a GET with a sink.
struct BodyCase {
  const char* name;
  std::vector<ScriptPiece> reply;
  bool holdOpen;  // the server keeps the connection open after the reply
  // The value returned by the exchange. It is 0 both when no head came and when a head came
  // without a number; in the second case statusText and headerBlock are still filled.
  int32_t status;
  std::string statusText;
  std::string headerBlock;
  std::string body;           // the bytes delivered
  std::string leftover = "";  // bytes the exchange must not have taken from the connection
};

// Runs one case on a server and connection of its own. It suits outcomes that leave the socket
// open, including those with status 0; cases in which the exchange closes the socket itself are
// checked in separate tests.
void RunBodyCase(const BodyCase& c, const char* method = "GET") {
  SCOPED_TRACE(c.name);
  ScriptedServer server(c.reply);
  server.SetHoldOpen(c.holdOpen);
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, method, &response), c.status);
  EXPECT_EQ(std::string(response.statusText()), c.statusText);
  EXPECT_EQ(std::string(response.headerBlock()), c.headerBlock);
  EXPECT_EQ(response.body, c.body);
  EXPECT_NE(endpoint.socketHandle, kInvalidSocket);
  // Reads on from the same socket. Had the exchange taken too much, these bytes would be missing
  // and Leftover would give an empty string after the close or the time-out.
  if (!c.leftover.empty()) {
    EXPECT_EQ(Leftover(endpoint.socketHandle, c.leftover.size()), c.leftover);
  }
}

// The cases separate two kinds of surplus. In the split case 4 of 10 bytes come with the head, so
// the exchange asks for 6 more and "EXTRA" stays on the socket. When "abcdef" comes together with
// a head announcing 3, "def" has already been received and is dropped. The length 4294967296 is 2
// to the power 32; cut to 32 bits it would be 0 and "abc" would not be delivered.
TEST(ExchangeTest, ReadsBodiesFramedByContentLength) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const BodyCase cases[] = {
      {"204 without length", Reply("HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n"), true, 204,
       "204 No Content", "Server: s\r\n\r\n", ""},
      {"length split across receives",
       {{ok + "Content-Length: 10\r\n\r\n0123"}, {"456789EXTRA", 100}},
       true,
       200,
       "200 OK",
       "Content-Length: 10\r\n\r\n",
       "0123456789",
       "EXTRA"},
      {"length 0", Reply(ok + "Content-Length: 0\r\n\r\n"), true, 200, "200 OK",
       "Content-Length: 0\r\n\r\n", ""},
      {"two equal lengths, any letter case",
       Reply(ok + "content-LENGTH: 3\r\nContent-Length: 003\r\n\r\nabcde"), false, 200, "200 OK",
       "content-LENGTH: 3\r\nContent-Length: 003\r\n\r\n", "abc"},
      {"bytes beyond the length that came with the head are dropped",
       Reply(ok + "Content-Length: 3\r\n\r\nabcdef"), false, 200, "200 OK",
       "Content-Length: 3\r\n\r\n", "abc"},
      {"body cut short: only the bytes received", Reply(ok + "Content-Length: 10\r\n\r\n0123"),
       false, 200, "200 OK", "Content-Length: 10\r\n\r\n", "0123"},
      {"length beyond 32 bits: what came is delivered",
       Reply(ok + "Content-Length: 4294967296\r\n\r\nabc"), false, 200, "200 OK",
       "Content-Length: 4294967296\r\n\r\n", "abc"},
      {"length with blanks", Reply(ok + "Content-Length:   2 \r\n\r\nxy"), false, 200, "200 OK",
       "Content-Length:   2 \r\n\r\n", "xy"},
      {"204 with a length has no body",
       Reply("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"), true, 204, "204 No Content",
       "Content-Length: 5\r\n\r\n", ""},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

// Without a length or chunked coding the close is the only end mark, so those cases let the server
// close. The 304 case holds the connection open instead: its status alone rules out a body, and
// waiting for a close would run into the time-out.
TEST(ExchangeTest, ReadsABodyWithoutLengthToTheClose) {
  const BodyCase cases[] = {
      {"no length: body ends at the close",
       {{"HTTP/1.0 200 OK\r\nServer: s\r\n\r\nhel"}, {"lo", 50}},
       false,
       200,
       "200 OK",
       "Server: s\r\n\r\n",
       "hello"},
      {"304 has no body", Reply("HTTP/1.1 304 Not Modified\r\n\r\n"), true, 304, "304 Not Modified",
       "\r\n", ""},
      {"closed at once: empty body", Reply("HTTP/1.1 200 OK\r\n\r\n"), false, 200, "200 OK", "\r\n",
       ""},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(ExchangeTest, ReadsChunkedBodiesWithTheirFraming) {
  // Chunked bodies are handed on with size lines, extensions and trailers intact, because the
  // header block still announces chunked coding and the receiver needs the framing to match it.
  // Most cases hold the connection open, so the end must be found from the framing and not from a
  // close.
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedBlock = "Transfer-Encoding: chunked\r\n\r\n";
  // 14 digits plus CR LF make a size line of 16 bytes, the longest accepted. Its value is
  // hexadecimal 1a, which is 26, the number of data bytes that follow. One more leading zero makes
  // the line malformed, as the test of broken bodies shows.
  const std::string line16 =
      std::string("0000000000001a\r\n") + std::string(26, 'z') + "\r\n0\r\n\r\n";
  const BodyCase cases[] = {
      {"all with the head", Reply(chunkedHead + kChunked15), true, 200, "200 OK", chunkedBlock,
       kChunked15},
      {"after the head",
       {{chunkedHead}, {kChunked15, 100}},
       true,
       200,
       "200 OK",
       chunkedBlock,
       kChunked15},
      {"split inside the data",
       {{chunkedHead + "5\r\nhe"}, {"llo\r\n0\r\n\r\n", 100}},
       true,
       200,
       "200 OK",
       chunkedBlock,
       kChunked15},
      {"one byte per send",
       {{chunkedHead + kChunked15, 0, true}},
       true,
       200,
       "200 OK",
       chunkedBlock,
       kChunked15},
      {"nothing after the final empty line is delivered",
       {{chunkedHead}, {kChunked15 + std::string("EXTRA"), 100}},
       true,
       200,
       "200 OK",
       chunkedBlock,
       kChunked15},
      {"16-byte chunk-size line", Reply(chunkedHead + line16), true, 200, "200 OK", chunkedBlock,
       line16},
      {"extension and trailer kept", Reply(chunkedHead + "5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
       true, 200, "200 OK", chunkedBlock, "5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
      {"size line without digits starts the trailer", Reply(chunkedHead + "\r\n\r\n"), true, 200,
       "200 OK", chunkedBlock, "\r\n\r\n"},
      {"cut-off trailer ends the body", Reply(chunkedHead + "0\r\nX-T: 1"), false, 200, "200 OK",
       chunkedBlock, "0\r\n"},
      {"Chunked in any letter case, blanks around it",
       Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n" + std::string(kChunked15)),
       true, 200, "200 OK", "Transfer-Encoding:  Chunked \r\n\r\n", kChunked15},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

// The bytes that came before the break are delivered; a malformed line is not.
TEST(ExchangeTest, BrokenChunkedBodyTakesTheFailurePathAfterWhatCame) {
  // Each case stops at a different point of the framing, and the delivered text shows what was let
  // through before it. For "5\r\nhelloX\n" these are the size line and the 5 data bytes, 8 in all;
  // the line that should have closed the chunk is held back.
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string rest;
    std::string delivered;
  } cases[] = {
      {"closed inside chunk data", "5\r\nhel", "5\r\nhel"},
      {"17-byte chunk-size line",
       std::string("00000000000001a\r\n") + std::string(26, 'z') + "\r\n0\r\n\r\n", ""},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", ""},
      {"data not followed by CR LF", "5\r\nhelloX\n0\r\n\r\n", "5\r\nhello"},
      {"closed inside a size line", "5\r\nhello\r\n1", "5\r\nhello\r\n"},
      {"closed before any chunk", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Reply(chunkedHead + c.rest));
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    Captured response;
    // The head with its 200 has already reached the sink when the framing breaks and cannot be
    // taken back. The returned 0 and the closed socket are what tell the caller that the delivered
    // body is incomplete.
    EXPECT_EQ(Exchange(&endpoint, "GET", &response), 0);
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_STREQ(response.statusText(), "200 OK");
    EXPECT_STREQ(response.headerBlock(), "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(response.body, c.delivered);
  }
}

TEST(ExchangeTest, HeadRequestReadsNoBody) {
  // The server announces 1000 bytes, sends none and keeps the connection open, so an attempt to
  // read a body would wait for the time-out. The method is passed as "head" in small letters,
  // which shows that letter case does not matter here.
  BodyCase c = {"HEAD with a length",
                Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                true,
                200,
                "200 OK",
                "Content-Length: 1000\r\n\r\n",
                ""};
  RunBodyCase(c, "head");
}

// The head callback reports a second head as a failure, so an interim head that slipped through to
// the sink would be noticed. The cases put the final head in the same bytes as the interim one and
// in a later send, which covers both searching on in what is buffered and receiving again.
TEST(ExchangeTest, DropsInterimHeadsAndCapturesTheFinalOne) {
  const std::string final = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  const BodyCase cases[] = {
      {"100 Continue with the final head", Reply("HTTP/1.1 100 Continue\r\n\r\n" + final), true,
       201, "201 Created", "Content-Length: 2\r\n\r\n", "ok"},
      {"100 Continue, then the final head later",
       {{"HTTP/1.1 100 Continue\r\n\r\n"}, {final, 100}},
       true,
       201,
       "201 Created",
       "Content-Length: 2\r\n\r\n",
       "ok"},
      {"two interim heads, one with a header",
       Reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-P: 1\r\n\r\n" + final),
       true, 201, "201 Created", "Content-Length: 2\r\n\r\n", "ok"},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(ExchangeTest, HeadLimits) {
  // Exactly 8191 bytes, ending with CR LF CR LF.
  const std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
  // The start has 25 bytes and the end 4, so 8162 fill bytes bring the head to 8191. The expected
  // header block is the text from offset 17, just past the 15-byte status line and its CR LF.
  const std::string exact = start + std::string(8191 - start.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 8191u);
  BodyCase fits = {"8191-byte head", Reply(exact), false, 200, "200 OK", exact.substr(17), ""};
  RunBodyCase(fits);

  // No head end within 8191 bytes: nothing captured, 0, socket open, nothing more read.
  const std::string endless = start + std::string(9000, 'f');
  ScriptedServer server(Reply(endless));
  server.SetHoldOpen(true);
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, "GET", &response), 0);
  EXPECT_FALSE(response.headSeen);
  ASSERT_NE(endpoint.socketHandle, kInvalidSocket);
  EXPECT_EQ(Leftover(endpoint.socketHandle, endless.size() - 8191), endless.substr(8191));
}

// Number and text are judged separately. "abc" gives status 0 but still reaches the sink as a
// head, while a head cut off by the close gives 0 and nothing at all. In the long case the text is
// cut to 255 characters, "404 " and 251 of the reason, and the number is still 404.
TEST(ExchangeTest, StatusNumberAndText) {
  const std::string longReason(300, 'r');
  const BodyCase cases[] = {
      {"no number", Reply("HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n"), true, 0, "abc",
       "Content-Length: 0\r\n\r\n", ""},
      {"long reason cut to 255",
       Reply("HTTP/1.1 404 " + longReason + "\r\nContent-Length: 0\r\n\r\n"), true, 404,
       ("404 " + longReason).substr(0, 255), "Content-Length: 0\r\n\r\n", ""},
      {"server closes before the head ends", Reply("HTTP/1.1 200 OK\r\nX: 1\r\n"), false, 0, "", "",
       ""},
      {"server closes at once", Reply(""), false, 0, "", "", ""},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

// The status must not depend on whether somebody receives the answer. The broken chunked case
// shows that the body is read through without a sink too: its head says 207, and only following
// the chunks reveals the break that turns the result into 0.
TEST(ExchangeTest, SameStatusWithoutAResponse) {
  const std::string chunkedHead = "HTTP/1.1 207 Multi\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string reply;
    int32_t status;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n0123456789", 201},
      {chunkedHead + kChunked15, 207},
      {chunkedHead + "5\r\nhel", 0},
      {"HTTP/1.1 200 OK\r\n\r\nto the close", 200},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204},
      {"HTTP/1.1 x\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    for (bool withResponse : {true, false}) {
      ScriptedServer server(Reply(c.reply));
      UpstreamEndpoint endpoint;
      Connect(&endpoint, server);
      Captured response;
      EXPECT_EQ(Exchange(&endpoint, "PUT", withResponse ? &response : nullptr), c.status);
    }
  }
}

// Every exchange that gives status 0 says why; one that gives a status records nothing.
TEST(ExchangeTest, StatusZeroNamesItsCause) {
  const std::string chunkedHead = "HTTP/1.1 207 Multi\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::vector<ScriptPiece> reply;
    int timeoutMs;
    const char* cause;
  } cases[] = {
      {Reply(""), kTestTimeoutMs, "recv: connection closed without a response"},
      {Reply("HTTP/1.1 200 OK\r\nX: 1\r\n"), kTestTimeoutMs,
       "recv: connection closed inside the response head"},
      {Reply("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(9000, 'f')), kTestTimeoutMs,
       "response head longer than 8191 bytes"},
      {Reply("HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n"), kTestTimeoutMs,
       "no status number in the response head"},
      {Reply(chunkedHead + "5\r\nhel"), kTestTimeoutMs, "chunked body malformed or cut short"},
      {{ScriptPiece{"HTTP/1.1 200 OK\r\n\r\n", 10000}}, 200, "recv: timed out after 200 ms"},
      {Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), kTestTimeoutMs, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ScriptedServer server(c.reply);
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    // Replaces the limit set by Connect. For the paused reply 200 ms run out long before its 10 s
    // pause is over, and the limit in force appears in the message, so the two values in that row
    // belong together.
    ASSERT_TRUE(SetSocketTimeouts(endpoint.socketHandle, c.timeoutMs));
    ErrorText error;
    int32_t status =
        RelayExchange(&endpoint, "GET", "/a", "HTTP/1.1", "", nullptr, nullptr, &error);
    // Ties the two results together in both directions: an empty cause demands a status other than
    // 0, and a cause with text demands 0.
    EXPECT_EQ(status == 0, c.cause[0] != '\0');
    EXPECT_STREQ(error.text, c.cause);
  }
  UpstreamEndpoint unconnected;
  ErrorText error;
  EXPECT_EQ(RelayExchange(&unconnected, "GET", "/a", "HTTP/1.1", "", nullptr, nullptr, &error), 0);
  EXPECT_STREQ(error.text, "no connection");
}

TEST(ExchangeTest, FailsAtOnceWithoutASocket) {
  UpstreamEndpoint endpoint;
  // ParseEndpoint only splits the entry and leaves the socket invalid. With no ConnectEndpoint
  // call after it, the exchange has to notice the missing socket itself and must not open a
  // connection on its own.
  ParseEndpoint(&endpoint, "127.0.0.1:1");
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, "PUT", &response), 0);
  EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
  EXPECT_FALSE(response.headSeen);
}

TEST(ExchangeTest, HandsOnLargeBodiesInBoundedPiecesWhateverTheirSplits) {
  std::string content;
  // Steps of 7 run through all 26 letters before they repeat, so neighbouring bytes differ and a
  // lost, doubled or swapped piece changes the text instead of hiding in a run of equal letters.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i * 7 % 26));
  const std::string lengthHead =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  // Splits around the piece size, and one byte on its own.
  std::vector<ScriptPiece> lengthReply = {{lengthHead + content.substr(0, 1)},
                                          {content.substr(1, 65535), 50},
                                          {content.substr(65536, 65537), 50},
                                          {content.substr(131073, 1), 50},
                                          {content.substr(131074), 50}};
  std::string hex = "30d40";  // 200000
  const std::string chunked = hex + "\r\n" + content + "\r\n1;ext\r\nz\r\n0\r\nX-T: 1\r\n\r\n";
  // The cuts fall in awkward places: after "30d", inside the first size line; after 70000 more
  // bytes, inside the data; one byte later again; and 7 bytes before the end, between the
  // trailer's name and its colon. The follower has to carry its state over each of them.
  std::vector<ScriptPiece> chunkedReply = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, 3)},
      {chunked.substr(3, 70000), 50},
      {chunked.substr(70003, 1), 50},
      {chunked.substr(70004, chunked.size() - 70004 - 7), 50},
      {chunked.substr(chunked.size() - 7), 50}};
  std::vector<ScriptPiece> closeReply = {{"HTTP/1.0 200 OK\r\n\r\n" + content.substr(0, 100000)},
                                         {content.substr(100000), 50}};
  const struct {
    const char* name;
    std::vector<ScriptPiece> reply;
    std::string body;
  } cases[] = {{"length", lengthReply, content},
               {"chunked", chunkedReply, chunked},
               {"to the close", closeReply, content}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    Captured response;
    EXPECT_EQ(Exchange(&endpoint, "GET", &response), 200);
    // Compares with == inside EXPECT_TRUE so that a failure prints the two sizes instead of two
    // texts of about 200000 bytes.
    EXPECT_TRUE(response.body == c.body) << response.body.size() << " of " << c.body.size();
    EXPECT_GE(response.pieces.size(), 3u);
  }
}

// A receiver that takes no more ends the exchange at once: the connection is closed while the
// server still has most of the body to send.
TEST(ExchangeTest, AReceiverThatStopsEndsTheExchangeAtOnce) {
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100004\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n"},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first piece ends with 5 body bytes, and the next 100000 come after a pause of 20 s. An
    // exchange that went on reading would have to wait, so the checks below can tell a stop from a
    // normal end.
    ScriptedServer server({{c.head + "first"}, {std::string(100000, 'r'), 20000}});
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    Captured response;
    // The 5 bytes of "first" already exceed this, so the sink answers false to the first piece.
    // The status stays 200, since the head was good and it was the receiver that ended the
    // exchange.
    response.stopAfter = 1;
    EXPECT_EQ(Exchange(&endpoint, "GET", &response), 200);
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_EQ(response.pieces.size(), 1u);
    // A limit of 0 asks without waiting. False means that the server has not finished its script,
    // so the exchange returned before the pause was over.
    EXPECT_FALSE(server.WaitForConnections(1, 0)) << "the server is still pausing";
  }
}

TEST(ExchangeTest, RefusesHeadsAClientCouldMisread) {
  using namespace std::string_literals;
  // Rows with a NUL use the s suffix because a std::string built from a plain literal would end at
  // the NUL, and the case would no longer contain the byte it is about.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  const struct {
    std::string head;
    const char* cause;
    int32_t replayStatus;  // what the same answer gives a replay, which takes it as it is
  } cases[] = {
      {"HTTP/1.1 200 OK\r-Injected: cr\r\n" + end, "response head: bare CR in status line", 200},
      {ok + "X: a\rb\r\n" + end, "response head: bare CR in header field", 200},
      {"HTTP/1.1 200 OK\nX: 1\r\n" + end, "response head: bare LF in status line", 200},
      {ok + "X: 1\nY: 2\r\n" + end, "response head: bare LF in header field", 200},
      {"HTTP/1.1 200 O\0K\r\n"s + end, "response head: NUL in status line", 200},
      {ok + "X: a\0b\r\n"s + end, "response head: NUL in header field", 200},
      {ok + "Content-Length: 1x\r\n\r\n",
       "response head: Content-Length \"1x\" is not a plain number", 200},
      {ok + "Content-Length: -5\r\n\r\n",
       "response head: Content-Length \"-5\" is not a plain number", 200},
      {ok + "Content-Length: +2\r\n\r\n",
       "response head: Content-Length \"+2\" is not a plain number", 200},
      {ok + "Content-Length: 3\r\nContent-Length: 5\r\n\r\n",
       "response head: differing Content-Length values", 200},
      {ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "response head: both Content-Length and Transfer-Encoding", 200},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "response head: transfer coding \"gzip, chunked\" is not chunked", 200},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "response head: transfer coding \"chunked\" and more is not chunked", 200},
      {ok + "Content-Length : 2\r\n\r\n", "response head: header line without a field name", 200},
      {ok + "X: 1\r\n folded\r\n" + end, "response head: header line without a field name", 200},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
       "response head: 101 to a request that asked for no upgrade", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // The added 5 bytes let the run without a sink come to an end under different framings: they
    // are a complete empty chunked body, and they also satisfy a Content-Length of 3 or 5.
    const std::string reply = c.head + "0\r\n\r\n";
    {
      // First run, with a sink: the refusal must come before anything is delivered, so neither
      // head nor body reaches the sink, the socket is closed and the cause is recorded. The second
      // run sends the same reply on a new connection without a sink and expects the plain status.
      ScriptedServer server(Reply(reply));
      UpstreamEndpoint endpoint;
      Connect(&endpoint, server);
      Captured response;
      ErrorText error;
      EXPECT_EQ(Exchange(&endpoint, "GET", &response, "Host: a\r\n", nullptr, &error), 0);
      EXPECT_FALSE(response.headSeen);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
      EXPECT_STREQ(error.text, c.cause);
    }
    ScriptedServer server(Reply(reply));
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    EXPECT_EQ(Exchange(&endpoint, "GET", nullptr, "Host: a\r\n"), c.replayStatus);
  }

  // A 101 to a request that asked for an upgrade is final and passes.
  ScriptedServer server(Reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"));
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  Captured response;
  // The request names the upgrade in small letters and still counts as asking for one. The same
  // 101 after a request with just a Host line is refused in the table above.
  EXPECT_EQ(Exchange(&endpoint, "GET", &response, "Connection: upgrade\r\nupgrade: h2c\r\n"), 101);
  EXPECT_STREQ(response.statusText(), "101 Switching Protocols");
}

// A connection may carry another request only when the answer ended exactly where its framing
// says, it spoke HTTP/1.1, and neither side asked to close.
TEST(ExchangeTest, TellsWhetherTheConnectionMayBeReused) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* name;
    std::string reply;
    const char* method;
    const char* rawHeaders;
    bool reusable;
  } cases[] = {
      {"length", ok + "Content-Length: 3\r\n\r\nabc", "GET", "", true},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n" + kChunked15, "GET", "", true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "GET", "", true},
      {"HEAD", ok + "Content-Length: 9\r\n\r\n", "HEAD", "", true},
      {"to the close", ok + "\r\nabc", "GET", "", false},
      {"answer asks to close", ok + "Connection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
       "GET", "", false},
      {"request asks to close", ok + "Content-Length: 0\r\n\r\n", "GET", "Connection: close\r\n",
       false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", "", false},
      {"bytes beyond the length", ok + "Content-Length: 3\r\n\r\nabcdef", "GET", "", false},
      {"bytes beyond the chunked end", ok + "Transfer-Encoding: chunked\r\n\r\n" + kChunked15 + "X",
       "GET", "", false},
      {"bytes after a body-less answer", "HTTP/1.1 204 No Content\r\n\r\nX", "GET", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Reply(c.reply));
    // Keeps the server's side open so that the verdict comes from the messages themselves and not
    // from a connection that is already closed. The surplus rows matter because an extra byte such
    // as the "X" would otherwise be taken for the start of the next answer.
    server.SetHoldOpen(true);
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    Captured response;
    EXPECT_GT(Exchange(&endpoint, c.method, &response, c.rawHeaders), 0);
    EXPECT_EQ(endpoint.reusable, c.reusable);
    EXPECT_TRUE(endpoint.answerStarted);
  }
}

// One end of a connected stream socket pair; the other end goes to *peer.
int ConnectedSocket(int* peer) {
  int ends[2];
  // A Unix socket pair is connected from the start, so the pool can be tested without a listener
  // or a server thread. On failure *peer is left untouched.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return kInvalidSocket;
  *peer = ends[1];
  return ends[0];
}

TEST(ConnectionPoolTest, KeepsAtMostItsShareForAtMostTheIdleTime) {
  ConnectionPool pool(2, 15);
  int sockets[3];
  int peers[3];
  for (int i = 0; i < 3; ++i) {
    sockets[i] = ConnectedSocket(&peers[i]);
    ASSERT_NE(sockets[i], kInvalidSocket);
  }
  // Give hands the socket over to the pool. The third exceeds the share of 2 and is closed at
  // once, which is why this test never closes any of the three sockets itself, only the peers.
  for (int socket : sockets) pool.Give("a:1", socket);
  EXPECT_EQ(pool.IdleCount(), 2u) << "the third is closed";
  EXPECT_EQ(pool.Take("b:1"), kInvalidSocket);
  EXPECT_EQ(pool.Take("a:1"), sockets[1]) << "most recently kept first";
  EXPECT_EQ(pool.IdleCount(), 1u);
  // Taking the socket made the test its owner; giving it back lets Clear close both kept sockets.
  pool.Give("a:1", sockets[1]);
  pool.Clear();
  EXPECT_EQ(pool.IdleCount(), 0u);
  for (int peer : peers) CloseSocket(peer);

  // With an idle time of 0 the short sleep is enough to outlive it. Take must then refuse the
  // socket and also remove it, so the count falls to 0 without a call to Clear.
  ConnectionPool brief(2, 0);
  int peer = kInvalidSocket;
  brief.Give("a:1", ConnectedSocket(&peer));
  test::SleepMilliseconds(20);
  EXPECT_EQ(brief.Take("a:1"), kInvalidSocket);
  EXPECT_EQ(brief.IdleCount(), 0u);
  CloseSocket(peer);
}

// A kept connection the server has closed, or sent bytes on while idle, is never handed out:
// a request sent on it could reach nobody, or be answered by bytes meant for no request.
TEST(ConnectionPoolTest, HandsOutOnlyConnectionsTheServerStillHoldsOpen) {
  ConnectionPool pool(4, 15);
  int openPeer = -1, closedPeer = -1, talkingPeer = -1;
  int open = ConnectedSocket(&openPeer);
  int closed = ConnectedSocket(&closedPeer);
  int talking = ConnectedSocket(&talkingPeer);
  // The order matters: Take starts with the newest, so the usable connection goes in first and is
  // reached only after the other two have been examined and dropped. Given last, it would be
  // returned before they were looked at.
  pool.Give("a:1", open);
  pool.Give("a:1", closed);
  pool.Give("a:1", talking);
  CloseSocket(closedPeer);
  ASSERT_EQ(write(talkingPeer, "H", 1), 1);
  EXPECT_EQ(pool.Take("a:1"), open) << "the newer two are dropped on the way";
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.Take("a:1"), kInvalidSocket);
  // A read, which is sent again if its connection proves closed, takes one kept for under a
  // second without the look; a write still looks.
  for (bool retryable : {false, true}) {
    closed = ConnectedSocket(&closedPeer);
    pool.Give("a:1", closed);
    CloseSocket(closedPeer);
    int taken = pool.Take("a:1", nullptr, retryable);
    EXPECT_EQ(taken, retryable ? closed : kInvalidSocket) << retryable;
    // A socket that Take returned belongs to the caller again and must be closed here; in the
    // refused round there is no socket to close.
    if (taken != kInvalidSocket) CloseSocket(taken);
  }
  CloseSocket(open);
  CloseSocket(openPeer);
  CloseSocket(talkingPeer);
}

// Only a read that got no byte of an answer on a kept connection, and not by the time-out, is
// sent once more; a write never is.
TEST(ConnectionPoolTest, RetriesOnlyReadsThatGotNoAnswerOnAKeptConnection) {
  // The first row meets every condition for a retry. The later GET rows depart from it by a new
  // connection, an answer with a status, an answer that had begun, or a time-out, and each
  // departure forbids the retry. OPTIONS and PROPFIND count as reads, and "head" shows that letter
  // case is ignored.
  const struct {
    const char* method;
    bool reused;
    int32_t status;
    bool answerStarted;
    bool timedOut;
    bool retried;
  } cases[] = {
      {"GET", true, 0, false, false, true},        {"head", true, 0, false, false, true},
      {"OPTIONS", true, 0, false, false, true},    {"PROPFIND", true, 0, false, false, true},
      {"GET", false, 0, false, false, false},      {"GET", true, 200, true, false, false},
      {"GET", true, 0, true, false, false},        {"GET", true, 0, false, true, false},
      {"PUT", true, 0, false, false, false},       {"MOVE", true, 0, false, false, false},
      {"DELETE", true, 0, false, false, false},    {"COPY", true, 0, false, false, false},
      {"PROPPATCH", true, 0, false, false, false}, {"MKCOL", true, 0, false, false, false},
      {"POST", true, 0, false, false, false},
  };
  for (const auto& c : cases) {
    UpstreamEndpoint endpoint;
    // The decision reads the flags left in the endpoint by the failed exchange, so they can be set
    // by hand and no socket is needed.
    endpoint.answerStarted = c.answerStarted;
    endpoint.timedOut = c.timedOut;
    EXPECT_EQ(RetryOnNewConnection(c.method, c.reused, c.status, endpoint), c.retried)
        << c.method << " reused " << c.reused << " status " << c.status << " answer "
        << c.answerStarted << " timed out " << c.timedOut;
  }
}

// Without a pool, a connection whose request had no body and whose answer ended cleanly is
// reset, so that this side keeps no TIME_WAIT for it; one that carried a body (the server may
// still be reading it) or whose answer asked to close ends in order.
TEST(ConnectionPoolTest, AnUnkeptConnectionIsResetOnlyAfterACleanExchangeWithoutABody) {
  const struct {
    const char* method;
    const char* body;  // null: none
    const char* answer;
    bool reset;
  } cases[] = {
      {"GET", nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"DELETE", nullptr, "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"PUT", "data", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false},
      {"GET", nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false},
      {"GET", nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.answer);
    uint16_t port = 0;
    int listener = test::ListenLoopback(1, &port);
    ASSERT_GE(listener, 0);
    const std::string entry = "127.0.0.1:" + std::to_string(port);
    // The server reads the request, answers (a short answer cuts the connection itself), and
    // then tells how the client ended it: "closed" in order, "reset", or "open" after 5 s.
    std::string ending;
    // The thread shares c, listener and ending by reference. The main thread reads ending only
    // after the join, which is what makes the plain string usable without a lock.
    std::thread server([&] {
      int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      timeval wait = {5, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string request;
      size_t want = std::string::npos;
      char piece[1024];
      while (want == std::string::npos || request.size() < want) {
        ssize_t n = recv(peer, piece, sizeof piece, 0);
        if (n <= 0) break;
        request.append(piece, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          // The number of bytes to wait for is known once the head has ended: its end, 4 bytes for
          // the empty line, and the body length. For the PUT row that is 4 more bytes for "data".
          // Reading the whole request first matters, since closing a socket with unread input can
          // itself cause a reset.
          want = end + 4 + (c.body != nullptr ? strlen(c.body) : 0);
        }
      }
      send(peer, c.answer, strlen(c.answer), MSG_NOSIGNAL);
      // This row promises 5 bytes and sends 2. Shutting down only the sending side lets the client
      // see the early end while the server can still receive and observe how the client closes.
      if (strstr(c.answer, "Content-Length: 5") != nullptr) shutdown(peer, SHUT_WR);
      ssize_t n = recv(peer, piece, sizeof piece, 0);
      // A receive of 0 means an orderly close, and ECONNRESET means a reset. Other outcomes, such
      // as the 5 s limit running out or unexpected bytes, become "open", which matches neither
      // expectation.
      ending = n == 0 ? "closed" : n < 0 && errno == ECONNRESET ? "reset" : "open";
      close(peer);
    });
    FILE* body = nullptr;
    if (c.body != nullptr) {
      body = std::tmpfile();
      ASSERT_NE(body, nullptr);
      std::fputs(c.body, body);
      // The exchange sends from the file's current position, which is at the end after the write;
      // without the rewind no body would follow the announced length.
      std::rewind(body);
    }
    std::string headers = "Host: t\r\n";
    if (c.body != nullptr) headers += "Content-Length: " + std::to_string(strlen(c.body)) + "\r\n";
    // The request takes a pointer into headers, so the string has to be finished before this line
    // and must outlive the exchange; appending later could move its storage.
    ExchangeRequest request{c.method, "/a", "HTTP/1.1", headers.c_str(), body};
    UpstreamEndpoint endpoint;
    int32_t status = 0;
    ErrorText error;
    Captured response;
    EXPECT_TRUE(PooledExchange(nullptr, entry.c_str(), request, &response.sink, nullptr, &endpoint,
                               &status, &error));
    // The endpoint is still in scope here, so the ending seen by the server was produced by
    // PooledExchange and not by the endpoint's destructor.
    server.join();
    EXPECT_EQ(ending, c.reset ? "reset" : "closed");
    if (body != nullptr) std::fclose(body);
    close(listener);
  }
}

// The exchange says how far it got: a head that does not come in time is a time-out, with the
// whole request sent; no connection means nothing was sent.
TEST(ExchangeTest, TellsHowFarItGot) {
  // The answer is held back for 1500 ms while the client waits 200 ms, so the time-out falls after
  // the request has gone out and before the first answer byte. The three flags set and the one
  // left unset describe exactly that point.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1500}});
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  ASSERT_TRUE(SetSocketTimeouts(endpoint.socketHandle, 200));
  ErrorText error;
  EXPECT_EQ(RelayExchange(&endpoint, "PUT", "/a", "HTTP/1.1", "Content-Length: 0\r\n", nullptr,
                          nullptr, &error),
            0);
  EXPECT_TRUE(endpoint.requestStarted && endpoint.requestSent && endpoint.timedOut);
  EXPECT_FALSE(endpoint.answerStarted);
  EXPECT_NE(std::string(error.text).find("timed out"), std::string::npos) << error.text;

  UpstreamEndpoint none;
  EXPECT_EQ(RelayExchange(&none, "PUT", "/a", "HTTP/1.1", "", nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(none.requestStarted || none.requestSent || none.timedOut);
}

// The framing follower, fed each case whole and then one byte at a time.
TEST(ChunkedFramingTest, FindsTheEndAndHoldsBackIncompleteLines) {
  using Result = ChunkedFraming::Result;
  // In "5\r\nhello\r\n1" the 10 bytes before the unfinished line are accepted and the "1" is held
  // back. A bare LF is malformed after a size but, like an overlong line, merely ends the body in
  // the trailer, at offset 3. An extra CR after the data is tolerated, and after "-1" the
  // following 3 bytes pass as chunk data, giving 7.
  const struct {
    std::string bytes;
    Result result;
    size_t
        end;  // kMore: bytes accepted so far; otherwise where the body ends or the bad line starts
  } cases[] = {
      {kChunked15, Result::kEnd, 15},
      {std::string(kChunked15) + "EXTRA", Result::kEnd, 15},
      {"5\r\nhel", Result::kMore, 6},
      {"5\r\nhello\r\n1", Result::kMore, 10},
      {"5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", Result::kEnd, 27},
      {std::string("0000000000001a\r\n") + std::string(26, 'z') + "\r\n0\r\n\r\n", Result::kEnd,
       49},
      {std::string("00000000000001a\r\n"), Result::kMalformed, 0},
      {"5\nhello", Result::kMalformed, 0},
      {"5\r\nhelloX\n", Result::kMalformed, 8},
      {"5\r\nhello\r\r\n0\r\n\r\n", Result::kEnd, 16},
      {"\r\n\r\n", Result::kEnd, 4},
      {"0\r\nX-T: 1\n", Result::kEnd, 3},
      {"0\r\n" + std::string(256, 't') + "\r\n", Result::kEnd, 3},
      {"0\r\nX-T: 1", Result::kMore, 3},
      {"-1\r\nabc", Result::kMore, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    {
      ChunkedFraming framing;
      size_t end = 0;
      EXPECT_EQ(framing.Scan(bytes, 0, c.bytes.size(), &end), c.result);
      EXPECT_EQ(end, c.end);
    }
    // A follower remembers its place between calls, so the second pass needs a new one; the first
    // has already gone through the bytes.
    ChunkedFraming framing;
    Result result = Result::kMore;
    size_t end = 0;
    for (size_t i = 0; i < c.bytes.size() && result == Result::kMore; ++i) {
      // The base pointer stays the same and only the range moves, so end remains an offset from
      // the start of the body and can be compared with the value from the whole scan. The loop
      // stops at the first final result, because the follower is not fed beyond an end or a
      // malformed line.
      result = framing.Scan(bytes, i, i + 1, &end);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(end, c.end);
  }
}

}  // namespace
}  // namespace bramblewick
