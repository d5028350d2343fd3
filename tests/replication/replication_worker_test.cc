// The replication worker against scripted mirrors on loopback: the bytes each mirror receives,
// the order, the log line per replay, and what happens to spool files and records. Log lines
// are taken straight from the line queue; no writer runs here. Report lines go to a sink that
// keeps them.
#include "replication/replication_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activitylog/activity_log.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "support/process.h"
#include "support/report_lines.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FileExists;
using test::Reply;
using test::ReportLines;
using test::ScriptedServer;
using test::SetText;
using test::TempDir;
using test::WriteFile;

// A Content-Length of 0 makes each reply complete at the blank line, with no body to wait for.
constexpr char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
constexpr char kServerError[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// Each line in rawHeaders already ends in CRLF, so the one added here forms the blank line before
// the body. The result is compared byte for byte with what a mirror received.
std::string RequestBytes(const std::string& method, const std::string& url,
                         const std::string& rawHeaders, const std::string& body) {
  return method + " " + url + " HTTP/1.1\r\n" + rawHeaders + "\r\n" + body;
}

using test::ReportLines;

// A settings record with a primary that is never contacted here, a queue of 8 records and a
// log whose lines are kept (nothing writes them out).
class ReplicationWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetText(settings.servers[0], "127.0.0.1:9");
    queue_ = CreateReplicationQueue(8);
    ASSERT_NE(queue_, nullptr);
  }

  void TearDown() override {
    // The worker's thread uses the queue through a plain pointer, so the worker has to be gone
    // before the queue is destroyed.
    worker_.reset();
    DestroyReplicationQueue(queue_);
  }

  // Starting is a separate step, so a test can fill in the mirrors and queue its requests before
  // the thread first looks at them.
  bool StartWorker() {
    worker_ = std::make_unique<ReplicationWorker>(queue_, &settings, &log_, reports_.Sink());
    return worker_->Start();
  }
  void StopWorker() { worker_.reset(); }

  // Queues one captured request; an empty body means no spool file.
  void Queue(const std::string& method, const std::string& url, const std::string& rawHeaders,
             const std::string& spoolPath) {
    // The queue has 8 records, so a test can have at most 8 requests outstanding. A failed ASSERT
    // in this helper leaves only the helper, and the test itself goes on.
    RequestRecord* record = AcquireRecord(queue_);
    ASSERT_NE(record, nullptr);
    // Every field is set, empty ones too, because a reused record still holds the values of its
    // last request.
    SetText(record->method, method);
    SetText(record->url, url);
    SetText(record->version, "HTTP/1.1");
    SetText(record->rawHeaders, rawHeaders);
    SetText(record->spoolPath, spoolPath);
    ASSERT_EQ(EnqueueRecord(queue_, record), record);
  }

  // A spool file holding body.
  std::string Spool(const std::string& name, const std::string& body) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFile(path, body));
    return path;
  }

  // The stack is full when its top equals the capacity. The lock is needed because the worker
  // releases records from its own thread.
  bool AllRecordsFree() {
    std::lock_guard<std::mutex> lock(queue_->freeLock);
    return queue_->freeTop == queue_->capacity;
  }

  // Waits until every record is back on the free stack, then takes the queued lines.
  std::vector<std::string> LinesAfterReplay() {
    // Waiting for records and not for log lines also works when no line is expected. It relies on
    // the worker releasing a record last, after its lines are queued and its spool file is
    // deleted, since tests check both right afterwards.
    EXPECT_TRUE(test::WaitUntil([&] { return AllRecordsFree(); }));
    return TakeQueuedLogLines(&log_);
  }

  // Members are built in the order declared, and log_ needs the path of dir_, so dir_ has to come
  // first.
  TempDir dir_;
  Settings settings = InitialSettings();
  ReplicationQueue* queue_ = nullptr;
  ActivityLog log_{dir_.path().c_str()};
  ReportLines reports_;
  std::unique_ptr<ReplicationWorker> worker_;
};

// The second mirror answers 500 to show that this worker tries each mirror once: the failure is
// logged, nothing is repeated, and the spool file is still deleted.
TEST_F(ReplicationWorkerTest, MirrorsEachReceiveTheWholeBodyInListOrder) {
  ScriptedServer first(Reply(kCreated));
  ScriptedServer second(Reply(kServerError));
  // Each mirror is named in its line exactly as configured.
  std::string firstEntry = "localhost:" + std::to_string(first.Port());
  SetText(settings.servers[1], firstEntry);
  SetText(settings.servers[2], second.Entry());

  std::string body(70000, '\0');
  // The letters repeat every 26 bytes, so a piece that was dropped, repeated or sent out of place
  // would normally show, which a body of one repeated byte would hide.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string headers = "Host: localhost\r\nContent-Length: 70000\r\n";
  std::string spool = Spool("0123456789ABCDEF0123456789ABCDEF", body);
  Queue("PUT", "/dav/a.txt", headers, spool);
  ASSERT_TRUE(StartWorker());

  std::vector<std::string> lines = LinesAfterReplay();
  // The leading 201 belongs to the log line and is the same for both mirrors. The mirror's own
  // answer is the last number, here 201 and then 500.
  EXPECT_EQ(lines, (std::vector<std::string>{"201 " + firstEntry + " PUT /dav/a.txt 201",
                                             "201 " + second.Entry() + " PUT /dav/a.txt 500"}));
  std::string expected = RequestBytes("PUT", "/dav/a.txt", headers, body);
  ASSERT_EQ(first.Received().size(), 1u);
  ASSERT_EQ(second.Received().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 70000 bytes.
  EXPECT_TRUE(first.Received()[0] == expected);
  EXPECT_TRUE(second.Received()[0] == expected);
  EXPECT_FALSE(FileExists(spool));
}

TEST_F(ReplicationWorkerTest, RecordWithoutBodyIsReplayedWithoutBodyAndDeletesNothing) {
  ScriptedServer first(Reply(kCreated));
  ScriptedServer second(Reply(kCreated));
  SetText(settings.servers[1], first.Entry());
  SetText(settings.servers[2], second.Entry());
  // An unrelated file in the same directory shows that an empty spool path leads to no deletion
  // there.
  std::string bystander = Spool("FEDCBA9876543210FEDCBA9876543210", "other request");
  Queue("DELETE", "/dav/b.txt", "Host: localhost\r\n", "");
  ASSERT_TRUE(StartWorker());

  EXPECT_EQ(LinesAfterReplay().size(), 2u);
  std::string expected = RequestBytes("DELETE", "/dav/b.txt", "Host: localhost\r\n", "");
  EXPECT_EQ(first.Received(), std::vector<std::string>{expected});
  EXPECT_EQ(second.Received(), std::vector<std::string>{expected});
  EXPECT_TRUE(FileExists(bystander));
}

// A refused connection gives status 0 in the log line. It must not use up the body either: the
// second mirror still gets all five bytes.
TEST_F(ReplicationWorkerTest, RefusedMirrorLogsStatusZeroAndTheNextIsStillTried) {
  ScriptedServer second(Reply(kCreated));
  std::string refused = "127.0.0.1:" + std::to_string(test::RefusedPort());
  SetText(settings.servers[1], refused);
  SetText(settings.servers[2], second.Entry());
  std::string headers = "Host: localhost\r\nContent-Length: 5\r\n";
  Queue("PUT", "/x", headers, Spool("00000000000000000000000000000001", "hello"));
  ASSERT_TRUE(StartWorker());

  EXPECT_EQ(LinesAfterReplay(),
            (std::vector<std::string>{"201 " + refused + " PUT /x 0",
                                      "201 " + second.Entry() + " PUT /x 201"}));
  EXPECT_EQ(second.Received(),
            std::vector<std::string>{RequestBytes("PUT", "/x", headers, "hello")});
}

TEST_F(ReplicationWorkerTest, MissingSpoolFileLogsOneUnreadableLineAndReleasesTheRecord) {
  ScriptedServer mirror(Reply(kCreated));
  SetText(settings.servers[1], mirror.Entry());
  std::string missing = dir_.File("0000000000000000000000000000DEAD");
  Queue("PUT", "/dav/c%20d.txt", "Host: localhost\r\nContent-Length: 3\r\n", missing);
  ASSERT_TRUE(StartWorker());

  // One line stands for the whole request and names the spool file in place of a mirror. The url
  // is logged as captured, with %20 left undecoded.
  EXPECT_EQ(LinesAfterReplay(), std::vector<std::string>{"501 " + missing + " PUT /dav/c%20d.txt"});
  // The missing file is noticed before any connection is opened, so the mirror never sees a
  // request without its body.
  EXPECT_EQ(mirror.ConnectionCount(), 0u);
}

TEST_F(ReplicationWorkerTest, MirrorListEndsAtTheFirstEmptyEntry) {
  ScriptedServer used(Reply(kCreated));
  ScriptedServer unused(Reply(kCreated));
  std::string refused = "127.0.0.1:" + std::to_string(test::RefusedPort());
  // In the last case no entry is left empty, so the walk must stop at the end of the array by
  // itself. A request without mirrors gives no lines, but its record is released and its spool
  // file deleted all the same.
  const struct {
    const char* name;
    std::vector<std::string> mirrors;  // entries 1 on; "" leaves one empty
    size_t lines;
  } cases[] = {
      {"only the primary", {"", unused.Entry()}, 0},
      {"a gap after the first mirror", {used.Entry(), "", unused.Entry()}, 1},
      {"all 256 entries", std::vector<std::string>(kServerCount - 1, refused), kServerCount - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries from the previous case have to be cleared, or they would fill the gap that the next
    // case depends on. Entry 0, the primary, is left alone.
    for (uint32_t i = 1; i < kServerCount; ++i) settings.servers[i][0] = '\0';
    for (size_t i = 0; i < c.mirrors.size(); ++i) SetText(settings.servers[i + 1], c.mirrors[i]);
    std::string spool = Spool("ABCDEF0123456789ABCDEF0123456789", "body");
    Queue("PUT", "/y", "Host: localhost\r\nContent-Length: 4\r\n", spool);
    ASSERT_TRUE(StartWorker());

    EXPECT_EQ(LinesAfterReplay().size(), c.lines);
    EXPECT_FALSE(FileExists(spool));
    // The worker reads the same settings object that the next case rewrites, so it has to be gone
    // before the loop goes on.
    StopWorker();
  }
  // These are totals over all cases: the second case alone reaches the used mirror, and the one
  // behind a gap is never contacted.
  EXPECT_EQ(used.ConnectionCount(), 1u);
  EXPECT_EQ(unused.ConnectionCount(), 0u);
}

TEST_F(ReplicationWorkerTest, MirrorReceivesRecordsInQueueOrder) {
  ScriptedServer mirror(Reply(kCreated));
  SetText(settings.servers[1], mirror.Entry());
  const char* urls[] = {"/1", "/2", "/3", "/4", "/5"};
  // All five are queued before the worker starts, so their order comes from the queue and not from
  // the timing of the test.
  for (const char* url : urls) Queue("MKCOL", url, "Host: localhost\r\n", "");
  ASSERT_TRUE(StartWorker());

  ASSERT_EQ(LinesAfterReplay().size(), 5u);
  std::vector<std::string> expected;
  for (const char* url : urls)
    expected.push_back(RequestBytes("MKCOL", url, "Host: localhost\r\n", ""));
  EXPECT_EQ(mirror.Received(), expected);
}

// A report is made when a mirror's state changes and not for each failure. The first failed replay
// gives one line, the next two none, the first answer after them the second line, and the last
// answer none.
TEST_F(ReplicationWorkerTest, MirrorGoingDownAndComingBackGivesExactlyTwoReportLines) {
  ScriptedServer mirror(Reply(kCreated));
  SetText(settings.servers[1], mirror.Entry());
  ASSERT_TRUE(StartWorker());
  // Answers, then closes without an answer three times, then answers again twice.
  const bool answers[] = {true, false, false, false, true, true};
  std::vector<std::string> expectedLines;
  for (bool answering : answers) {
    // An empty reply makes the scripted mirror close the connection without sending anything,
    // which the worker logs as status 0.
    mirror.SetReply(Reply(answering ? kCreated : ""));
    Queue("DELETE", "/z", "Host: localhost\r\n", "");
    // Waiting here in each round ties the reply just set to exactly one request; otherwise a later
    // SetReply could affect an earlier replay.
    std::vector<std::string> lines = LinesAfterReplay();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "201 " + mirror.Entry() + " DELETE /z " + (answering ? "201" : "0"));
  }
  std::vector<std::string> reports = reports_.Lines();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "Bramblewick: mirror " + mirror.Entry() +
                            " stopped answering: recv: connection closed without a response");
  // The time the mirror was away differs from run to run, so only the text around it is compared.
  EXPECT_TRUE(
      reports[1].starts_with("Bramblewick: mirror " + mirror.Entry() + " answers again after "))
      << reports[1];
  EXPECT_TRUE(reports[1].ends_with(" s")) << reports[1];
}

// A mirror that has never answered is reported as well, so it counts as up until the first attempt
// fails. Two refused requests give two log lines but one report, which carries the failing call
// and its error text.
TEST_F(ReplicationWorkerTest, RefusedMirrorIsReportedWithTheFailingConnect) {
  std::string refused = "127.0.0.1:" + std::to_string(test::RefusedPort());
  SetText(settings.servers[1], refused);
  Queue("MKCOL", "/a", "Host: localhost\r\n", "");
  Queue("MKCOL", "/b", "Host: localhost\r\n", "");
  ASSERT_TRUE(StartWorker());
  EXPECT_EQ(LinesAfterReplay().size(), 2u);
  EXPECT_EQ(reports_.Lines(), std::vector<std::string>{"Bramblewick: mirror " + refused +
                                                       " stopped answering: connect " + refused +
                                                       ": Connection refused"});
}

// Each worker owns its thread: several run side by side, each stops on its own, and one that
// could not start leaves nothing running.
TEST_F(ReplicationWorkerTest, WorkersStartAndStopIndependently) {
  // No mirrors are configured and nothing is queued, so both workers just wait; the test is about
  // their threads.
  ReplicationWorker first(queue_, &settings, &log_);
  ReplicationWorker second(queue_, &settings, &log_, {}, MirrorRange{1, 2});
  ASSERT_TRUE(first.Start());
  // A second Start on a running worker is refused and leaves the first thread in place, as the
  // Stop below still ends it.
  EXPECT_FALSE(first.Start());
  ASSERT_TRUE(second.Start());
  first.Stop();
  EXPECT_FALSE(first.Running());
  EXPECT_TRUE(second.Running());
  second.Stop();
  EXPECT_FALSE(second.Running());

  LimitThreadStartsForTesting(0);
  ReplicationWorker refused(queue_, &settings, &log_);
  EXPECT_FALSE(refused.Start());
  // The limit is set through a free function and not on one worker, so it is put back before the
  // checks that follow and does not reach later tests.
  LimitThreadStartsForTesting(-1);
  EXPECT_FALSE(refused.Running());
  // Stopping a worker that never started must simply return, since there is no thread to wait for.
  refused.Stop();
}

// A worker given part of the list replays to those mirrors only.
TEST_F(ReplicationWorkerTest, MirrorRangeLimitsTheMirrorsReplayedTo) {
  ScriptedServer first(Reply(kCreated));
  ScriptedServer second(Reply(kCreated));
  SetText(settings.servers[1], first.Entry());
  SetText(settings.servers[2], second.Entry());
  Queue("MKCOL", "/r", "Host: localhost\r\n", "");
  // Built here because StartWorker passes no range. The range takes in servers[2] and leaves out
  // servers[1], and the record is still released although a configured mirror was passed over.
  worker_ = std::make_unique<ReplicationWorker>(queue_, &settings, &log_, reports_.Sink(),
                                                MirrorRange{2, 3});
  ASSERT_TRUE(worker_->Start());
  EXPECT_EQ(LinesAfterReplay(),
            std::vector<std::string>{"201 " + second.Entry() + " MKCOL /r 201"});
  EXPECT_EQ(first.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace bramblewick
