// The replication worker: polls the dispatch ring every 100 ms, and for each record replays the
// captured request to every mirror in list order over a fresh connection (or a kept one with a
// connection pool), rewinding the spool file in between, logs one line per mirror, then deletes
// the spool file and frees the record.
// A stop cuts the exchange in progress short through the worker's own published socket. A
// mirror's health changes (answering to silent and back) go to the diagnostic sink once each.
#include "replication/replication_worker.h"

#include <cstdio>

#include "platform/files.h"
#include "replication/mirror_replay.h"

namespace bramblewick {

namespace {

constexpr int kPollSleepMs = 100;

}  // namespace

ReplicationWorker::ReplicationWorker(ReplicationQueue* queue, const Settings* settings,
                                     ActivityLog* log, DiagnosticSink diagnostics,
                                     MirrorRange mirrors, MetricsCounters* metrics)
    : queue_(queue),
      settings_(settings),
      log_(log),
      diagnostics_(diagnostics),
      metrics_(metrics),
      mirrors_{mirrors.first, mirrors.end < kServerCount ? mirrors.end : kServerCount},
      health_(mirrors_.end > mirrors_.first ? mirrors_.end - mirrors_.first : 0) {
  for (uint32_t index = mirrors_.first; index < mirrors_.end; ++index) {
    const ServerLogin& login = settings->logins[index];
    logins_.emplace_back(login.user, login.password);
  }
}

ReplicationWorker::~ReplicationWorker() { Stop(); }

bool ReplicationWorker::Start(ErrorText* cause) {
  return thread_.Start([this](StopSignal& stop) { Run(stop); }, cause);
}

void ReplicationWorker::Stop() {
  if (!thread_.Owned()) return;
  thread_.RequestStop();
  exchangeSocket_.Interrupt();
  thread_.Join();
}

bool ReplicationWorker::Running() const { return thread_.Owned(); }

// Sends the request to each mirror in turn, body from `body` (or none), and logs each outcome.
// Returns false when a stop cut the replay short: the mirrors not yet logged stay unlogged.
bool ReplicationWorker::ReplayToMirrors(const RequestRecord& record, std::FILE* body,
                                        StopSignal& stop) {
  for (uint32_t index = mirrors_.first;
       index < mirrors_.end && settings_->servers[index][0] != '\0'; ++index) {
    if (stop.StopRequested()) return false;
    const char(&entry)[kServerCapacity] = settings_->servers[index];
    int32_t status = 0;
    ErrorText cause;
    if (!ReplayOnce(entry, record, body, pool_, exchangeSocket_, stop, &status, &cause,
                    &logins_[index - mirrors_.first]))
      return false;
    LogReplay(log_, entry, record, status);
    health_[index - mirrors_.first].Note(entry, status, cause, diagnostics_);
    // The counters know the mirrors from entry 1 on.
    if (metrics_ != nullptr) metrics_->CountReplay(index - 1, status);
  }
  return true;
}

// Replays one record: a "501" line when its spool file cannot be opened, else one "201" line
// per mirror. Returns false when a stop cut it short.
bool ReplicationWorker::ReplayRecord(const RequestRecord& record, StopSignal& stop) {
  if (record.spoolPath[0] == '\0') return ReplayToMirrors(record, nullptr, stop);
  std::FILE* body = std::fopen(record.spoolPath, "rb");
  if (body == nullptr) {
    LogUnreadableBody(log_, record);
    return true;
  }
  bool completed = ReplayToMirrors(record, body, stop);
  std::fclose(body);
  return completed;
}

void ReplicationWorker::Run(StopSignal& stop) {
  while (!stop.StopRequested()) {
    RequestRecord* record = queue_ != nullptr ? DequeueRecord(queue_) : nullptr;
    if (record == nullptr) {
      stop.SleepFor(kPollSleepMs);
      continue;
    }
    // Cut short by a stop: the record is neither released nor its spool file deleted.
    if (!ReplayRecord(*record, stop)) return;
    if (record->spoolPath[0] != '\0') DeleteFile(record->spoolPath);
    ReleaseRecord(queue_, record);
  }
}

}  // namespace bramblewick
