// The replication worker: polls the dispatch ring every 100 ms, and for each record replays the
// captured request to every mirror in list order over a fresh connection (or a kept one with a
// connection pool), rewinding the spool file in between, logs one line per mirror, then deletes
// the spool file and frees the record.
// A stop cuts the exchange in progress short through the worker's own published socket. A
// mirror's health changes (answering to silent and back) go to the diagnostic sink once each.
#include "replication/replication_worker.h"

#include <cstdio>

#include "platform/files.h"
#include "upstream/upstream.h"

namespace bramblewick {

namespace {

constexpr int kPollSleepMs = 100;
constexpr size_t kLogLineCapacity = 2048;
constexpr size_t kDurationTextCapacity = 32;

// The longest lines the record and server fields allow must fit the line buffer.
constexpr size_t kLongestReplayLine = 4 + (kServerCapacity - 1) + 1 +
                                      (sizeof RequestRecord::method - 1) + 1 +
                                      (sizeof RequestRecord::url - 1) + 1 + 11;
constexpr size_t kLongestUnreadableLine = 4 + (sizeof RequestRecord::spoolPath - 1) + 1 +
                                          (sizeof RequestRecord::method - 1) + 1 +
                                          (sizeof RequestRecord::url - 1);
static_assert(kLongestReplayLine < kLogLineCapacity);
static_assert(kLongestUnreadableLine < kLogLineCapacity);

// Field text bounded by its capacity, for "%.*s", so that a field without terminator is never
// read past its end.
template <size_t N>
constexpr int Bound(const char (&)[N]) {
  return static_cast<int>(N);
}

void LogUnreadableBody(ActivityLog* log, const RequestRecord& record) {
  char line[kLogLineCapacity];
  int written = std::snprintf(line, sizeof line, "501 %.*s %.*s %.*s", Bound(record.spoolPath),
                              record.spoolPath, Bound(record.method), record.method,
                              Bound(record.url), record.url);
  if (written >= 0) AppendLogLine(log, line);
}

void LogReplay(ActivityLog* log, const char (&entry)[kServerCapacity], const RequestRecord& record,
               int32_t status) {
  char line[kLogLineCapacity];
  int written = std::snprintf(line, sizeof line, "201 %.*s %.*s %.*s %d", Bound(entry), entry,
                              Bound(record.method), record.method, Bound(record.url), record.url,
                              static_cast<int>(status));
  if (written >= 0) AppendLogLine(log, line);
}

// "42 s", "17 min", "5 h": the time a mirror was away, in the largest unit that keeps it at
// two or more.
void FormatDuration(std::chrono::steady_clock::duration away, char (&text)[kDurationTextCapacity]) {
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%lld s", seconds);
  } else if (seconds < 2 * 3600) {
    std::snprintf(text, sizeof text, "%lld min", seconds / 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h", seconds / 3600);
  }
}

}  // namespace

ReplicationWorker::ReplicationWorker(ReplicationQueue* queue, const Settings* settings,
                                     ActivityLog* log, DiagnosticSink diagnostics,
                                     MirrorRange mirrors)
    : queue_(queue),
      settings_(settings),
      log_(log),
      diagnostics_(diagnostics),
      mirrors_{mirrors.first, mirrors.end < kServerCount ? mirrors.end : kServerCount},
      health_(mirrors_.end > mirrors_.first ? mirrors_.end - mirrors_.first : 0) {}

ReplicationWorker::~ReplicationWorker() { Stop(); }

bool ReplicationWorker::Start() {
  return thread_.Start([this](StopSignal& stop) { Run(stop); });
}

void ReplicationWorker::Stop() {
  if (!thread_.Owned()) return;
  thread_.RequestStop();
  exchangeSocket_.Interrupt();
  thread_.Join();
}

bool ReplicationWorker::Running() const { return thread_.Owned(); }

void ReplicationWorker::NoteOutcome(uint32_t index, int32_t status, const ErrorText& cause) {
  MirrorHealth& health = health_[index - mirrors_.first];
  const char(&entry)[kServerCapacity] = settings_->servers[index];
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (status == 0) {
    if (health.down) return;
    health.down = true;
    health.since = now;
    Report(diagnostics_, "mirror %.*s stopped answering: %s", Bound(entry), entry,
           cause.text[0] != '\0' ? cause.text : "no answer");
  } else if (health.down) {
    health.down = false;
    char away[kDurationTextCapacity];
    FormatDuration(now - health.since, away);
    Report(diagnostics_, "mirror %.*s answers again after %s", Bound(entry), entry, away);
  }
}

// Sends the request to each mirror in turn, body from `body` (or none), and logs each outcome.
// Returns false when a stop cut the replay short: the mirrors not yet logged stay unlogged.
bool ReplicationWorker::ReplayToMirrors(const RequestRecord& record, std::FILE* body,
                                        StopSignal& stop) {
  for (uint32_t index = mirrors_.first;
       index < mirrors_.end && settings_->servers[index][0] != '\0'; ++index) {
    if (stop.StopRequested()) return false;
    const char(&entry)[kServerCapacity] = settings_->servers[index];
    UpstreamEndpoint endpoint;
    ErrorText cause;
    long start = body != nullptr ? std::ftell(body) : 0;
    int32_t status = 0;
    // A pooled connection the mirror closed while idle is replaced once by a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = false;
      // A failed connection leaves no socket; the exchange then fails at once with status 0 and
      // the connection's cause is kept.
      bool connected = attempt == 0 ? OpenConnection(pool_, entry, &endpoint, &reused, &cause)
                                    : ConnectEndpoint(&endpoint, &cause);
      if (!exchangeSocket_.Publish(endpoint.socketHandle, stop)) return false;
      status = RelayExchange(&endpoint, record.method, record.url, record.version,
                             record.rawHeaders, body, nullptr, connected ? &cause : nullptr);
      exchangeSocket_.Withdraw();
      if (stop.StopRequested()) return false;
      if (body != nullptr) std::fseek(body, start, SEEK_SET);
      if (!RetryOnNewConnection(reused, status, endpoint)) break;
      CloseEndpoint(&endpoint);
      cause = ErrorText{};
    }
    LogReplay(log_, entry, record, status);
    NoteOutcome(index, status, cause);
    FinishConnection(pool_, entry, &endpoint);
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
