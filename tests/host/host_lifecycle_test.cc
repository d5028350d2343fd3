// Connections over time and the host's end: idle keep-alive connections close after the idle
// time-out and pin no request thread; SIGTERM lets the request in progress finish, stops the
// module and exits 0; an answer still leaving after the module returned is waited for too;
// SIGHUP and SIGUSR1 reopen the access log after a rename, and SIGUSR2 ends nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/test_modules.h"

namespace bramblewick::test {
namespace {

TEST(HostLifecycle, IdleConnectionsWaitWithoutAThreadAndCloseAfterTheIdleTimeOut) {
  TestModuleHost host({"--threads", "1", "--idle-timeout", "1"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  // With one request thread, idle and half-sent connections must not keep a request waiting.
  HttpConnection idle(host.port());
  HttpConnection used(host.port());
  ASSERT_TRUE(used.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(used.ReadResponseText(), "HTTP_URL"), "/first");
  HttpConnection partial(host.port());
  ASSERT_TRUE(partial.Send("GET /partial HTTP/1.1\r\nHo"));
  HttpConnection served(host.port());
  ASSERT_TRUE(served.Send("GET /served HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(served.ReadResponseText(), "HTTP_URL"), "/served");
  // A client back from an idle wait (past the thread's wait for its next request, so the event
  // loop waits for it, with no read buffer) is served; a head in two pieces as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(served.Send("GET /again HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(served.Send("Host: t\r\n\r\n"));
  EXPECT_EQ(EchoField(served.ReadResponseText(), "HTTP_URL"), "/again");
  // The idle ones, fresh or after a request, are closed after about a second.
  EXPECT_EQ(idle.ReadToClose(), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(used.ReadToClose(), "");
  EXPECT_TRUE(used.closed());
}

TEST(HostLifecycle, RequestsWaitWhenAllThreadsAreBusy) {
  TestModuleHost host({"--threads", "1"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection slow(host.port());
  ASSERT_TRUE(slow.Send("GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("sleeping") != std::string::npos; }));
  HttpConnection second(host.port());
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  HttpConnection third(host.port());
  ASSERT_TRUE(third.Send("GET /third HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Both wait for the one thread, and the slow request was the module's first call.
  EXPECT_EQ(EchoField(slow.ReadResponseText(), "calls"), "0");
  std::string calls =
      EchoField(second.ReadResponseText(), "calls") + EchoField(third.ReadResponseText(), "calls");
  EXPECT_TRUE(calls == "12" || calls == "21") << calls;
}

TEST(HostLifecycle, SigtermLetsTheRequestFinishThenStopsTheModule) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection idle(host.port());
  HttpConnection busy(host.port());
  ASSERT_TRUE(busy.Send("PUT /sleep HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("sleeping") != std::string::npos; }));
  ASSERT_EQ(kill(host.process().pid(), SIGTERM), 0);
  // No new connections once the drain has begun; the idle one is closed.
  ASSERT_TRUE(WaitUntil([&] { return !HttpConnection(host.port()).connected(); }));
  EXPECT_EQ(idle.ReadToClose(), "");
  EXPECT_TRUE(idle.closed());
  // The request in progress still gets its whole response, and then the connection ends.
  std::string response = busy.ReadResponseText();
  EXPECT_EQ(EchoBody(response), "ok");
  EXPECT_EQ(busy.ReadToClose(), "");
  EXPECT_TRUE(busy.closed());
  EXPECT_EQ(host.process().WaitForExit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(host.Marker(), "start\nsleeping\nterminate\n");
}

// A request thread waiting for its client's next request (here up to 30 s) gives the
// connection up at once when another request needs the thread, or when the drain begins.
TEST(HostLifecycle, AThreadWaitingForANextRequestYieldsToQueuedWorkAndTheDrain) {
  TestModuleHost host({"--threads", "1", "--next-request-wait", "30000000"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection first(host.port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(first.ReadResponseText(), "HTTP_URL"), "/first");
  auto start = std::chrono::steady_clock::now();
  HttpConnection second(host.port());
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(second.ReadResponseText(), "HTTP_URL"), "/second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The first connection is still served, now from the event loop.
  ASSERT_TRUE(first.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(first.ReadResponseText(), "HTTP_URL"), "/again");
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(host.process().pid(), SIGTERM), 0);
  EXPECT_EQ(host.process().WaitForExit(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(CountOccurrences(host.AccessLog(), "\" 200 "), 3) << host.AccessLog();
}

// A pipelined next request already in hand does not overtake a request that came from another
// client while the one thread was busy: the queue keeps arrival order.
TEST(HostLifecycle, QueuedRequestsComeBeforeAPipelinedNextRequest) {
  TestModuleHost host({"--threads", "1", "--next-request-wait", "30000000"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection pipelined(host.port());
  ASSERT_TRUE(pipelined.Send(
      "GET /sleep HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("sleeping") != std::string::npos; }));
  HttpConnection other(host.port());
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(pipelined.ReadResponseText(), "calls"), "0");
  EXPECT_EQ(EchoField(other.ReadResponseText(), "calls"), "1");
  EXPECT_EQ(EchoField(pipelined.ReadResponseText(), "calls"), "2");
}

// A next request that arrives while the connection's request is served, and that nothing reads
// before the event loop waits on the connection again, is served then, not left to the idle
// time-out.
TEST(HostLifecycle, ANextRequestSentWhileTheAnswerIsMadeIsServed) {
  TestModuleHost host({"--next-request-wait", "0", "--idle-timeout", "60"});
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection client(host.port());
  ASSERT_TRUE(client.Send("GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("sleeping") != std::string::npos; }));
  ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/sleep");
  EXPECT_EQ(EchoField(client.ReadResponseText(), "HTTP_URL"), "/next");
}

// The whole 8 MiB answer of the test module's /big, piece by piece.
void ExpectBig(HttpConnection& reader) {
  std::optional<HttpResponse> big = reader.ReadResponse("GET", std::chrono::seconds(20));
  ASSERT_TRUE(big.has_value()) << reader.pending().size() << " bytes";
  ASSERT_EQ(big->body.size(), 128u * 64 * 1024);
  for (size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(big->body.find_first_not_of(static_cast<char>('a' + i % 26), i * 64 * 1024),
              i == 127 ? std::string::npos : (i + 1) * 64 * 1024)
        << "piece " << i;
  }
}

// The module's answer is queued by the host: the module returns while the client has read
// nothing, the response then leaves at the client's pace, and the drain waits for it.
TEST(HostLifecycle, AnswersLeaveAfterTheModuleReturnsAndTheDrainWaitsForThem) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  HttpConnection reader(host.port());
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("big written") != std::string::npos; }));
  // The next request on the connection waits for this answer to leave; other clients do not.
  ASSERT_TRUE(reader.Send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::optional<HttpResponse> other =
      Exchange(host.port(), "GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(EchoField(other->raw(), "HTTP_URL"), "/other");
  ExpectBig(reader);
  EXPECT_EQ(EchoField(reader.ReadResponseText(), "HTTP_URL"), "/after");

  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker() == "start\nbig written\nbig written\n"; }));
  ASSERT_EQ(kill(host.process().pid(), SIGTERM), 0);
  ExpectBig(reader);
  EXPECT_EQ(reader.ReadToClose(), "");
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(host.process().WaitForExit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(host.Marker(), "start\nbig written\nbig written\nterminate\n");
  EXPECT_EQ(CountOccurrences(host.AccessLog(), "\"GET /big HTTP/1.1\" 200 8388608 "), 2)
      << host.AccessLog();
}

// Rotation by renaming: the renamed file keeps every line logged before the signal, even after
// the rename, and the lines after it go to a new file of the old name; no line is lost. A request
// in progress when the signals land is not disturbed.
TEST(HostLifecycle, SighupAndSigusr1ReopenTheAccessLogAfterARename_Sigusr2EndsNothing) {
  TestModuleHost host;
  ASSERT_NE(host.port(), 0) << host.process().Output();
  const std::string log = host.AccessLogPath();
  int sent = 0;
  auto request = [&](const std::string& path) {
    std::optional<HttpResponse> response =
        Exchange(host.port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(response.has_value()) << path;
    ++sent;
  };
  HttpConnection busy(host.port());
  ASSERT_TRUE(busy.Send("PUT /sleep HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(WaitUntil([&] { return host.Marker().find("sleeping") != std::string::npos; }));
  request("/first");
  const struct {
    int signal;
    std::string name;
  } rotations[] = {{SIGHUP, "hup"}, {SIGUSR1, "usr1"}};
  for (const auto& r : rotations) {
    SCOPED_TRACE(r.name);
    const std::string renamed = log + "." + r.name;
    ASSERT_EQ(std::rename(log.c_str(), renamed.c_str()), 0);
    request("/" + r.name + "-renamed");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(renamed).find("-renamed ") != std::string::npos; }));
    ASSERT_EQ(kill(host.process().pid(), r.signal), 0);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(log); }));
    request("/" + r.name + "-reopened");
  }
  ASSERT_EQ(kill(host.process().pid(), SIGUSR2), 0);
  request("/after-usr2");
  EXPECT_EQ(EchoBody(busy.ReadResponseText()), "ok");
  ++sent;
  EXPECT_EQ(host.process().Stop(), 0) << host.process().Output();

  const std::string hup = ReadFile(log + ".hup");
  const std::string usr1 = ReadFile(log + ".usr1");
  const std::string last = ReadFile(log);
  EXPECT_EQ(CountOccurrences(hup + usr1 + last, "\n"), sent) << hup << usr1 << last;
  EXPECT_NE(hup.find("GET /hup-renamed "), std::string::npos) << hup;
  EXPECT_NE(usr1.find("GET /hup-reopened "), std::string::npos) << usr1;
  EXPECT_NE(usr1.find("GET /usr1-renamed "), std::string::npos) << usr1;
  EXPECT_NE(last.find("GET /usr1-reopened "), std::string::npos) << last;
  EXPECT_NE(last.find("GET /after-usr2 "), std::string::npos) << last;
  EXPECT_NE(last.find("PUT /sleep "), std::string::npos) << last;
}

}  // namespace
}  // namespace bramblewick::test
