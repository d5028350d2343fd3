// The activity log against a fake local clock: what reaches the day files (stamps, line ends,
// appending, roll-over when the date changes either way), and what happens when there is no
// log directory or its file cannot be opened (nothing written, no busy retry, bounded queue), and
// the removal of day files past their keeping time.
#include "activitylog/activity_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/process.h"
#include "support/report_lines.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The fake clock: a settable time; with `ticking` every reading advances it by one second.
std::mutex clockMutex;
LocalTime clockNow{2024, 3, 9, 17, 5, 0};
bool clockTicking = false;
std::atomic<int> clockReads{0};

LocalTime FakeClock() {
  std::lock_guard<std::mutex> lock(clockMutex);
  LocalTime now = clockNow;
  if (clockTicking) ++clockNow.second;
  ++clockReads;
  return now;
}

// Polls `condition` every 10 ms for up to ten seconds.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogDirectory(dir_.path());
    SetClock(LocalTime{2024, 3, 9, 17, 5, 0});
    SetLocalTimeSource(FakeClock);
  }

  void TearDown() override {
    log_.reset();
    SetLocalTimeSource(nullptr);
  }

  // Replaces the log with a fresh one writing into path.
  void SetLogDirectory(const std::string& path) {
    ASSERT_LT(path.size(), kPathCapacity);
    log_ = std::make_unique<ActivityLog>(path.c_str());
  }

  static void SetClock(const LocalTime& now, bool ticking = false) {
    std::lock_guard<std::mutex> lock(clockMutex);
    clockNow = now;
    clockTicking = ticking;
  }

  // Sets the clock while the writer runs and waits until the writer has read it, so that no
  // pass that began under the old time is still draining.
  static void SetClockAndSettle(const LocalTime& now) {
    int readsBefore = clockReads.load();
    SetClock(now);
    ASSERT_TRUE(test::WaitUntil([&] { return clockReads.load() > readsBefore; }));
  }

  bool WaitForContent(const std::string& name, const std::string& expected) {
    return test::WaitUntil([&] { return ReadFile(dir_.File(name)) == expected; });
  }

  TempDir dir_;
  std::unique_ptr<ActivityLog> log_;
};

TEST_F(ActivityLogTest, LinesOfOnePassShareOneStampAndEndWithCrLf) {
  // Queued before the writer starts, so that the first pass drains all three, while every
  // clock reading moves on by a second.
  AppendLogLine(log_.get(), "201 127.0.0.1:8081 PUT /a.txt 201");
  AppendLogLine(log_.get(), "501 /spool/0A1B PUT /100%25%s%n.txt");
  AppendLogLine(log_.get(), "201 mirror:80 DELETE /b.txt 0");
  SetClock(LocalTime{2024, 3, 9, 17, 5, 0}, /*ticking=*/true);
  ASSERT_TRUE(StartLogWriter(log_.get()));

  std::string content;
  ASSERT_TRUE(test::WaitUntil([&] {
    content = ReadFile(dir_.File("2024-03-09.log"));
    return content.size() >= 3 * 21 && content.ends_with("DELETE /b.txt 0\r\n");
  })) << content;
  std::string stamp = content.substr(0, 19);
  EXPECT_TRUE(stamp.starts_with("2024/03/09-17:05:0")) << stamp;
  EXPECT_EQ(content, stamp + " 201 127.0.0.1:8081 PUT /a.txt 201\r\n" + stamp +
                         " 501 /spool/0A1B PUT /100%25%s%n.txt\r\n" + stamp +
                         " 201 mirror:80 DELETE /b.txt 0\r\n");
}

TEST_F(ActivityLogTest, AppendsToAnExistingDayFile) {
  ASSERT_TRUE(WriteFile(dir_.File("2024-03-09.log"), "earlier\r\n"));
  ASSERT_TRUE(StartLogWriter(log_.get()));
  AppendLogLine(log_.get(), "201 m PUT /x 204");
  EXPECT_TRUE(
      WaitForContent("2024-03-09.log", "earlier\r\n2024/03/09-17:05:00 201 m PUT /x 204\r\n"))
      << ReadFile(dir_.File("2024-03-09.log"));
}

TEST_F(ActivityLogTest, OpensTheFileOfEachNewDateForwardAndBack) {
  ASSERT_TRUE(WriteFile(dir_.File("2024-03-08.log"), "old\r\n"));
  SetClock(LocalTime{2024, 3, 9, 23, 59, 59});
  ASSERT_TRUE(StartLogWriter(log_.get()));
  AppendLogLine(log_.get(), "before midnight");
  ASSERT_TRUE(WaitForContent("2024-03-09.log", "2024/03/09-23:59:59 before midnight\r\n"));

  SetClockAndSettle(LocalTime{2024, 3, 10, 0, 0, 1});
  AppendLogLine(log_.get(), "after midnight");
  ASSERT_TRUE(WaitForContent("2024-03-10.log", "2024/03/10-00:00:01 after midnight\r\n"));

  // A clock set back to an earlier date appends to that date's file.
  SetClockAndSettle(LocalTime{2024, 3, 8, 9, 30, 0});
  AppendLogLine(log_.get(), "set back");
  ASSERT_TRUE(WaitForContent("2024-03-08.log", "old\r\n2024/03/08-09:30:00 set back\r\n"));

  EXPECT_EQ(ReadFile(dir_.File("2024-03-09.log")), "2024/03/09-23:59:59 before midnight\r\n");
  EXPECT_EQ(ReadFile(dir_.File("2024-03-10.log")), "2024/03/10-00:00:01 after midnight\r\n");
}

// The names left in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ActivityLogTest, KeepDaysRemovesOldDayFilesAtStartAndOnEachNewDate) {
  for (const char* name : {"2024-03-01.log", "2024-03-05.log", "2024-03-06.log", "2024-03-08.log",
                           "access.log", "2024-03-02.log.1"})
    ASSERT_TRUE(WriteFile(dir_.File(name), "x\r\n"));
  log_ = std::make_unique<ActivityLog>(dir_.path().c_str(), 3);
  ASSERT_TRUE(StartLogWriter(log_.get()));
  AppendLogLine(log_.get(), "first");
  ASSERT_TRUE(WaitForContent("2024-03-09.log", "2024/03/09-17:05:00 first\r\n"));
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"2024-03-02.log.1", "2024-03-06.log", "2024-03-08.log",
                                      "2024-03-09.log", "access.log"}));

  // Within the same date the directory is not scanned again.
  ASSERT_TRUE(WriteFile(dir_.File("2024-03-04.log"), "x\r\n"));
  SetClockAndSettle(LocalTime{2024, 3, 9, 23, 0, 0});
  EXPECT_TRUE(FileExists(dir_.File("2024-03-04.log")));

  SetClockAndSettle(LocalTime{2024, 3, 10, 0, 0, 1});
  AppendLogLine(log_.get(), "next day");
  ASSERT_TRUE(WaitForContent("2024-03-10.log", "2024/03/10-00:00:01 next day\r\n"));
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"2024-03-02.log.1", "2024-03-08.log", "2024-03-09.log",
                                      "2024-03-10.log", "access.log"}));
}

TEST(RemoveOldLogFilesTest, Table) {
  struct Case {
    const char* name;
    LocalTime today;
    uint32_t keepDays;
    std::vector<std::string> files;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"zero keeps all",
       {2024, 3, 9, 0, 0, 0},
       0,
       {"2001-01-01.log", "2024-03-09.log"},
       {"2001-01-01.log", "2024-03-09.log"}},
      {"one keeps yesterday",
       {2024, 3, 9, 12, 0, 0},
       1,
       {"2024-03-07.log", "2024-03-08.log", "2024-03-09.log"},
       {"2024-03-08.log", "2024-03-09.log"}},
      {"across a leap day",
       {2024, 3, 1, 0, 0, 0},
       1,
       {"2024-02-28.log", "2024-02-29.log"},
       {"2024-02-29.log"}},
      {"across a year",
       {2025, 1, 1, 0, 0, 0},
       2,
       {"2024-12-29.log", "2024-12-30.log"},
       {"2024-12-30.log"}},
      {"future dates stay", {2024, 3, 9, 0, 0, 0}, 1, {"2030-01-01.log"}, {"2030-01-01.log"}},
      {"other names stay",
       {2024, 3, 9, 0, 0, 0},
       1,
       {"2001-02-30.log", "2001-13-01.log", "2001-1-01.log", "2001-01-01.LOG", "2001-01-01.log~",
        "2001_01_01.log", "x2001-01-01.log", "access.log", "2001-01-0a.log"},
       {"2001-02-30.log", "2001-13-01.log", "2001-1-01.log", "2001-01-01.LOG", "2001-01-01.log~",
        "2001_01_01.log", "x2001-01-01.log", "access.log", "2001-01-0a.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& file : c.files) ASSERT_TRUE(WriteFile(dir.File(file), ""));
    EXPECT_EQ(RemoveOldLogFiles(dir.path().c_str(), c.today, c.keepDays),
              c.files.size() - c.kept.size());
    std::vector<std::string> kept = c.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(dir.path()), kept);
  }
  EXPECT_EQ(RemoveOldLogFiles("/nonexistent-log-directory", LocalTime{2024, 3, 9, 0, 0, 0}, 1), 0u);
}

TEST_F(ActivityLogTest, EmptyLogDirectoryRunsNoWriterAndKeepsNoLines) {
  SetLogDirectory("");
  SetClock(LocalTime{2031, 7, 15, 12, 0, 0});
  StopSignal signal;
  EXPECT_EQ(LogWriterMain(log_.get(), signal), 0);

  ASSERT_TRUE(StartLogWriter(log_.get()));
  ASSERT_TRUE(test::WaitUntil([&] { return log_->writer.Finished(); }));
  AppendLogLine(log_.get(), "201 m PUT /x 201");
  EXPECT_EQ(QueuedLogLineCount(log_.get()), 0u);
  StopLogWriter(log_.get());
  EXPECT_FALSE(log_->writer.Owned());
  EXPECT_FALSE(FileExists("/2031-07-15.log"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A directory path that exists but leaves no room for "/YYYY-MM-DD.log" within 259 bytes.
std::string MakeTooLongDirectory(const std::string& base) {
  std::string path = base;
  while (path.size() < 250) {
    path.push_back('/');
    path.append(std::min<size_t>(60, 255 - path.size()), 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

TEST_F(ActivityLogTest, UnopenableLogFileWritesNothingRetriesAtTheSleepPaceAndSaysSoOnce) {
  struct Case {
    const char* name;
    bool tooLong;  // else: a directory that does not exist yet
    const char* report;
  };
  for (const Case& c : {Case{"missing directory", false, "/2024-03-09.log: No such file"},
                        Case{"path too long", true, "path in "}}) {
    SCOPED_TRACE(c.name);
    TempDir base;
    std::string directory = c.tooLong ? MakeTooLongDirectory(base.path()) : base.File("later");
    ASSERT_LT(directory.size(), kPathCapacity);
    SetLogDirectory(directory);
    test::ReportLines reports;
    log_->diagnostics = reports.Sink();
    AppendLogLine(log_.get(), "201 m PUT /x 201");

    auto begin = std::chrono::steady_clock::now();
    int readsBefore = clockReads.load();
    ASSERT_TRUE(StartLogWriter(log_.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int reads = clockReads.load() - readsBefore;
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - begin)
                         .count();
    // One attempt per 100 ms sleep; a busy retry would read the clock thousands of times.
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, elapsedMs / 100 + 3);
    EXPECT_EQ(QueuedLogLineCount(log_.get()), 1u);
    EXPECT_FALSE(FileExists(directory + "/2024-03-09.log"));
    // Several attempts failed; one line says why.
    ASSERT_EQ(reports.Lines().size(), 1u);
    EXPECT_NE(reports.Lines()[0].find(c.report), std::string::npos) << reports.Lines()[0];

    if (!c.tooLong) {
      // Once the directory appears, the next attempt opens the file and the line is written.
      std::filesystem::create_directory(directory);
      EXPECT_TRUE(test::WaitUntil([&] {
        return ReadFile(directory + "/2024-03-09.log") ==
               "2024/03/09-17:05:00 201 m PUT /x 201\r\n";
      }));
      ASSERT_EQ(reports.Lines().size(), 2u);
      EXPECT_NE(reports.Lines()[1].find("again"), std::string::npos) << reports.Lines()[1];
    }
    StopLogWriter(log_.get());
    TakeQueuedLogLines(log_.get());
  }
}

TEST_F(ActivityLogTest, LineQueueDropsTheNewestLinesPastItsBound) {
  SetLogDirectory(dir_.File("missing"));
  char line[32];
  for (size_t i = 0; i < kLogLineQueueCapacity + 5; ++i) {
    std::snprintf(line, sizeof line, "line %zu", i);
    AppendLogLine(log_.get(), line);
  }
  EXPECT_EQ(QueuedLogLineCount(log_.get()), kLogLineQueueCapacity);
  std::vector<std::string> lines = TakeQueuedLogLines(log_.get());
  ASSERT_EQ(lines.size(), kLogLineQueueCapacity);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 999999");
}

TEST_F(ActivityLogTest, StopEndsTheWriterAndLaterLinesStayQueued) {
  ASSERT_TRUE(StartLogWriter(log_.get()));
  EXPECT_FALSE(StartLogWriter(log_.get()));  // one writer only
  AppendLogLine(log_.get(), "first");
  ASSERT_TRUE(WaitForContent("2024-03-09.log", "2024/03/09-17:05:00 first\r\n"));
  StopLogWriter(log_.get());
  EXPECT_FALSE(log_->writer.Owned());
  StopLogWriter(log_.get());  // a second stop finds nothing to stop

  AppendLogLine(log_.get(), "second");
  EXPECT_EQ(QueuedLogLineCount(log_.get()), 1u);
  EXPECT_EQ(ReadFile(dir_.File("2024-03-09.log")), "2024/03/09-17:05:00 first\r\n");
}

}  // namespace
}  // namespace bramblewick
