// Start-up and shutdown as they concern the two background threads, run in this process so
// that the thread slots can be inspected. The module's own path is pointed at a copy of the
// module in a fresh directory, so that GetExtensionVersion reads the settings file written
// there.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "activitylog/activity_log.h"
#include "extension/extension.h"
#include "replication/replication_queue.h"
#include "replication/replication_worker.h"
#include "settings/settings.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FileExists;
using test::ScriptedServer;
using test::TempDir;
using test::WriteFile;

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Makes moduleHandle point into a copy of the module loaded from `directory`, so that the
// settings file is looked for there. Restores the handle and unloads the copy when destroyed.
class ModuleIn {
 public:
  explicit ModuleIn(const std::string& directory) : saved_(moduleHandle) {
    std::string path = directory + "/Bramblewick.so";
    std::filesystem::copy_file(test::ModuleFile(), path);
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    moduleHandle = dlsym(handle_, "GetExtensionVersion");
  }
  ~ModuleIn() {
    moduleHandle = saved_;
    if (handle_ != nullptr) dlclose(handle_);
  }

 private:
  void* saved_;
  void* handle_ = nullptr;
};

class LifecycleWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override {
    LimitThreadStartsForTesting(-1);
    TerminateExtension(0);
    TakeQueuedLogLines();
    ResetSettings();
  }

  // Writes the settings file with the given mirror entry (none when empty) and starts.
  BOOL Start(const std::string& mirror = "") {
    std::string text = "<Bramblewick><Queue Capacity=\"1\"/><Proxy Server=\"127.0.0.1:9\"/>";
    if (!mirror.empty()) text += "<Proxy Server=\"" + mirror + "\"/>";
    text += "<QueueBuf>" + dir_.path() + "</QueueBuf><LogDir>" + dir_.path() +
            "</LogDir></Bramblewick>";
    EXPECT_TRUE(WriteFile(dir_.File("Bramblewick.setting"), text));
    HSE_VERSION_INFO info{};
    return GetExtensionVersion(&info);
  }

  static bool NoThreadOwned() {
    for (const StoppableThread& slot : workerThreads)
      if (slot.Owned()) return false;
    return !logWriterThread.Owned();
  }

  TempDir dir_;
  ModuleIn module_{dir_.path()};
};

TEST_F(LifecycleWorkerTest, SuccessfulStartRunsExactlyOneWorkerAndShutdownStopsBoth) {
  ASSERT_EQ(Start(), TRUE);
  EXPECT_NE(replicationQueue, nullptr);
  EXPECT_TRUE(workerThreads[0].Owned());
  EXPECT_FALSE(workerThreads[0].Finished());
  EXPECT_FALSE(workerThreads[1].Owned());
  EXPECT_TRUE(logWriterThread.Owned());

  EXPECT_EQ(TerminateExtension(0), TRUE);
  EXPECT_TRUE(NoThreadOwned());
  EXPECT_EQ(replicationQueue, nullptr);
}

TEST_F(LifecycleWorkerTest, TerminateAfterFailedStartStopsOnlyWhatWasStarted) {
  const struct {
    const char* name;
    bool settingsFile;
    int threadStarts;  // thread starts allowed; the next one fails
    bool queue, worker;
  } cases[] = {
      {"no settings file", false, -1, false, false},
      {"worker cannot start", true, 0, true, false},
      {"log writer cannot start", true, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSettings();
    std::filesystem::remove(dir_.File("Bramblewick.setting"));
    LimitThreadStartsForTesting(c.threadStarts);
    HSE_VERSION_INFO info{};
    EXPECT_EQ(c.settingsFile ? Start() : GetExtensionVersion(&info), FALSE);
    LimitThreadStartsForTesting(-1);
    EXPECT_EQ(replicationQueue != nullptr, c.queue);
    EXPECT_EQ(workerThreads[0].Owned(), c.worker);
    EXPECT_FALSE(workerThreads[1].Owned());
    EXPECT_FALSE(logWriterThread.Owned());

    EXPECT_EQ(TerminateExtension(0xFFFFFFFFu), TRUE);
    EXPECT_TRUE(NoThreadOwned());
    EXPECT_EQ(replicationQueue, nullptr);
  }
}

TEST_F(LifecycleWorkerTest, StopDuringAStalledMirrorExchangeReturnsPromptly) {
  // The mirror reads the request, then holds the worker in its receive for 30 s.
  ScriptedServer stalled({test::ScriptPiece{"HTTP/1.1 201 Created\r\n\r\n", 30000}});
  ASSERT_EQ(Start(stalled.Entry()), TRUE);

  std::string spool = dir_.File("0123456789ABCDEF0123456789ABCDEF");
  ASSERT_TRUE(WriteFile(spool, "hello"));
  RequestRecord* record = AcquireRecord(replicationQueue);
  ASSERT_NE(record, nullptr);
  std::snprintf(record->method, sizeof record->method, "PUT");
  std::snprintf(record->url, sizeof record->url, "/a.txt");
  std::snprintf(record->version, sizeof record->version, "HTTP/1.1");
  std::snprintf(record->rawHeaders, sizeof record->rawHeaders, "Content-Length: 5\r\n");
  std::snprintf(record->spoolPath, sizeof record->spoolPath, "%s", spool.c_str());
  ASSERT_EQ(EnqueueRecord(replicationQueue, record), record);
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> received = stalled.Received();
    return !received.empty() && received[0].ends_with("\r\n\r\nhello");
  }));

  auto begin = std::chrono::steady_clock::now();
  StopReplicationWorkers();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Well under the mirror's 30 s; the worker is cut off, not waited for.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_FALSE(workerThreads[0].Owned());
  // The record in progress was neither released nor logged; its spool file stays.
  EXPECT_EQ(AcquireRecord(replicationQueue), nullptr);
  EXPECT_EQ(QueuedLogLineCount(), 0u);
  EXPECT_TRUE(FileExists(spool));

  EXPECT_EQ(TerminateExtension(0), TRUE);
  EXPECT_TRUE(NoThreadOwned());
  // The writer has its day file open from the start, but nothing was logged into it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".log") {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace bramblewick
