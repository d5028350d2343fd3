// The request record as the module sees it through the host: server variables, ALL_RAW in the
// order received, the body in pieces, 100-continue, chunked bodies presented with their length,
// and several requests on one connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/test_modules.h"

namespace bramblewick::test {
namespace {

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

TEST(HostRequestRecord, ServerVariablesAndRawHeadersAsReceived) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(
      client.Send("GET /a/b%20c?x=1&y HTTP/1.1\r\nHost: example\r\nX-Second:  2 \r\nx-lower:one\r\n"
                  "Accept: */*\r\nX-Second: again\r\n\r\n"));
  std::string response = client.ReadResponseText();
  ASSERT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n") << response;
  EXPECT_EQ(EchoField(response, "method"), "GET");
  EXPECT_EQ(EchoField(response, "HTTP_METHOD"), "GET");
  EXPECT_EQ(EchoField(response, "HTTP_URL"), "/a/b%20c?x=1&y");
  EXPECT_EQ(EchoField(response, "HTTP_VERSION"), "HTTP/1.1");
  EXPECT_EQ(EchoField(response, "total"), "0");
  EXPECT_EQ(EchoField(response, "available"), "0");
  // A 4-byte buffer cannot take the URL: FALSE, and the size it needs, terminator included.
  EXPECT_EQ(EchoField(response, "small"), "0 needed=15");
  EXPECT_EQ(EchoField(response, "unknown"), "0");
  EXPECT_EQ(EchoAllRaw(response),
            "Host: example\r\nX-Second: 2\r\nx-lower: one\r\nAccept: */*\r\nX-Second: again\r\n");
}

TEST(HostRequestRecord, Http10RequestIsServedAndClosed) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("GET /old HTTP/1.0\r\n\r\n"));
  std::string response = client.ReadToClose();
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(EchoField(response, "HTTP_VERSION"), "HTTP/1.0");
  EXPECT_EQ(EchoAllRaw(response), "");
}

TEST(HostRequestRecord, BodyComesWithTheHeadThenInPieces) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  const std::string body = Pattern(200000);
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("PUT /f HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + body +
                          "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string response = client.ReadResponseText();
  EXPECT_EQ(EchoField(response, "total"), "200000");
  EXPECT_LE(std::stoul(EchoField(response, "available")), 49152u);
  EXPECT_EQ(EchoBody(response), body);
  // The bytes after the body were not taken as body: they are the next request.
  std::string next = client.ReadResponseText();
  EXPECT_EQ(EchoField(next, "HTTP_URL"), "/after");
  EXPECT_EQ(EchoField(next, "total"), "0");
}

TEST(HostRequestRecord, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send(
      "PUT /f HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  std::string response = client.ReadResponseText();
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(EchoBody(response), "hello");

  // The host takes the whole body before the module runs, so a module that answers without
  // reading it still leaves the connection ready for the next request.
  ASSERT_TRUE(client.Send(
      "PUT /no-read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST(HostRequestRecord, ChunkedBodyIsPresentedWithItsLength) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  const std::string big = Pattern(70000);
  char size[16];
  snprintf(size, sizeof size, "%zx", big.size());
  std::string request =
      "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n"
      "Expect: 100-continue\r\n\r\n";
  std::string body =
      "5;ext=1\r\nhello\r\n" + std::string(size) + "\r\n" + big + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send(request));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 100 Continue\r\n\r\n");
  // In small pieces, so chunk lines arrive split.
  for (size_t at = 0; at < body.size(); at += 4093) ASSERT_TRUE(client.Send(body.substr(at, 4093)));
  std::string response = client.ReadResponseText();
  EXPECT_EQ(EchoField(response, "total"), "70005");
  EXPECT_EQ(EchoField(response, "available"), "49152");
  EXPECT_EQ(EchoAllRaw(response),
            "Host: t\r\nContent-Length: 70005\r\nX-After: 1\r\nExpect: 100-continue\r\n");
  EXPECT_EQ(EchoBody(response), "hello" + big);
}

// The same requests, whether the event loop reads each next request (wait 0), the request
// thread that answered the last one does (the default, 2 ms), or it would wait 30 s for it.
class SeveralRequests : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(NextRequestWait, SeveralRequests,
                         testing::Values("0", "2000", "30000000"));

TEST_P(SeveralRequests, ShareOneConnectionInOrder) {
  TestModuleHost host({"--next-request-wait", GetParam()});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/one");
  ASSERT_TRUE(client.Send("PUT /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(EchoBody(client.ReadResponseText()), "abc");
  ASSERT_TRUE(
      client.Send("PUT /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(EchoBody(client.ReadResponseText()), "de");
  // A next request that holds its body back until asked is asked.
  ASSERT_TRUE(client.Send(
      "PUT /four HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.ReadResponseText(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("fg"));
  EXPECT_EQ(EchoBody(client.ReadResponseText()), "fg");
  // Pipelined, with the empty line some clients send after a body.
  ASSERT_TRUE(
      client.Send("\r\nGET /p1 HTTP/1.1\r\nHost: t\r\n\r\nGET /p2 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /p3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/p1");
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/p2");
  std::string last = client.ReadResponseText();
  EXPECT_EQ(EchoField(last, "HTTP_URL"), "/p3");
  EXPECT_EQ(EchoField(last, "calls"), "6");
  ASSERT_TRUE(client.Send("GET /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.ReadToClose(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n7");
  EXPECT_TRUE(client.closed());
}

// A next request whose head or body comes in parts, with pauses longer than the wait: the
// thread gives the connection back, and the event loop goes on where it stopped.
TEST(HostRequestRecord, NextRequestInPartsAfterTheWait) {
  TestModuleHost host({"--next-request-wait", "2000"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/one");
  ASSERT_TRUE(client.Send("GET /two HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.Send("st: t\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/two");
  ASSERT_TRUE(client.Send("PUT /three HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhe"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.Send("llo"));
  std::string third = client.ReadResponseText();
  EXPECT_EQ(EchoField(third, "HTTP_URL"), "/three");
  EXPECT_EQ(EchoBody(third), "hello");
  // A broken next head gets its 400 from the event loop as before.
  ASSERT_TRUE(client.Send("GET /four HTTP/1.1\r\nHost t\r\n\r\n"));
  EXPECT_EQ(client.ReadToClose().substr(0, 24), "HTTP/1.1 400 Bad Request");
  // The access log is written every 100 ms.
  EXPECT_TRUE(WaitUntil([&] { return CountOccurrences(host.AccessLog(), "\" 200 ") == 3; }))
      << host.AccessLog();
}

}  // namespace
}  // namespace bramblewick::test
