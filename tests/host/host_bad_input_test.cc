// Bad input gets a clear status, the connection is closed, and nothing reaches the module.
// Each framing vector is sent with its fields in both orders, since the HTTP parser's own
// checks depend on the order.
#include <gtest/gtest.h>

#include "host/test_modules.h"

namespace bramblewick::test {
namespace {

// One request, sent byte for byte on its own connection, and the status line code it has to get.
// The request is a std::string rather than a char pointer because one vector holds a NUL byte.
struct Vector {
  const char* name;
  std::string request;
  unsigned status;
};

// The request "PUT / HTTP/1.1" with the two given field lines in the given order, then body.
std::vector<Vector> BothOrders(const char* name, const std::string& first,
                               const std::string& second, const std::string& body,
                               unsigned status) {
  std::string start = "PUT / HTTP/1.1\r\nHost: t\r\n";
  // Both entries carry the same name, so the failure trace does not tell the orders apart. The
  // body is the same for both, and the fields follow Host directly with nothing between them.
  return {{name, start + first + "\r\n" + second + "\r\n\r\n" + body, status},
          {name, start + second + "\r\n" + first + "\r\n\r\n" + body, status}};
}

std::vector<Vector> Vectors() {
  std::vector<Vector> all;
  auto add = [&](std::vector<Vector> more) { all.insert(all.end(), more.begin(), more.end()); };
  // A well-formed chunked body, one chunk of 5 bytes and the closing zero chunk, so where it is
  // used the refusal can only be due to the fields.
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  add(BothOrders("length and chunked", "Content-Length: 5", "Transfer-Encoding: chunked",
                 chunkedBody, 400));
  // A length next to any transfer coding is a conflict and expects 400, even though gzip without a
  // length expects 501 further down.
  add(BothOrders("length and gzip", "Content-Length: 5", "Transfer-Encoding: gzip", "hello", 400));
  // The body has 6 bytes, enough for the larger of the two lengths, so the host cannot be left
  // waiting for data whichever it believes.
  add(BothOrders("differing lengths", "Content-Length: 5", "Content-Length: 6", "hello!", 400));
  add(BothOrders("chunked then gzip", "Transfer-Encoding: chunked", "Transfer-Encoding: gzip",
                 chunkedBody, 501));
  // Two equal values in one list are refused too, not folded into a single 5.
  add(BothOrders("length list", "Content-Length: 5, 5", "X-Other: 1", "hello", 400));
  add(BothOrders("folded length", "Content-Length: 5", "X-Folded: a\r\n b", "hello", 400));
  add(BothOrders("space before colon", "Content-Length : 5", "X-Other: 1", "hello", 400));
  add(BothOrders("signed length", "Content-Length: +5", "X-Other: 1", "hello", 400));
  add(BothOrders("gzip alone", "Transfer-Encoding: gzip", "X-Other: 1", "hello", 501));
  // Codings other than a single chunked expect 501, even when chunked comes last and the end of
  // the body could be found.
  add(BothOrders("gzip, chunked", "Transfer-Encoding: gzip, chunked", "X-Other: 1", chunkedBody,
                 501));
  add(BothOrders("chunked, chunked", "Transfer-Encoding: chunked, chunked", "X-Other: 1",
                 chunkedBody, 501));
  const std::string chunked = "PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  all.push_back({"chunk size not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", 400});
  // After the 3 bytes "hel" the line end is due, but "lo" follows.
  all.push_back({"chunk longer than its size", chunked + "3\r\nhello\r\n0\r\n\r\n", 400});
  // More hex digits than the sixteen that fit 64 bits. A size that wrapped round could look small
  // and pass the limit.
  all.push_back({"chunk size overflow", chunked + "fffffffffffffffff\r\nx\r\n0\r\n\r\n", 400});
  all.push_back({"chunk line too long", chunked + "5;" + std::string(70000, 'e'), 400});
  // Chunk sizes are hexadecimal: 65 is 101 bytes, one more than the limit of 100 the test sets.
  all.push_back({"chunked over the limit",
                 chunked + "65\r\n" + std::string(101, 'x') + "\r\n0\r\n\r\n", 413});
  // No body follows, so the 413 has to come from the announced length alone.
  all.push_back(
      {"length over the limit", "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n", 413});
  // 4294967296 is 2 to the power 32; cut to 32 bits it would be 0 and slip under the limit.
  all.push_back({"length over 32 bits",
                 "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 4294967296\r\n\r\n", 413});
  // A length too large for 64 bits still counts as too large, 413, whereas an overflowing chunk
  // size above is malformed, 400.
  all.push_back({"length over 64 bits",
                 "PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                 413});
  all.push_back({"head over 16 KiB",
                 "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n",
                 431});
  // The head never ends, so the host has to answer on size alone instead of waiting for the blank
  // line.
  all.push_back({"head over 16 KiB, unfinished",
                 "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17000, 'a'), 431});
  // An overlong request line expects 414, while the same excess in a field expects 431.
  all.push_back({"request line over 16 KiB",
                 "GET /" + std::string(16400, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414});
  all.push_back({"request line over 16 KiB, unfinished", "GET /" + std::string(70000, 'u'), 414});
  all.push_back({"no version", "GET /\r\nHost: t\r\n\r\n", 400});
  all.push_back({"two spaces", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400});
  all.push_back({"bare LF", "GET / HTTP/1.1\nHost: t\n\n", 400});
  all.push_back({"bare CR in a value", "GET / HTTP/1.1\r\nHost: t\rX: 1\r\n\r\n", 400});
  // The explicit length is needed: built from the pointer alone, the string would end at the NUL
  // and lose the byte under test.
  all.push_back({"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 24), 400});
  all.push_back({"space in a name", "GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400});
  all.push_back({"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400});
  all.push_back({"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400});
  all.push_back({"HTTP/0.9", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 400});
  return all;
}

TEST(HostBadInput, EachVectorGetsItsStatusAndNeverReachesTheModule) {
  // The vectors with 101 bytes depend on this limit; change them together.
  TestModuleHost host({"--max-body-bytes", "100"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    // Each vector needs a new connection, because the host closes the one it refused.
    HttpConnection client(host.port());
    ASSERT_TRUE(client.connected());
    client.Send(v.request);
    std::string answer = client.ReadToClose();
    // Thirteen characters are "HTTP/1.1 " (9), the three digits and the space after them.
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(v.status) + " ") << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos)
        << answer;
    EXPECT_TRUE(client.closed());
  }
  // Asked once after the loop, so a single vector that got through would show here, though not
  // which one.
  EXPECT_EQ(ModuleCalls(host.port()), "0");
}

TEST(HostBadInput, BodiesWithinTheLimitStillPass) {
  TestModuleHost host({"--max-body-bytes", "100"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                          std::string(100, 'x')));
  // The first answer is read before the second request goes out on the same connection, which also
  // shows that an accepted body leaves the connection usable.
  EXPECT_EQ(EchoField(client.ReadResponseText(), "total"), "100");
  // Hexadecimal 64 is 100 bytes, exactly the limit. The capital C checks that the coding name is
  // matched without regard to case.
  ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n64\r\n" +
                          std::string(100, 'y') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "total"), "100");
}

// The host keeps a body past 1 MiB in a temporary file; with its folder gone the request gets
// 507 as soon as the file is needed, the module never sees it, and standard error says why.
TEST(HostBadInput, BodyThatCannotBeKeptGets507AtOnce) {
  TempDir files;
  // Nothing creates "gone" inside the temporary folder, so opening a file there has to fail.
  HostProcess host(HostLaunch{
      TestModule("echo_module"), "", {"--threads", "2"}, {"TMPDIR=" + files.File("gone")}});
  ASSERT_TRUE(host.running()) << host.Output();
  HttpConnection client(host.port());
  auto start = std::chrono::steady_clock::now();
  // More than 1 MiB is announced and sent; the refusal comes without waiting for the rest.
  client.Send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n" +
              std::string(1200000, 'b'));
  // The read may take up to 5 seconds, more than the 1 second allowed below, so a late answer is
  // still read and reported as late. The host has 1200000 of 4194304 bytes by then; one that
  // waited for the other 2994304 would not answer in time.
  std::string answer = client.ReadToClose(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 507 ") << answer;
  EXPECT_EQ(ModuleCalls(host.port()), "0");
  EXPECT_NE(host.Output().find("open " + files.File("gone") + "/bramblewick-host-"),
            std::string::npos)
      << host.Output();
}

}  // namespace
}  // namespace bramblewick::test
