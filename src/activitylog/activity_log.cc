// The activity log's line queue and its writer thread. The worker appends under `logLock`; the
// writer takes lines out one at a time under the same lock and writes them with the lock
// released, behind one local time stamp per pass, into "<logDirectory>/YYYY-MM-DD.log". On
// each new date it first deletes the day files older than logKeepDays.
#include "activitylog/activity_log.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "platform/files.h"
#include "settings/settings.h"

namespace bramblewick {

namespace {

constexpr int kWriterSleepMs = 100;
// "YYYY/MM/DD-hh:mm:ss" needs 20 bytes; room for six 10-digit fields, five separators and
// the terminator, so that no clock value can be cut.
constexpr size_t kStampCapacity = 72;

struct ActivityLog {
  std::mutex logLock;
  std::deque<std::string> lines;  // guarded by logLock; oldest first, at most the capacity
};

// Declared before logWriterThread so that, at unload, the writer is stopped before the queue
// it drains goes away.
ActivityLog activityLog;

bool LogDirectoryConfigured() { return settings.logDirectory[0] != '\0'; }

// "<logDirectory>/YYYY-MM-DD.log" for the date of `when`. False when it does not fit.
bool FormLogFilePath(const LocalTime& when, char (&path)[kPathCapacity]) {
  int written = std::snprintf(path, sizeof path, "%s/%04u-%02u-%02u.log", settings.logDirectory,
                              when.year, when.month, when.day);
  return written >= 0 && static_cast<size_t>(written) < sizeof path;
}

// Takes the oldest queued line into `line`; false when none is queued.
bool TakeFrontLine(std::string& line) {
  std::lock_guard<std::mutex> lock(activityLog.logLock);
  if (activityLog.lines.empty()) return false;
  line = std::move(activityLog.lines.front());
  activityLog.lines.pop_front();
  return true;
}

// Writes every queued line, each behind `stamp`, until the queue is empty or a stop is
// requested. Write results are not examined: a line taken out is not put back.
void DrainLines(std::FILE* file, const char* stamp, StopSignal& stop) {
  std::string line;
  while (!stop.StopRequested() && TakeFrontLine(line)) {
    std::fprintf(file, "%s %s\r\n", stamp, line.c_str());
  }
}

// Runs passes on the open file of `fileDate` until the local date differs or a stop arrives.
void RunPasses(std::FILE* file, const LocalTime& fileDate, StopSignal& stop) {
  while (!stop.StopRequested()) {
    LocalTime now = ReadLocalTime();
    if (!SameDate(now, fileDate)) return;
    char stamp[kStampCapacity];
    int written = std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u-%02u:%02u:%02u", now.year,
                                now.month, now.day, now.hour, now.minute, now.second);
    if (written < 0) stamp[0] = '\0';
    DrainLines(file, stamp, stop);
    std::fflush(file);
    if (!stop.SleepFor(kWriterSleepMs)) return;
  }
}

void RunLogWriter(StopSignal& stop) { LogWriterMain(stop); }

std::chrono::sys_days DayOf(const LocalTime& when) {
  return std::chrono::sys_days{std::chrono::year{static_cast<int>(when.year)} /
                               std::chrono::month{when.month} / std::chrono::day{when.day}};
}

// The date a day file's name stands for: exactly "YYYY-MM-DD.log" with a valid date. False for
// any other name.
bool ParseDayFileName(const std::string& name, std::chrono::sys_days& date) {
  constexpr char kPattern[] = "dddd-dd-dd.log";
  if (name.size() != sizeof kPattern - 1) return false;
  unsigned fields[3] = {0, 0, 0};
  int field = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kPattern[i] != 'd') {
      if (name[i] != kPattern[i]) return false;
      if (name[i] == '-') ++field;
      continue;
    }
    if (name[i] < '0' || name[i] > '9') return false;
    fields[field] = fields[field] * 10 + static_cast<unsigned>(name[i] - '0');
  }
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(fields[0])},
                                  std::chrono::month{fields[1]}, std::chrono::day{fields[2]}};
  if (!ymd.ok()) return false;
  date = std::chrono::sys_days{ymd};
  return true;
}

}  // namespace

StoppableThread logWriterThread;

void AppendLogLine(const char* text) {
  if (text == nullptr || !LogDirectoryConfigured()) return;
  try {
    std::string line(text);
    std::lock_guard<std::mutex> lock(activityLog.logLock);
    if (activityLog.lines.size() >= kLogLineQueueCapacity) return;
    activityLog.lines.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
    // Out of memory: the line is dropped, as lines past the bound are.
  }
}

size_t RemoveOldLogFiles(const char* directory, const LocalTime& today, uint32_t keepDays) {
  if (keepDays == 0) return 0;
  std::vector<std::string> names;
  ListDirectory(directory, names);  // a partial listing is pruned as far as it goes
  std::chrono::sys_days oldestKept = DayOf(today) - std::chrono::days{keepDays};
  size_t removed = 0;
  for (const std::string& name : names) {
    std::chrono::sys_days date;
    if (!ParseDayFileName(name, date) || date >= oldestKept) continue;
    char path[kPathCapacity];
    int written = std::snprintf(path, sizeof path, "%s/%s", directory, name.c_str());
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) continue;
    if (DeleteFile(path)) ++removed;
  }
  return removed;
}

int LogWriterMain(StopSignal& stop) {
  bool pruned = false;
  LocalTime prunedDate{};
  while (LogDirectoryConfigured() && !stop.StopRequested()) {
    LocalTime fileDate = ReadLocalTime();
    if (!pruned || !SameDate(fileDate, prunedDate)) {
      RemoveOldLogFiles(settings.logDirectory, fileDate, settings.logKeepDays);
      pruned = true;
      prunedDate = fileDate;
    }
    char path[kPathCapacity];
    std::FILE* file = FormLogFilePath(fileDate, path) ? std::fopen(path, "ab") : nullptr;
    if (file == nullptr) {
      // Missing or unwritable directory, or a path that does not fit: try again later, with
      // the clock read afresh so that a new date gives the new day's name.
      stop.SleepFor(kWriterSleepMs);
      continue;
    }
    RunPasses(file, fileDate, stop);
    std::fclose(file);
  }
  return 0;
}

bool StartLogWriter() { return logWriterThread.Start(RunLogWriter); }

void StopLogWriter() { logWriterThread.Stop(); }

size_t QueuedLogLineCount() {
  std::lock_guard<std::mutex> lock(activityLog.logLock);
  return activityLog.lines.size();
}

std::vector<std::string> TakeQueuedLogLines() {
  std::vector<std::string> taken;
  std::string line;
  while (TakeFrontLine(line)) taken.push_back(std::move(line));
  return taken;
}

}  // namespace bramblewick
