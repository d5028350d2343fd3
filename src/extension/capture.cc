// The one capture path: the mode decides where a write goes and which primary answers count;
// the refusals, the spool file's hand-over and the counters are shared.
#include "extension/capture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "extension/path_locks.h"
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
      counters.mirror[i].state.store(static_cast<int>(MirrorState::kWaiting),
                                     std::memory_order_relaxed);
    }
    // A mirror already waiting changes no state: its line says only what was released.
    if (release.firstOfEpisode && release.previous == MirrorState::kWaiting) {
      Report(context->diagnostics,
             "mirror %s (waiting) has %llu writes pending, the most Journal MaxWrites allows:"
             " its backlog is released; it is resynced when it answers",
             release.mirror.c_str(),
             static_cast<unsigned long long>(context->settings.journalMaxWrites));
    } else if (release.firstOfEpisode) {
      Report(context->diagnostics,
             "mirror %s: state %s -> waiting: %llu writes pending, the most Journal MaxWrites"
             " allows; its backlog is released and it is resynced when it answers",
             release.mirror.c_str(), MirrorStateText(release.previous),
             static_cast<unsigned long long>(context->settings.journalMaxWrites));
    }
  }
}

// Marks a write appended ahead of the primary with what the primary made of it, and counts it.
const char* Mark(ModuleContext* context, const AheadCapture& ahead, PrimaryOutcome outcome,
                 int32_t primaryStatus, char (&spoolPath)[kPathCapacity]) {
  bool accepted =
      outcome == PrimaryOutcome::kAnswered && primaryStatus >= 200 && primaryStatus <= 299;
  WriteOutcome mark = accepted                              ? WriteOutcome::kReplayable
                      : outcome == PrimaryOutcome::kUnknown ? WriteOutcome::kUnknown
                                                            : WriteOutcome::kRetired;
  ErrorText cause;
  if (context->journal->MarkOutcome(ahead.sequence, mark, &cause) != JournalResult::kOk) {
    // The row stays pending: the next start repairs its paths on every mirror.
    Report(context->diagnostics, "the outcome of a journaled write cannot be stored: %s",
           cause.text);
    Count(context, &MetricsCounters::refusedSpool);
    return kCaptureFailed;
  }
  if (!accepted) {
    Count(context, outcome == PrimaryOutcome::kUnknown
                       ? &MetricsCounters::notReplayedOutcomeUnknown
                       : &MetricsCounters::notReplayedPrimaryStatus);
    return kNotReplayed;
  }
  spoolPath[0] = '\0';
  Count(context, &MetricsCounters::writesCaptured);
  return ahead.backlogReleased ? kBacklogReleased : kQueued;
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

// The record to capture: the request with its spool path. False when the path does not fit.
bool RecordWithSpool(const RequestRecord& request, const char* spoolPath, RequestRecord* record) {
  *record = request;
  int written = std::snprintf(record->spoolPath, sizeof record->spoolPath, "%s", spoolPath);
  return written >= 0 && static_cast<size_t>(written) < sizeof record->spoolPath;
}

}  // namespace

bool CaptureAhead(ModuleContext* context, const RequestRecord& request, bool variablesRead,
                  bool bodyComplete, const char (&spoolPath)[kPathCapacity], PathLockHold* locks,
                  AheadCapture* ahead) {
  *ahead = AheadCapture();
  if (context == nullptr || context->journal == nullptr || !context->journal->WritesAhead() ||
      !variablesRead || !bodyComplete) {
    return true;
  }
  RequestRecord record;
  if (!RecordWithSpool(request, spoolPath, &record)) return true;
  AppendOutcome outcome;
  ErrorText cause;
  if (context->journal->AppendPending(record, WallClockMs(), &outcome, &cause) !=
      JournalResult::kOk) {
    if (locks != nullptr && !locks->Confirm()) {
      ahead->locksRefused = true;
      return false;
    }
    uint64_t heldBack = 0;
    if (context->primaryFailures.Allow(&heldBack)) {
      Report(context->diagnostics,
             "%s %s answered 503, not sent to the primary: the journal cannot be written: %s"
             " (%llu more held back)",
             request.method.c_str(), request.url.c_str(), cause.text,
             static_cast<unsigned long long>(heldBack));
    }
    Count(context, &MetricsCounters::refusedJournal);
    return false;
  }
  if (!outcome.released.empty()) NoteReleasedMirrors(context, outcome.released);
  ahead->sequence = outcome.sequence;
  ahead->backlogReleased = !outcome.released.empty();
  return true;
}

const char* CaptureWrite(ModuleContext* context, const RequestRecord& request,
                         PrimaryOutcome outcome, int32_t primaryStatus, bool variablesRead,
                         bool bodyComplete, char (&spoolPath)[kPathCapacity],
                         const AheadCapture& ahead) {
  // An unreadable request was never relayed: its outcome head is the only one the client gets.
  if (!variablesRead) {
    Count(context, &MetricsCounters::refusedSpool);
    return kCaptureFailed;
  }
  if (ahead.sequence != 0 && context != nullptr && context->journal != nullptr) {
    return Mark(context, ahead, outcome, primaryStatus, spoolPath);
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
  RequestRecord record;
  bool recordComplete = RecordWithSpool(request, spoolPath, &record) && bodyComplete;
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
