// The one replication worker thread: replays each queued write request to every mirror, in
// list order, and logs one line per replay.
#pragma once

namespace bramblewick {

// Starts the worker thread; false when it cannot be started.
bool StartReplicationWorkers();
// Stops the worker wherever it is, without draining, and joins it. Returns within about a
// second even during a mirror exchange. Does nothing when no worker was started.
void StopReplicationWorkers();

}  // namespace bramblewick
