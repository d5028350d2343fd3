// The one capture path: the mode decides where a write goes and which primary answers count;
// the refusals, the spool file's hand-over and the counters are shared.
#include "extension/capture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "replication/replication_queue.h"

namespace bramblewick {

namespace {

void Count(ModuleContext* context, std::atomic<uint64_t> MetricsCounters::*counter) {
  if (context != nullptr && context->metrics != nullptr) {
    ((*context->metrics).*counter).fetch_add(1, std::memory_order_relaxed);
  }
}

// Queues a record holding the request and the spool path. On success the spool file belongs to
// the record (the worker deletes it once replayed) and spoolPath is emptied. A full queue is
// looked at first: even a write whose body is not whole gets kQueueFull then.
const char* Enqueue(ReplicationQueue* queue, const RequestRecord& record, bool recordComplete,
                    char (&spoolPath)[kPathCapacity]) {
  RequestRecord* queued = AcquireRecord(queue);
  if (queued == nullptr) return kQueueFull;
  *queued = record;
  if (!recordComplete || EnqueueRecord(queue, queued) == nullptr) {
    ReleaseRecord(queue, queued);
    return kCaptureFailed;
  }
  spoolPath[0] = '\0';
  return kQueued;
}

// Counts the writes each released mirror lost and says so on standard error at the start of
// each overflow episode (a mirror still down overflows again every MaxWrites writes).
void NoteReleasedMirrors(ModuleContext* context, const std::vector<MirrorRelease>& released) {
  MetricsCounters& counters = *context->metrics;
  for (const MirrorRelease& release : released) {
    for (size_t i = 0; i < counters.mirrors.size(); ++i) {
      if (counters.mirrors[i] != release.mirror) continue;
      counters.mirror[i].writesLost.fetch_add(release.writesLost, std::memory_order_relaxed);
      counters.mirror[i].inStep.store(false, std::memory_order_relaxed);
    }
    if (release.firstOfEpisode) {
      Report(context->diagnostics,
             "mirror %s has %llu writes pending, the most Journal MaxWrites allows: its backlog"
             " is released and it lacks those writes until it is resynced (state waiting)",
             release.mirror.c_str(),
             static_cast<unsigned long long>(context->settings.journalMaxWrites));
    }
  }
}

const char* Commit(ModuleContext* context, const RequestRecord& record,
                   char (&spoolPath)[kPathCapacity]) {
  AppendOutcome outcome;
  ErrorText cause;
  if (context->journal->Append(record, WallClockMs(), &outcome, &cause) != JournalResult::kOk) {
    Report(context->diagnostics, "a write cannot be journaled: %s", cause.text);
    return kCaptureFailed;
  }
  // Sequence 0: no mirrors, nothing held; the spool file stays the caller's to delete.
  if (outcome.sequence != 0) spoolPath[0] = '\0';
  if (outcome.released.empty()) return kQueued;
  NoteReleasedMirrors(context, outcome.released);
  return kBacklogReleased;
}

}  // namespace

const char* CaptureWrite(ModuleContext* context, const RequestRecord& request,
                         PrimaryOutcome outcome, int32_t primaryStatus, bool variablesRead,
                         bool bodyComplete, char (&spoolPath)[kPathCapacity]) {
  // An unreadable request was never relayed: its outcome head is the only one the client gets.
  if (!variablesRead) {
    Count(context, &MetricsCounters::refusedSpool);
    return kCaptureFailed;
  }
  if (outcome == PrimaryOutcome::kUnknown) {
    Count(context, &MetricsCounters::notReplayedOutcomeUnknown);
    return kNotReplayed;
  }
  bool journalMode = context != nullptr && context->journal != nullptr;
  if (journalMode && (primaryStatus < 200 || primaryStatus > 299)) {
    Count(context, &MetricsCounters::notReplayedPrimaryStatus);
    return kNotReplayed;
  }
  RequestRecord record = request;
  int written = std::snprintf(record.spoolPath, sizeof record.spoolPath, "%s", spoolPath);
  bool recordComplete =
      bodyComplete && written >= 0 && static_cast<size_t>(written) < sizeof record.spoolPath;
  const char* result = kCaptureFailed;
  if (journalMode) {
    if (recordComplete) result = Commit(context, record, spoolPath);
  } else if (context != nullptr && context->queue != nullptr) {
    result = Enqueue(context->queue, record, recordComplete, spoolPath);
  }  // without a queue (a start-up that failed) nothing can be captured
  bool captured = result == kQueued || result == kBacklogReleased;
  Count(context, captured               ? &MetricsCounters::writesCaptured
                 : result == kQueueFull ? &MetricsCounters::refusedQueueFull
                                        : &MetricsCounters::refusedSpool);
  return result;
}

}  // namespace bramblewick
