// The one replication worker thread: replays each queued write request to every mirror, in
// list order, and logs one line per replay.
#pragma once

#include <cstdint>

#include "platform/thread.h"

namespace bramblewick {

constexpr uint32_t kWorkerSlotCount = 256;  // room in workerThreads
constexpr uint32_t kWorkerCount = 1;        // workers actually started

// Starts the worker thread; false when it cannot be started.
bool StartReplicationWorkers();
// Stops the worker wherever it is, without draining, and joins it. Returns within about a
// second even during a mirror exchange. Does nothing when no worker was started.
void StopReplicationWorkers();

// The worker threads, filled from the first slot on; only the first is ever used. Read by tests.
extern StoppableThread workerThreads[kWorkerSlotCount];

}  // namespace bramblewick
