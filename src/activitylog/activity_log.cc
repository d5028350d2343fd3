// The activity log's line queue and its writer thread. The worker appends under `lock`; the
// writer takes lines out one at a time under the same lock and writes them with the lock
// released, behind one local time stamp per pass, into "<logDirectory>/YYYY-MM-DD.log". On
// each new date it first deletes the day files older than keepDays.
#include "activitylog/activity_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/files.h"

namespace bramblewick {

namespace {

constexpr int kWriterSleepMs = 100;
// "YYYY/MM/DD-hh:mm:ss" needs 20 bytes; room for six 10-digit fields, five separators and
// the terminator, so that no clock value can be cut.
constexpr size_t kStampCapacity = 72;

bool LogDirectoryConfigured(const ActivityLog* log) { return log->directory[0] != '\0'; }

// "<directory>/YYYY-MM-DD.log" for the date of `when`. False when it does not fit.
bool FormLogFilePath(const ActivityLog* log, const LocalTime& when, char (&path)[kPathCapacity]) {
  int written = std::snprintf(path, sizeof path, "%s/%04u-%02u-%02u.log", log->directory, when.year,
                              when.month, when.day);
  return written >= 0 && static_cast<size_t>(written) < sizeof path;
}

// Takes the oldest queued line into `line`; false when none is queued.
bool TakeFrontLine(ActivityLog* log, std::string& line) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (log->lines.empty()) return false;
  line = std::move(log->lines.front());
  log->lines.pop_front();
  return true;
}

// Writes every queued line, each behind `stamp`, until the queue is empty or a stop is
// requested. Write results are not examined: a line taken out is not put back.
void DrainLines(ActivityLog* log, std::FILE* file, const char* stamp, StopSignal& stop) {
  std::string line;
  while (!stop.StopRequested() && TakeFrontLine(log, line)) {
    std::fprintf(file, "%s %s\r\n", stamp, line.c_str());
  }
}

// Runs passes on the open file of `fileDate` until the local date differs or a stop arrives.
void RunPasses(ActivityLog* log, std::FILE* file, const LocalTime& fileDate, StopSignal& stop) {
  while (!stop.StopRequested()) {
    LocalTime now = ReadLocalTime();
    if (!SameDate(now, fileDate)) return;
    char stamp[kStampCapacity];
    int written = std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u-%02u:%02u:%02u", now.year,
                                now.month, now.day, now.hour, now.minute, now.second);
    if (written < 0) stamp[0] = '\0';
    DrainLines(log, file, stamp, stop);
    std::fflush(file);
    if (!stop.SleepFor(kWriterSleepMs)) return;
  }
}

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

ActivityLog::ActivityLog(const char* text, uint32_t days) : keepDays(days) {
  int written = std::snprintf(directory, sizeof directory, "%s", text != nullptr ? text : "");
  if (written < 0) directory[0] = '\0';
}

void AppendLogLine(ActivityLog* log, const char* text) {
  if (text == nullptr || !LogDirectoryConfigured(log)) return;
  try {
    std::string line(text);
    std::lock_guard<std::mutex> guard(log->lock);
    if (log->lines.size() >= kLogLineQueueCapacity) {
      log->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    log->lines.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
    // Out of memory: the line is dropped, as lines past the bound are.
    log->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

size_t RemoveOldLogFiles(const char* directory, const LocalTime& today, uint32_t keepDays) {
  if (keepDays == 0) return 0;
  std::chrono::sys_days oldestKept = DayOf(today) - std::chrono::days{keepDays};
  size_t removed = 0;
  try {
    std::vector<std::string> names;
    ErrorText cause;
    ListRegularFiles(directory, &names, &cause);  // a partial listing is pruned as far as it goes
    for (const std::string& name : names) {
      std::chrono::sys_days date;
      if (!ParseDayFileName(name, date) || date >= oldestKept) continue;
      if (DeleteFile(JoinPath(directory, name).c_str())) ++removed;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the rest waits for the next date.
  }
  return removed;
}

int LogWriterMain(ActivityLog* log, StopSignal& stop) {
  bool pruned = false;
  LocalTime prunedDate{};
  bool failing = false;  // the last open failed and was reported
  while (LogDirectoryConfigured(log) && !stop.StopRequested()) {
    LocalTime fileDate = ReadLocalTime();
    if (!pruned || !SameDate(fileDate, prunedDate)) {
      RemoveOldLogFiles(log->directory, fileDate, log->keepDays);
      pruned = true;
      prunedDate = fileDate;
    }
    char path[kPathCapacity];
    bool formed = FormLogFilePath(log, fileDate, path);
    std::FILE* file = formed ? std::fopen(path, "ab") : nullptr;
    if (file == nullptr) {
      if (!failing) {
        ErrorText cause;
        if (formed) {
          SetSystemError(&cause, (std::string("open ") + path).c_str(), errno);
        } else {
          SetErrorText(&cause, "the day file's path in %s is too long", log->directory);
        }
        Report(log->diagnostics, "activity log: %s; its lines wait in memory", cause.text);
        failing = true;
      }
      // Missing or unwritable directory, or a path that does not fit: try again later, with
      // the clock read afresh so that a new date gives the new day's name.
      stop.SleepFor(kWriterSleepMs);
      continue;
    }
    if (failing) Report(log->diagnostics, "activity log: writing to %s again", path);
    failing = false;
    RunPasses(log, file, fileDate, stop);
    std::fclose(file);
  }
  return 0;
}

bool StartLogWriter(ActivityLog* log, ErrorText* cause) {
  return log->writer.Start([log](StopSignal& stop) { LogWriterMain(log, stop); }, cause);
}

void StopLogWriter(ActivityLog* log) { log->writer.Stop(); }

size_t QueuedLogLineCount(ActivityLog* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  return log->lines.size();
}

std::vector<std::string> TakeQueuedLogLines(ActivityLog* log) {
  std::vector<std::string> taken;
  std::string line;
  while (TakeFrontLine(log, line)) taken.push_back(std::move(line));
  return taken;
}

}  // namespace bramblewick
