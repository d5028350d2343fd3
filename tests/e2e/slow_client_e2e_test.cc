// Slow and vanishing clients against the host on 16 request threads in front of lighttpd: 40
// aborted uploads, 40 uploads at a byte a second and 40 readers that read nothing for a while
// must each leave another client's GET answered promptly; bodies that never complete never reach
// the primary; every slow reader still gets its whole file; a reader that reads nothing for the
// send time-out is dropped and the access log says so; 20 readers of a large file, reading
// slowly, keep the host's temporary files under their bounds and still get every byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 40;
// A bound for liveness, not a speed measurement: a GET that waits for a request thread held by
// a slow client would take many seconds.
constexpr auto kPrompt = seconds(5);
constexpr size_t kFileSize = 8 * 1000 * 1000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string PutHead(const std::string& path, size_t length) {
  return "PUT " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string FileBytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

// Another client's GET of a small file is answered, and within kPrompt.
void ExpectPromptGet(int port) {
  Clock::time_point start = Clock::now();
  std::optional<HttpResponse> response = Exchange(port, Get("/small.txt"));
  auto took = Clock::now() - start;
  ASSERT_TRUE(response.has_value()) << "no answer to another client's GET";
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "small");
  EXPECT_LT(took, kPrompt) << "another client's GET waited "
                           << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

class SlowClientE2e : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--threads", "16", "--access-log", logs_.File("host-access.log")});
    system_ = std::make_unique<WholeSystem>(args);
    ASSERT_TRUE(system_->ready()) << system_->Diagnostics();
    ASSERT_TRUE(WriteFile(system_->primary.root() + "/small.txt", "small"));
    ASSERT_TRUE(WriteFile(system_->primary.root() + "/big.bin", file_));
  }
  int port() const { return system_->host->port(); }
  std::string HostAccessLog() const { return ReadFile(logs_.File("host-access.log")); }

  TempDir logs_;
  std::string file_ = FileBytes(kFileSize);
  std::unique_ptr<WholeSystem> system_;
};

TEST_F(SlowClientE2e, AbortedAndStalledUploadsHoldNoThreadAndNeverReachThePrimary) {
  Start({"--body-timeout", "3"});
  // Each announces 1000 bytes, sends 10 and leaves.
  for (int i = 0; i < kClients; ++i) {
    HttpConnection client(port());
    ASSERT_TRUE(client.Send(PutHead("/aborted-" + std::to_string(i), 1000) + "0123456789"));
  }
  ExpectPromptGet(port());

  // Uploads at a byte a second: alive, so not timed out, and no thread is spent on them.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < kClients; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(slow.back()->Send(PutHead("/slow-" + std::to_string(i), 100)));
  }
  for (int second = 0; second < 4; ++second) {
    for (auto& client : slow) ASSERT_TRUE(client->Send("x"));
    ExpectPromptGet(port());
    SleepMilliseconds(1000);
  }
  // Then they stall: each gets 408 after the body time-out.
  for (auto& client : slow) {
    std::optional<HttpResponse> response = client->ReadResponse("PUT", seconds(15));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 408);
    EXPECT_TRUE(client->WaitForClose(seconds(5)));
  }
  ExpectPromptGet(port());

  const std::string primaryLog = system_->primary.SyncedAccessLog();
  ASSERT_FALSE(primaryLog.empty());
  EXPECT_EQ(primaryLog.find("/aborted-"), std::string::npos) << primaryLog;
  EXPECT_EQ(primaryLog.find("/slow-"), std::string::npos) << primaryLog;
  // The host's access log is flushed on a timer, so its lines may come a little later.
  EXPECT_TRUE(WaitUntil([&] { return CountOccurrences(HostAccessLog(), "\" 408 ") == kClients; }))
      << HostAccessLog();
  system_->ExpectCleanHostExit();
}

TEST_F(SlowClientE2e, ReadersThatReadNothingHoldNoThreadAndThenGetTheWholeFile) {
  // A reader's send time-out runs from the moment its socket fills, while the others are still
  // answered and then read one after another; it must outlast all of that (under a sanitizer
  // in CI, 30 s did not).
  Start({"--send-timeout", kSanitized ? "300" : "60"});
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(readers.back()->Send(Get("/big.bin")));
  }
  // Once the primary has sent all of them, they read nothing for a while; every other client is
  // still served. Under a sanitizer, beside other tests, the 40 answers have taken over 30 s.
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOccurrences(system_->primary.AccessLog(), "GET /big.bin") == kClients; },
      kSanitized ? seconds(90) : seconds(30)))
      << system_->primary.AccessLog();
  for (int round = 0; round < 4; ++round) {
    SleepMilliseconds(1000);
    ExpectPromptGet(port());
  }
  for (auto& reader : readers) {
    // Under a sanitizer, beside other tests, a whole file has taken more than 20 s.
    std::optional<HttpResponse> response =
        reader->ReadResponse("GET", kSanitized ? seconds(60) : seconds(20));
    ASSERT_TRUE(response.has_value()) << HostAccessLog();
    EXPECT_EQ(response->status, 200);
    ASSERT_EQ(response->body.size(), file_.size());
    EXPECT_TRUE(response->body == file_);
  }
  EXPECT_EQ(HostAccessLog().find(" cut\n"), std::string::npos) << HostAccessLog();
  system_->ExpectCleanHostExit();
}

TEST_F(SlowClientE2e, AReaderThatReadsNothingForTheSendTimeoutIsDroppedAndLoggedAsCut) {
  Start({"--send-timeout", "2"});
  HttpConnection reader(port());
  ASSERT_TRUE(reader.Send(Get("/big.bin")));
  EXPECT_TRUE(
      WaitUntil([&] { return HostAccessLog().find(" cut\n") != std::string::npos; }, seconds(15)))
      << HostAccessLog();
  EXPECT_NE(HostAccessLog().find("\"GET /big.bin HTTP/1.1\" 200 "), std::string::npos)
      << HostAccessLog();
  std::string received = reader.ReadToClose(seconds(10));
  EXPECT_TRUE(reader.closed());
  EXPECT_LT(received.size(), kFileSize);
  ExpectPromptGet(port());
  system_->ExpectCleanHostExit();
}

// The disk the host's temporary files take now, the largest one's and all together: the
// blocks of every file it holds open under the name its spill files get (they are unlinked,
// so only its descriptors show them).
struct SpillDisk {
  uint64_t largest = 0;
  uint64_t total = 0;
};
SpillDisk HostSpillDisk(pid_t pid) {
  SpillDisk disk;
  std::error_code ec;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.find("/bramblewick-host-") == std::string::npos) continue;
    struct stat info;
    if (stat(entry.path().c_str(), &info) != 0) continue;
    uint64_t bytes = static_cast<uint64_t>(info.st_blocks) * 512;
    disk.largest = std::max(disk.largest, bytes);
    disk.total += bytes;
  }
  return disk;
}

// Reads a GET's response from fd at about rate bytes a second and compares its body with
// expected as it comes. Returns how many body bytes matched before the first difference, the
// end or the time limit.
size_t ReadPaced(int fd, const std::string& expected, size_t rate, Clock::time_point limit) {
  std::string head;
  std::vector<char> buffer(64 * 1024);
  size_t matched = 0;
  size_t total = 0;
  Clock::time_point start = Clock::now();
  while (matched < expected.size() && Clock::now() < limit) {
    auto due = start + std::chrono::microseconds(total * 1000000 / rate);
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    const char* data = buffer.data();
    size_t length = static_cast<size_t>(n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(data, length);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) return 0;
      data += length - (head.size() - end - 4);
      length = head.size() - end - 4;
    }
    length = std::min(length, expected.size() - matched);
    if (memcmp(data, expected.data() + matched, length) != 0) return matched;
    matched += length;
  }
  return matched;
}

TEST(SlowReaderSpillE2e, TwentySlowReadersOfALargeFileKeepTheSpillUnderItsBoundsAndGetEveryByte) {
  if (kSanitized) GTEST_SKIP() << "2.5 GiB through the host: release builds only";
  constexpr size_t kLargeSize = 128 << 20;
  constexpr uint64_t kPerConnection = 32 << 20;
  constexpr uint64_t kTotal = 256 << 20;  // below 20 connections' bound together
  // A file's blocks may run up to a page past what it holds; holes are punched per page.
  constexpr uint64_t kSlack = 64 * 1024;
  constexpr int kReaders = 20;
  constexpr size_t kRate = 10 << 20;
  TempDir logs;
  WholeSystem system(
      {"--threads", "32", "--max-spill-per-connection", "32MiB", "--max-spill-total", "256MiB"});
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  const std::string file = FileBytes(kLargeSize);
  ASSERT_TRUE(WriteFile(system.primary.root() + "/large.bin", file));

  std::atomic<bool> done{false};
  SpillDisk most;
  std::thread watcher([&] {
    while (!done) {
      SpillDisk now = HostSpillDisk(system.host->pid());
      most.largest = std::max(most.largest, now.largest);
      most.total = std::max(most.total, now.total);
      SleepMilliseconds(20);
    }
  });
  std::vector<size_t> matched(kReaders, 0);
  std::vector<std::thread> readers;
  Clock::time_point limit = Clock::now() + seconds(50);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      int fd = ConnectLoopback(system.host->port());
      if (fd < 0) return;
      int small = 64 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string request = Get("/large.bin");
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        matched[i] = ReadPaced(fd, file, kRate, limit);
      }
      close(fd);
    });
  }
  for (std::thread& reader : readers) reader.join();
  done = true;
  watcher.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(matched[i], file.size()) << "reader " << i;
  EXPECT_GT(most.largest, kPerConnection / 2) << "the readers were never slow enough to spill";
  EXPECT_LE(most.largest, kPerConnection + kSlack);
  // The files are looked at one after another while the total budget passes between them, so
  // the sum may count a few pieces twice.
  EXPECT_LE(most.total, kTotal + kReaders * kSlack + (16 << 20));
  system.ExpectCleanHostExit();
}

}  // namespace
}  // namespace bramblewick::test
