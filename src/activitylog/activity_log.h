// The activity log: an in-memory line queue that the replication worker appends to, and the
// writer thread that drains it into one file per local day in the log directory.
#pragma once

namespace bramblewick {

// Queues a copy of one line text (no time stamp, no line end). Thread-safe.
void AppendLogLine(const char* text);
// Starts the writer thread; false when it cannot be started.
bool StartLogWriter();
// Stops the writer wherever it is (queued lines stay unwritten), flushes and closes its file,
// and joins it. Does nothing when no writer was started.
void StopLogWriter();

}  // namespace bramblewick
