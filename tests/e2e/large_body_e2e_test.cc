// A body larger than 4 GiB (a sparse file on the primary, zeros apart from a few marked ranges)
// arrives whole through the host: every byte is checked while it streams past, none is held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

constexpr uint64_t kFileSize = (uint64_t{4} << 30) + (uint64_t{1} << 20) + 7;
constexpr size_t kMarkLength = 4096;
// The whole transfer must end within this; loopback takes seconds to tens of seconds.
constexpr auto kTransferLimit = std::chrono::seconds(200);

// The bytes written at a mark's offset: a pattern that differs per mark and per position.
std::string MarkBytes(uint64_t offset) {
  std::string bytes(kMarkLength, '\0');
  for (size_t i = 0; i < kMarkLength; ++i) {
    bytes[i] = static_cast<char>(1 + (offset / 4096 + i * 13) % 255);
  }
  return bytes;
}

TEST(LargeBodyE2e, BodyBeyondFourGiBArrivesWhole) {
  WholeSystem system;
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  const std::string path = system.primary.root() + "/huge.bin";
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, kFileSize);
  // Around the 32-bit boundary, around a piece boundary, at both ends.
  const std::vector<uint64_t> marks = {0, 65536 - 100, (uint64_t{1} << 32) - 2048,
                                       kFileSize - kMarkLength};
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    for (uint64_t mark : marks) {
      file.seekp(static_cast<std::streamoff>(mark));
      file.write(MarkBytes(mark).data(), kMarkLength);
    }
    ASSERT_TRUE(file.good());
  }

  int socket = ConnectLoopback(system.host->port());
  ASSERT_GE(socket, 0);
  timeval wait{30, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request =
      "GET /huge.bin HTTP/1.1\r\nHost: " + system.host->Address() + "\r\n\r\n";
  ASSERT_EQ(send(socket, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  std::vector<char> buffer(1 << 20);
  std::string head;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t got = recv(socket, buffer.data(), 65536, 0);
    ASSERT_GT(got, 0) << "the head never came";
    head.append(buffer.data(), static_cast<size_t>(got));
    headEnd = head.find("\r\n\r\n");
  }
  std::string first = head.substr(headEnd + 4);
  head.resize(headEnd + 4);
  ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kFileSize) + "\r\n"), std::string::npos)
      << head;

  const std::vector<char> zeros(buffer.size(), '\0');
  uint64_t offset = 0;
  uint64_t wrongAt = UINT64_MAX;
  auto check = [&](const char* bytes, size_t count) {
    if (wrongAt != UINT64_MAX) return;
    size_t at = 0;
    while (at < count) {
      uint64_t position = offset + at;
      // The next mark at or after position, and the one position may be inside.
      size_t run = count - at;
      bool inMark = false;
      uint64_t markStart = 0;
      for (uint64_t mark : marks) {
        if (position >= mark && position < mark + kMarkLength) {
          inMark = true;
          markStart = mark;
          run = std::min<uint64_t>(run, mark + kMarkLength - position);
        } else if (mark > position) {
          run = std::min<uint64_t>(run, mark - position);
        }
      }
      bool same = inMark
                      ? std::memcmp(bytes + at,
                                    MarkBytes(markStart).data() + (position - markStart), run) == 0
                      : std::memcmp(bytes + at, zeros.data(), run) == 0;
      if (!same) {
        wrongAt = position;
        return;
      }
      at += run;
    }
  };
  check(first.data(), first.size());
  offset += first.size();
  auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
  while (offset < kFileSize && std::chrono::steady_clock::now() < deadline) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), kFileSize - offset));
    ssize_t got = recv(socket, buffer.data(), want, 0);
    if (got <= 0) break;
    check(buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  close(socket);
  EXPECT_EQ(offset, kFileSize) << "bytes received";
  EXPECT_EQ(wrongAt, UINT64_MAX) << "first wrong byte at this offset";
  std::filesystem::remove(path);
  system.ExpectCleanHostExit();
}

}  // namespace
}  // namespace bramblewick::test
