// The worker of one mirror in journal mode: one thread that takes the mirror's next write from
// the journal, replays it until the mirror gives an answer that ends it, and only then moves the
// mirror's position on. A mirror that lacks writes (state waiting) is resynced by the same
// thread once it answers: walked beside the primary and made equal, then replayed from the
// pinned position. Each mirror has its own worker, so a slow or unreachable mirror holds back
// only itself.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "activitylog/activity_log.h"
#include "journal/journal.h"
#include "metrics/metrics.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "replication/mirror_replay.h"
#include "settings/settings.h"
#include "sync/copy.h"
#include "upstream/connection_pool.h"

namespace bramblewick {

// Connections per server, and seconds each stays idle, that a resync keeps without the module's
// pool.
constexpr uint32_t kResyncKeptConnections = 8;
constexpr uint32_t kResyncKeptSeconds = 5;

class JournalWorker {
 public:
  // Replays to settings->servers[serverIndex] (1 or more). Keeps the pointers; journal,
  // settings, log and metrics (may be null) must outlive the worker. Starts nothing.
  JournalWorker(Journal* journal, const Settings* settings, uint32_t serverIndex, ActivityLog* log,
                MetricsCounters* metrics, DiagnosticSink diagnostics = {});
  // Stops the thread, if one runs.
  ~JournalWorker();
  JournalWorker(const JournalWorker&) = delete;
  JournalWorker& operator=(const JournalWorker&) = delete;

  // Starts the thread; false, with *cause when given, when it cannot be started or already runs.
  bool Start(ErrorText* cause = nullptr);
  // Asks the thread to stop and cuts its pause or exchange short, without waiting: lets several
  // workers stop side by side before each is joined by Stop.
  void RequestStop();
  // Stops the thread wherever it is (a pause or an exchange is cut short) and joins it, within
  // about a second. The write in progress stays pending for this mirror.
  void Stop();
  bool Running() const;
  // Where the worker keeps its mirror's connection between replays; null (the default): a new
  // connection for each attempt. Set before Start; the pool must outlive the worker.
  void SetConnectionPool(ConnectionPool* pool) { pool_ = pool; }
  // Called around each path a resync or a repair copies, so that client writes to it wait
  // (the path locks writes take); empty: nothing is held. Set before Start.
  void SetPathLockHook(PathLockHook hook) { lockPath_ = std::move(hook); }

 private:
  void Run(StopSignal& stop);
  // One attempt at `write`; false when a stop cut it short. *finished: the write is done for the
  // mirror (any answer but a retried one, or a body that cannot be read).
  bool Attempt(JournalWrite& write, StopSignal& stop, bool* finished);
  // Reads the stored state at most once a second and takes a resync request as often as the
  // journal says looking is cheap (now: both, always).
  void LookAtState(bool now);
  // Stores a new state and says so: one stderr line (old, new, why) and the gauge.
  bool ChangeState(MirrorState state, const char* why, uint64_t* pin = nullptr);
  // Waiting: walks primary and mirror and makes the mirror equal, from a pinned position. False
  // when the mirror did not answer or the walk failed (still waiting).
  bool Resync(StopSignal& stop);
  // A resync that failed: waiting again, to be tried after a pause.
  void FailResync(const std::string& error);
  // Makes each path (and what lies below it) on the mirror equal the primary's, under the path
  // locks. False with *error when a path could not be compared or repaired.
  bool RepairPaths(const std::set<std::string>& paths, std::string* error);
  // This mirror's counters; null without metrics.
  MirrorMetrics* Counters() const;
  // The primary and the mirror as the sync engine talks to them.
  DavServer Server(uint32_t index) const;

  Journal* const journal_;
  const Settings* const settings_;
  const uint32_t serverIndex_;
  const std::string mirror_;  // the entry as configured: the journal's name for this mirror
  ActivityLog* const log_;
  MetricsCounters* const metrics_;
  const DiagnosticSink diagnostics_;
  ServerAuth login_;     // the mirror's own login, when it has one; touched by the worker thread
  MirrorHealth health_;  // touched by the worker thread only
  ConnectionPool* pool_ = nullptr;
  PathLockHook lockPath_;
  // Worker thread only: the state as last stored; why the next resync happens; the paths the
  // writes replayed since the pin touched (checked once more at the end of the resync); when
  // the state was last read and the next resync attempt is due.
  MirrorState state_ = MirrorState::kInStep;
  ResyncReason reason_ = kResyncAtStart;
  std::set<std::string> writtenSincePin_;
  int64_t lookedAtMs_ = 0;
  int64_t requestsLookedAtMs_ = 0;
  int64_t resyncDueMs_ = 0;
  uint32_t failedResyncs_ = 0;
  std::string unreadable_;  // the last cause reported for not beginning a resync
  // The resync's requests publish their sockets on exchangeSocket_ (the primary's) and
  // mirrorSocket_, so a stop cuts them short.
  StopWatchState resyncWatchState_{&exchangeSocket_, nullptr};
  SocketWatch resyncWatch_;
  InterruptibleSocket exchangeSocket_;
  StopWatchState mirrorWatchState_{&mirrorSocket_, nullptr};
  SocketWatch mirrorWatch_;
  InterruptibleSocket mirrorSocket_;
  // The resync's kept connections when the module keeps none (pool_ null).
  mutable ConnectionPool resyncPool_{kResyncKeptConnections, kResyncKeptSeconds};
  StoppableThread thread_;  // declared last: stopped before the members it uses go
};

}  // namespace bramblewick
