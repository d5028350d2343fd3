// Tests of the server entry split and of opening the connection: the entry table, name lookup
// through a replaced resolver, refused and impossible connections leaving no socket behind and
// naming their cause, the 30 s time-outs on a new connection, and the cause of a receive or a
// connect that timed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "upstream/upstream.h"

namespace bramblewick {
namespace {

using test::RefusedPort;
using test::Reply;
using test::ScriptedServer;
using test::ScriptPiece;

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order on this host

std::atomic<int> lookups{0};
Resolver systemResolver = nullptr;

// Resolves store1 and store2 to 127.0.0.1, localhost through the system resolver, and nothing
// else; counts every call.
bool FakeResolver(const char* host, uint32_t* address) {
  ++lookups;
  if (std::string(host) == "localhost") return systemResolver(host, address);
  if (std::string(host) != "store1" && std::string(host) != "store2") return false;
  *address = kLoopback;
  return true;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetResolver(&FakeResolver);
    systemResolver = previous_;
    lookups = 0;
  }
  void TearDown() override { SetResolver(previous_); }
  Resolver previous_ = nullptr;
};

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ParseEndpointTest, SplitsEntriesIntoHostAndPort) {
  struct Case {
    std::string entry;
    std::string host;
    int32_t port;
  };
  const std::string long126(126, 'h');
  const std::string long127(127, 'h');
  const Case cases[] = {
      {"10.0.0.5:8080", "10.0.0.5", 8080},
      {"store1", "store1", 80},
      {"store1:", "store1:", 80},
      {"store1:81x", "store1", 81},
      {" store1:81", " store1", 81},
      {"store1:70000", "store1", 70000},
      {"store1:abc", "store1:abc", 80},
      {"store1: +81", "store1", 81},
      {"store1:-5", "store1", -5},
      {"store 1:82", "store 1", 82},
      {"  store1  ", "store1", 80},
      {"store1 x", "store1", 80},
      {":81", ":81", 80},
      {"   ", "", 0},
      {"", "", 0},
      {long126 + ":81", long126, 81},
      {long127, "", 0},
      {long127 + ":81", "", 0},  // neither pattern takes a host part of 127 characters
      {long126, long126, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry '" + c.entry + "'");
    UpstreamEndpoint endpoint;
    endpoint.socketHandle = 1 << 20;  // not a descriptor: must be dropped, not closed
    endpoint.port = 1234;
    ParseEndpoint(&endpoint, c.entry.c_str());
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_EQ(std::string(endpoint.host), c.host);
    EXPECT_EQ(endpoint.port, c.port);
  }
}

TEST_F(EndpointTest, ConnectsWithThirtySecondTimeOuts) {
  ScriptedServer server(Reply(""), false);
  UpstreamEndpoint endpoint;
  ParseEndpoint(&endpoint, server.Entry().c_str());
  ErrorText error;
  ASSERT_TRUE(ConnectEndpoint(&endpoint, &error));
  ASSERT_NE(endpoint.socketHandle, kInvalidSocket);
  EXPECT_STREQ(error.text, "") << "success records nothing";
  EXPECT_EQ(lookups, 0) << "a dotted address is not looked up";
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval limit{};
    socklen_t length = sizeof(limit);
    ASSERT_EQ(getsockopt(endpoint.socketHandle, SOL_SOCKET, option, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec, 30);
    EXPECT_EQ(limit.tv_usec, 0);
  }
  EXPECT_TRUE(server.WaitForConnections(1, 10000));
}

TEST_F(EndpointTest, ConnectsToNamesAndTheLow16BitsOfThePort) {
  ScriptedServer server(Reply(""), false);
  const std::string port = std::to_string(server.Port());
  const std::string wrapped = std::to_string(server.Port() + 65536);
  const std::string entries[] = {"store1:" + port, "localhost:" + port, "127.0.0.1:" + wrapped,
                                 "store2:" + wrapped};
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, entry.c_str());
    EXPECT_TRUE(ConnectEndpoint(&endpoint));
    EXPECT_NE(endpoint.socketHandle, kInvalidSocket);
  }
  EXPECT_TRUE(server.WaitForConnections(4, 10000));
  EXPECT_EQ(lookups, 3) << "store1, localhost and store2, each once";
}

TEST_F(EndpointTest, LooksTheNameUpForEveryConnection) {
  ScriptedServer server(Reply(""), false);
  const std::string entry = "store1:" + std::to_string(server.Port());
  for (int i = 0; i < 2; ++i) {
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, entry.c_str());
    EXPECT_TRUE(ConnectEndpoint(&endpoint));
  }
  EXPECT_EQ(lookups, 2);
}

TEST_F(EndpointTest, FailedConnectionsLeaveNoSocketOpenAndNameTheirCause) {
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  struct Case {
    std::string entry;
    std::string cause;
  };
  const Case cases[] = {
      {refused, "connect " + refused + ": Connection refused"},
      // The replaced resolver fails.
      {"unknown-host:80", "resolve unknown-host: no IPv4 address"},
      // Neither a name nor a dotted address: no connection is tried.
      {"1store:80", "\"1store\" is neither a host name nor a dotted IPv4 address"},
      {" store1:80", "\" store1\" is neither a host name nor a dotted IPv4 address"},
      {"", "\"\" is neither a host name nor a dotted IPv4 address"},
      {"10.0.0.300:80", "\"10.0.0.300\" is neither a host name nor a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry '" + c.entry + "'");
    size_t before = OpenDescriptors();
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, c.entry.c_str());
    ErrorText error;
    EXPECT_FALSE(ConnectEndpoint(&endpoint, &error));
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(std::string(error.text), c.cause);
  }
}

// A receive that outlasts the socket's time-out names the limit it hit.
TEST(SocketErrorTest, ReceiveTimeOutNamesItsLimit) {
  ScriptedServer silent({ScriptPiece{"late", 10000}});
  UpstreamEndpoint endpoint;
  ParseEndpoint(&endpoint, silent.Entry().c_str());
  ASSERT_TRUE(ConnectEndpoint(&endpoint));
  const struct {
    int milliseconds;
    const char* cause;
  } cases[] = {{200, "recv: timed out after 200 ms"}, {1000, "recv: timed out after 1 s"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSocketTimeouts(endpoint.socketHandle, c.milliseconds));
    char byte;
    ErrorText error;
    EXPECT_EQ(ReceiveBytes(endpoint.socketHandle, &byte, 1, &error), -1);
    EXPECT_STREQ(error.text, c.cause);
  }
  ErrorText error;
  EXPECT_EQ(SendBytes(kInvalidSocket, "x", 1, &error), -1);
  EXPECT_STREQ(error.text, "send: no connection");
}

// On a thread whose waits are parked by the host: a connect parks on its new socket and leaves
// it blocking; the wait is asked with the socket's own limit, also for a socket that took the
// descriptor of a closed one with another limit; a receive right after a send waits first and
// then gets the answer, even one already there.
struct AskedWait {
  int socket;
  int events;
  int timeoutMs;
};
int RecordingWait(void* host, int socket, int events, int timeoutMs) {
  static_cast<std::vector<AskedWait>*>(host)->push_back({socket, events, timeoutMs});
  pollfd wait = {socket, static_cast<short>(events & (POLLIN | POLLOUT)), 0};
  return poll(&wait, 1, timeoutMs) > 0 ? 1 : 0;
}

TEST(ParkedSocketTest, WaitsWithTheSocketsOwnLimitAndWaitsForTheAnswerAfterASend) {
  ScriptedServer server(Reply("answer"));
  std::vector<AskedWait> asked;
  SetThreadSocketWait(&RecordingWait, &asked);
  UpstreamEndpoint first;
  ParseEndpoint(&first, server.Entry().c_str());
  ASSERT_TRUE(ConnectEndpoint(&first));
  int descriptor = first.socketHandle;
  // The connect parked on a new socket, which is blocking once connected: a request thread may
  // take it from the keep-alive pool and wait in the kernel.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].events, POLLOUT | kWaitNewSocket);
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(SetSocketTimeouts(descriptor, 200));
  ASSERT_EQ(SendBytes(descriptor, "GET\r\n\r\n", 7), 7);
  // The answer is there before the receive starts; it still comes whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asked.clear();
  char answer[16];
  EXPECT_EQ(ReceiveBytes(descriptor, answer, sizeof answer), 6);
  EXPECT_EQ(std::string(answer, 6), "answer");
  ASSERT_EQ(asked.size(), 1u) << "the receive after the send waited first";
  EXPECT_EQ(asked[0].events, POLLIN);
  EXPECT_EQ(asked[0].timeoutMs, 200);
  CloseEndpoint(&first);

  // A socket made elsewhere on the same descriptor, with its limit set by its maker.
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  int reused = other[0] == descriptor ? other[0] : other[1];
  ASSERT_EQ(reused, descriptor) << "the closed descriptor is the lowest free one";
  timeval limit{0, 700 * 1000};
  ASSERT_EQ(setsockopt(reused, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  asked.clear();
  ErrorText error;
  char byte;
  EXPECT_EQ(ReceiveBytes(reused, &byte, 1, &error), -1);
  EXPECT_STREQ(error.text, "recv: timed out after 700 ms");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].timeoutMs, 700);
  SetThreadSocketWait(nullptr, nullptr);
  close(other[0]);
  close(other[1]);
}

TEST_F(EndpointTest, DestructorAndCloseEndpointCloseTheSocket) {
  ScriptedServer server(Reply(""), false);
  size_t before = OpenDescriptors();
  {
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, server.Entry().c_str());
    ASSERT_TRUE(ConnectEndpoint(&endpoint));
    CloseEndpoint(&endpoint);
    EXPECT_EQ(endpoint.socketHandle, kInvalidSocket);
    CloseEndpoint(&endpoint);  // nothing left to close
    ASSERT_TRUE(ConnectEndpoint(&endpoint));
  }
  EXPECT_TRUE(server.WaitForConnections(2, 10000));
  // The server's own descriptors close when it has served both; allow it a moment.
  for (int i = 0; i < 100 && OpenDescriptors() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A connect that the server never completes (its listen queue is full, so its SYNs are dropped)
// names the time-out it hit, not "Operation now in progress".
TEST(SocketErrorTest, ConnectTimeOutNamesItsLimit) {
  uint16_t port = 0;
  int listener = test::ListenLoopback(0, &port);
  ASSERT_GE(listener, 0);
  // Fills the listen queue, which is never accepted from.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopback;
  address.sin_port = htons(port);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int one = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(one, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(one);
  }
  ErrorText error;
  int socket = CreateTcpSocket(&error);
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(SetSocketTimeouts(socket, 300));
  EXPECT_FALSE(ConnectIpv4(socket, kLoopback, port, &error));
  EXPECT_EQ(std::string(error.text),
            "connect 127.0.0.1:" + std::to_string(port) + ": timed out after 300 ms");
  close(socket);
  for (int one : queued) close(one);
  close(listener);
}

}  // namespace
}  // namespace bramblewick
