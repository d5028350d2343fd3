// The module context: the one object that owns everything the module runs on (the settings,
// the replication queue and its worker, or in journal mode the journal and one worker per
// mirror; the activity log with its writer; the metrics and their writer; the path locks of
// the writes in progress) and the cause of a refused start. GetExtensionVersion creates one and
// starts it; TerminateExtension stops and destroys it; HttpExtensionProc serves each request
// against it. Tests build their own contexts directly.
#pragma once

#include <memory>
#include <vector>

#include "activitylog/activity_log.h"
#include "extension/host_interface.h"
#include "extension/path_locks.h"
#include "extension/spool.h"
#include "journal/journal.h"
#include "metrics/metrics.h"
#include "platform/error.h"
#include "platform/tls.h"
#include "replication/journal_worker.h"
#include "replication/replication_queue.h"
#include "replication/replication_worker.h"
#include "settings/settings.h"
#include "upstream/connection_pool.h"

namespace bramblewick {

struct ModuleContext {
  ModuleContext();
  // StopModule, then frees what the context owns.
  ~ModuleContext();
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  Settings settings;                          // written by StartModule only, read-only after
  ReplicationQueue* queue = nullptr;          // owned; null until built
  std::unique_ptr<ActivityLog> log;           // null until built; its writer may not run
  std::unique_ptr<ReplicationWorker> worker;  // null until built; its thread may not run
  // Journal mode (a Journal element): the journal and one worker per mirror, in server order.
  // The queue and the single worker above are then not built.
  std::unique_ptr<Journal> journal;
  std::vector<std::unique_ptr<JournalWorker>> journalWorkers;
  std::unique_ptr<MetricsCounters> metrics;      // built first at start; fed in every mode
  std::unique_ptr<MetricsWriter> metricsWriter;  // only with a Metrics element
  std::unique_ptr<ConnectionPool> pool;  // idle upstream connections; null without KeepAlive
  // What https:// servers are verified against, installed for every upstream connection of the
  // process while the module runs; owned. Null without <TLS CAFile>: the system's trust store.
  TlsClientContext* tlsContext = nullptr;
  DiagnosticSink diagnostics;     // where report lines go: standard error
  SpoolReportLimit spoolReports;  // spool failures: one report line per interval
  ErrorText startFailure;         // why StartModule refused; empty otherwise

  // Every write's path locks, in both modes. A write waits at most lockWaitMs for them: as long
  // as one exchange may keep another write waiting.
  std::unique_ptr<PathLocks> pathLocks;
  int lockWaitMs = kUpstreamTimeoutMs;
  ReportLimiter primaryFailures;  // lines about requests the primary failed
};

// Starts the context from the settings file at settingsPath: reads the settings, builds the
// counters, the queue (or opens the journal and sweeps the spool directory) and the log, starts
// the worker (or the mirrors' workers), the log writer and the metrics writer. Returns true when
// ready for requests. At the first failing step returns false, undoing nothing, with startFailure
// set to one line naming the settings file, the element or attribute at fault and the code, e.g.
// `/etc/bramblewick/Bramblewick.setting: Queue Capacity "12x" is not a decimal number
// (0x80020005)`. Call once per context, before any request.
bool StartModule(ModuleContext* context, const char* settingsPath);

// Frees the response file, stops the mirrors' workers, the log writer, the worker and the
// metrics writer (a last write), closes the idle upstream connections, tears down the queue and
// closes the journal: only what was started. Safe to call again.
void StopModule(ModuleContext* context);

// Serves one request against the context (HttpExtensionProc's body): refuses LOCK, spools the
// body, takes a write's path locks, relays to the primary, captures writes into the queue or
// the journal. A null context serves as one with no servers and no queue would. Always
// HSE_STATUS_SUCCESS. Thread-safe.
DWORD HandleRequest(ModuleContext* context, EXTENSION_CONTROL_BLOCK* ecb);

}  // namespace bramblewick
