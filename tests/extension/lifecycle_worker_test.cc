// Start-up and shutdown of a module context built directly: which parts a start creates, what
// a stop ends, the cause a refused start names, and a stop that cuts a stalled mirror exchange
// short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "extension/module_context.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FileExists;
using test::ScriptedServer;
using test::TempDir;
using test::WriteFile;

class LifecycleWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override { LimitThreadStartsForTesting(-1); }

  std::string SettingsPath() const { return dir_.File("Bramblewick.setting"); }

  // Writes the settings file with the given mirror entry (none when empty) and starts context.
  bool Start(ModuleContext* context, const std::string& mirror = "") {
    std::string text = "<Bramblewick><Queue Capacity=\"1\"/><Proxy Server=\"127.0.0.1:9\"/>";
    if (!mirror.empty()) text += "<Proxy Server=\"" + mirror + "\"/>";
    text += "<QueueBuf>" + dir_.path() + "</QueueBuf><LogDir>" + dir_.path() +
            "</LogDir></Bramblewick>";
    EXPECT_TRUE(WriteFile(SettingsPath(), text));
    return StartModule(context, SettingsPath().c_str());
  }

  static bool NothingRuns(const ModuleContext& context) {
    return (context.worker == nullptr || !context.worker->Running()) &&
           (context.log == nullptr || !context.log->writer.Owned());
  }

  TempDir dir_;
};

TEST_F(LifecycleWorkerTest, SuccessfulStartRunsTheWorkerAndTheWriterAndStopEndsBoth) {
  ModuleContext context;
  ASSERT_TRUE(Start(&context));
  EXPECT_STREQ(context.startFailure.text, "");
  EXPECT_NE(context.queue, nullptr);
  ASSERT_NE(context.worker, nullptr);
  EXPECT_TRUE(context.worker->Running());
  ASSERT_NE(context.log, nullptr);
  EXPECT_TRUE(context.log->writer.Owned());

  StopModule(&context);
  EXPECT_TRUE(NothingRuns(context));
  EXPECT_EQ(context.queue, nullptr);
  StopModule(&context);  // a second stop finds nothing to stop
}

TEST_F(LifecycleWorkerTest, FailedStartKeepsWhatItMadeNamesItsCauseAndStopEndsOnlyThat) {
  const struct {
    const char* name;
    bool settingsFile;
    int threadStarts;  // thread starts allowed; the next one fails
    bool queue, worker;
    const char* cause;  // after the settings path and ": " when it starts with a space
  } cases[] = {
      {"no settings file", false, -1, false, false,
       " cannot be read: No such file or directory (0x80004005)"},
      {"worker cannot start", true, 0, true, false,
       "the replication worker cannot be started: pthread_create: Resource temporarily "
       "unavailable (0x80004005)"},
      {"log writer cannot start", true, 1, true, true,
       "the activity log writer cannot be started: pthread_create: Resource temporarily "
       "unavailable (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(SettingsPath());
    ModuleContext context;
    LimitThreadStartsForTesting(c.threadStarts);
    EXPECT_FALSE(c.settingsFile ? Start(&context) : StartModule(&context, SettingsPath().c_str()));
    LimitThreadStartsForTesting(-1);
    std::string expected = c.cause[0] == ' ' ? SettingsPath() + ":" + c.cause : c.cause;
    EXPECT_EQ(context.startFailure.text, expected);
    EXPECT_EQ(context.queue != nullptr, c.queue);
    EXPECT_EQ(context.worker != nullptr && context.worker->Running(), c.worker);
    EXPECT_FALSE(context.log != nullptr && context.log->writer.Owned());

    StopModule(&context);
    EXPECT_TRUE(NothingRuns(context));
    EXPECT_EQ(context.queue, nullptr);
  }
}

TEST_F(LifecycleWorkerTest, RefusedSettingsNameTheFileTheValueAndTheCode) {
  ASSERT_TRUE(WriteFile(SettingsPath(), "<Bramblewick><Queue Capacity=\"12x\"/></Bramblewick>"));
  ModuleContext context;
  EXPECT_FALSE(StartModule(&context, SettingsPath().c_str()));
  EXPECT_EQ(context.startFailure.text,
            SettingsPath() + ": Queue Capacity \"12x\" is not a decimal number (0x80020005)");
  EXPECT_EQ(context.queue, nullptr);
}

TEST_F(LifecycleWorkerTest, StopDuringAStalledMirrorExchangeReturnsPromptly) {
  // The mirror reads the request, then holds the worker in its receive for 30 s.
  ScriptedServer stalled({test::ScriptPiece{"HTTP/1.1 201 Created\r\n\r\n", 30000}});
  ModuleContext context;
  ASSERT_TRUE(Start(&context, stalled.Entry()));

  std::string spool = dir_.File("0123456789ABCDEF0123456789ABCDEF");
  ASSERT_TRUE(WriteFile(spool, "hello"));
  RequestRecord* record = AcquireRecord(context.queue);
  ASSERT_NE(record, nullptr);
  record->method = "PUT";
  record->url = "/a.txt";
  record->version = "HTTP/1.1";
  record->rawHeaders = "Content-Length: 5\r\n";
  std::snprintf(record->spoolPath, sizeof record->spoolPath, "%s", spool.c_str());
  ASSERT_EQ(EnqueueRecord(context.queue, record), record);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<std::string> received = stalled.Received();
    return !received.empty() && received[0].ends_with("\r\n\r\nhello");
  }));

  auto begin = std::chrono::steady_clock::now();
  context.worker->Stop();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Well under the mirror's 30 s; the worker is cut off, not waited for.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_FALSE(context.worker->Running());
  // The record in progress was neither released nor logged; its spool file stays.
  EXPECT_EQ(AcquireRecord(context.queue), nullptr);
  EXPECT_EQ(QueuedLogLineCount(context.log.get()), 0u);
  EXPECT_TRUE(FileExists(spool));

  StopModule(&context);
  EXPECT_TRUE(NothingRuns(context));
  // The writer has its day file open from the start, but nothing was logged into it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".log") {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace bramblewick
