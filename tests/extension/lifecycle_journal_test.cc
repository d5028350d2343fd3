// Start-up and shutdown of a module context in journal mode: the parts a start creates (one
// worker per mirror, the metrics file), the cause a refused start names for the journal and
// metrics directories and for a corrupt journal, a mirror that lacks writes named at start, and a
// stop that cuts a stalled mirror short while the write stays in the journal for the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "extension/module_context.h"
#include "support/process.h"
#include "support/report_lines.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FileExists;
using test::ScriptedServer;
using test::TempDir;
using test::WriteFile;

class LifecycleJournalTest : public ::testing::Test {
 protected:
  std::string SettingsPath() const { return dir_.File("Bramblewick.setting"); }

  // Writes a settings file in journal mode with the given mirrors and extra elements.
  bool Start(ModuleContext* context, const std::vector<std::string>& mirrors,
             const std::string& journal, const std::string& extra = "") {
    std::string text = "<Bramblewick><Proxy Server=\"127.0.0.1:9\"/>";
    for (const std::string& mirror : mirrors) text += "<Proxy Server=\"" + mirror + "\"/>";
    text += "<Journal>" + journal + "</Journal>" + extra + "</Bramblewick>";
    EXPECT_TRUE(WriteFile(SettingsPath(), text));
    return StartModule(context, SettingsPath().c_str());
  }

  TempDir dir_;
};

TEST_F(LifecycleJournalTest, StartRunsOneWorkerPerMirrorAndTheMetricsWriter) {
  std::filesystem::create_directories(dir_.File("metrics"));
  ModuleContext context;
  ASSERT_TRUE(
      Start(&context, {"127.0.0.1:1", "127.0.0.1:2"}, dir_.path(), "<Metrics>metrics</Metrics>"))
      << context.startFailure.text;
  EXPECT_EQ(context.queue, nullptr);
  EXPECT_EQ(context.worker, nullptr);
  ASSERT_EQ(context.journalWorkers.size(), 2u);
  for (const auto& worker : context.journalWorkers) EXPECT_TRUE(worker->Running());
  // Bodies are kept beside the journal when QueueBuf is not set.
  EXPECT_EQ(std::string(context.settings.spoolDirectory), dir_.path());
  EXPECT_TRUE(FileExists(dir_.File("journal.db")));
  std::string metrics = test::ReadFile(dir_.File("metrics/bramblewick.prom"));
  EXPECT_NE(metrics.find("bramblewick_mirror_pending_writes{mirror=\"127.0.0.1:2\"} 0"),
            std::string::npos)
      << metrics;
  StopModule(&context);
  for (const auto& worker : context.journalWorkers) EXPECT_FALSE(worker->Running());
  StopModule(&context);
}

TEST_F(LifecycleJournalTest, StartNamesAMirrorThatLacksWrites) {
  {
    // An earlier run released the backlog of 127.0.0.1:2.
    JournalOptions options;
    options.directory = dir_.path();
    options.mirrors = {"127.0.0.1:1", "127.0.0.1:2"};
    options.maxWrites = 1;
    ErrorText cause;
    std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
    ASSERT_NE(journal, nullptr) << cause.text;
    // Both were resynced once (a new mirror starts waiting).
    for (const char* mirror : {"127.0.0.1:1", "127.0.0.1:2"}) {
      ASSERT_EQ(journal->SetMirrorState(mirror, MirrorState::kInStep, nullptr, &cause),
                JournalResult::kOk);
    }
    RequestRecord record;
    record.method = "DELETE";
    AppendOutcome outcome;
    ASSERT_EQ(journal->Append(record, 1, &outcome, &cause), JournalResult::kOk);
    JournalWrite write;
    ASSERT_EQ(journal->Next("127.0.0.1:1", &write, &cause), JournalResult::kOk);
    ASSERT_EQ(journal->Done("127.0.0.1:1", write.sequence, &cause), JournalResult::kOk);
    ASSERT_EQ(journal->Append(record, 1, &outcome, &cause), JournalResult::kOk);
    ASSERT_EQ(outcome.released.size(), 1u);
    // Nothing left to replay, so no worker has anything to say.
    ASSERT_EQ(journal->Next("127.0.0.1:1", &write, &cause), JournalResult::kOk);
    ASSERT_EQ(journal->Done("127.0.0.1:1", write.sequence, &cause), JournalResult::kOk);
  }
  test::ReportLines reports;
  ModuleContext context;
  context.diagnostics = reports.Sink();
  ASSERT_TRUE(Start(&context, {"127.0.0.1:1", "127.0.0.1:2"}, dir_.path()))
      << context.startFailure.text;
  StopModule(&context);
  // Its worker may also have said that it cannot be read yet (nothing listens there).
  std::vector<std::string> lines;
  for (const std::string& line : reports.Lines()) {
    if (line.find("lacks writes") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Bramblewick: mirror 127.0.0.1:2 lacks writes", 0), 0u) << lines[0];
}

TEST_F(LifecycleJournalTest, RefusedStartsNameTheirCause) {
  std::filesystem::create_directories(dir_.File("corrupt"));
  ASSERT_TRUE(WriteFile(dir_.File("corrupt/journal.db"), std::string(8192, 'x')));
  const struct {
    std::string journal;
    std::string extra;
    std::string cause;  // after "<settings path>: "
  } cases[] = {
      {dir_.File("absent"), "",
       "Journal " + dir_.File("absent") + ": No such file or directory (0x80004005)"},
      {dir_.File("corrupt"), "", "file is not a database"},
      {dir_.path(), "<Metrics>" + dir_.File("nometrics") + "</Metrics>",
       "Metrics " + dir_.File("nometrics") + ": No such file or directory (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal + c.extra);
    ModuleContext context;
    EXPECT_FALSE(Start(&context, {"127.0.0.1:1"}, c.journal, c.extra));
    std::string failure = context.startFailure.text;
    EXPECT_EQ(failure.rfind(SettingsPath() + ": ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.cause), std::string::npos) << failure;
    StopModule(&context);
  }
}

TEST_F(LifecycleJournalTest, StopCutsAStalledMirrorShortAndTheWriteWaitsForTheNextStart) {
  // The mirror reads the request, then holds the worker for 30 s.
  ScriptedServer stalled({test::ScriptPiece{"HTTP/1.1 201 Created\r\n\r\n", 30000}});
  std::string entry = stalled.Entry();
  {
    // A mirror resynced before: it replays (a new one would be walked first).
    JournalOptions options;
    options.directory = dir_.path();
    options.mirrors = {entry};
    ErrorText cause;
    std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
    ASSERT_NE(journal, nullptr) << cause.text;
    ASSERT_EQ(journal->SetMirrorState(entry, MirrorState::kInStep, nullptr, &cause),
              JournalResult::kOk);
  }
  {
    ModuleContext context;
    ASSERT_TRUE(Start(&context, {entry}, dir_.path())) << context.startFailure.text;
    RequestRecord record;
    record.method = "DELETE";
    record.url = "/a.txt";
    record.version = "HTTP/1.1";
    AppendOutcome outcome;
    ErrorText cause;
    ASSERT_EQ(context.journal->Append(record, 1, &outcome, &cause), JournalResult::kOk);
    ASSERT_TRUE(test::WaitUntil([&] {
      std::vector<std::string> received = stalled.Received();
      return !received.empty() && received[0].ends_with("\r\n\r\n");
    }));
    auto begin = std::chrono::steady_clock::now();
    StopModule(&context);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  }
  ModuleContext again;
  ASSERT_TRUE(Start(&again, {entry}, dir_.path())) << again.startFailure.text;
  // The same write again, whole.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<std::string> received = stalled.Received();
    return received.size() == 2 && received[1].ends_with("\r\n\r\n");
  }));
  EXPECT_TRUE(stalled.Received()[1].starts_with("DELETE /a.txt HTTP/1.1\r\n"));
}

TEST_F(LifecycleJournalTest, StopCutsAResyncShort) {
  // A new mirror is walked first; this one holds the walk's first PROPFIND for 30 s.
  ScriptedServer stalled({test::ScriptPiece{"HTTP/1.1 207 Multi-Status\r\n\r\n", 30000}});
  ModuleContext context;
  ASSERT_TRUE(Start(&context, {stalled.Entry()}, dir_.path())) << context.startFailure.text;
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<std::string> received = stalled.Received();
    return !received.empty() && received[0].starts_with("PROPFIND / HTTP/1.1\r\n");
  }));
  auto begin = std::chrono::steady_clock::now();
  StopModule(&context);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

}  // namespace
}  // namespace bramblewick
