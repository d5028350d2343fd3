// The replication worker: one object that owns one thread and the connection that thread is
// blocked on. It takes records from its queue, replays each to every mirror of its range in
// list order, logs one activity line per replay, and reports on its diagnostic sink when a
// mirror stops answering and when it answers again.
#pragma once

#include <cstdint>
#include <vector>

#include "activitylog/activity_log.h"
#include "metrics/metrics.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "replication/mirror_replay.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "upstream/connection_pool.h"
#include "upstream/http_auth.h"

namespace bramblewick {

// The server-list entries a worker replays to: servers[first, end), ending early at the first
// empty entry. The default is every mirror (entry 0 is the primary).
struct MirrorRange {
  uint32_t first = 1;
  uint32_t end = kServerCount;
};

class ReplicationWorker {
 public:
  // Keeps the pointers; queue, settings, log and metrics (when given: each attempt is counted)
  // must outlive the worker. Starts nothing.
  ReplicationWorker(ReplicationQueue* queue, const Settings* settings, ActivityLog* log,
                    DiagnosticSink diagnostics = {}, MirrorRange mirrors = {},
                    MetricsCounters* metrics = nullptr);
  // Stops the thread, if one runs.
  ~ReplicationWorker();
  ReplicationWorker(const ReplicationWorker&) = delete;
  ReplicationWorker& operator=(const ReplicationWorker&) = delete;

  // Starts the thread; false, with *cause when given, when it cannot be started or already runs.
  bool Start(ErrorText* cause = nullptr);
  // Stops the thread wherever it is, without draining, and joins it: an exchange in progress is
  // cut short through its connection, so this returns within about a second. The record in
  // progress is then neither logged nor released and its spool file stays. No effect when no
  // thread was started.
  void Stop();
  // True from a successful Start until Stop.
  bool Running() const;
  // Where the worker keeps its mirrors' connections between replays; null (the default): a new
  // connection for each. Set before Start; the pool must outlive the worker.
  void SetConnectionPool(ConnectionPool* pool) { pool_ = pool; }

 private:
  void Run(StopSignal& stop);
  bool ReplayRecord(const RequestRecord& record, StopSignal& stop);
  bool ReplayToMirrors(const RequestRecord& record, std::FILE* body, StopSignal& stop);

  ReplicationQueue* const queue_;
  const Settings* const settings_;
  ActivityLog* const log_;
  std::vector<ServerAuth> logins_;  // logins_[i] is mirror first + i's; touched by the thread only
  const DiagnosticSink diagnostics_;
  MetricsCounters* const metrics_;
  const MirrorRange mirrors_;
  std::vector<MirrorHealth> health_;  // one per entry of mirrors_
  ConnectionPool* pool_ = nullptr;
  InterruptibleSocket exchangeSocket_;
  StoppableThread thread_;  // declared last: stopped before the members it uses go
};

}  // namespace bramblewick
