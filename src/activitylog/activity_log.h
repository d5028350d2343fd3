// The activity log: an in-memory line queue that the replication worker appends to, and the
// writer thread that drains it into one file per local day in the log directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace bramblewick {

// Most lines kept waiting for the writer; lines appended beyond it are dropped, so memory
// stays bounded while the log file cannot be opened.
constexpr size_t kLogLineQueueCapacity = 1000000;

// Queues a copy of one line text (no time stamp, no line end). Keeps nothing when the log
// directory is empty (no writer will ever drain it) or the queue holds kLogLineQueueCapacity
// lines. Thread-safe.
void AppendLogLine(const char* text);
// Starts the writer thread; false when it cannot be started.
bool StartLogWriter();
// Stops the writer wherever it is (queued lines stay unwritten), flushes and closes its file,
// and joins it. Does nothing when no writer was started.
void StopLogWriter();

// The writer's body: while the log directory is non-empty and no stop is requested, opens the
// file of the current local date (append, binary) and about every 100 ms writes every queued
// line behind the time stamp of that pass, rolling over to a new file when the date changes. A
// file that cannot be opened is tried again after the 100 ms sleep. Returns 0.
int LogWriterMain(StopSignal& stop);

// The writer thread, owned from StartLogWriter until StopLogWriter.
extern StoppableThread logWriterThread;

// For tests: the number of queued lines, and all of them taken out of the queue, oldest first.
size_t QueuedLogLineCount();
std::vector<std::string> TakeQueuedLogLines();

}  // namespace bramblewick
