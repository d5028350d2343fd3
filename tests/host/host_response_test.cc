// The response as the client receives it: the module's head written exactly, the connection
// kept only when the response's end is certain, no second head on the wire (but in the access
// log), and 502 when the module gave no usable head.
#include <gtest/gtest.h>

#include <regex>

#include "host/test_modules.h"

namespace bramblewick::test {
namespace {

constexpr char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// After a response that ended cleanly, the same connection answers the next request.
void ExpectConnectionReusable(HttpConnection& client) {
  ASSERT_TRUE(client.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST(HostResponse, ConnectionStaysOnlyWhenTheResponseEndIsCertain) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  struct Case {
    std::string request;
    std::string received;  // everything the client gets for it
    bool kept;
  };
  const Case cases[] = {
      {"GET /chunked-done",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      // The module writes a body for HEAD too; it is dropped.
      {"HEAD /x", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
      {"GET /no-length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc", false},
      {"GET /short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false},
      {"GET /long", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
      {"GET /chunked-cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       false},
      {"GET /close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A second request follows at once; it is answered only when the first one's end was
    // certain, and its answer must start right after the first response's last byte.
    HttpConnection client(host.port());
    ASSERT_TRUE(client.Send(c.request + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                            "GET /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string all = client.ReadToClose();
    EXPECT_TRUE(client.closed());
    if (c.kept) {
      EXPECT_EQ(all.substr(0, c.received.size()), c.received);
      EXPECT_EQ(all.substr(c.received.size(), 33), "HTTP/1.1 200 OK\r\nContent-Length: ");
    } else {
      EXPECT_EQ(all, c.received);
    }
  }
}

TEST(HostResponse, SecondHeadIsNotSentButLogged) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("PUT /two-heads HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  ExpectConnectionReusable(client);
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log = host.AccessLog();
    return log.find("/count") != std::string::npos;
  }));
  // Common Log Format, then the duration and the second head's status text.
  static const std::regex kLine(
      R"re(127\.0\.0\.1 - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "PUT /two-heads HTTP/1\.1" 201 - \d+\.\d{3} "200 OK\(Bramblewick\)"\n)re");
  EXPECT_TRUE(std::regex_search(log, kLine)) << log;
  EXPECT_NE(log.find("\"GET /count HTTP/1.1\" 200 1 "), std::string::npos) << log;
}

TEST(HostResponse, NoUsableHeadGivesBadGateway) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  for (const char* path : {"/no-head", "/empty-status"}) {
    SCOPED_TRACE(path);
    HttpConnection client(host.port());
    ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(client.ReadResponseText(), kBadGateway);
    // Nothing the module wrote follows it.
    ExpectConnectionReusable(client);
  }
}

}  // namespace
}  // namespace bramblewick::test
