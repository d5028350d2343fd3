// Tests of one upstream exchange against scripted loopback servers: the exact request bytes,
// the body streamed from a file, the response head found without over-reading, and each way a
// body is framed (length, chunked with its framing kept, close of the connection, none), with
// the failure path and the cases that must not claim bytes that never arrived.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/scripted_server.h"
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
constexpr int kServeWaitMs = 10000;

const char kChunked15[] = "5\r\nhello\r\n0\r\n\r\n";

// A RelayResponse that frees its body.
struct Captured : RelayResponse {
  Captured() = default;
  ~Captured() { free(body); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::string Body() const {
    return body == nullptr ? std::string() : std::string(reinterpret_cast<char*>(body), bodyLength);
  }
};

// Connects endpoint to server; the client's receive time-out is shortened to kTestTimeoutMs.
void Connect(UpstreamEndpoint* endpoint, const ScriptedServer& server) {
  ParseEndpoint(endpoint, server.Entry().c_str());
  ASSERT_TRUE(ConnectEndpoint(endpoint));
  ASSERT_TRUE(SetSocketTimeouts(endpoint->socketHandle, kTestTimeoutMs));
}

int32_t Exchange(UpstreamEndpoint* endpoint, const char* method, RelayResponse* response,
                 const char* rawHeaders = "", FILE* bodyFile = nullptr) {
  return RelayExchange(endpoint, method, "/a", "HTTP/1.1", rawHeaders, bodyFile, response);
}

// Reads exactly `count` bytes still waiting on the socket (empty string on a short read).
std::string Leftover(int socket, size_t count) {
  std::string bytes;
  char piece[4096];
  for (int i = 0; i < 10000 && bytes.size() < count; ++i) {
    size_t want = count - bytes.size() < sizeof(piece) ? count - bytes.size() : sizeof(piece);
    int64_t got = ReceiveBytes(socket, piece, want);
    if (got <= 0) return std::string();
    bytes.append(piece, static_cast<size_t>(got));
  }
  return bytes;
}

TEST(ExchangeTest, SendsTheRequestHeadExactly) {
  const std::string longHeaders = std::string("X-Long: ") + std::string(2037, 'v') + "\r\n";
  ASSERT_EQ(longHeaders.size(), 2047u);
  struct Case {
    std::string method, url, version, rawHeaders, expected;
  };
  const Case cases[] = {
      {"PUT", "/a", "HTTP/1.1", "", "PUT /a HTTP/1.1\r\n\r\n"},
      {"MOVE", "/x y", "HTTP/1.0", "Destination: /b\r\nDepth: 0\r\n",
       "MOVE /x y HTTP/1.0\r\nDestination: /b\r\nDepth: 0\r\n\r\n"},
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
    ASSERT_TRUE(server.WaitForConnections(1, kServeWaitMs));
    CloseEndpoint(&endpoint);
    EXPECT_EQ(server.Received().at(0), c.expected);
  }
}

TEST(ExchangeTest, StreamsTheBodyFileFromItsCurrentPosition) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
  for (long start : {0L, 10L}) {
    SCOPED_TRACE(start);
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
  EXPECT_STREQ(response.statusText, "200 OK");
  EXPECT_STREQ(response.headerBlock, "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(response.body, nullptr);
  EXPECT_NE(endpoint.socketHandle, kInvalidSocket) << "the caller closes it";
}

// One response and what the exchange must make of it, for a GET with a RelayResponse.
struct BodyCase {
  const char* name;
  std::vector<ScriptPiece> reply;
  bool holdOpen;  // the server keeps the connection open after the reply
  int32_t status;
  std::string statusText;
  std::string headerBlock;
  std::string body;           // empty: `body` null and `bodyLength` 0
  std::string leftover = "";  // bytes the exchange must not have taken from the connection
};

void RunBodyCase(const BodyCase& c, const char* method = "GET") {
  SCOPED_TRACE(c.name);
  ScriptedServer server(c.reply);
  server.SetHoldOpen(c.holdOpen);
  UpstreamEndpoint endpoint;
  Connect(&endpoint, server);
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, method, &response), c.status);
  EXPECT_EQ(std::string(response.statusText), c.statusText);
  EXPECT_EQ(std::string(response.headerBlock), c.headerBlock);
  EXPECT_EQ(response.Body(), c.body);
  if (c.body.empty()) {
    EXPECT_EQ(response.body, nullptr);
    EXPECT_EQ(response.bodyLength, 0u);
  }
  EXPECT_NE(endpoint.socketHandle, kInvalidSocket);
  if (!c.leftover.empty()) {
    EXPECT_EQ(Leftover(endpoint.socketHandle, c.leftover.size()), c.leftover);
  }
}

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
      {"first of two lengths, any letter case",
       Reply(ok + "content-LENGTH: 3\r\nContent-Length: 5\r\n\r\nabcde"), false, 200, "200 OK",
       "content-LENGTH: 3\r\nContent-Length: 5\r\n\r\n", "abc"},
      {"bytes beyond the length that came with the head are dropped",
       Reply(ok + "Content-Length: 3\r\n\r\nabcdef"), false, 200, "200 OK",
       "Content-Length: 3\r\n\r\n", "abc"},
      {"body cut short: only the bytes received", Reply(ok + "Content-Length: 10\r\n\r\n0123"),
       false, 200, "200 OK", "Content-Length: 10\r\n\r\n", "0123"},
      {"negative length: no body", Reply(ok + "Content-Length: -5\r\n\r\n"), true, 200, "200 OK",
       "Content-Length: -5\r\n\r\n", ""},
      {"length beyond 32 bits: read and dropped",
       Reply(ok + "Content-Length: 4294967296\r\n\r\nabc"), false, 200, "200 OK",
       "Content-Length: 4294967296\r\n\r\n", ""},
      {"length with blanks and sign", Reply(ok + "Content-Length:   +2\r\n\r\nxy"), false, 200,
       "200 OK", "Content-Length:   +2\r\n\r\n", "xy"},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(ExchangeTest, ReadsABodyWithoutLengthToTheClose) {
  const BodyCase cases[] = {
      {"no length: body ends at the close",
       {{"HTTP/1.0 200 OK\r\nServer: s\r\n\r\nhel"}, {"lo", 50}},
       false,
       200,
       "200 OK",
       "Server: s\r\n\r\n",
       "hello"},
      {"a blank before the colon names no length",
       Reply("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabcd"), false, 200, "200 OK",
       "Content-Length : 2\r\n\r\n", "abcd"},
      {"304 has no body", Reply("HTTP/1.1 304 Not Modified\r\n\r\n"), true, 304, "304 Not Modified",
       "\r\n", ""},
      {"101 is final and has no body", Reply("HTTP/1.1 101 Switching Protocols\r\n\r\n"), true, 101,
       "101 Switching Protocols", "\r\n", ""},
      {"closed at once: empty body", Reply("HTTP/1.1 200 OK\r\n\r\n"), false, 200, "200 OK", "\r\n",
       ""},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(ExchangeTest, ReadsChunkedBodiesWithTheirFraming) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedBlock = "Transfer-Encoding: chunked\r\n\r\n";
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
      {"nothing after the final empty line is taken",
       {{chunkedHead}, {kChunked15 + std::string("EXTRA"), 100}},
       true,
       200,
       "200 OK",
       chunkedBlock,
       kChunked15,
       "EXTRA"},
      {"16-byte chunk-size line", Reply(chunkedHead + line16), true, 200, "200 OK", chunkedBlock,
       line16},
      {"extension and trailer kept", Reply(chunkedHead + "5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
       true, 200, "200 OK", chunkedBlock, "5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
      {"size line without digits starts the trailer", Reply(chunkedHead + "\r\n\r\n"), true, 200,
       "200 OK", chunkedBlock, "\r\n\r\n"},
      {"cut-off trailer ends the body", Reply(chunkedHead + "0\r\nX-T: 1"), false, 200, "200 OK",
       chunkedBlock, "0\r\n"},
      {"chunked wins over Content-Length",
       Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n" +
             std::string(kChunked15)),
       true, 200, "200 OK", "Content-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n", kChunked15},
      {"gzip, chunked is not chunked: the length decides",
       Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n" +
             std::string(kChunked15)),
       false, 200, "200 OK", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n",
       "5\r\n"},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(ExchangeTest, BrokenChunkedBodyTakesTheFailurePathKeepingTheHead) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"closed inside chunk data", "5\r\nhel"},
      {"17-byte chunk-size line",
       std::string("00000000000001a\r\n") + std::string(26, 'z') + "\r\n0\r\n\r\n"},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n"},
      {"data not followed by CR LF", "5\r\nhelloX\n0\r\n\r\n"},
      {"closed before any chunk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Reply(chunkedHead + c.rest));
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    Captured response;
    EXPECT_EQ(Exchange(&endpoint, "GET", &response), 0);
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_STREQ(response.statusText, "200 OK");
    EXPECT_STREQ(response.headerBlock, "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(response.body, nullptr);
    EXPECT_EQ(response.bodyLength, 0u);
  }
}

TEST(ExchangeTest, HeadRequestReadsNoBody) {
  BodyCase c = {"HEAD with a length",
                Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                true,
                200,
                "200 OK",
                "Content-Length: 1000\r\n\r\n",
                ""};
  RunBodyCase(c, "head");
}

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
  EXPECT_STREQ(response.statusText, "");
  EXPECT_STREQ(response.headerBlock, "");
  EXPECT_EQ(response.body, nullptr);
  ASSERT_NE(endpoint.socketHandle, kInvalidSocket);
  EXPECT_EQ(Leftover(endpoint.socketHandle, endless.size() - 8191), endless.substr(8191));
}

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
    ASSERT_TRUE(SetSocketTimeouts(endpoint.socketHandle, c.timeoutMs));
    ErrorText error;
    int32_t status =
        RelayExchange(&endpoint, "GET", "/a", "HTTP/1.1", "", nullptr, nullptr, &error);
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
  ParseEndpoint(&endpoint, "127.0.0.1:1");
  Captured response;
  EXPECT_EQ(Exchange(&endpoint, "PUT", &response), 0);
  EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
  EXPECT_STREQ(response.statusText, "");
}

TEST(ReadCrlfLineTest, ReadsOneLineFromBufferedBytesThenTheConnection) {
  struct Case {
    std::string buffered;
    std::string fromConnection;  // sent, then the connection closes
    int32_t limit;
    int32_t expected;
    std::string left;  // what the next byte-by-byte reads still find
  };
  const Case cases[] = {
      {"ab\r\n", "", 16, 4, ""},     {"ab", "\r\nc", 16, 4, "c"}, {"", "ab\r\ncd", 16, 4, "cd"},
      {"ab\r\r\n", "", 16, 5, ""},   {"ab\n", "cd", 16, 0, "cd"}, {"abcd\r\n", "", 6, 6, ""},
      {"abcde\r\n", "", 6, 0, "\n"}, {"ab\r", "", 16, 0, ""},     {"ab\r\n", "", 0, 0, "ab\r\n"},
      {"", "", 16, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.buffered + "' + '" + c.fromConnection + "'");
    ScriptedServer server(Reply(c.fromConnection), false);
    UpstreamEndpoint endpoint;
    Connect(&endpoint, server);
    ExchangeInput input{endpoint.socketHandle, reinterpret_cast<const uint8_t*>(c.buffered.data()),
                        c.buffered.size(), 0};
    uint8_t line[32] = {};
    EXPECT_EQ(ReadCrlfLine(&input, line, c.limit), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(c.expected)),
                (c.buffered + c.fromConnection).substr(0, static_cast<size_t>(c.expected)));
    }
    std::string left;
    uint8_t byte = 0;
    for (int i = 0; i < 64 && TakeInput(&input, &byte, 1) == 1; ++i) {
      left.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace bramblewick
