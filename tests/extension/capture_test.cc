// The request handler in journal mode, with a scripted primary and no workers: a write is
// journaled only when the primary answered 2xx, and the outcome head and the counters say what
// became of it; the spool file goes to the journal or is deleted.
#include "extension/capture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "support/fake_host.h"
#include "support/report_lines.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FakeHost;
using test::HostCall;
using test::Reply;
using test::ScriptedServer;
using test::TempDir;

constexpr char kMirror[] = "127.0.0.1:1";

// A context with a journal for one mirror in a temporary directory that also holds the spool
// files; MaxWrites as given.
class JournalCaptureTest : public ::testing::Test {
 protected:
  void Open(uint64_t maxWrites = 100) {
    std::snprintf(context_.settings.spoolDirectory, sizeof context_.settings.spoolDirectory, "%s",
                  dir_.path().c_str());
    std::snprintf(context_.settings.servers[1], sizeof context_.settings.servers[1], "%s", kMirror);
    JournalOptions options;
    options.directory = dir_.path();
    options.mirrors = {kMirror};
    options.maxWrites = maxWrites;
    ErrorText cause;
    context_.journal = OpenSqliteJournal(options, &cause);
    ASSERT_NE(context_.journal, nullptr) << cause.text;
    context_.metrics = std::make_unique<MetricsCounters>(options.mirrors);
  }
  void SetPrimary(const std::string& entry) {
    std::snprintf(context_.settings.servers[0], sizeof context_.settings.servers[0], "%s",
                  entry.c_str());
  }
  // The status of the last head the module sent, and "" when it sent none.
  static std::string LastHead(const FakeHost& host) {
    std::string status;
    for (const HostCall& call : host.Calls()) {
      if (call.kind == HostCall::Kind::kResponseHeader) status = call.status;
    }
    return status;
  }
  size_t SpoolFiles() const { return test::CountSpoolFiles(dir_.path()); }

  TempDir dir_;
  ModuleContext context_;
};

TEST_F(JournalCaptureTest, OnlyWritesThePrimaryAcceptedAreJournaled) {
  Open();
  const struct {
    const char* name;
    const char* method;
    std::string reply;  // empty: the primary refuses connections
    const char* outcome;
  } cases[] = {
      {"put created", "PUT", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", kQueued},
      {"put conflict", "PUT", "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n", kNotReplayed},
      {"delete no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", kQueued},
      {"put server error", "PUT", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", kNotReplayed},
      {"put primary down", "PUT", "", kNotReplayed},
      {"get", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer primary(Reply(c.reply));
    SetPrimary(c.reply.empty() ? "127.0.0.1:" + std::to_string(test::RefusedPort())
                               : primary.Entry());
    FakeHost host(c.method, std::string(c.method) == "PUT" ? "body" : "");
    host.Run(&context_);
    EXPECT_EQ(LastHead(host).substr(0, std::string(c.outcome).size()), c.outcome);
    // Every write is journaled ahead of the primary; none is left waiting for its outcome.
    EXPECT_EQ(context_.journal->PendingOutcomes(), 0u);
  }
  // Only the journaled PUT keeps its body.
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_EQ(context_.metrics->writesCaptured.load(), 2u);
  EXPECT_EQ(context_.metrics->notReplayedPrimaryStatus.load(), 3u);
  JournalWrite write;
  ErrorText cause;
  ASSERT_EQ(context_.journal->Next(kMirror, &write, &cause), JournalResult::kOk);
  EXPECT_EQ(write.request.method, "PUT");
  EXPECT_EQ(test::ReadFile(write.request.spoolPath), "body");
  // The writes the primary refused are passed over: the mirror gets the PUT, then the DELETE.
  ASSERT_EQ(context_.journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk);
  ASSERT_EQ(context_.journal->Next(kMirror, &write, &cause), JournalResult::kOk);
  EXPECT_EQ(write.request.method, "DELETE");
  ASSERT_EQ(context_.journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk);
  EXPECT_EQ(context_.journal->Next(kMirror, &write, &cause), JournalResult::kEmpty);
  EXPECT_EQ(context_.journal->TotalPending(), 0u);
}

TEST_F(JournalCaptureTest, MaxWritesReleasesTheMirrorsBacklog_CountsIt_SaysItOncePerEpisode) {
  Open(1);
  test::ReportLines reports;
  context_.diagnostics = reports.Sink();
  ScriptedServer primary(Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  SetPrimary(primary.Entry());
  // The mirror (no worker) never finishes anything: every second write releases its backlog.
  const char* expected[] = {kQueued, kBacklogReleased, kQueued, kBacklogReleased};
  for (const char* outcome : expected) {
    FakeHost host("PUT", "body");
    host.Run(&context_);
    EXPECT_EQ(LastHead(host), outcome);
  }
  EXPECT_EQ(context_.metrics->writesCaptured.load(), 4u);
  EXPECT_EQ(context_.metrics->refusedQueueFull.load(), 0u);
  EXPECT_EQ(context_.metrics->mirror[0].writesLost.load(), 4u);
  EXPECT_FALSE(context_.metrics->mirror[0].inStep.load());
  // Released rows go with their spool files; nothing is left behind. The last write's outcome
  // rides on the next commit, here the one the waiting mirror's worker makes when it looks in.
  ErrorText cause;
  ASSERT_EQ(context_.journal->SkipWaiting(kMirror, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(context_.journal->TotalPending(), 0u);
  EXPECT_EQ(SpoolFiles(), 0u);
  ASSERT_EQ(reports.Lines().size(), 1u);
  EXPECT_NE(reports.Lines()[0].find(std::string("mirror ") + kMirror), std::string::npos)
      << reports.Lines()[0];
  EXPECT_NE(reports.Lines()[0].find("MaxWrites"), std::string::npos) << reports.Lines()[0];
}

// Never relayed, so the outcome head is all the client gets: it must not read as a success.
TEST_F(JournalCaptureTest, UnreadableRequestGetsTheFailureHeadAlone) {
  Open();
  ScriptedServer primary(Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  SetPrimary(primary.Entry());
  FakeHost host("PUT", "body");
  host.RemoveVariable("HTTP_URL");
  host.Run(&context_);
  std::vector<HostCall> heads;
  for (const HostCall& call : host.Calls()) {
    if (call.kind == HostCall::Kind::kResponseHeader) heads.push_back(call);
  }
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, kCaptureFailed);
  EXPECT_EQ(context_.metrics->refusedSpool.load(), 1u);
  EXPECT_EQ(context_.journal->TotalPending(), 0u);
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(JournalCaptureTest, JournalThatCannotBeWritten_Gives503_AndThePrimaryNeverSeesTheWrite) {
  Open();
  test::ReportLines reports;
  context_.diagnostics = reports.Sink();
  ScriptedServer primary(Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  SetPrimary(primary.Entry());
  // Another connection holds the database's write lock past the journal's busy time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File(kJournalFileName).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    FakeHost host("PUT", "body");
    host.Run(&context_);
    EXPECT_EQ(LastHead(host), kJournalUnwritable);
    EXPECT_NE(host.Calls().back().data.find("Retry-After: 5\r\n"), std::string::npos);
  }
  EXPECT_EQ(primary.ConnectionCount(), 0u);
  EXPECT_EQ(context_.metrics->refusedJournal.load(), 1u);
  EXPECT_EQ(SpoolFiles(), 0u);
  ASSERT_EQ(reports.Lines().size(), 1u);
  EXPECT_NE(reports.Lines()[0].find("not sent to the primary: the journal cannot be written"),
            std::string::npos)
      << reports.Lines()[0];
  // Writable again: the next write passes and is journaled.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  FakeHost host("PUT", "body");
  host.Run(&context_);
  EXPECT_EQ(LastHead(host), kQueued);
  EXPECT_EQ(primary.ConnectionCount(), 1u);
  EXPECT_EQ(context_.journal->TotalPending(), 1u);
}

}  // namespace
}  // namespace bramblewick
