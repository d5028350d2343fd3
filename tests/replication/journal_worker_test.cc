// The per-mirror journal worker against scripted mirrors on loopback: retries in capture order
// until an answer ends the write, a client error is not retried, a stop cuts a pause short, the
// conditional headers stay out of the replay, each mirror keeps its own pace, and with a pool a
// worker keeps its connection between replays.
#include "replication/journal_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"
#include "upstream/connection_pool.h"

namespace bramblewick {
namespace {

using test::Reply;
using test::ScriptedServer;
using test::SetText;
using test::TempDir;
using test::WaitUntil;
using test::WriteFile;

constexpr char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
constexpr char kUnavailable[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// A journal in a temporary directory for the configured mirrors, and one worker per mirror.
class JournalWorkerTest : public ::testing::Test {
 protected:
  void Configure(const std::vector<std::string>& mirrors, uint32_t retryMaxSeconds = 60) {
    SetText(settings_.servers[0], "127.0.0.1:9");
    for (size_t i = 0; i < mirrors.size(); ++i) SetText(settings_.servers[i + 1], mirrors[i]);
    settings_.journalRetryMaxSeconds = retryMaxSeconds;
    JournalOptions options;
    options.directory = dir_.path();
    options.mirrors = mirrors;
    ErrorText cause;
    journal_ = OpenSqliteJournal(options, &cause);
    ASSERT_NE(journal_, nullptr) << cause.text;
    // These mirrors were resynced once already (a new one starts waiting): they replay.
    for (const std::string& mirror : mirrors) {
      ASSERT_EQ(journal_->SetMirrorState(mirror, MirrorState::kInStep, nullptr, &cause),
                JournalResult::kOk);
    }
    metrics_ = std::make_unique<MetricsCounters>(mirrors);
  }

  void StartWorkers(ConnectionPool* pool = nullptr) {
    for (uint32_t index = 1; settings_.servers[index][0] != '\0'; ++index) {
      workers_.push_back(std::make_unique<JournalWorker>(journal_.get(), &settings_, index, &log_,
                                                         metrics_.get()));
      workers_.back()->SetConnectionPool(pool);
      ASSERT_TRUE(workers_.back()->Start());
    }
  }

  void Append(const std::string& method, const std::string& url, const std::string& rawHeaders,
              const std::string& body) {
    RequestRecord record;
    SetText(record.method, method);
    SetText(record.url, url);
    SetText(record.version, "HTTP/1.1");
    SetText(record.rawHeaders, rawHeaders);
    if (!body.empty()) {
      std::string path = dir_.File("spool" + std::to_string(++spooled_));
      ASSERT_TRUE(WriteFile(path, body));
      SetText(record.spoolPath, path);
    }
    AppendOutcome outcome;
    ErrorText cause;
    ASSERT_EQ(journal_->Append(record, 1, &outcome, &cause), JournalResult::kOk) << cause.text;
  }

  uint64_t Pending(const std::string& mirror) {
    MirrorBacklog backlog;
    ErrorText cause;
    EXPECT_EQ(journal_->Backlog(mirror, &backlog, &cause), JournalResult::kOk) << cause.text;
    return backlog.pending;
  }

  // The request lines each connection to `server` carried, in order.
  static std::vector<std::string> RequestLines(const ScriptedServer& server) {
    std::vector<std::string> lines;
    for (const std::string& bytes : server.Received())
      lines.push_back(bytes.substr(0, bytes.find("\r\n")));
    return lines;
  }

  TempDir dir_;
  Settings settings_ = InitialSettings();
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<MetricsCounters> metrics_;
  ActivityLog log_{dir_.path().c_str()};
  std::vector<std::unique_ptr<JournalWorker>> workers_;
  int spooled_ = 0;
};

TEST_F(JournalWorkerTest, RetriesUntilAcceptedInCaptureOrderWhileTheOtherMirrorGoesOn) {
  ScriptedServer slow(Reply(kUnavailable));
  ScriptedServer fast(Reply(kCreated));
  Configure({slow.Entry(), fast.Entry()});
  Append("PUT", "/a", "Host: x\r\nIf-Match: \"v1\"\r\nContent-Length: 3\r\n", "abc");
  Append("DELETE", "/b", "Host: x\r\nIf: (<urn:x>)\r\n", "");
  StartWorkers();

  // The fast mirror has both while the slow one still retries the first.
  ASSERT_TRUE(WaitUntil([&] { return Pending(fast.Entry()) == 0; }));
  EXPECT_EQ(Pending(slow.Entry()), 2u);
  ASSERT_TRUE(slow.WaitForConnections(2, 5000));
  slow.SetReply(Reply(kCreated));
  ASSERT_TRUE(WaitUntil([&] { return Pending(slow.Entry()) == 0; }));

  std::vector<std::string> lines = RequestLines(slow);
  ASSERT_GE(lines.size(), 4u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "PUT /a HTTP/1.1");
  EXPECT_EQ(lines.back(), "DELETE /b HTTP/1.1");
  EXPECT_EQ(RequestLines(fast),
            (std::vector<std::string>{"PUT /a HTTP/1.1", "DELETE /b HTTP/1.1"}));
  // The conditions stay out; everything else, body included, is replayed.
  for (const std::string& bytes : slow.Received()) {
    EXPECT_EQ(bytes.find("If-Match"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("If:"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("Host: x\r\n"), std::string::npos) << bytes;
  }
  EXPECT_NE(slow.Received()[0].find("\r\n\r\nabc"), std::string::npos);
  // Every attempt has its line and its count; the journal has let the writes go.
  std::vector<std::string> logged = TakeQueuedLogLines(&log_);
  EXPECT_EQ(logged.size(), lines.size() + 2);
  EXPECT_EQ(metrics_->mirror[0].replays[k5xx].load(), lines.size() - 2);
  EXPECT_EQ(metrics_->mirror[0].replays[k2xx].load(), 2u);
  EXPECT_EQ(journal_->TotalPending(), 0u);
}

TEST_F(JournalWorkerTest, ClientErrorEndsTheWriteAndAMissingBodyGetsItsLine) {
  ScriptedServer mirror(Reply(kNotFound));
  Configure({mirror.Entry()});
  Append("DELETE", "/gone", "Host: x\r\n", "");
  Append("PUT", "/lost", "Host: x\r\nContent-Length: 4\r\n", "body");
  std::remove(dir_.File("spool1").c_str());
  StartWorkers();
  ASSERT_TRUE(WaitUntil([&] { return Pending(mirror.Entry()) == 0; }));
  workers_.clear();

  EXPECT_EQ(mirror.ConnectionCount(), 1u);
  EXPECT_EQ(metrics_->mirror[0].replays[k4xx].load(), 1u);
  std::vector<std::string> logged = TakeQueuedLogLines(&log_);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "201 " + mirror.Entry() + " DELETE /gone 404");
  EXPECT_EQ(logged[1], "501 " + dir_.File("spool1") + " PUT /lost");
}

TEST_F(JournalWorkerTest, StopDuringAPauseReturnsWithinASecondAndKeepsTheWrite) {
  std::string entry = "127.0.0.1:" + std::to_string(test::RefusedPort());
  Configure({entry});
  Append("PUT", "/a", "Host: x\r\nContent-Length: 1\r\n", "a");
  StartWorkers();
  // Three failures: the pause before the fourth attempt is 2 s.
  ASSERT_TRUE(WaitUntil([&] { return metrics_->mirror[0].replays[kNoAnswer].load() >= 3; }));
  EXPECT_FALSE(metrics_->mirror[0].up.load());
  auto started = std::chrono::steady_clock::now();
  workers_[0]->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(Pending(entry), 1u);
  EXPECT_TRUE(test::FileExists(dir_.File("spool1")));
}

TEST_F(JournalWorkerTest, KeepsItsConnectionInThePoolAndAStopCutsAnExchangeOnItShort) {
  // The mirror answers the first request and then keeps the connection open without a word.
  ScriptedServer mirror(Reply(kCreated));
  mirror.SetHoldOpen(true);
  Configure({mirror.Entry()});
  ConnectionPool pool(4, 15);
  Append("PUT", "/a", "Host: x\r\nContent-Length: 1\r\n", "a");
  StartWorkers(&pool);
  ASSERT_TRUE(WaitUntil([&] { return Pending(mirror.Entry()) == 0; }));
  EXPECT_EQ(pool.IdleCount(), 1u) << "the answered connection is kept";

  // The next write goes out on the kept connection, and waits there for an answer.
  Append("PUT", "/b", "Host: x\r\nContent-Length: 1\r\n", "b");
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 0; }));
  test::SleepMilliseconds(100);
  EXPECT_EQ(mirror.ConnectionCount(), 1u);
  auto started = std::chrono::steady_clock::now();
  workers_[0]->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(pool.IdleCount(), 0u) << "a connection cut short is not kept";
  EXPECT_EQ(Pending(mirror.Entry()), 1u);
  EXPECT_EQ(TakeQueuedLogLines(&log_),
            (std::vector<std::string>{"201 " + mirror.Entry() + " PUT /a 201"}));
}

}  // namespace
}  // namespace bramblewick
