// The one capture path: the mode decides where a write goes and which primary answers count;
// the refusals, the spool file's hand-over and the counters are shared.
#include "extension/capture.h"

#include <cstdio>
#include <string>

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

const char* Commit(ModuleContext* context, const RequestRecord& record,
                   char (&spoolPath)[kPathCapacity]) {
  uint64_t sequence = 0;
  std::string cause;
  switch (context->journal->Append(record, WallClockMs(), &sequence, &cause)) {
    case JournalResult::kOk:
      // Sequence 0: no mirrors, nothing held; the spool file stays the caller's to delete.
      if (sequence != 0) spoolPath[0] = '\0';
      return kQueued;
    case JournalResult::kFull:
      return kQueueFull;
    default:
      Report(context->diagnostics, "a write cannot be journaled: %s", cause.c_str());
      return kCaptureFailed;
  }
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
  Count(context, result == kQueued      ? &MetricsCounters::writesCaptured
                 : result == kQueueFull ? &MetricsCounters::refusedQueueFull
                                        : &MetricsCounters::refusedSpool);
  return result;
}

}  // namespace bramblewick
