// SpliceSockets over loopback TCP connections: exactly the count moved byte for byte, the rest
// left with the source; a source that closes or stays silent and a target that has gone away
// end the move with a cause naming the side, within the socket's own time-out and without a
// SIGPIPE.
#include "platform/socket_splice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace bramblewick {
namespace {

// Both ends of a loopback TCP connection; closes what is still open.
struct Connection {
  int near = -1;  // the end SpliceSockets uses
  int far = -1;   // the peer's end
  Connection() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      near = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        far = accept(listener, nullptr, nullptr);
      }
    }
    close(listener);
  }
  ~Connection() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
};

void SetReceiveTimeout(int socket, int milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 5;
  for (char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

void SendAll(int socket, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t sent = send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<size_t>(sent);
  }
}

std::string ReceiveAll(int socket, size_t count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

TEST(SpliceSockets, MovesExactlyTheCountAndLeavesTheRest) {
  Connection source, target;
  ASSERT_GE(source.far, 0);
  ASSERT_GE(target.far, 0);
  const std::string body = Pattern(5 << 20);
  std::thread writer([&] { SendAll(source.far, body + "next"); });
  std::string got;
  std::thread reader([&] { got = ReceiveAll(target.far, body.size()); });
  uint64_t moved = 0;
  ErrorText error;
  SpliceEnd end = SpliceSockets(source.near, "a", target.near, "b", body.size(), &moved, &error);
  writer.join();
  reader.join();
  EXPECT_EQ(end, SpliceEnd::kDone) << error.text;
  EXPECT_EQ(moved, body.size());
  EXPECT_TRUE(got == body);
  EXPECT_EQ(ReceiveAll(source.near, 4), "next");
}

TEST(SpliceSockets, AFailedSideEndsTheMoveWithItsCause) {
  enum class Fault { kSourceCloses, kSourceSilent, kSourceSilentNonBlocking, kTargetGone };
  const struct {
    const char* name;
    Fault fault;
    SpliceEnd end;
    const char* cause;
  } cases[] = {
      {"source closes", Fault::kSourceCloses, SpliceEnd::kSourceFailed,
       "splice from 127.0.0.1:81: connection closed"},
      {"source silent", Fault::kSourceSilent, SpliceEnd::kSourceFailed,
       "splice from 127.0.0.1:81: timed out after 200 ms"},
      {"source silent, non-blocking", Fault::kSourceSilentNonBlocking, SpliceEnd::kSourceFailed,
       "splice from 127.0.0.1:81: timed out after 200 ms"},
      {"target gone", Fault::kTargetGone, SpliceEnd::kTargetFailed, "splice to 127.0.0.1:82: "},
  };
  const std::string sent = Pattern(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection source, target;
    ASSERT_GE(source.far, 0);
    ASSERT_GE(target.far, 0);
    SetReceiveTimeout(source.near, 200);
    if (c.fault == Fault::kSourceSilentNonBlocking) {
      fcntl(source.near, F_SETFL, fcntl(source.near, F_GETFL) | O_NONBLOCK);
    }
    if (c.fault == Fault::kTargetGone) {
      close(target.far);
      target.far = -1;
    }
    // The source's peer sends twice when the target is gone: the first bytes still leave.
    std::thread writer([&] {
      if (c.fault == Fault::kSourceSilent || c.fault == Fault::kSourceSilentNonBlocking) return;
      SendAll(source.far, sent);
      if (c.fault == Fault::kSourceCloses) shutdown(source.far, SHUT_WR);
      if (c.fault != Fault::kTargetGone) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(source.far, sent);
    });
    // The target's peer reads what comes, so that only the fault stops the move.
    std::thread reader([&] {
      if (target.far >= 0) ReceiveAll(target.far, sent.size());
    });
    uint64_t moved = 0;
    ErrorText error;
    auto start = std::chrono::steady_clock::now();
    SpliceEnd end = SpliceSockets(source.near, "127.0.0.1:81", target.near, "127.0.0.1:82",
                                  64u << 20, &moved, &error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    shutdown(target.near, SHUT_RDWR);
    shutdown(source.near, SHUT_RDWR);
    reader.join();
    writer.join();
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(std::string(error.text).rfind(c.cause, 0), 0u) << error.text;
    if (c.fault == Fault::kSourceCloses) {
      EXPECT_EQ(moved, sent.size());
    }
  }
}

}  // namespace
}  // namespace bramblewick
