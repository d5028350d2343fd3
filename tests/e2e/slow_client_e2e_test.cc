// Slow and vanishing clients against the host on 16 request threads in front of lighttpd: 40
// aborted uploads, 40 uploads at a byte a second and 40 readers that read nothing for a while
// must each leave another client's GET answered promptly; bodies that never complete never reach
// the primary; every slow reader still gets its whole file; a reader that reads nothing for the
// send time-out is dropped and the access log says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
  Start({"--send-timeout", "30"});
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(readers.back()->Send(Get("/big.bin")));
  }
  // Once the primary has sent all of them, they read nothing for a while; every other client is
  // still served.
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOccurrences(system_->primary.AccessLog(), "GET /big.bin") == kClients; },
      seconds(30)))
      << system_->primary.AccessLog();
  for (int round = 0; round < 4; ++round) {
    SleepMilliseconds(1000);
    ExpectPromptGet(port());
  }
  for (auto& reader : readers) {
    std::optional<HttpResponse> response = reader->ReadResponse("GET", seconds(20));
    ASSERT_TRUE(response.has_value());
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

}  // namespace
}  // namespace bramblewick::test
