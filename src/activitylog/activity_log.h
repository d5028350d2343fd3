// The activity log: an in-memory line queue that the replication worker appends to, and the
// writer thread that drains it into one file per local day in the log directory, removing day
// files past their keeping time. One ActivityLog object owns both; the module context owns the
// object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "settings/settings.h"

namespace bramblewick {

// Most lines kept waiting for the writer; lines appended beyond it are dropped, so memory
// stays bounded while the log file cannot be opened.
constexpr size_t kLogLineQueueCapacity = 1000000;

// The line queue and its writer. The directory and the keeping time are fixed at construction;
// an empty directory means no activity log (lines are not kept, the writer returns at once).
// Destroying it stops the writer.
struct ActivityLog {
  // Copies directory (cut to kPathCapacity - 1 bytes; settings values always fit). keepDays 0
  // keeps every day file.
  explicit ActivityLog(const char* directory, uint32_t keepDays = 0);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  char directory[kPathCapacity];
  uint32_t keepDays;                 // day files older than this many days are removed; 0: none
  std::mutex lock;                   // guards lines
  std::deque<std::string> lines;     // oldest first, at most kLogLineQueueCapacity
  std::atomic<uint64_t> dropped{0};  // lines not kept: the queue was full or memory short
  DiagnosticSink diagnostics;        // hears a day file that cannot be opened; set before start
  StoppableThread writer;            // declared last: stopped before the queue it drains goes
};

// Queues a copy of one line text (no time stamp, no line end). Keeps nothing when the log
// directory is empty (no writer will ever drain it) or the queue holds kLogLineQueueCapacity
// lines (counted in `dropped`). Thread-safe.
void AppendLogLine(ActivityLog* log, const char* text);
// Starts the writer thread; false, with *cause when given, when it cannot be started or one is
// already owned.
bool StartLogWriter(ActivityLog* log, ErrorText* cause = nullptr);
// Stops the writer wherever it is (queued lines stay unwritten), flushes and closes its file,
// and joins it. Does nothing when no writer was started.
void StopLogWriter(ActivityLog* log);

// Deletes from `directory` every day file "YYYY-MM-DD.log" (a valid date) dated more than
// `keepDays` days before the date of `today`; with keepDays 7 on the 10th, the 3rd stays and the
// 2nd goes. Other names, and files that cannot be deleted, are left alone; keepDays 0 deletes
// nothing. Returns how many files were deleted.
size_t RemoveOldLogFiles(const char* directory, const LocalTime& today, uint32_t keepDays);

// The writer's body: while the log directory is non-empty and no stop is requested, opens the
// file of the current local date (append, binary) and about every 100 ms writes every queued
// line behind the time stamp of that pass, rolling over to a new file when the date changes.
// Before opening the first file and on each change of date it removes the day files older than
// the log's keepDays. A file that cannot be opened is tried again after the 100 ms sleep; the
// first failure is reported to log->diagnostics with its cause, then nothing until a file opens
// again (reported too). Returns 0.
int LogWriterMain(ActivityLog* log, StopSignal& stop);

// The number of queued lines, and all of them taken out of the queue, oldest first.
// Thread-safe.
size_t QueuedLogLineCount(ActivityLog* log);
std::vector<std::string> TakeQueuedLogLines(ActivityLog* log);

}  // namespace bramblewick
