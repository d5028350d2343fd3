// The module's counters and gauges, and their Prometheus text exposition in
// <Metrics>/bramblewick.prom for node_exporter's textfile collector. Request threads and workers
// update the counters without a lock; a writer thread renders them and replaces the file
// atomically (a temporary file in the same directory, then rename) every few seconds and at stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"

namespace bramblewick {

// The file the writer keeps up to date inside the metrics directory.
constexpr const char* kMetricsFileName = "bramblewick.prom";
constexpr int kMetricsPeriodMs = 5000;

// The classes of a replay's outcome, as the `status` label shows them.
enum ReplayClass : size_t { k2xx, k3xx, k4xx, k5xx, kNoAnswer, kReplayClassCount };

// Why a mirror's resync began, as the `reason` label shows it: waiting at start (new to the
// journal, or left waiting by an earlier run), its backlog released while running, asked for
// with `bramblewick-sync resync`, or an earlier attempt that failed.
enum ResyncReason : size_t {
  kResyncAtStart,
  kResyncBacklog,
  kResyncRequested,
  kResyncRetry,
  kResyncReasonCount
};

// 2xx to 5xx by the status's hundreds; any other status (0: no answer) is kNoAnswer.
ReplayClass ClassifyReplayStatus(int status);

// One mirror's gauges and counters. Every field may be read and written from any thread.
struct MirrorMetrics {
  std::atomic<uint64_t> pendingWrites{0};  // writes it has not finished
  std::atomic<int64_t> lagMs{0};           // age of its oldest pending write; 0 when none
  std::atomic<bool> up{true};              // its last attempt got an answer; true before any
  std::atomic<uint64_t> replays[kReplayClassCount] = {};  // attempts by outcome class
  std::atomic<uint64_t> writesLost{0};  // writes it lacks because its backlog passed MaxWrites
  std::atomic<bool> inStep{true};       // journal mode: it has had every write since it joined
  std::atomic<bool> workerHere{true};   // its worker runs on this host (several hosts)
  std::atomic<int> state{0};            // journal mode: MirrorState's value (0 in step)
  std::atomic<uint64_t> resyncs[kResyncReasonCount] = {};  // resyncs begun, by reason
  std::atomic<uint64_t> resyncPathsCopied{0};              // paths a resync or a repair made equal
  std::atomic<int64_t> lastResyncMs{0};  // wall clock of the last finished resync; 0 none
};

// Every metric the module exposes. The mirror list is fixed at construction, in settings order,
// with each name exactly as configured.
struct MetricsCounters {
  explicit MetricsCounters(std::vector<std::string> mirrorNames);

  std::atomic<uint64_t> writesCaptured{0};
  std::atomic<uint64_t> refusedQueueFull{0};  // reason="queue_full"
  std::atomic<uint64_t> refusedSpool{0};      // reason="spool"
  std::atomic<uint64_t> refusedJournal{0};    // reason="journal": 503, the journal unwritable
  std::atomic<uint64_t> notReplayedPrimaryStatus{0};   // reason="primary_status"
  std::atomic<uint64_t> notReplayedOutcomeUnknown{0};  // reason="outcome_unknown"
  std::atomic<uint64_t> refusedNoStorage{0};           // requests answered 507: body not spooled
  std::atomic<uint64_t> logLinesDropped{0};
  std::atomic<uint64_t> writesPendingOutcome{0};  // journal rows waiting for the primary
  // The journal is shared by several hosts: bramblewick_mirror_worker_here is written. Set once
  // before the metrics thread starts.
  bool severalHosts = false;

  const std::vector<std::string> mirrors;
  std::unique_ptr<MirrorMetrics[]> mirror;  // mirror[i] belongs to mirrors[i]

  // Counts one replay attempt to mirror `index` that ended with `status`, and sets its up gauge
  // (down when there was no answer). No effect for an index out of range.
  void CountReplay(size_t index, int status);
};

// The Prometheus text exposition (format 0.0.4) of `counters`: HELP and TYPE lines, then the
// samples; label values escaped (\\, \", \n).
std::string RenderMetrics(const MetricsCounters& counters);

// Replaces directory/bramblewick.prom with `text`: written to a temporary file in the same
// directory, then renamed over it, so a reader sees the old file or the new, never a part.
// Returns false with *cause naming the failing call, e.g. "fopen /x/bramblewick.prom.tmp:
// Permission denied"; the old file is then unchanged.
bool WriteMetricsFile(const std::string& directory, const std::string& text, ErrorText* cause);

// Owns the thread that rewrites the metrics file every `periodMs` and once more at Stop. Before
// each write, `refresh` (if set) may update the gauges it owns, such as pending counts from the
// journal. `onFailure` (if set) hears the cause of the first failed write after a good one.
// Start and Stop are for one controlling thread; the destructor stops.
class MetricsWriter {
 public:
  using Refresh = std::function<void(MetricsCounters&)>;
  using FailureReport = std::function<void(const char* cause)>;

  MetricsWriter(MetricsCounters& counters, std::string directory, Refresh refresh = nullptr,
                FailureReport onFailure = nullptr, int periodMs = kMetricsPeriodMs);
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Writes the file once, then starts the thread. Returns false with *cause when that first
  // write fails (no thread then) or the thread cannot be started.
  bool Start(ErrorText* cause);
  // Stops and joins the thread, then writes the file a last time. No effect unless started.
  void Stop();

 private:
  bool WriteOnce(ErrorText* cause);
  void Run(StopSignal& stop);

  MetricsCounters& counters_;
  const std::string directory_;
  const Refresh refresh_;
  const FailureReport onFailure_;
  const int periodMs_;
  bool failing_ = false;    // the last write failed; touched by the thread, then by Stop after join
  StoppableThread thread_;  // declared last: stopped before the members it uses go
};

}  // namespace bramblewick
