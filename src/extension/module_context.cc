// Starting and stopping a module context. Start runs its steps in a fixed order and stops at
// the first failure without undoing anything, naming the cause; stop ends the background threads
// before the queue or journal they use is released.
#include "extension/module_context.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "extension/pg_path_locks.h"
#include "journal/pg_journal.h"
#include "journal/pg_pool.h"
#include "journal/spool_sweep.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "sync/dav_client.h"

namespace bramblewick {

namespace {

uint32_t CodeBits(HResult code) { return static_cast<uint32_t>(code); }

// "<settings file>: <element> <cause> (0x........)"; element may be empty.
void FailStart(ModuleContext* context, const char* settingsPath, const char* element,
               const char* cause, HResult code) {
  SetErrorText(&context->startFailure, "%s: %s%s%s (0x%08X)", settingsPath, element,
               element[0] != '\0' ? " " : "", cause, CodeBits(code));
}

// The activity log, reporting to the module's sink. False when it cannot be allocated.
bool BuildLog(ModuleContext* context) {
  context->log.reset(new (std::nothrow) ActivityLog(context->settings.logDirectory,
                                                    context->settings.logKeepDays));
  if (context->log == nullptr) return false;
  context->log->diagnostics = context->diagnostics;
  return true;
}

// The mirrors as configured, entries 1 on up to the first empty one.
std::vector<std::string> MirrorNames(const Settings& settings) {
  std::vector<std::string> names;
  for (uint32_t index = 1; index < kServerCount && settings.servers[index][0] != '\0'; ++index) {
    names.emplace_back(settings.servers[index]);
  }
  return names;
}

// The hook a resync holds around each path it copies: the exclusive lock client writes to that
// path take, so that such a write is in the copy or replayed after it. A lock not had in time
// (a write stuck at the primary) lets the copy go on: the check after the replay repairs it.
PathLockHook ResyncLockHook(ModuleContext* context) {
  PathLocks* table = context->pathLocks.get();
  int waitMs = context->lockWaitMs;
  return [table, waitMs](const std::string& path) -> PathGuard {
    if (table == nullptr) return nullptr;
    std::string target = EncodePath(path);
    uint64_t ticket = table->Acquire(LockSetFor("PUT", target.c_str(), ""), waitMs);
    if (ticket == 0) return nullptr;
    return PathGuard(static_cast<void*>(table),
                     [ticket](void* held) { static_cast<PathLocks*>(held)->Release(ticket); });
  };
}

bool StartJournal(ModuleContext* context, const char* settingsPath) {
  Settings& settings = context->settings;
  ErrorText cause;
  const bool shared = settings.journalDatabase[0] != '\0';
  if (!shared && !IsWritableDirectory(settings.journalDirectory, &cause)) {
    FailStart(context, settingsPath, "Journal", cause.text, kEFail);
    return false;
  }
  // Without QueueBuf the bodies are kept beside the journal: they must last as long as it. The
  // shared journal keeps them in the database, and only passing copies in QueueBuf (or the
  // system's temporary directory, which is then never swept: other programs' files are there).
  if (settings.spoolDirectory[0] == '\0' && !shared) {
    std::snprintf(settings.spoolDirectory, sizeof settings.spoolDirectory, "%s",
                  settings.journalDirectory);
  }
  const bool sweep = settings.spoolDirectory[0] != '\0';
  JournalOptions options;
  options.directory = !shared ? settings.journalDirectory
                      : sweep ? settings.spoolDirectory
                              : SystemTempDirectory();
  options.mirrors = MirrorNames(settings);
  options.maxWrites = settings.journalMaxWrites;
  options.sync = settings.journalSyncFull ? JournalSync::kFull : JournalSync::kNormal;
  options.diagnostics = context->diagnostics;
  if (shared) {
    PgJournalOptions pg;
    pg.database = settings.journalDatabase;
    pg.journal = options;
    // One pool for the journal and the path locks: one "gone" and one "back" line per outage.
    pg.pool = std::make_shared<PgPool>(pg.database, context->diagnostics, settings.journalSyncFull);
    context->pathLocks = std::make_unique<PgPathLocks>(pg.pool);
    context->journal = OpenPgJournal(pg, &cause);
  } else {
    context->journal = OpenSqliteJournal(options, &cause);
  }
  if (context->journal == nullptr) {
    FailStart(context, settingsPath, "", cause.text, kEFail);
    return false;
  }
  // A waiting mirror lacks writes until its resync: say so at every start.
  for (const std::string& mirror : options.mirrors) {
    MirrorBacklog backlog;
    if (context->journal->Backlog(mirror, &backlog, &cause) == JournalResult::kOk &&
        backlog.state == MirrorState::kWaiting) {
      Report(context->diagnostics,
             "mirror %s lacks writes: state waiting (new to the journal, its backlog released, or"
             " its resync cut short); it is resynced when it answers",
             mirror.c_str());
    }
  }
  SpoolSweep swept;
  if (sweep && !SweepSpoolDirectory(*context->journal, settings.spoolDirectory, &swept, &cause)) {
    FailStart(context, settingsPath, "QueueBuf", cause.text, kEFail);
    return false;
  }
  if (!swept.deleted.empty()) {
    Report(context->diagnostics, "deleted %zu spool files that no journaled write names",
           swept.deleted.size());
  }
  if (!swept.missing.empty()) {
    Report(context->diagnostics, "%zu journaled writes have lost their spool files",
           swept.missing.size());
  }

  for (uint32_t index = 1; index < kServerCount && settings.servers[index][0] != '\0'; ++index) {
    context->journalWorkers.emplace_back(new (std::nothrow) JournalWorker(
        context->journal.get(), &settings, index, context->log.get(), context->metrics.get(),
        context->diagnostics));
    JournalWorker* worker = context->journalWorkers.back().get();
    if (worker != nullptr) {
      worker->SetConnectionPool(context->pool.get());
      worker->SetPathLockHook(ResyncLockHook(context));
    }
    if (worker == nullptr || !worker->Start(&cause)) {
      SetErrorText(&context->startFailure, "the worker of mirror %s cannot be started: %s (0x%08X)",
                   settings.servers[index], worker == nullptr ? "out of memory" : cause.text,
                   CodeBits(kEFail));
      return false;
    }
  }
  return true;
}

// The in-memory queue and its one worker, as without a journal.
bool StartQueue(ModuleContext* context, const char* settingsPath) {
  context->queue = CreateReplicationQueue(context->settings.queueCapacity);
  if (context->queue == nullptr) {
    SetErrorText(&context->startFailure,
                 "%s: Queue Capacity %u: the queue cannot be allocated (0x%08X)", settingsPath,
                 context->settings.queueCapacity, CodeBits(kEOutOfMemory));
    return false;
  }
  context->worker.reset(
      new (std::nothrow) ReplicationWorker(context->queue, &context->settings, context->log.get(),
                                           context->diagnostics, {}, context->metrics.get()));
  if (context->worker != nullptr) context->worker->SetConnectionPool(context->pool.get());
  ErrorText cause;
  if (context->worker == nullptr || !context->worker->Start(&cause)) {
    SetErrorText(&context->startFailure, "the replication worker cannot be started: %s (0x%08X)",
                 context->worker == nullptr ? "out of memory" : cause.text, CodeBits(kEFail));
    return false;
  }
  return true;
}

// Brings the gauges up to date before each metrics write: the pending writes and the age of the
// oldest from the journal, or without one the records in flight in the queue (for every mirror,
// since one worker serves them all in turn); and the dropped log lines.
void RefreshMetrics(ModuleContext* context, MetricsCounters& counters) {
  if (context->log != nullptr) {
    counters.logLinesDropped.store(context->log->dropped.load(std::memory_order_relaxed));
  }
  if (context->journal != nullptr) {
    counters.writesPendingOutcome.store(context->journal->PendingOutcomes());
    int64_t now = WallClockMs();
    for (size_t i = 0; i < counters.mirrors.size(); ++i) {
      // Known without the database: a host cut off from it says at once that it replays nothing.
      counters.mirror[i].workerHere.store(context->journal->ReplaysHere(counters.mirrors[i]));
      MirrorBacklog backlog;
      ErrorText cause;
      if (context->journal->Backlog(counters.mirrors[i], &backlog, &cause) != JournalResult::kOk) {
        continue;
      }
      counters.mirror[i].pendingWrites.store(backlog.pending);
      counters.mirror[i].inStep.store(backlog.state == MirrorState::kInStep);
      counters.mirror[i].state.store(static_cast<int>(backlog.state));
      int64_t lag = backlog.pending != 0 ? now - backlog.oldestCaptureTimeMs : 0;
      counters.mirror[i].lagMs.store(lag > 0 ? lag : 0);
    }
  } else if (ReplicationQueue* queue = context->queue) {
    uint64_t inFlight = 0;
    {
      std::lock_guard<std::mutex> guard(queue->freeLock);
      inFlight = queue->capacity - queue->freeTop;
    }
    for (size_t i = 0; i < counters.mirrors.size(); ++i) {
      counters.mirror[i].pendingWrites.store(inFlight);
    }
  }
}

bool StartMetrics(ModuleContext* context, const char* settingsPath) {
  const char* directory = context->settings.metricsDirectory;
  ErrorText cause;
  if (!IsWritableDirectory(directory, &cause)) {
    FailStart(context, settingsPath, "Metrics", cause.text, kEFail);
    return false;
  }
  DiagnosticSink diagnostics = context->diagnostics;
  context->metricsWriter.reset(new (std::nothrow) MetricsWriter(
      *context->metrics, directory,
      [context](MetricsCounters& counters) { RefreshMetrics(context, counters); },
      [diagnostics](const char* failure) {
        Report(diagnostics, "the metrics file cannot be written: %s", failure);
      }));
  if (context->metricsWriter == nullptr) {
    FailStart(context, settingsPath, "Metrics", "the writer cannot be allocated", kEOutOfMemory);
    return false;
  }
  if (!context->metricsWriter->Start(&cause)) {
    FailStart(context, settingsPath, "Metrics", cause.text, kEFail);
    return false;
  }
  return true;
}

}  // namespace

ModuleContext::ModuleContext()
    : settings(InitialSettings()), pathLocks(std::make_unique<LocalPathLocks>()) {}

ModuleContext::~ModuleContext() { StopModule(this); }

bool StartModule(ModuleContext* context, const char* settingsPath) {
  ErrorText cause;
  HResult loaded = LoadSettings(settingsPath, &context->settings, &cause);
  if (loaded < 0) {
    FailStart(context, settingsPath, "", cause.text, loaded);
    return false;
  }
  context->metrics.reset(new (std::nothrow) MetricsCounters(MirrorNames(context->settings)));
  if (context->metrics == nullptr) {
    FailStart(context, settingsPath, "", "the metrics cannot be allocated", kEOutOfMemory);
    return false;
  }
  context->metrics->severalHosts = context->settings.journalDatabase[0] != '\0';

  if (context->settings.tlsCaFile[0] != '\0') {
    context->tlsContext = CreateTlsClientContext(context->settings.tlsCaFile, &cause);
    if (context->tlsContext == nullptr) {
      FailStart(context, settingsPath, "TLS", cause.text, kEFail);
      return false;
    }
    SetTlsClientContext(context->tlsContext);
  }

  // Kept upstream connections, shared by the request threads and the replication workers.
  if (context->settings.keepAliveConnections > 0) {
    context->pool.reset(new (std::nothrow) ConnectionPool(context->settings.keepAliveConnections,
                                                          context->settings.keepAliveIdleSeconds));
  }

  // The activity log, the same in both modes; its writer starts once the workers run.
  if (!BuildLog(context)) {
    FailStart(context, settingsPath, "", "the activity log cannot be allocated", kEOutOfMemory);
    return false;
  }

  bool journalMode =
      context->settings.journalDirectory[0] != '\0' || context->settings.journalDatabase[0] != '\0';
  if (!(journalMode ? StartJournal(context, settingsPath) : StartQueue(context, settingsPath))) {
    return false;
  }
  if (!StartLogWriter(context->log.get(), &cause)) {
    SetErrorText(&context->startFailure, "the activity log writer cannot be started: %s (0x%08X)",
                 cause.text, CodeBits(kEFail));
    return false;
  }
  if (context->settings.metricsDirectory[0] != '\0' && !StartMetrics(context, settingsPath)) {
    return false;
  }
  return true;
}

void StopModule(ModuleContext* context) {
  ReleaseResponseBody(&context->settings);
  // The mirrors' workers first, all asked at once: a stop cuts their pause or exchange short,
  // and the write in progress stays pending in the journal for the next start.
  for (std::unique_ptr<JournalWorker>& worker : context->journalWorkers) {
    if (worker != nullptr) worker->RequestStop();
  }
  for (std::unique_ptr<JournalWorker>& worker : context->journalWorkers) {
    if (worker != nullptr) worker->Stop();
  }
  if (context->log != nullptr) StopLogWriter(context->log.get());
  if (context->worker != nullptr) context->worker->Stop();
  // Its last write sees the final counts; its refresh reads the queue and the journal.
  if (context->metricsWriter != nullptr) context->metricsWriter->Stop();
  // Every worker has stopped: no replay uses a kept connection any more.
  context->pool.reset();
  if (context->tlsContext != nullptr) {
    SetTlsClientContext(nullptr);
    FreeTlsClientContext(context->tlsContext);
    context->tlsContext = nullptr;
  }
  if (context->queue != nullptr) {
    DestroyReplicationQueue(context->queue);
    context->queue = nullptr;
  }
  context->journalWorkers.clear();
  context->journal.reset();
}

}  // namespace bramblewick
