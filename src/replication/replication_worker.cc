// The replication worker: polls the dispatch ring every 100 ms, and for each record replays the
// captured request to every mirror in list order over a fresh connection, rewinding the spool
// file in between, logs one line per mirror, then deletes the spool file and frees the record.
// A stop cuts the exchange in progress short through its published socket.
#include "replication/replication_worker.h"

#include <cstdio>

#include "activitylog/activity_log.h"
#include "platform/files.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "upstream/upstream.h"

namespace bramblewick {

namespace {

constexpr int kPollSleepMs = 100;
constexpr size_t kLogLineCapacity = 2048;

// The longest lines the record and server fields allow must fit the line buffer.
constexpr size_t kLongestReplayLine = 4 + (kServerCapacity - 1) + 1 +
                                      (sizeof RequestRecord::method - 1) + 1 +
                                      (sizeof RequestRecord::url - 1) + 1 + 11;
constexpr size_t kLongestUnreadableLine = 4 + (sizeof RequestRecord::spoolPath - 1) + 1 +
                                          (sizeof RequestRecord::method - 1) + 1 +
                                          (sizeof RequestRecord::url - 1);
static_assert(kLongestReplayLine == 1183 && kLongestUnreadableLine == 1303);
static_assert(kLongestUnreadableLine < kLogLineCapacity);

// The connection of the exchange in progress, for StopReplicationWorkers to cut short. One
// worker runs, so one is enough.
InterruptibleSocket exchangeSocket;

// Field text bounded by its capacity, for "%.*s", so that a field without terminator is never
// read past its end.
template <size_t N>
constexpr int Bound(const char (&)[N]) {
  return static_cast<int>(N);
}

void LogUnreadableBody(const RequestRecord& record) {
  char line[kLogLineCapacity];
  int written = std::snprintf(line, sizeof line, "501 %.*s %.*s %.*s", Bound(record.spoolPath),
                              record.spoolPath, Bound(record.method), record.method,
                              Bound(record.url), record.url);
  if (written >= 0) AppendLogLine(line);
}

void LogReplay(const char (&entry)[kServerCapacity], const RequestRecord& record, int32_t status) {
  char line[kLogLineCapacity];
  int written = std::snprintf(line, sizeof line, "201 %.*s %.*s %.*s %d", Bound(entry), entry,
                              Bound(record.method), record.method, Bound(record.url), record.url,
                              static_cast<int>(status));
  if (written >= 0) AppendLogLine(line);
}

// Sends the request to each mirror in turn, body from `body` (or none), and logs each outcome.
// Returns false when a stop cut the replay short: the mirrors not yet logged stay unlogged.
bool ReplayToMirrors(const RequestRecord& record, std::FILE* body, StopSignal& stop) {
  for (uint32_t index = 1; index < kServerCount && settings.servers[index][0] != '\0'; ++index) {
    if (stop.StopRequested()) return false;
    const char(&entry)[kServerCapacity] = settings.servers[index];
    UpstreamEndpoint endpoint;
    ParseEndpoint(&endpoint, entry);
    // A failed connection leaves no socket; the exchange then fails at once with status 0.
    ConnectEndpoint(&endpoint);
    if (!exchangeSocket.Publish(endpoint.socketHandle, stop)) return false;
    int32_t status = RelayExchange(&endpoint, record.method, record.url, record.version,
                                   record.rawHeaders, body, nullptr);
    exchangeSocket.Withdraw();
    if (stop.StopRequested()) return false;
    if (body != nullptr) std::rewind(body);
    LogReplay(entry, record, status);
    CloseEndpoint(&endpoint);
  }
  return true;
}

// Replays one record: a "501" line when its spool file cannot be opened, else one "201" line
// per mirror. Returns false when a stop cut it short.
bool ReplayRecord(const RequestRecord& record, StopSignal& stop) {
  if (record.spoolPath[0] == '\0') return ReplayToMirrors(record, nullptr, stop);
  std::FILE* body = std::fopen(record.spoolPath, "rb");
  if (body == nullptr) {
    LogUnreadableBody(record);
    return true;
  }
  bool completed = ReplayToMirrors(record, body, stop);
  std::fclose(body);
  return completed;
}

void ReplicationWorkerMain(StopSignal& stop) {
  while (!stop.StopRequested()) {
    ReplicationQueue* queue = replicationQueue;
    RequestRecord* record = queue != nullptr ? DequeueRecord(queue) : nullptr;
    if (record == nullptr) {
      stop.SleepFor(kPollSleepMs);
      continue;
    }
    // Cut short by a stop: the record is neither released nor its spool file deleted.
    if (!ReplayRecord(*record, stop)) return;
    if (record->spoolPath[0] != '\0') DeleteFile(record->spoolPath);
    ReleaseRecord(queue, record);
  }
}

}  // namespace

StoppableThread workerThreads[kWorkerSlotCount];

bool StartReplicationWorkers() {
  uint32_t started = 0;
  for (uint32_t slot = 0; slot < kWorkerSlotCount && started < kWorkerCount; ++slot) {
    if (!workerThreads[slot].Start(ReplicationWorkerMain)) return false;
    ++started;
  }
  return true;
}

void StopReplicationWorkers() {
  for (uint32_t slot = 0; slot < kWorkerSlotCount && workerThreads[slot].Owned(); ++slot) {
    workerThreads[slot].RequestStop();
    exchangeSocket.Interrupt();
    workerThreads[slot].Join();
  }
}

}  // namespace bramblewick
